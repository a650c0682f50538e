#include "archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <vector>

#include "archive/zip_directory.h"
#include "platform/path_text.h"
#include "util/background.h"
#include "util/text.h"

namespace vq::archive {

namespace {

constexpr std::string_view kNotCompressed = "压缩文件损坏";

// A seekable file source (the zip reader needs the central directory at the
// end) that opens through std::filesystem, so wide paths work everywhere.
struct FileSource {
  std::ifstream in;
  std::vector<char> buf = std::vector<char>(256 * 1024);
};

la_ssize_t fileRead(struct archive*, void* user, const void** out) {
  auto* s = static_cast<FileSource*>(user);
  s->in.read(s->buf.data(), static_cast<std::streamsize>(s->buf.size()));
  const auto n = s->in.gcount();
  if (n <= 0 && s->in.bad()) return -1;
  if (s->in.eof()) s->in.clear(std::ios::eofbit);
  *out = s->buf.data();
  return static_cast<la_ssize_t>(n);
}

la_int64_t fileSeek(struct archive*, void* user, la_int64_t offset, int whence) {
  auto* s = static_cast<FileSource*>(user);
  s->in.clear();
  const auto dir = whence == SEEK_SET   ? std::ios::beg
                   : whence == SEEK_CUR ? std::ios::cur
                                        : std::ios::end;
  s->in.seekg(offset, dir);
  if (!s->in) return ARCHIVE_FATAL;
  return static_cast<la_int64_t>(s->in.tellg());
}

la_int64_t fileSkip(struct archive* a, void* user, la_int64_t request) {
  auto* s = static_cast<FileSource*>(user);
  const auto before = s->in.tellg();
  if (fileSeek(a, user, request, SEEK_CUR) < 0) return 0;
  return static_cast<la_int64_t>(s->in.tellg() - before);
}

// Each gzip member's CRC-32, summed on a thread of its own over the
// inflated blocks while the reader inflates the next ones: summing costs
// about a third of inflating. A block handed over must stay unchanged until
// its ticket is done.
class CrcLane {
 public:
  CrcLane() {
    threaded_ = tasks_.start("gzip check", [this](std::stop_token) { run(); });
  }
  ~CrcLane() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    ready_.notify_one();
    tasks_.stopAndJoin();
  }

  // Adds bytes to the current member; answers their ticket.
  std::uint64_t add(const char* data, std::size_t size) {
    if (!threaded_) {
      sum(data, size);
      return ++done_;
    }
    std::lock_guard lock(mu_);
    queue_.push_back({data, size});
    // Woken for a few blocks at a time: each wake-up costs the reader a
    // system call, and the summing keeps up anyway.
    if (queue_.size() >= kWakeBatch) ready_.notify_one();
    return ++added_;
  }

  // Waits until the bytes of ticket (and all before) are summed.
  void wait(std::uint64_t ticket) {
    if (!threaded_) return;
    std::unique_lock lock(mu_);
    if (done_ >= ticket) return;
    ready_.notify_one();  // blocks short of a batch have not woken it
    doneCv_.wait(lock, [&] { return done_ >= ticket; });
  }

  static constexpr std::size_t kWakeBatch = 4;

  // Ends the member; true when its bytes sum to want.
  bool endMember(std::uint32_t want) {
    wait(added_);
    const bool same = crc_ == want;
    crc_ = crc32_z(0, nullptr, 0);
    return same;
  }

 private:
  struct Block {
    const char* data;
    std::size_t size;
  };

  void sum(const char* data, std::size_t size) {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), size);
  }

  // Ends once closing with nothing queued. Not woken by the stop token: see
  // BackgroundTasks.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      const Block b = queue_.front();
      queue_.pop_front();
      lock.unlock();
      sum(b.data, b.size);
      lock.lock();
      ++done_;
      doneCv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable doneCv_;
  std::deque<Block> queue_;
  std::uint64_t added_ = 0;  // the reader's own count
  std::uint64_t done_ = 0;
  uLong crc_ = crc32_z(0, nullptr, 0);  // the thread's while blocks are queued
  bool threaded_ = false;
  bool closing_ = false;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

// gzip through zlib rather than libarchive's filter, which checks neither
// the CRC nor the length of a member: a corrupt .gz would pass for whole.
// Members follow each other until the file ends; zeros may pad the end,
// anything else after a member is an error, as is a file that ends inside
// one. zlib checks each member's header but not its data: the CRC is summed
// beside (CrcLane) and the trailer checked here, with the messages zlib
// gives. The inflating runs on a thread of its own (Inflater below), a few
// blocks ahead of the library's reading, so that it overlaps with what the
// reader does with the entries (placing thousands of small files).
struct GzipSource {
  static constexpr std::size_t kBlock = 256 * 1024;
  // Inflated blocks, being summed or read: twice what wakes the CRC's thread.
  static constexpr std::size_t kBlocks = 2 * CrcLane::kWakeBatch;
  // The input keeps the last bytes of the read before in front of the new
  // ones, so that a trailer split between two reads lies whole before next_in.
  static constexpr std::size_t kTrailer = 8;
  std::ifstream in;
  std::vector<char> inBuf = std::vector<char>(kTrailer + kBlock);
  std::size_t inRead = 0;
  struct Out {
    std::vector<char> bytes = std::vector<char>(kBlock);
    std::size_t size = 0;  // inflated into it
    std::uint64_t ticket = 0;
    int holds = 0;  // pieces of it still in use (ArchiveReader::hold), under holdMu
  };
  std::array<Out, kBlocks> out;
  // A plain mutex and condition variable rather than an atomic's wait: the
  // C++ library of the Windows build can lose an atomic's notify.
  std::mutex holdMu;
  std::condition_variable holdCv;
  z_stream z{};
  bool ready = false;
  bool inMember = true;
  bool inHeader = true;  // the member's header, which zlib still checks
  bool done = false;
  std::function<void()> beforeHoldWait;  // see ArchiveReader::hold; under holdMu
  CrcLane crc;

  // Between the inflating thread and the library's reads, under mu: block
  // k lies in out[k % kBlocks]; the library is done with every block before
  // the one it read last.
  std::mutex mu;
  std::condition_variable filledCv;    // a block inflated, or the end
  std::condition_variable releasedCv;  // the library moved on
  std::uint64_t filled = 0;            // blocks inflated
  std::uint64_t released = 0;          // blocks the library is done with
  std::uint64_t reads = 0;             // the library's reads (its thread's own)
  bool ended = false;                  // after the last block filled
  std::string error;                   // after the last block filled
  bool closing = false;
  bool threaded = false;
  BackgroundTasks inflater;

  ~GzipSource() {
    {
      std::lock_guard lock(mu);
      closing = true;
    }
    releasedCv.notify_all();
    inflater.stopAndJoin();
    if (ready) inflateEnd(&z);
  }
};

std::uint32_t littleEndian32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The member just ended: its trailer against what was inflated. A message
// when they differ.
const char* trailerMismatch(GzipSource& s) {
  const unsigned char* trailer = s.z.next_in - GzipSource::kTrailer;
  if (!s.crc.endMember(littleEndian32(trailer))) return "incorrect data check";
  if (littleEndian32(trailer + 4) != static_cast<std::uint32_t>(s.z.total_out)) {
    return "incorrect length check";
  }
  return nullptr;
}

// Reads the next piece of the file behind what is left of the last one.
// False at the end of the file or on an error (s.in.bad()).
bool refill(GzipSource& s) {
  char* base = s.inBuf.data();
  std::memmove(base, base + s.inRead, GzipSource::kTrailer);
  s.in.read(base + GzipSource::kTrailer, static_cast<std::streamsize>(GzipSource::kBlock));
  const auto n = s.in.gcount();
  if (n <= 0 || s.in.bad()) return false;
  s.inRead = static_cast<std::size_t>(n);
  s.z.next_in = reinterpret_cast<Bytef*>(base + GzipSource::kTrailer);
  s.z.avail_in = static_cast<uInt>(n);
  return true;
}

// Consumes the zero bytes in front; false when something else follows
// them, and done at the end of the file.
bool skipPadding(GzipSource& s) {
  while (s.z.avail_in > 0 || refill(s)) {
    const auto* p = s.z.next_in;
    const auto* end = p + s.z.avail_in;
    const auto* other = std::find_if(p, end, [](Bytef b) { return b != 0; });
    if (other != end) return false;
    s.z.next_in = const_cast<Bytef*>(end);
    s.z.avail_in = 0;
  }
  if (!s.in.bad()) s.done = true;
  return true;
}

// Waits until block may be inflated into again: its CRC summed and no
// piece of it held.
void awaitFree(GzipSource& s, GzipSource::Out& block) {
  s.crc.wait(block.ticket);
  std::unique_lock lock(s.holdMu);
  if (block.holds != 0 && s.beforeHoldWait) {
    const auto wake = s.beforeHoldWait;
    lock.unlock();
    wake();
    lock.lock();
  }
  s.holdCv.wait(lock, [&] { return block.holds == 0; });
}

// Inflates the next bytes of the stream into block: its size, 0 at the end,
// or the message of a failure.
Result<std::size_t> inflateInto(GzipSource& s, GzipSource::Out& block) {
  char* const begin = block.bytes.data();
  const auto room = static_cast<uInt>(block.bytes.size());
  s.z.next_out = reinterpret_cast<Bytef*>(begin);
  s.z.avail_out = room;
  char* member = begin;  // where this member's bytes in the block begin
  while (!s.done && s.z.avail_out == room) {
    if (s.z.avail_in == 0 && !refill(s)) {
      if (s.in.bad()) return fail("read error");
      if (s.inMember) return fail("gzip: unexpected end of data");
      s.done = true;
      break;
    }
    if (!s.inMember && *s.z.next_in == 0) {
      // Zeros after a member (a tape's or a tool's padding) end the stream.
      if (!skipPadding(s)) return fail("gzip: incorrect header check");
      continue;
    }
    if (!s.inMember) {
      s.inMember = s.inHeader = true;
      inflateReset(&s.z);
      inflateValidate(&s.z, 1);
    }
    // Z_BLOCK stops right after the header, from where zlib's own check
    // is left off.
    const int rc = inflate(&s.z, s.inHeader ? Z_BLOCK : Z_NO_FLUSH);
    if (s.inHeader && rc == Z_OK && (s.z.data_type & 128)) {
      s.inHeader = false;
      inflateValidate(&s.z, 0);
    }
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      char* end = reinterpret_cast<char*>(s.z.next_out);
      block.ticket = s.crc.add(member, static_cast<std::size_t>(end - member));
      member = end;
      if (const char* bad = trailerMismatch(s)) return failf("gzip: {}", bad);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return failf("gzip: {}", s.z.msg ? s.z.msg : "data error");
    }
  }
  char* end = reinterpret_cast<char*>(s.z.next_out);
  if (end > member) block.ticket = s.crc.add(member, static_cast<std::size_t>(end - member));
  return static_cast<std::size_t>(end - begin);
}

// The inflating thread: block after block, as far ahead of the library as
// the blocks allow, until the end, a failure or the source's end.
void inflateAhead(GzipSource& s) {
  for (std::uint64_t k = 0;; ++k) {
    GzipSource::Out& block = s.out[k % GzipSource::kBlocks];
    {
      std::unique_lock lock(s.mu);
      s.releasedCv.wait(lock, [&] {
        return s.closing || k < GzipSource::kBlocks || s.released > k - GzipSource::kBlocks;
      });
      if (s.closing) return;
    }
    awaitFree(s, block);
    auto size = inflateInto(s, block);
    {
      std::lock_guard lock(s.mu);
      if (!size) {
        s.error = size.error().message;
      } else if (*size == 0) {
        s.ended = true;
      } else {
        block.size = *size;
        ++s.filled;
      }
    }
    s.filledCv.notify_one();
    if (!size || *size == 0) return;
  }
}

la_ssize_t gzipRead(struct archive* a, void* user, const void** out) {
  auto* s = static_cast<GzipSource*>(user);
  const std::uint64_t k = s->reads++;
  GzipSource::Out& block = s->out[k % GzipSource::kBlocks];
  if (!s->threaded) {
    // The library is done with the block it had last; this one may still
    // be in the CRC's queue.
    awaitFree(*s, block);
    auto size = inflateInto(*s, block);
    if (!size) {
      archive_set_error(a, -1, "%s", size.error().message.c_str());
      return -1;
    }
    *out = block.bytes.data();
    return static_cast<la_ssize_t>(*size);
  }
  std::unique_lock lock(s->mu);
  s->released = k;
  s->releasedCv.notify_one();
  s->filledCv.wait(lock, [&] { return s->filled > k || s->ended || !s->error.empty(); });
  if (s->filled > k) {
    *out = block.bytes.data();
    return static_cast<la_ssize_t>(block.size);
  }
  if (!s->error.empty()) {
    archive_set_error(a, -1, "%s", s->error.c_str());
    return -1;
  }
  *out = block.bytes.data();
  return 0;
}

// Opens the gzip source; the file must begin with the gzip magic.
bool openGzip(GzipSource& g, const std::filesystem::path& file) {
  g.in.open(file, std::ios::binary);
  unsigned char magic[2] = {0, 0};
  g.in.read(reinterpret_cast<char*>(magic), 2);
  if (g.in.gcount() != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return false;
  g.in.seekg(0);
  if (inflateInit2(&g.z, 16 + MAX_WBITS) != Z_OK) return false;
  g.ready = true;
  // Without a thread the library's reads inflate themselves.
  g.threaded = g.inflater.start("gzip inflate", [&g](std::stop_token) { inflateAhead(g); });
  return true;
}

std::string archiveError(struct archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return msg && *msg ? std::string(msg) : std::string(fallback);
}

// Reads what the library left of the stream after the archive's end (the
// tar reader stops at its end marker), so that the last member's trailer
// is checked all the same.
Status drainGzip(struct archive* a, GzipSource& g) {
  const void* block = nullptr;
  for (;;) {
    const la_ssize_t n = gzipRead(a, &g, &block);
    if (n < 0) return fail(archiveError(a, "broken archive"));
    if (n == 0) return {};  // only at the end
  }
}

// What each kind reads: its container format and the compression its data
// must carry (ARCHIVE_FILTER_NONE for none).
struct KindSetup {
  ArchiveKind kind;
  int (*format)(struct archive*);
  int (*filter)(struct archive*);
  int filterCode;
};
constexpr KindSetup kSetups[] = {
    {ArchiveKind::kZip, archive_read_support_format_zip_seekable, nullptr, ARCHIVE_FILTER_NONE},
    {ArchiveKind::kTar, archive_read_support_format_tar, nullptr, ARCHIVE_FILTER_NONE},
    {ArchiveKind::kTgz, archive_read_support_format_tar, archive_read_support_filter_gzip,
     ARCHIVE_FILTER_GZIP},
    {ArchiveKind::kTbz2, archive_read_support_format_tar, archive_read_support_filter_bzip2,
     ARCHIVE_FILTER_BZIP2},
    {ArchiveKind::kGz, archive_read_support_format_raw, archive_read_support_filter_gzip,
     ARCHIVE_FILTER_GZIP},
    {ArchiveKind::kBz2, archive_read_support_format_raw, archive_read_support_filter_bzip2,
     ARCHIVE_FILTER_BZIP2},
};

struct Ending {
  std::string_view suffix;
  ArchiveKind kind;
};
constexpr Ending kEndings[] = {
    {".tar.gz", ArchiveKind::kTgz}, {".tar.bz2", ArchiveKind::kTbz2}, {".zip", ArchiveKind::kZip},
    {".tar", ArchiveKind::kTar},    {".tgz", ArchiveKind::kTgz},      {".tbz2", ArchiveKind::kTbz2},
    {".gz", ArchiveKind::kGz},      {".bz2", ArchiveKind::kBz2},
};

// A name the library holds in wide characters, as UTF-8.
std::string wideName(const wchar_t* wide) {
  try {
    return platform::pathToUtf8(std::filesystem::path(std::wstring(wide)));
  } catch (const std::exception&) {
    return {};  // no UTF-8 form: refused as an empty name
  }
}

ArchiveEntry::Type entryType(struct archive_entry* e) {
  // A tar hard link reads as a regular file naming another entry.
  if (archive_entry_hardlink(e)) return ArchiveEntry::Type::kOther;
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return ArchiveEntry::Type::kFile;
    case AE_IFDIR:
      return ArchiveEntry::Type::kFolder;
    default:
      return ArchiveEntry::Type::kOther;
  }
}

}  // namespace

// libarchive converts entry names through the C library's character type;
// in the "C" locale UTF-8 names read as nothing. Start-up sets it already
// (platform::prepareProcess); this covers callers that did not.
void ensureUTF8Locale() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* cur = std::setlocale(LC_CTYPE, nullptr);
    if (cur && (std::strcmp(cur, "C") == 0 || std::strcmp(cur, "POSIX") == 0)) {
      std::setlocale(LC_CTYPE, "C.UTF-8");
    }
  });
}

ArchiveKind archiveKind(std::string_view fileName) {
  const std::string lower = lowerAscii(fileName);
  for (const auto& e : kEndings) {
    if (lower.ends_with(e.suffix)) return e.kind;
  }
  return ArchiveKind::kNone;
}

struct ArchiveReader::State {
  struct Deleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<struct archive, Deleter> a;
  std::unique_ptr<FileSource> src;
  std::unique_ptr<GzipSource> gzip;
  // A zip's names and modes as its directory records them, in the order
  // the library reads the entries; dropped at the first entry that does
  // not match, the library's own reading standing then.
  std::shared_ptr<const std::vector<ZipDirectoryEntry>> zipDirectory;
  bool zipDirectoryHolds = true;
  std::size_t zipNext = 0;
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(ArchiveKind kind, const ZipInput& input) {
  ensureUTF8Locale();
  const KindSetup* setup = nullptr;
  for (const auto& k : kSetups) {
    if (k.kind == kind) setup = &k;
  }
  if (!setup) return fail("unsupported archive kind");
  auto st = std::make_unique<State>();
  st->a.reset(archive_read_new());
  struct archive* a = st->a.get();
  if (!a) return fail("archive_read_new failed");
  // Only the reader that works from the central directory for zip: a cut
  // archive then fails as a whole instead of yielding its first entries.
  setup->format(a);
  const bool viaZlib = setup->filterCode == ARCHIVE_FILTER_GZIP && !input.file.empty();
  if (setup->filter && !viaZlib) setup->filter(a);

  int rc;
  if (viaZlib) {
    st->gzip = std::make_unique<GzipSource>();
    if (!openGzip(*st->gzip, input.file)) {
      if (!st->gzip->in.is_open()) {
        return fail("open " + platform::pathToUtf8(input.file) + ": " + std::strerror(errno));
      }
      return fail(std::string(kNotCompressed));
    }
    archive_read_set_read_callback(a, gzipRead);
    archive_read_set_callback_data(a, st->gzip.get());
    rc = archive_read_open1(a);
  } else if (!input.file.empty()) {
    st->src = std::make_unique<FileSource>();
    st->src->in.open(input.file, std::ios::binary);
    if (!st->src->in) {
      return fail("open " + platform::pathToUtf8(input.file) + ": " + std::strerror(errno));
    }
    archive_read_set_read_callback(a, fileRead);
    archive_read_set_seek_callback(a, fileSeek);
    archive_read_set_skip_callback(a, fileSkip);
    archive_read_set_callback_data(a, st->src.get());
    rc = archive_read_open1(a);
  } else {
    rc = archive_read_open_memory(a, input.memory.data(), input.memory.size());
  }
  if (rc != ARCHIVE_OK) return fail(archiveError(a, "cannot open archive"));
  if (kind == ArchiveKind::kZip) {
    st->zipDirectory =
        input.directory
            ? input.directory
            : std::make_shared<const std::vector<ZipDirectoryEntry>>(readZipDirectory(input));
  }
  // With its decompressor enabled, data that is not so compressed still
  // passes through the plain filter: the kind promises the compression.
  if (setup->filterCode != ARCHIVE_FILTER_NONE && !viaZlib &&
      archive_filter_code(a, 0) != setup->filterCode) {
    return fail(std::string(kNotCompressed));
  }
  return ArchiveReader(std::move(st));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next(bool* skipped) {
  struct archive* a = s_->a.get();
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(a, &e);
  if (skipped) *skipped = false;
  if (rc == ARCHIVE_EOF) {
    if (s_->gzip) {
      if (auto st = drainGzip(a, *s_->gzip); !st) return fail(st.error());
    }
    return std::optional<ArchiveEntry>{};
  }
  if (rc == ARCHIVE_FATAL || (rc < ARCHIVE_WARN && !skipped)) {
    return fail(archiveError(a, "broken archive"));
  }
  const ZipDirectoryEntry* recorded = nullptr;
  if (s_->zipDirectory && s_->zipDirectoryHolds && s_->zipNext < s_->zipDirectory->size()) {
    recorded = &(*s_->zipDirectory)[s_->zipNext++];
  }
  if (rc < ARCHIVE_WARN) {  // ARCHIVE_RETRY: this header only
    *skipped = true;
    return std::optional<ArchiveEntry>{ArchiveEntry{}};
  }
  ArchiveEntry out;
  if (const char* name = archive_entry_pathname_utf8(e)) {
    out.name = name;
  } else if (const wchar_t* wide = archive_entry_pathname_w(e)) {
    // On Windows the library keeps names it converted in wide characters
    // only, which the C runtime's code page cannot always turn into bytes.
    out.name = wideName(wide);
  } else if (const char* raw = archive_entry_pathname(e)) {
    // Bytes that are not UTF-8 (a tar made on a GBK system) are read as a
    // zip name without the flag is: an encoding is no unsafe path.
    out.name = validUTF8(raw) ? std::string(raw) : zipEntryName(raw, false);
  }
  out.type = entryType(e);
  out.perm = static_cast<unsigned>(archive_entry_perm(e)) & 0777u;
  if (archive_entry_size_is_set(e)) out.size = archive_entry_size(e);
  if (recorded && archive_entry_size_is_set(e) &&
      static_cast<std::uint64_t>(archive_entry_size(e)) == recorded->size) {
    // The library takes a name without the UTF-8 flag as the C library's
    // character set and makes up a mode for an entry that records none.
    out.name = zipEntryName(recorded->rawName, recorded->utf8Flag);
    out.perm = recorded->mode;
  } else {
    s_->zipDirectoryHolds = false;
  }
  return std::optional<ArchiveEntry>{std::move(out)};
}

void ArchiveReader::beforeHoldWait(std::function<void()> wake) {
  if (!s_->gzip) return;
  std::lock_guard lock(s_->gzip->holdMu);
  s_->gzip->beforeHoldWait = std::move(wake);
}

ArchiveReader::Hold ArchiveReader::hold(std::string_view piece) {
  if (!s_->gzip) return {};
  for (auto& block : s_->gzip->out) {
    const char* begin = block.bytes.data();
    if (piece.data() >= begin && piece.data() + piece.size() <= begin + block.bytes.size()) {
      GzipSource& g = *s_->gzip;
      {
        std::lock_guard lock(g.holdMu);
        ++block.holds;
      }
      return Hold(begin, [&g, &block](const void*) {
        {
          std::lock_guard lock(g.holdMu);
          --block.holds;
        }
        g.holdCv.notify_all();
      });
    }
  }
  return {};
}

Status ArchiveReader::copyData(const ChunkSink& sink, bool* fatal) {
  struct archive* a = s_->a.get();
  if (fatal) *fatal = false;
  // Blocks straight from the library's buffers; a gap before a block (a
  // sparse tar entry) is written out as zeros.
  la_int64_t at = 0;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_OK) {
      // A checksum mismatch comes back as a warning: still a failure here.
      if (fatal) *fatal = rc == ARCHIVE_FATAL;
      return fail(archiveError(a, "broken entry"));
    }
    while (at < offset) {
      const auto n = static_cast<size_t>(std::min<la_int64_t>(offset - at, 64 * 1024));
      static const std::vector<char> zeros(64 * 1024, 0);
      if (auto st = sink(std::string_view(zeros.data(), n)); !st) return st;
      at += static_cast<la_int64_t>(n);
    }
    if (size == 0) continue;
    if (auto st = sink(std::string_view(static_cast<const char*>(block), size)); !st) return st;
    at += static_cast<la_int64_t>(size);
  }
}

}  // namespace vq::archive
