#include "txn/nginx_fault.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/path_rules.h"
#include "platform/path_text.h"

namespace vq::txn {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kErrorLevels = {"[emerg]", "[alert]", "[crit]"};
// Messages that name the file in double quotes right after their text.
constexpr std::array<std::string_view, 2> kQuotedFiles = {"cannot load certificate key \"",
                                                          "cannot load certificate \""};

// Where the line's level tag starts, or npos.
size_t errorLevelAt(std::string_view line) {
  for (auto level : kErrorLevels) {
    if (const size_t at = line.find(level); at != line.npos) return at;
  }
  return line.npos;
}

// "... in /v/a.conf:12": the text between the last " in " and the line
// number that ends the line.
std::optional<std::string> fileBeforeLineNumber(std::string_view line) {
  const size_t colon = line.rfind(':');
  if (colon == line.npos || colon + 1 == line.size()) return std::nullopt;
  for (size_t i = colon + 1; i < line.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  }
  const size_t in = line.rfind(" in ", colon);
  if (in == line.npos || in + 4 >= colon) return std::nullopt;
  return std::string(line.substr(in + 4, colon - in - 4));
}

std::optional<std::string> quotedFile(std::string_view line) {
  for (auto lead : kQuotedFiles) {
    const size_t at = line.find(lead);
    if (at == line.npos) continue;
    const size_t from = at + lead.size();
    const size_t end = line.find('"', from);
    if (end != line.npos && end > from) return std::string(line.substr(from, end - from));
  }
  return std::nullopt;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

bool samePath(const fs::path& a, const fs::path& b) {
  const fs::path x = a.lexically_normal(), y = b.lexically_normal();
  auto i = x.begin(), j = y.begin();
  for (; i != x.end() && j != y.end(); ++i, ++j) {
    if (!platform::samePathElement(*i, *j)) return false;
  }
  return i == x.end() && j == y.end();
}

}  // namespace

std::optional<NginxFault> nginxFault(std::string_view output) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = trimEnd(output.substr(0, end));
    output.remove_prefix(end == output.npos ? output.size() : end + 1);
    const size_t level = errorLevelAt(line);
    if (level == line.npos) continue;
    // From the level on: a time and a process id before it would make
    // the same fault read as a new one every time.
    line.remove_prefix(level);
    auto file = quotedFile(line);
    if (!file) file = fileBeforeLineNumber(line);
    if (file) return NginxFault{std::string(line), std::move(*file)};
    return std::nullopt;  // the first error names no file
  }
  return std::nullopt;
}

bool namesOneOf(const fs::path& path, const std::vector<fs::path>& files) {
  // Element by element: Windows reads '/' and '\\' alike, so Nginx's
  // forward slashes compare with the system's form.
  return std::any_of(files.begin(), files.end(),
                     [&](const fs::path& f) { return samePath(path, f); });
}

}  // namespace vq::txn
