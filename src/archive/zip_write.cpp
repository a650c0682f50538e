/*
 * Writes a zip as one forward stream, without ever seeking back. Every byte goes through put,
 * which buffers it and counts it in at_, and flush hands the buffer to sink_. A file takes begin,
 * then data for its compressed pieces, then end; a folder takes addFolder alone. header leaves a
 * Record for each entry in records_, which data and end complete and finish turns into the central
 * directory. finish must come last, with no entry open.
 */
#include "archive/zip_write.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>

#include "charset/charset.h"
#include "util/text.h"

namespace vq::archive {

namespace {

constexpr std::size_t kFlushAt = 256 * 1024;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kNeedsPlain = 20;
constexpr std::uint16_t kNeedsZip64 = 45;
// The upper byte, 3, stands for Unix and tells readers to look for a mode in the external
// attributes; the lower one is the zip version, 4.5.
constexpr std::uint16_t kMadeByUnix = (3u << 8) | kNeedsZip64;
constexpr unsigned kUnixFolder = 0040000;
constexpr unsigned kUnixFile = 0100000;
constexpr unsigned kDosFolder = 0x10;

// The name with each UTF-8 element in GBK, the others as they are.
std::optional<std::string> inGbk(std::string_view name) {
  std::string out;
  for (size_t from = 0; from <= name.size();) {
    const size_t to = std::min(name.find('/', from), name.size());
    const std::string_view element = name.substr(from, to - from);
    if (validUTF8(element)) {
      auto encoded = charset::encode(element, charset::Charset::kGBK);
      if (!encoded) return std::nullopt;
      out += *encoded;
    } else {
      out += element;
    }
    if (to < name.size()) out.push_back('/');
    // Past the last element this makes from one more than the size, which ends the loop; a name
    // ending in '/' gets one more, empty element first.
    from = to + 1;
  }
  return out;
}

void le16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& out, std::uint64_t v) {
  le16(out, v & 0xFFFF);
  le16(out, (v >> 16) & 0xFFFF);
}
void le64(std::string& out, std::uint64_t v) {
  le32(out, v & kMax32);
  le32(out, v >> 32);
}
// Values too large for a 32-bit field become all ones, the mark that sends a reader to the zip64
// data.
std::uint64_t capped(std::uint64_t v) {
  return std::min(v, kMax32);
}

// The MS-DOS date and time of the headers, in local time as zip readers
// expect, held to the years the format can say (1980-2107).
std::pair<std::uint16_t, std::uint16_t> dosDateTime(std::int64_t mtime) {
  std::tm t{};
  try {
    t = fmt::localtime(static_cast<std::time_t>(mtime));
  } catch (const std::exception&) {
    // The rest of t is zero, so a time that cannot be converted becomes 1980-01-01 00:00; a month
    // day of 0 would not be a valid date.
    t.tm_year = 80;
    t.tm_mday = 1;
  }
  if (t.tm_year < 80) return {(0 << 9) | (1 << 5) | 1, 0};
  if (t.tm_year > 207) return {(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29};
  // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 0x586F, and 13:45:30 gives 0x6DAF below. Seconds are
  // halved because only five bits are left for them.
  const auto date = ((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday;
  const auto time = (t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2);
  return {static_cast<std::uint16_t>(date), static_cast<std::uint16_t>(time)};
}

// The extended timestamp (0x5455): the modification time in UTC seconds,
// which readers prefer over the DOS fields; left out where it cannot hold it.
void timeField(std::string& out, std::int64_t mtime) {
  if (mtime < 0 || mtime > 0x7FFFFFFF) return;
  le16(out, 0x5455);
  // Five bytes follow: the flag byte, whose bit 0 announces a modification time, and the 32-bit
  // time.
  le16(out, 5);
  out.push_back(1);
  le32(out, static_cast<std::uint64_t>(mtime));
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

Status ZipWriter::put(std::string_view bytes) {
  buf_.append(bytes);
  // Counts bytes still in the buffer too, so at_ is the position in the archive that the header
  // offsets need, whatever has reached sink_.
  at_ += bytes.size();
  return buf_.size() >= kFlushAt ? flush() : Status{};
}

Status ZipWriter::flush() {
  if (buf_.empty()) return {};
  auto st = sink_(buf_);
  // Cleared even when sink_ failed: the bytes are not offered again, and the caller has to stop on
  // the error.
  buf_.clear();
  return st;
}

Status ZipWriter::header(Record r) {
  if (open_) return fail("zip entry still open");
  // A name that is not UTF-8 (written on another system, in GBK) goes in
  // as its bytes without the flag, as the tools that write such names do.
  // One name holds one encoding: its UTF-8 elements (folders made here) go
  // in GBK beside it, or a reader would take their bytes for GBK too; when
  // GBK cannot hold one, the whole name goes in UTF-8 as it reads.
  if (!ascii(r.info.name)) {
    if (validUTF8(r.info.name)) {
      r.flags |= kFlagUtf8;
    } else if (auto gbk = inGbk(r.info.name)) {
      r.info.name = std::move(*gbk);
    } else {
      r.info.name = charset::readablePath(r.info.name);
      r.flags |= kFlagUtf8;
    }
  }
  // Measured after the encoding is settled, since the length field counts the bytes that are
  // really written.
  if (r.info.name.size() > kMax16) return fail("名称过长: " + r.info.name);
  r.offset = at_;
  const bool descriptor = r.flags & kFlagDescriptor;
  std::string extra;
  // The sizes are not known yet, so zeros hold their place here while the 32-bit fields below say
  // all ones; end writes the real values behind the content.
  if (r.info.large) {
    le16(extra, 0x0001);
    le16(extra, 16);
    le64(extra, 0);
    le64(extra, 0);
  }
  timeField(extra, r.info.mtime);
  const auto [date, time] = dosDateTime(r.info.mtime);
  std::string h;
  le32(h, 0x04034b50);
  le16(h, r.info.large ? kNeedsZip64 : kNeedsPlain);
  le16(h, r.flags);
  le16(h, r.method);
  le16(h, time);
  le16(h, date);
  le32(h, descriptor ? 0 : r.crc);
  le32(h, r.info.large ? kMax32 : 0);
  le32(h, r.info.large ? kMax32 : 0);
  le16(h, r.info.name.size());
  le16(h, extra.size());
  h += r.info.name;
  h += extra;
  // The record keeps the name as encoded and the final flags, so the central directory repeats
  // what the local header says. It also becomes records_.back(), the entry that data and end work
  // on.
  records_.push_back(std::move(r));
  return put(h);
}

Status ZipWriter::addFolder(const ZipEntryInfo& e) {
  Record r;
  r.info = e;
  // A folder has no content, so its zero sizes and CRC are already final and it needs neither
  // zip64 fields nor a descriptor.
  r.info.large = false;
  r.method = kStored;
  return header(std::move(r));
}

Status ZipWriter::begin(const ZipEntryInfo& e) {
  Record r;
  r.info = e;
  r.method = kDeflated;
  r.flags = kFlagDescriptor;
  if (auto st = header(std::move(r)); !st) return st;
  open_ = true;
  return {};
}

Status ZipWriter::data(std::string_view compressed) {
  records_.back().packed += compressed.size();
  return put(compressed);
}

Status ZipWriter::end(std::uint32_t crc, std::uint64_t size) {
  Record& r = records_.back();
  open_ = false;
  r.crc = crc;
  r.size = size;
  // The header already promised a descriptor with 32-bit sizes, so it is too late to switch to
  // zip64. 0xFFFFFFFF itself is refused as well, being the zip64 mark.
  if (!r.info.large && (r.size >= kMax32 || r.packed >= kMax32)) {
    return fail("打包期间文件变大，超过 4 GiB: " + r.info.name);
  }
  std::string d;
  le32(d, 0x08074b50);
  le32(d, crc);
  // The width has to match the header's choice, even when a large entry turned out small: 24 bytes
  // with zip64, otherwise 16.
  if (r.info.large) {
    le64(d, r.packed);
    le64(d, r.size);
  } else {
    le32(d, r.packed);
    le32(d, r.size);
  }
  return put(d);
}

Status ZipWriter::finish() {
  if (open_) return fail("zip entry still open");
  const std::uint64_t cdStart = at_;
  for (const Record& r : records_) {
    std::string extra;
    // Decided from the final values, apart from info.large: a tiny file that starts beyond 4 GiB
    // needs the zip64 field for its offset alone, 8 bytes of data.
    const bool wide = r.size >= kMax32 || r.packed >= kMax32 || r.offset >= kMax32;
    if (wide) {
      std::string fields;
      // Only the values capped below are listed, in the fixed order of size, packed size and
      // offset, because readers tell them apart by that order.
      if (r.size >= kMax32) le64(fields, r.size);
      if (r.packed >= kMax32) le64(fields, r.packed);
      if (r.offset >= kMax32) le64(fields, r.offset);
      le16(extra, 0x0001);
      le16(extra, fields.size());
      extra += fields;
    }
    timeField(extra, r.info.mtime);
    const auto [date, time] = dosDateTime(r.info.mtime);
    const unsigned type = r.info.folder ? kUnixFolder : kUnixFile;
    std::string c;
    le32(c, 0x02014b50);
    le16(c, kMadeByUnix);
    le16(c, wide || r.info.large ? kNeedsZip64 : kNeedsPlain);
    le16(c, r.flags);
    le16(c, r.method);
    le16(c, time);
    le16(c, date);
    le32(c, r.crc);
    le32(c, capped(r.packed));
    le32(c, capped(r.size));
    le16(c, r.info.name.size());
    le16(c, extra.size());
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    // The Unix type and mode fill the upper 16 bits: a file with mode 0644 gives 0100644, or
    // 0x81A40000 once shifted. A folder also sets the DOS directory bit for readers that ignore
    // Unix modes.
    le32(c, (static_cast<std::uint64_t>(type | (r.info.mode & 07777)) << 16) |
                (r.info.folder ? kDosFolder : 0));
    le32(c, capped(r.offset));
    c += r.info.name;
    c += extra;
    if (auto st = put(c); !st) return st;
  }
  const std::uint64_t cdSize = at_ - cdStart;
  const std::uint64_t count = records_.size();
  std::string e;
  // Equality counts too, since 65535 entries would read as the mark for "see the zip64 record".
  if (count >= kMax16 || cdSize >= kMax32 || cdStart >= kMax32) {
    const std::uint64_t zip64End = at_;
    le32(e, 0x06064b50);
    // The length of the record after this field: 56 bytes less the 4 of the signature and the 8 of
    // the length itself.
    le64(e, 44);
    le16(e, kMadeByUnix);
    le16(e, kNeedsZip64);
    le32(e, 0);
    le32(e, 0);
    le64(e, count);
    le64(e, count);
    le64(e, cdSize);
    le64(e, cdStart);
    le32(e, 0x07064b50);
    le32(e, 0);
    // The locator points back to the start of the zip64 record and must stand directly before the
    // end record, where readers look for it.
    le64(e, zip64End);
    le32(e, 1);
  }
  le32(e, 0x06054b50);
  le16(e, 0);
  le16(e, 0);
  le16(e, std::min<std::uint64_t>(count, kMax16));
  le16(e, std::min<std::uint64_t>(count, kMax16));
  le32(e, capped(cdSize));
  le32(e, capped(cdStart));
  le16(e, 0);
  if (auto st = put(e); !st) return st;
  return flush();
}

}  // namespace vq::archive
