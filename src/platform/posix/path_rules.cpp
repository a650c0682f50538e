#include "platform/path_rules.h"

namespace vq::platform {

std::string systemPathElement(std::string_view element) {
  return std::string(element);
}

bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a == b;
}

}  // namespace vq::platform
