#include "archive/extract.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

#include "fileops/files_paths.h"
#include "fileops/staged_file.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "util/background.h"

namespace vq::server {

namespace {

// The writer's pieces: large enough that the queue costs little.
constexpr size_t kChunk = 256 * 1024;

std::string illegalName(std::string_view name) {
  return "压缩包内包含非法路径: " + std::string(name);
}

// Writes the entries of one extraction below its folder.
class Unpacker {
 public:
  static Result<Unpacker> create(const fs::path& dest) {
    auto real = resolvePath(dest, FinalLink::kFollow);
    if (!real) return fail(real.error());
    return Unpacker(cleanPath(dest), *real);
  }

  // A folder (with its parents) that, links on disk resolved, still lies in
  // the destination. Each is checked once per extraction.
  Status folder(const fs::path& dir, std::string_view name) {
    if (verified_.contains(dir.native())) return {};
    auto real = resolvePath(dir, FinalLink::kFollow);
    if (!real || !pathWithin(realDest_, *real)) return fail(illegalName(name));
    if (auto st = makeDirs(dir); !st) return st;
    verified_.insert(dir.native());
    return {};
  }

  // A file is staged beside its destination and renamed over it when
  // complete, so a link standing there is replaced, never written through.
  Status open(const fs::path& path, std::string_view name, unsigned perm) {
    if (auto st = folder(path.parent_path(), name); !st) return st;
    auto out = StagedFile::create(path);
    if (!out) return fail(out.error());
    file_.emplace(std::move(*out));
    perm_ = perm ? perm : 0644u;
    return {};
  }
  Status write(std::string_view chunk) { return file_->write(chunk); }
  Status close() {
    auto st = file_->commit(fs::perms(perm_));
    file_.reset();
    return st;
  }

  // The zip road: staged beside the destination folder's top, and moved to
  // its place when its turn comes (place confines the folder first).
  Result<StagedFile> stage(const fs::path& path) { return StagedFile::create(path, dest_); }
  Status place(StagedFile& file, std::string_view name, unsigned perm) {
    if (auto st = folder(file.dest().parent_path(), name); !st) return st;
    return file.commit(fs::perms(perm ? perm : 0644u));
  }

  const fs::path& dest() const { return dest_; }

 private:
  Unpacker(fs::path dest, fs::path realDest)
      : dest_(std::move(dest)), realDest_(std::move(realDest)) {
    verified_.insert(dest_.native());
  }
  fs::path dest_;
  fs::path realDest_;
  std::unordered_set<fs::path::string_type> verified_;
  std::optional<StagedFile> file_;
  unsigned perm_ = 0644;
};

// Decompressing and writing take about as long as each other, so the
// writing runs on a thread of its own, fed in order through a short queue
// (a few mebibytes at most). It does everything that touches the disk, in
// the archive's order; after its first failure it discards the rest.
class WritePipe {
 public:
  struct Job {
    enum class Kind { kFolder, kOpen, kData, kClose } kind;
    fs::path path;
    std::string name;
    unsigned perm = 0;
    std::string data;
  };

  explicit WritePipe(Unpacker& out) : out_(out) {
    threaded_ = tasks_.start("archive writer", [this](std::stop_token stop) { run(stop); });
  }

  // False once the writer has failed: the reader stops early.
  bool push(Job job) {
    if (!threaded_) {  // no thread to be had: the reader writes itself
      if (failed_) return false;
      auto st = applyCaught(job);
      if (!st) {
        failed_ = true;
        error_ = st.error();
      }
      return !failed_;
    }
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kMaxJobs || failed_; });
    if (failed_) return false;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // An empty buffer for the next piece: one the writer is done with when it
  // has one, so that the pieces do not go to the allocator and back (for
  // pieces this large it maps and unmaps pages each time).
  std::string spareBuffer() {
    std::string b;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        b = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    b.clear();
    b.reserve(kChunk);
    return b;
  }

  // Waits until everything queued is written; the writer's first failure.
  Status finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_one();
    tasks_.stopAndJoin();
    if (failed_) return fail(error_);
    return {};
  }

 private:
  static constexpr size_t kMaxJobs = 16;

  Status apply(const Job& j) {
    switch (j.kind) {
      case Job::Kind::kFolder:
        return out_.folder(j.path, j.name);
      case Job::Kind::kOpen:
        return out_.open(j.path, j.name, j.perm);
      case Job::Kind::kData:
        return out_.write(j.data);
      case Job::Kind::kClose:
        return out_.close();
    }
    return {};
  }

  void run(std::stop_token stop) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, stop, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      auto st = applyCaught(job);
      if (job.kind == Job::Kind::kData) {
        std::lock_guard lock(mu_);
        if (spare_.size() < kMaxJobs) spare_.push_back(std::move(job.data));
      }
      if (!st) {
        std::lock_guard lock(mu_);
        failed_ = true;
        error_ = st.error();
        queue_.clear();
        room_.notify_all();
        return;
      }
    }
  }

  // An exception must not end the writer silently: the reader would wait
  // for room in the queue for ever.
  Status applyCaught(const Job& j) {
    try {
      return apply(j);
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  Unpacker& out_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::condition_variable_any room_;
  std::deque<Job> queue_;
  std::vector<std::string> spare_;
  bool closed_ = false;
  bool failed_ = false;
  bool threaded_ = false;
  Error error_;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

using Job = WritePipe::Job;

// Queues the current entry's content as the file at path. False when the
// writer has failed (its error comes from finish).
Result<bool> queueFile(ArchiveReader& reader, WritePipe& pipe, const fs::path& path,
                       std::string_view name, unsigned perm) {
  if (!pipe.push(Job{Job::Kind::kOpen, path, std::string(name), perm, {}})) return false;
  bool writerFailed = false;
  std::string pending = pipe.spareBuffer();
  auto st = reader.copyData([&](std::string_view chunk) -> Status {
    pending.append(chunk);
    if (pending.size() < kChunk) return {};
    if (!pipe.push(Job{Job::Kind::kData, {}, {}, 0, std::exchange(pending, pipe.spareBuffer())})) {
      writerFailed = true;
      return fail("writer failed");
    }
    return {};
  });
  if (writerFailed) return false;
  if (!st) return fail(st.error());
  if (!pending.empty() && !pipe.push(Job{Job::Kind::kData, {}, {}, 0, std::move(pending)})) {
    return false;
  }
  return pipe.push(Job{Job::Kind::kClose, {}, {}, 0, {}});
}

// zip and the tar family: entry by entry, files and folders only.
Result<std::int64_t> queueEntries(ArchiveReader& reader, WritePipe& pipe, const fs::path& dest) {
  std::int64_t count = 0;
  for (;;) {
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry) return count;
    const ArchiveEntry& e = **entry;
    // Confined first, whatever the type: a link named ../x is refused too.
    auto path = secureJoin(dest, e.name);
    if (!path) return fail(path.error());
    if (e.type == ArchiveEntry::Type::kFolder) {
      if (!pipe.push(Job{Job::Kind::kFolder, *path, e.name, 0, {}})) return count;
    } else if (e.type == ArchiveEntry::Type::kFile) {
      auto queued = queueFile(reader, pipe, *path, e.name, e.perm);
      if (!queued) return fail(queued.error());
      if (!*queued) return count;
      ++count;
    }
  }
}

// One compressed file: named after the archive without its last extension.
Result<std::int64_t> queueSingle(ArchiveReader& reader, WritePipe& pipe, const fs::path& dest,
                                 const fs::path& archive) {
  std::string name = pathToUtf8(archive.filename());
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  auto entry = reader.next();
  if (!entry) return fail(entry.error());
  auto path = secureJoin(dest, name);
  if (!path) return fail(path.error());
  if (!*entry) return fail("empty compressed file");
  auto queued = queueFile(reader, pipe, *path, name, 0644);
  if (!queued) return fail(queued.error());
  return 1;
}

// zip: the central directory lets several readers of one archive inflate
// entries side by side. Each takes the next entry number, stages the file
// (confined by name first), then waits for its turn: in the archive's order
// the folder is confined and made and the file moved to its place, so that
// what shows on disk, and the first failure, are those of one reader going
// through the entries in order. After a failure the staged files still
// waiting are dropped.
class ZipTurns {
 public:
  ZipTurns(Unpacker& out, const fs::path& archive) : out_(out), archive_(archive) {}

  Result<std::int64_t> run() {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned helpers = std::clamp(cores, 1u, kMaxReaders) - 1;
    for (unsigned i = 0; i < helpers; ++i) {
      if (!tasks_.start("archive reader", [this](std::stop_token) { work(); })) break;
    }
    work();
    tasks_.stopAndJoin();
    if (error_) return fail(*error_);
    return count_;
  }

 private:
  static constexpr unsigned kMaxReaders = 4;

  // What entry k turned out to be, ready for its turn.
  struct Outcome {
    enum class Kind { kEnd, kFail, kFolder, kFile, kSkip } kind = Kind::kSkip;
    Error error;
    fs::path path;
    std::string name;
    unsigned perm = 0;
    std::optional<StagedFile> file;
  };
  static Outcome failed(Error e) {
    Outcome o;
    o.kind = Outcome::Kind::kFail;
    o.error = std::move(e);
    return o;
  }
  static Outcome ended() {
    Outcome o;
    o.kind = Outcome::Kind::kEnd;
    return o;
  }

  void work() {
    try {
      readEntries();
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      if (!error_) error_ = Error(e.what());
      stopped_ = true;
      turnCv_.notify_all();
    }
  }

  void readEntries() {
    auto reader = ArchiveReader::open(ArchiveKind::kZip, ZipInput{.file = archive_, .memory = {}});
    std::size_t consumed = 0;  // entries this reader has gone past
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        k = nextClaim_++;
      }
      Outcome o = reader ? prepare(*reader, consumed, k) : failed(reader.error());
      if (!takeTurn(k, o)) return;
    }
  }

  // Moves the reader to entry k and stages it.
  Outcome prepare(ArchiveReader& reader, std::size_t& consumed, std::size_t k) {
    Outcome o;
    std::optional<ArchiveEntry> entry;
    while (consumed <= k) {
      auto e = reader.next();
      ++consumed;
      if (!e) return failed(e.error());
      if (!*e) return ended();
      entry = std::move(*e);
    }
    o.name = entry->name;
    o.perm = entry->perm;
    // Confined first, whatever the type: a link named ../x is refused too.
    auto path = secureJoin(out_.dest(), entry->name);
    if (!path) return failed(path.error());
    o.path = *path;
    if (entry->type == ArchiveEntry::Type::kFolder) {
      o.kind = Outcome::Kind::kFolder;
      return o;
    }
    if (entry->type != ArchiveEntry::Type::kFile) return o;
    auto file = out_.stage(o.path);
    if (!file) return failed(file.error());
    if (auto st = reader.copyData([&](std::string_view chunk) { return file->write(chunk); });
        !st) {
      return failed(st.error());
    }
    o.kind = Outcome::Kind::kFile;
    o.file.emplace(std::move(*file));
    return o;
  }

  // Waits for entry k's turn and applies it; false when the reading ends.
  bool takeTurn(std::size_t k, Outcome& o) {
    {
      std::unique_lock lock(mu_);
      turnCv_.wait(lock, [&] { return turn_ == k || stopped_; });
      if (stopped_) return false;
    }
    // Only the holder of the turn touches the disk's visible side.
    Status st = apply(o);
    std::lock_guard lock(mu_);
    if (!st) error_ = st.error();
    if (!st || o.kind == Outcome::Kind::kEnd) stopped_ = true;
    if (st && o.kind == Outcome::Kind::kFile) ++count_;
    turn_ = k + 1;
    turnCv_.notify_all();
    return !stopped_;
  }

  Status apply(Outcome& o) {
    switch (o.kind) {
      case Outcome::Kind::kFail:
        return fail(o.error);
      case Outcome::Kind::kFolder:
        return out_.folder(o.path, o.name);
      case Outcome::Kind::kFile:
        return out_.place(*o.file, o.name, o.perm);
      case Outcome::Kind::kEnd:
      case Outcome::Kind::kSkip:
        return {};
    }
    return {};
  }

  Unpacker& out_;
  const fs::path& archive_;
  std::mutex mu_;
  std::condition_variable turnCv_;
  std::size_t nextClaim_ = 0;
  std::size_t turn_ = 0;
  bool stopped_ = false;
  std::optional<Error> error_;
  std::int64_t count_ = 0;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

}  // namespace

Result<fs::path> secureJoin(const fs::path& dest, std::string_view entryName) {
  // Element by element as the system reads them, so that a name that still
  // looks absolute, or an element Windows reads as "..", stays below dest.
  const fs::path joined = joinUnder(dest, entryName);
  if (!pathWithin(dest, joined)) {
    std::string name(entryName);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with('/')) name.erase(0, 1);
    return fail(illegalName(name));
  }
  return joined;
}

Result<std::int64_t> extractArchive(ArchiveKind kind, const fs::path& archive,
                                    const fs::path& dest) {
  auto out = Unpacker::create(dest);
  if (!out) return fail(out.error());
  if (kind == ArchiveKind::kZip) {
    // Opened once here so that an archive that cannot be read fails at once.
    auto reader = ArchiveReader::open(kind, ZipInput{.file = archive, .memory = {}});
    if (!reader) return fail(reader.error());
    return ZipTurns(*out, archive).run();
  }
  auto reader = ArchiveReader::open(kind, ZipInput{.file = archive, .memory = {}});
  if (!reader) return fail(reader.error());
  WritePipe pipe(*out);
  auto count = kind == ArchiveKind::kGz || kind == ArchiveKind::kBz2
                   ? queueSingle(*reader, pipe, out->dest(), archive)
                   : queueEntries(*reader, pipe, out->dest());
  // What the writer met first happened first in the archive's order.
  if (auto written = pipe.finish(); !written) return fail(written.error());
  return count;
}

}  // namespace vq::server
