#include "platform/path_text.h"

namespace vq::platform {

// POSIX paths are bytes, and the panel's bytes are UTF-8.
std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace vq::platform
