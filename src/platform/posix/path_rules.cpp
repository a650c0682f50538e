/*
 * Treats path elements as exact bytes: none is rewritten, and case matters.
 */
#include "platform/path_rules.h"

namespace vq::platform {

std::string systemPathElement(std::string_view element) {
  return std::string(element);
}

bool storedAsNamed(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 2 keeps the NUL in the set; a plain literal would stop before it.
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

}  // namespace vq::platform
