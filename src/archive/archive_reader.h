#pragma once
// The one reader of archives (libarchive) behind both the file manager's
// extraction and the PHP extension download: it opens an archive of a
// known kind from a file or from memory, hands out its entries in order and
// streams an entry's content to a sink. It writes nothing itself; what an
// entry becomes on disk is its caller's choice.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::archive {

namespace fs = std::filesystem;

// libarchive converts entry names through the C library's character type;
// in the "C" locale UTF-8 names read as nothing and written ones lose their
// UTF-8 flag. Switches a "C" locale to C.UTF-8, once.
void ensureUTF8Locale();

// The kinds the reader knows, named by the archive's file name.
enum class ArchiveKind { kNone, kZip, kTar, kTgz, kTbz2, kGz, kBz2 };

// By the lower-cased name's ending, longest forms first (".tar.gz" before
// ".gz"); kNone for anything else.
ArchiveKind archiveKind(std::string_view fileName);

// archive/zip_directory.h

struct ZipDirectoryEntry;  // archive/zip_directory.h

// The archive: a file on disk, or bytes in memory when file is empty.
struct ZipInput {
  fs::path file;
  std::string_view memory;
  // A zip's directory read already (readZipDirectory), for readers opened
  // side by side on one archive; ArchiveReader::open reads it when unset.
  std::shared_ptr<const std::vector<ZipDirectoryEntry>> directory = {};
};

struct ArchiveEntry {
  enum class Type { kFile, kFolder, kOther };  // kOther: links, devices, pipes
  std::string name;                            // as recorded, UTF-8 where it can be read so
  Type type = Type::kOther;
  unsigned perm = 0;       // the low nine permission bits only
  std::int64_t size = -1;  // of the content, as recorded; -1 when the archive does not say
};

// Consumes one piece of an entry's content.
using ChunkSink = std::function<Status(std::string_view)>;

class ArchiveReader {
 public:
  // Fails with the library's reason when the archive cannot be opened as
  // that kind; a compressed kind whose data is not so compressed fails with
  // "压缩文件损坏" at once.
  static Result<ArchiveReader> open(ArchiveKind kind, const ZipInput& input);

  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // The next entry, nothing at the end of the archive. skipped is set (when
  // given) for a header that cannot be read on its own while the archive
  // still can; without it such a header is a failure.
  Result<std::optional<ArchiveEntry>> next(bool* skipped = nullptr);

  // Streams the current entry's content. A checksum mismatch or a
  // decompression error fails; fatal is set (when given) when the archive
  // cannot be read any further. A sink's failure is passed on as it is.
  Status copyData(const ChunkSink& sink, bool* fatal = nullptr);

  // Keeps the buffer behind a piece copyData handed out from being reused
  // while the hold lives, so that the piece can be used after its sink
  // returns without a copy; empty when the piece lies in no such buffer
  // (copy it then). A reader waits for its holds before reusing a buffer,
  // so they must end without it moving on; wake, when set, is called before
  // such a wait (to rouse whoever has the pieces).
  using Hold = std::shared_ptr<const void>;
  Hold hold(std::string_view piece);
  void beforeHoldWait(std::function<void()> wake);

 private:
  struct State;
  explicit ArchiveReader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace vq::archive
