#pragma once
// The program entry: reads the command line, resolves the root folder and
// runs one of the three modes (stop, service host, panel).

#include <filesystem>
#include <string>
#include <vector>

namespace vq::app {

namespace fs = std::filesystem;

// Runs the program and answers its exit status: 0 when done, 1 after a
// fatal log line, 2 for a command-line error. args[0] is the program path.
int runMain(const std::vector<std::string>& args);

// The stop mode: stops every component that has a pid file and prints the
// root folder, one line per stopped component and the closing line.
int stopAllServices(const fs::path& root);

// True only when the test of path says that nothing is there; a place that
// cannot be examined does not count as missing.
bool definitelyMissing(const fs::path& path);

}  // namespace vq::app
