#pragma once
// What start-up reads and tidies under the root before it serves, and the
// marker of an unfinished MySQL set-up.

#include <filesystem>

#include "config/config.h"
#include "util/error.h"

namespace vq::config {

// The configuration file's settings (the defaults when there is none),
// with nothing written: what a start-up reads before it knows that the root
// is its own. Load also creates what is missing and applies the password file.
Result<Config> read(const fs::path& root);

// RemoveStaleSaves, and the same for every file the panel writes
// atomically: the generated component files, stores, pid files,
// certificates and logs below panel, and the Tomcat base's configuration.
void removeStaleSaves(const fs::path& root, const Config& cfg);

// The file beside the MySQL data folder that an initialisation writes
// before it begins and removes once it has finished: while it is there, the
// folder does not count as initialised (MySQLInitializedAt), also after a
// set-up that was cut off.
fs::path mySqlInitPendingMarker(const fs::path& dataDir);

// The file that holds the MySQL root password while an initialisation sets
// it; removeStaleSaves removes one that a set-up cut short left behind.
fs::path mySqlRootSqlFile(const fs::path& root, const Config& cfg);

}  // namespace vq::config
