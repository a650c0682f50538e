#include "assets/assets.h"

#include <algorithm>

namespace vq::assets {

namespace {

// A name inside the embedded tree: no empty, "." or ".." elements, no
// leading or trailing slash.
bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    auto slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view name) {
  if (!validName(name)) return std::nullopt;
  auto files = embeddedFiles();
  auto it = std::ranges::lower_bound(files, name, {}, &EmbeddedFile::name);
  if (it == files.end() || it->name != name) return std::nullopt;
  return it->data;
}

}  // namespace vq::assets
