/*
 * Carries paths between UTF-8 text and the wide native form.
 */
#include "platform/path_text.h"

#include "platform/win32/wide.h"

namespace vq::platform {

std::filesystem::path pathFromUtf8(std::string_view text) {
  // Built from wide text, since narrow text would be decoded by the locale's code page.
  return std::filesystem::path(platform::win::toWide(text));
}

std::string pathToUtf8(const std::filesystem::path& path) {
  return platform::win::fromWide(path.native());
}

}  // namespace vq::platform
