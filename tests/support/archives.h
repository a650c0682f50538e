#pragma once
// Archives built in memory for tests, hostile ones included: any entry
// name, links and hard links, set-uid modes, stored (uncompressed) zip
// entries and gzip members whose bytes a test can then corrupt.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vq::test {

enum class ArchiveFormat { kZip, kTar, kTgz, kTbz2, kGz, kBz2 };

struct ArchiveItem {
  enum class Type { kFile, kFolder, kSymlink, kHardlink };
  std::string name;
  std::string data;  // a file's content
  Type type = Type::kFile;
  std::string link;  // where a link points
  unsigned mode = 0644;
};

inline ArchiveItem fileItem(std::string name, std::string data = {}, unsigned mode = 0644) {
  return ArchiveItem{std::move(name), std::move(data), ArchiveItem::Type::kFile, {}, mode};
}
inline ArchiveItem folderItem(std::string name, unsigned mode = 0755) {
  return ArchiveItem{std::move(name), {}, ArchiveItem::Type::kFolder, {}, mode};
}
inline ArchiveItem linkItem(std::string name, std::string target) {
  return ArchiveItem{std::move(name), {}, ArchiveItem::Type::kSymlink, std::move(target), 0777};
}
inline ArchiveItem hardlinkItem(std::string name, std::string target) {
  return ArchiveItem{std::move(name), {}, ArchiveItem::Type::kHardlink, std::move(target), 0644};
}

struct ArchiveOptions {
  bool storeZip = false;   // zip entries uncompressed
  bool storeGzip = false;  // gzip in stored blocks: the bytes stay readable
};

inline std::string makeArchive(ArchiveFormat format, const std::vector<ArchiveItem>& items,
                               ArchiveOptions opts = {}) {
  std::string out;
  struct archive* a = archive_write_new();
  switch (format) {
    case ArchiveFormat::kZip:
      archive_write_set_format_zip(a);
      break;
    case ArchiveFormat::kGz:
    case ArchiveFormat::kBz2:
      archive_write_set_format_raw(a);
      break;
    default:
      archive_write_set_format_pax_restricted(a);
      break;
  }
  if (format == ArchiveFormat::kTgz || format == ArchiveFormat::kGz)
    archive_write_add_filter_gzip(a);
  if (format == ArchiveFormat::kTbz2 || format == ArchiveFormat::kBz2) {
    archive_write_add_filter_bzip2(a);
  }
  if (opts.storeZip) archive_write_set_options(a, "zip:compression=store");
  if (opts.storeGzip) archive_write_set_options(a, "gzip:compression-level=0");
  archive_write_set_bytes_per_block(a, 0);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& it : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_perm(e, it.mode);
    switch (it.type) {
      case ArchiveItem::Type::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
        break;
      case ArchiveItem::Type::kFolder:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::Type::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.link.c_str());
        break;
      case ArchiveItem::Type::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.link.c_str());
        break;
    }
    archive_write_header(a, e);
    if (!it.data.empty()) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A zip archive with the given entries (name, content).
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ArchiveItem> items;
  for (const auto& [name, data] : entries) items.push_back(fileItem(name, data));
  return makeArchive(ArchiveFormat::kZip, items);
}

// A zip written byte by byte, as tools that the archive library does not
// imitate write them: each entry stored, its name as the raw bytes given,
// its flags (0x800 is the UTF-8 flag), the system that made it (0 MS-DOS,
// 3 Unix) and its external attributes (a Unix mode in the upper 16 bits,
// 0x10 for a DOS folder).
struct RawZipEntry {
  std::string rawName;
  std::string data;
  unsigned flags = 0;
  unsigned madeBy = 0;
  std::uint32_t externalAttrs = 0;
};

inline std::string makeRawZip(const std::vector<RawZipEntry>& entries) {
  auto put = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string out, dir;
  for (const auto& e : entries) {
    const auto crc =
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()));
    const std::size_t offset = out.size();
    auto common = [&](std::string& to) {
      put(to, 20, 2);       // version needed
      put(to, e.flags, 2);  // flags
      put(to, 0, 2);        // stored
      put(to, 0, 2);        // time
      put(to, 0x5821, 2);   // date: 2024-01-01
      put(to, crc, 4);
      put(to, e.data.size(), 4);
      put(to, e.data.size(), 4);
      put(to, e.rawName.size(), 2);
      put(to, 0, 2);  // extra
    };
    out += "PK\x03\x04";
    common(out);
    out += e.rawName;
    out += e.data;
    dir += "PK\x01\x02";
    put(dir, e.madeBy << 8 | 20, 2);
    common(dir);
    put(dir, 0, 2);  // comment
    put(dir, 0, 2);  // disk
    put(dir, 0, 2);  // internal attributes
    put(dir, e.externalAttrs, 4);
    put(dir, offset, 4);
    dir += e.rawName;
  }
  const std::size_t dirAt = out.size();
  out += dir;
  out += "PK\x05\x06";
  put(out, 0, 4);
  put(out, entries.size(), 2);
  put(out, entries.size(), 2);
  put(out, dir.size(), 4);
  put(out, dirAt, 4);
  put(out, 0, 2);
  return out;
}

}  // namespace vq::test
