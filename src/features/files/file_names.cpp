/*
 * Works out what a file's name says and how it may be shown: its extension and kind, whether a
 * typed or uploaded name is usable, and a quoted form with escapes. The kind rests on the
 * extension alone, which fileExt extracts and fileKind looks up in fixed tables. Quoting walks the
 * name one UTF-8 sequence at a time and hands invisible characters to appendEscaped.
 */
#include "features/files/file_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "charset/charset.h"
#include "fileops/entry_names.h"
#include "util/text.h"

namespace vq::features::files {

namespace {

using namespace std::string_view_literals;

// Entries are lower case and have no dot, the form fileExt returns. Dot files match by what
// follows the dot, so ".env" is found as "env".
constexpr auto kTextExts = std::to_array<std::string_view>({
    "txt",      "md",    "markdown", "log",    "conf", "config",     "ini", "json",
    "yaml",     "yml",   "toml",     "xml",    "html", "htm",        "php", "php3",
    "js",       "mjs",   "cjs",      "ts",     "tsx",  "jsx",        "css", "scss",
    "less",     "go",    "java",     "py",     "rb",   "pl",         "sh",  "bash",
    "bat",      "cmd",   "ps1",      "sql",    "csv",  "properties", "env", "gitignore",
    "htaccess", "nginx", "service",  "gradle", "mod",  "sum",
});
constexpr auto kImageExts =
    std::to_array<std::string_view>({"png", "jpg", "jpeg", "gif", "bmp", "webp", "ico", "svg"});
constexpr auto kVideoExts =
    std::to_array<std::string_view>({"mp4", "webm", "mov", "mkv", "avi", "m4v"});
constexpr auto kAudioExts =
    std::to_array<std::string_view>({"mp3", "wav", "ogg", "m4a", "flac", "aac"});
// Adding or removing an extension means changing this count too, or the build stops.
static_assert(kTextExts.size() == 46);

struct KindSet {
  std::string_view kind;
  std::span<const std::string_view> exts;
};

// Tried in this order after the folder test.
constexpr KindSet kKindSets[] = {
    {"image", kImageExts},
    {"video", kVideoExts},
    {"audio", kAudioExts},
    {"text", kTextExts},
};

// Characters that show nothing or move the text around: the separators
// and spaces other than U+0020, format characters, private use and
// noncharacters. Written escaped so that a name cannot hide or fake text.
struct CodeRange {
  char32_t first, last;
};
// Both ends of a range belong to it, and a single character has first equal to last. The scan is
// linear, so the order of entries does not matter.
constexpr CodeRange kInvisible[] = {
    {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},
    {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    {0xF0000, 0x10FFFF},
};

bool invisible(char32_t c) {
  // The mask drops the plane number and the lowest bit, so U+1FFFE and U+1FFFF both come out as
  // 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  return std::any_of(std::begin(kInvisible), std::end(kInvisible),
                     [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

struct ShortEscape {
  char c;
  std::string_view text;
};
constexpr ShortEscape kShortEscapes[] = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
    {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
};

void appendEscaped(std::string& out, char32_t c) {
  for (const auto& e : kShortEscapes) {
    if (c == static_cast<unsigned char>(e.c)) {
      out += e.text;
      return;
    }
  }
  if (c < 0x20 || c == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
  }
}

}  // namespace

std::string fileExt(std::string_view name) {
  // Cutting to the last element first keeps a folder's dot out of it: "a.d/Makefile" has no
  // extension.
  name = fileops::entryBaseName(name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lowerAscii(name.substr(dot + 1));
}

std::string_view fileKind(std::string_view name, bool isDir) {
  if (isDir) return "dir";
  const std::string ext = fileExt(name);
  if (ext.empty()) return "binary";
  for (const auto& set : kKindSets) {
    if (std::find(set.exts.begin(), set.exts.end(), ext) != set.exts.end()) return set.kind;
  }
  return "binary";
}

bool validFileName(std::string_view name) {
  // Only a yes or no goes back, so a caller that uses the name has to trim it as well, as
  // packFromPage does.
  name = trimSpace(name);
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  // The sv suffix carries the literal's length, which keeps the final \0 in the set; as a plain C
  // string the set would end before it.
  return name.find_first_of("/\\:*?\"<>|\0"sv) == std::string_view::npos &&
         fileops::namesStoredAsGiven(name);
}

std::optional<std::string> uploadFileName(std::string_view browserName) {
  browserName = fileops::entryBaseName(browserName);
  // Names with a leading dot, such as ".env", pass here although validFileName refuses them.
  if (browserName.empty() || browserName == "." || browserName == "..") return std::nullopt;
  return std::string(browserName);
}

std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size();) {
    // A length of 0 means that no valid sequence starts here. Just this one byte is escaped, 0xFF
    // as \xff, and the next byte gets its own try.
    const size_t n = utf8SequenceLength(name, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[i]));
      ++i;
      continue;
    }
    // decodeUTF8 moves i past the sequence, so start keeps the place from which the original bytes
    // are copied.
    const size_t start = i;
    const char32_t c = decodeUTF8(name, i);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (invisible(c)) {
      appendEscaped(out, c);
    } else {
      out.append(name.substr(start, n));
    }
  }
  out.push_back('"');
  return out;
}

std::string fewNamed(const std::vector<std::string>& names) {
  constexpr std::size_t kNamed = 5;
  std::string listed;
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) {
    if (i > 0) listed += "、";
    listed += charset::readablePath(names[i]);
  }
  // Seven names give the first five and then this suffix; exactly five give no suffix.
  if (names.size() > kNamed) listed += " 等";
  return listed;
}

}  // namespace vq::features::files
