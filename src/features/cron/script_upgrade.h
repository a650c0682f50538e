#pragma once
// Backup scripts that an older task page generated, brought to the form the
// page writes today when the scheduler loads its tasks.

#include <optional>
#include <string>
#include <string_view>

namespace vq::features::cron {

// The script in today's form when it is a POSIX backup script the panel
// generated before its dumps and archives were made for their owner alone
// (no "umask 077" line): that line goes first after the script's header
// comments, so every file and folder the script makes is closed to site
// code. Nothing for any other script, and for one already in today's form.
std::optional<std::string> upgradedBackupScript(std::string_view script);

}  // namespace vq::features::cron
