/*
 * Checks names element by element, with '/' and '\' both separating, first by their text alone
 * and, for a path that is written into, also against what stands on disk.
 */
#include "fileops/entry_names.h"

#include "fileops/files_paths.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "util/text.h"

namespace vq::fileops {

bool namesStoredAsGiven(std::string_view text) {
  if (!validUTF8(text)) return false;
  while (!text.empty()) {
    const size_t sep = text.find_first_of("/\\");
    const std::string_view element = text.substr(0, sep);
    if (!element.empty() && element != "." && element != ".." &&
        !platform::storedAsNamed(element)) {
      return false;
    }
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return true;
}

bool newNamesStoredAsGiven(const std::filesystem::path& root, std::string_view pagePath) {
  for (size_t start = 0; start <= pagePath.size();) {
    size_t end = pagePath.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = pagePath.size();
    const std::string_view element = pagePath.substr(start, end - start);
    if (!namesStoredAsGiven(element)) {
      // Only an element with a NUL gets this second look: for "a/b/c" with b refused by its text,
      // "a/b" must exist under root.
      const bool listed =
          element.find('\0') != std::string_view::npos &&
          platform::entryExists(joinUnder(root, trimSpace(pagePath.substr(0, end))));
      if (!listed) return false;
    }
    start = end + 1;
  }
  return true;
}

std::string_view entryBaseName(std::string_view name) {
  // A name that ends in a separator, such as "a/", gives an empty one.
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace vq::fileops
