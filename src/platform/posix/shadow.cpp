/*
 * Rewrites one account's line in shadow text held in memory, without touching a file. The text is
 * copied line by line; the matching line is split at its colons, changed and joined again, and a
 * failure returns no partial text.
 */
#include "platform/posix/shadow.h"

#include <vector>

namespace vq::platform::shadow {

namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto colon = line.find(':');
    // Empty fields are kept, so joining restores the same colons.
    out.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return out;
    line.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::string> replaceHash(std::string_view text, std::string_view user, std::string_view hash,
                                std::int64_t day) {
  // A hash holding a separator would split the account's line in two.
  if (user.empty() || hash.find_first_of(":\n") != std::string_view::npos)
    return fail("invalid password hash");
  const std::string dayText = std::to_string(day);
  std::string out;
  out.reserve(text.size() + hash.size());
  bool found = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    auto fields = splitFields(line);
    // Only the first matching line changes; later duplicates are copied as they are.
    if (!found && fields.size() >= 2 && fields[0] == user) {
      found = true;
      fields[1] = hash;
      // With hash "new" and day 20000, "bob:old:19000:0" becomes "bob:new:20000:0"; a two-field
      // line gains no day.
      if (fields.size() >= 3) fields[2] = dayText;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out.push_back(':');
        out.append(fields[i]);
      }
    } else {
      out.append(line);
    }
    // A last line without a newline stays without one.
    if (end != std::string_view::npos) out.push_back('\n');
  }
  if (!found) return fail("no shadow entry", std::string(kNoEntry));
  return out;
}

}  // namespace vq::platform::shadow
