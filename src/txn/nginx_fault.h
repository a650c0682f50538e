#pragma once
// Where Nginx's configuration test failed, read from its output, so that a
// change is refused only when a file it wrote is what Nginx cannot load.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::txn {

struct NginxFault {
  // Nginx's line that names the file, from its level ("[emerg] ...") on.
  std::string line;
  std::string file;  // the file it names
};

// The first error line ("[emerg]", "[alert]" or "[crit]") of a failed test
// and the file it names: the one after " in " with its line number
// ("unknown directive "x" in /v/a.conf:3"), or the certificate or key that
// cannot be loaded. Nothing when no such line names a file ("could not
// build server_names_hash", a test that did not run).
std::optional<NginxFault> nginxFault(std::string_view output);

// Whether path is one of files, compared as the system compares names, in
// the form Nginx prints them (forward slashes).
bool namesOneOf(const std::filesystem::path& path, const std::vector<std::filesystem::path>& files);

}  // namespace vq::txn
