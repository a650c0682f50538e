#include "platform/path_rules.h"

#include <windows.h>

namespace vq::platform {

std::string systemPathElement(std::string_view element) {
  // No element at all (a doubled or a trailing separator, the root's own
  // empty path) names nothing: only a name that the trimming empties is
  // taken for the parent below.
  if (element.empty() || element == "." || element == "..") return std::string(element);
  while (!element.empty() && (element.back() == '.' || element.back() == ' ')) {
    element.remove_suffix(1);
  }
  // An element of dots alone ("...") is read as the parent folder.
  if (element.empty()) return "..";
  return std::string(element);
}

bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The file system's own case folding for the names it compares.
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vq::platform
