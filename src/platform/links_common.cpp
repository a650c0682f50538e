#include "platform/links.h"

#include <algorithm>

namespace vq::platform {

namespace {

// Documented values of the Windows file system, needed here on every
// system so that the classification can be tested anywhere.
constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::uint32_t kAttrReparsePoint = 0x400;
constexpr std::uint32_t kTagNameSurrogate = 0x20000000;

}  // namespace

bool entryExists(const std::filesystem::path& path) {
  return entryKind(path) != EntryKind::kMissing;
}

EntryKind kindOfAttributes(std::uint32_t attributes, std::uint32_t reparseTag) {
  const bool reparse = (attributes & kAttrReparsePoint) != 0;
  if (reparse && (reparseTag == 0 || (reparseTag & kTagNameSurrogate) != 0)) {
    return EntryKind::kLink;
  }
  return (attributes & kAttrDirectory) != 0 ? EntryKind::kDir : EntryKind::kFile;
}

std::string withoutFinalPathPrefix(std::string_view text) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kLocal = "\\\\?\\";
  if (text.starts_with(kUnc)) return "\\\\" + std::string(text.substr(kUnc.size()));
  // Only a drive follows the plain prefix in the panel's spelling; a volume
  // without a letter ("\\?\Volume{...}\") stays as the system names it.
  const std::string_view rest = text.substr(std::min(text.size(), kLocal.size()));
  const bool drive = rest.size() >= 2 && rest[1] == ':' &&
                     ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  if (text.starts_with(kLocal) && drive) return std::string(rest);
  return std::string(text);
}

// A link is removed as any entry: by its own name, never followed.
Status removeLink(const std::filesystem::path& path) {
  return removeEntry(path);
}

}  // namespace vq::platform
