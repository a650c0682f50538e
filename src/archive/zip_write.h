#pragma once
// The zip container itself, written forward only: each entry's local header,
// its content as the caller compressed it, a data descriptor with the sizes
// and checksum learnt on the way, and at the end the central directory. The
// zip64 forms are used where a size, an offset or the number of entries no
// longer fits the classic fields, so an archive of any size reads back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::archive {

struct ZipEntryInfo {
  std::string name;  // UTF-8; a folder's ends with '/'
  bool folder = false;
  unsigned mode = 0644;    // permission bits, recorded for POSIX readers
  std::int64_t mtime = 0;  // seconds since the epoch
  // The content may reach 4 GiB: its header and descriptor carry the
  // zip64 sizes from the start, as they cannot be widened afterwards.
  bool large = false;
};

class ZipWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  explicit ZipWriter(Sink sink) : sink_(std::move(sink)) {}

  // A folder: stored, nothing follows.
  Status addFolder(const ZipEntryInfo& e);

  // A deflated entry: its header now, its compressed bytes through data(),
  // then end() with the checksum and size of what was compressed.
  Status begin(const ZipEntryInfo& e);
  Status data(std::string_view compressed);
  Status end(std::uint32_t crc, std::uint64_t size);

  // The central directory; the writer takes nothing after it.
  Status finish();

 private:
  struct Record {
    ZipEntryInfo info;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc = 0;
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  Status header(Record r);
  Status put(std::string_view bytes);
  Status flush();

  Sink sink_;
  std::string buf_;
  std::uint64_t at_ = 0;  // bytes of the archive so far, flushed or not
  std::vector<Record> records_;
  bool open_ = false;  // an entry's content is being written
};

}  // namespace vq::archive
