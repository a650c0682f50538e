/*
 * Locates a zip's central directory from the end of the input, turns its headers into entries, and
 * separately picks a readable spelling for an entry's raw name. readZipDirectory wraps the file or
 * memory in a Source, has findDirectory say where the directory lies, then walks the headers, with
 * applyZip64 supplying values too large for 32 bits. A malformed header gives an empty list, not a
 * partial one. zipEntryName shares no state with this and works on the bytes it is passed.
 */
#include "archive/zip_directory.h"

#include <algorithm>
#include <fstream>
#include <optional>

#include "charset/charset.h"
#include "util/text.h"

namespace vq {

namespace archive {

namespace {

// The upper half of code page 437, the zip format's own character set.
constexpr std::u16string_view kCP437High =
    u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»"
    u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    u"αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";
// zipEntryName indexes this table with a byte less 0x80, so 128 characters cover 0x80 to 0xFF
// exactly.
static_assert(kCP437High.size() == 128);

// A directory larger than this is not read: the names then stay as the
// library gives them.
constexpr std::uint64_t kDirectoryLimit = 256ull << 20;

// Builds a little-endian number from its highest byte down: the bytes 34 12 give 0x12, then
// 0x1234. The caller must make sure that at + bytes lies within b.
std::uint64_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  }
  return v;
}

// Reads len bytes at offset of the archive, nothing when they are not all
// there.
class Source {
 public:
  explicit Source(const ZipInput& input) : memory_(input.memory) {
    if (!input.file.empty()) {
      file_.open(input.file, std::ios::binary);
      file_.seekg(0, std::ios::end);
      size_ = file_ ? static_cast<std::uint64_t>(file_.tellg()) : 0;
    } else {
      size_ = memory_.size();
    }
  }
  std::uint64_t size() const { return size_; }
  std::optional<std::string> read(std::uint64_t offset, std::uint64_t len) {
    // Compared by subtraction because offset and len come from the archive, and their 64-bit sum
    // could wrap round to a small number.
    if (offset > size_ || len > size_ - offset) return std::nullopt;
    if (!file_.is_open()) return std::string(memory_.substr(offset, len));
    std::string out(len, '\0');
    // A short read earlier leaves the fail bit set, and seekg does nothing on a failed stream.
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(offset));
    file_.read(out.data(), static_cast<std::streamsize>(len));
    if (static_cast<std::uint64_t>(file_.gcount()) != len) return std::nullopt;
    return out;
  }

 private:
  std::string_view memory_;
  std::ifstream file_;
  std::uint64_t size_ = 0;
};

struct DirectoryPlace {
  std::uint64_t offset = 0, size = 0, count = 0;
};

std::optional<DirectoryPlace> findDirectory(Source& src) {
  constexpr std::uint64_t kEndRecord = 22, kMaxComment = 0xFFFF;
  // Only a comment of at most 65535 bytes follows the 22-byte end record, so the last 65557 bytes
  // are enough; a smaller input is read whole.
  const std::uint64_t tailLen = std::min(src.size(), kEndRecord + kMaxComment);
  const std::uint64_t tailAt = src.size() - tailLen;
  auto tail = src.read(tailAt, tailLen);
  if (!tail || tail->size() < kEndRecord) return std::nullopt;
  const std::size_t end = tail->rfind("PK\x05\x06");
  if (end == std::string::npos || end + kEndRecord > tail->size()) return std::nullopt;
  DirectoryPlace d{le(*tail, end + 16, 4), le(*tail, end + 12, 4), le(*tail, end + 10, 2)};
  // A field of all ones means that its real value stands in the zip64 record, so one such field is
  // enough to go there.
  if (d.offset != 0xFFFFFFFF && d.size != 0xFFFFFFFF && d.count != 0xFFFF) return d;
  // Zip64: the locator just before the end record names the larger record.
  if (end < 20 || tail->compare(end - 20, 4, "PK\x06\x07") != 0) return std::nullopt;
  auto big = src.read(le(*tail, end - 20 + 8, 8), 56);
  if (!big || big->compare(0, 4, "PK\x06\x06") != 0) return std::nullopt;
  return DirectoryPlace{le(*big, 48, 8), le(*big, 40, 8), le(*big, 32, 8)};
}

// The zip64 extra field holds, in this order, those of the sizes and the
// offset whose 32-bit fields are all ones.
void applyZip64(std::string_view extra, std::uint64_t& usize, std::uint64_t& csize,
                std::uint64_t& offset) {
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const auto id = le(extra, at, 2);
    const auto len = static_cast<std::size_t>(le(extra, at + 2, 2));
    if (at + 4 + len > extra.size()) return;
    if (id == 0x0001) {
      std::size_t p = at + 4;
      // The order matters, as the values carry no labels: when only the offset is all ones, the
      // field's first eight bytes are the offset and both sizes stay as they are.
      for (std::uint64_t* v : {&usize, &csize, &offset}) {
        if (*v != 0xFFFFFFFF) continue;
        if (p + 8 > at + 4 + len) return;
        *v = le(extra, p, 8);
        p += 8;
      }
      return;
    }
    at += 4 + len;
  }
}

void appendReadable(std::string& out, char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || cp == kReplacementChar) cp = U'?';
  appendUTF8(out, cp);
}

std::string readableUTF8(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) appendReadable(out, decodeUTF8(text, i));
  return out;
}

}  // namespace

std::vector<ZipDirectoryEntry> readZipDirectory(const ZipInput& input) {
  Source src(input);
  const auto place = findDirectory(src);
  // The size is checked before read allocates a string of that length.
  if (!place || place->size > kDirectoryLimit) return {};
  const auto dir = src.read(place->offset, place->size);
  if (!dir) return {};
  std::vector<ZipDirectoryEntry> out;
  constexpr std::size_t kHeader = 46;
  constexpr unsigned kMadeByUnix = 3, kMadeByMac = 19;
  for (std::size_t at = 0; at + kHeader <= dir->size() && out.size() < place->count;) {
    if (dir->compare(at, 4, "PK\x01\x02") != 0) return {};
    const auto nameLen = static_cast<std::size_t>(le(*dir, at + 28, 2));
    const auto extraLen = static_cast<std::size_t>(le(*dir, at + 30, 2));
    const auto commentLen = static_cast<std::size_t>(le(*dir, at + 32, 2));
    if (at + kHeader + nameLen + extraLen + commentLen > dir->size()) return {};
    ZipDirectoryEntry e;
    // The upper byte of the "made by" field names the system; only for Unix and Mac are the upper
    // 16 bits of the external attributes taken as a mode.
    const auto madeBy = static_cast<unsigned>(le(*dir, at + 5, 1));
    const auto unixMode = static_cast<unsigned>(le(*dir, at + 38, 4) >> 16);
    e.utf8Flag = (le(*dir, at + 8, 2) & 0x800) != 0;
    e.hasUnixMode = (madeBy == kMadeByUnix || madeBy == kMadeByMac) && unixMode != 0;
    e.mode = e.hasUnixMode ? unixMode & 0777u : 0;
    std::uint64_t csize = le(*dir, at + 20, 4);
    e.size = le(*dir, at + 24, 4);
    e.offset = le(*dir, at + 42, 4);
    e.rawName = dir->substr(at + kHeader, nameLen);
    applyZip64(std::string_view(*dir).substr(at + kHeader + nameLen, extraLen), e.size, csize,
               e.offset);
    out.push_back(std::move(e));
    // The three variable parts follow the fixed 46 bytes: a 5-byte name with 9 bytes of extra data
    // and no comment puts the next header 60 bytes on.
    at += kHeader + nameLen + extraLen + commentLen;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return out;
}

std::string zipEntryName(std::string_view raw, bool utf8Flag) {
  const bool ascii = std::all_of(raw.begin(), raw.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (utf8Flag || ascii) return readableUTF8(raw);
  std::string gbk = charset::decode(raw, charset::Charset::kGBK);
  // U+FFFD in the decoded text shows that the bytes were not valid GBK, so the whole name is read
  // again as CP437, one character per byte: 0x81 takes index 1, "ü".
  if (gbk.find("\xEF\xBF\xBD") == std::string::npos) return readableUTF8(gbk);
  std::string out;
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    appendReadable(out, b < 0x80 ? char32_t(b) : char32_t(kCP437High[b - 0x80]));
  }
  return out;
}

}  // namespace archive
}  // namespace vq
