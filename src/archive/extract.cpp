#include "archive/extract.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "archive/in_order.h"
#include "archive/zip_directory.h"
#include "fileops/entry_names.h"
#include "fileops/files_paths.h"
#include "fileops/staged_file.h"
#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "util/background.h"

namespace vq::archive {

namespace {

// The writer's pieces: large enough that the queue costs little.
constexpr size_t kChunk = 256 * 1024;
// Files smaller than this the reader writes itself (see WritePipe).
constexpr std::int64_t kSmallFile = 64 * 1024;

std::string illegalName(std::string_view name) {
  return "压缩包内包含非法路径: " + std::string(name);
}

// Asked between pieces of the archive.
class StopCheck {
 public:
  explicit StopCheck(const std::function<bool()>& asked) : asked_(asked) {}
  Status operator()() const {
    if (asked_ && asked_()) return fail("解压已中止", std::string(kExtractStopped));
    return {};
  }

 private:
  const std::function<bool()>& asked_;
};

// Writes the entries of one extraction below its folder. The folder is
// held from the root down, and every folder below it is reached from it
// one element at a time without following a link, made when missing: a
// folder that site code swaps for a link while the archive is unpacked
// leads nothing elsewhere, also when it is reached again later.
class Unpacker {
 public:
  static Result<Unpacker> create(const std::filesystem::path& dest,
                                 const std::filesystem::path& beneath) {
    const std::filesystem::path clean = fileops::cleanPath(dest);
    auto top = platform::Folder::reach(beneath.empty() ? clean : beneath, clean);
    if (!top) return fail(top.error());
    return Unpacker(clean, std::move(*top));
  }

  // A folder (with its parents) made below the destination.
  Status folder(const std::filesystem::path& dir, std::string_view name) {
    auto held = openFolder(dir, name);
    if (!held) return fail(held.error());
    return {};
  }

  // A file is staged at the destination folder's top, where no folder of
  // the archive needs to exist yet, and moved to its place when its turn
  // comes: place reaches and makes the folder first. Both work relative
  // to folders held open, so that the system resolves no long path per
  // file. A link standing at the name is never written through. Nothing is
  // synced file by file: the extraction syncs once at its end.
  Result<fileops::StagedFile> stage(const std::filesystem::path& path) {
    return fileops::StagedFile::createIn(top_, path);
  }
  Status place(fileops::StagedFile& file, std::string_view name, unsigned perm) {
    const auto mode = static_cast<std::filesystem::perms>(perm ? perm : 0644u);
    auto dir = openFolder(file.dest().parent_path(), name);
    if (!dir) return fail(dir.error());
    auto st = file.commitIn(**dir, mode, platform::Durability::kLater);
    if (st || st.error().kind != platform::kLinkStands) return st;
    file.discard();
    return failf("{}: 目标位置是符号链接，不会写入它指向的文件", name);
  }

  // A small file whose bytes are all at hand, when its turn comes: made at
  // its name at once where nothing stands there (no staged copy, no rename:
  // for many tiny files those cost more than the file); else the way any
  // file goes, so a file replaced keeps its mode and owner and a link is
  // refused.
  Status placeWhole(const std::filesystem::path& path, std::string_view name, unsigned perm,
                    std::string_view bytes) {
    const auto mode = static_cast<std::filesystem::perms>(perm ? perm : 0644u);
    auto dir = openFolder(path.parent_path(), name);
    if (!dir) return fail(dir.error());
    auto made = platform::writeNewFileIn(**dir, path.filename(), bytes, mode);
    if (made || !made.error().is(platform::kExists)) return made;
    auto file = stage(path);
    if (!file) return fail(file.error());
    if (auto st = file->write(bytes); !st) return st;
    return place(*file, name, perm);
  }

  const std::filesystem::path& dest() const { return dest_; }

 private:
  Unpacker(std::filesystem::path dest, platform::Folder top)
      : dest_(std::move(dest)), top_(std::make_shared<const platform::Folder>(std::move(top))) {}

  // The folder dir, reached from the top and made, held open: the files of
  // an archive come folder by folder, so a few stay open.
  Result<const platform::Folder*> openFolder(const std::filesystem::path& dir,
                                             std::string_view name) {
    if (fileops::cleanPath(dir) == dest_) return top_.get();
    if (auto it = open_.find(dir.native()); it != open_.end()) return it->second.get();
    const std::filesystem::path rel = fileops::cleanPath(dir).lexically_relative(dest_);
    if (rel.empty() || *rel.begin() == "..") return fail(illegalName(name));
    auto opened = top_->reachBelow(rel, platform::Folder::Missing::kMake);
    // A link or a file on the way stops it like a bad name.
    if (!opened && opened.error().is(platform::Folder::kLinkOnWay)) return fail(illegalName(name));
    if (!opened) return fail(opened.error());
    if (open_.size() >= kOpenFolders) open_.clear();
    auto held = std::make_unique<platform::Folder>(std::move(*opened));
    return open_.emplace(dir.native(), std::move(held)).first->second.get();
  }

  static constexpr std::size_t kOpenFolders = 64;
  std::filesystem::path dest_;
  std::shared_ptr<const platform::Folder> top_;
  std::unordered_map<std::filesystem::path::string_type, std::unique_ptr<platform::Folder>> open_;
};

// Copying into the page cache costs more than inflating, and it spreads
// over cores, so the writing runs on a few lanes of its own, fed by the
// reader through short queues (a few mebibytes in all). Every item (a
// folder, or a file with its pieces) goes to the next lane in turn; a lane
// stages a file's bytes as they come and hands the item to the placing in
// order (InOrder), so that folders are confined and made and files moved
// into place in the archive's order. A failure is held until its item's
// turn, so the first one in that order is the one reported, and after it
// the rest is dropped. Folders and small files are done by the reader
// itself, through the same placing in order: for them a hand-over to a lane
// costs more than the writing (wake-ups, which on a busy machine take
// longer than placing a small file).
class WritePipe {
 public:
  struct Job {
    enum class Kind { kFolder, kOpen, kData, kClose } kind;
    std::filesystem::path path = {};
    std::string name = {};
    unsigned perm = 0;
    std::string data = {};
    std::size_t item = 0;  // set by push
    bool small = false;    // of an opening: the reader writes the file itself
    // Or a piece in the reader's buffer, kept from reuse until written.
    std::string_view view = {};
    ArchiveReader::Hold hold = {};
    // (A small file's pieces are written before push returns: a view alone.)
    std::string_view bytes() const { return data.empty() ? view : std::string_view(data); }
  };

  explicit WritePipe(Unpacker& out) : out_(out) {
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned want = std::clamp(cores, 2u, kMaxLanes + 1) - 1;
    try {
      lanes_.reserve(want);
      for (unsigned i = 0; i < want; ++i) {
        lanes_.push_back(std::make_unique<Lane>());
        Lane& lane = *lanes_.back();
        if (!tasks_.start("archive writer", [this, &lane](std::stop_token) { run(lane); })) {
          lanes_.pop_back();
          break;
        }
      }
    } catch (...) {
      (void)finish();  // the lanes started wait for the end, not the stop
      throw;
    }
  }
  ~WritePipe() { (void)finish(); }

  // False once the writing has failed: the reader stops early.
  bool push(Job job) {
    if (job.kind == Job::Kind::kFolder || job.kind == Job::Kind::kOpen) {
      ++items_;
      inlineItem_ = lanes_.empty() || job.kind == Job::Kind::kFolder || job.small;
      if (!inlineItem_) ++laneItems_;
    }
    job.item = items_ - 1;
    if (inlineItem_) return pushInline(std::move(job));
    Lane& lane = *lanes_[(laneItems_ - 1) % lanes_.size()];
    std::unique_lock lock(mu_);
    if (queued_ >= kMaxJobs) wakeLocked();  // about to wait
    room_.wait(lock, [&] { return queued_ < kMaxJobs || failed_; });
    if (failed_) return false;
    // A lane is woken when an item is complete, its pieces pile up or the
    // reader is about to wait for it, not for each job: a wake-up costs the
    // reader a system call.
    const bool wake = job.kind == Job::Kind::kClose || job.kind == Job::Kind::kFolder ||
                      lane.queue.size() + 1 >= kWakeJobs;
    lane.queue.push_back(std::move(job));
    ++queued_;
    if (wake) lane.ready.notify_one();
    return true;
  }

  // Wakes every lane with work: the reader is about to wait for it.
  void wake() {
    std::lock_guard lock(mu_);
    wakeLocked();
  }

  // An empty buffer for the next piece: one a lane is done with when there
  // is one, so that the pieces do not go to the allocator and back (for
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

  // Waits until everything queued is written; the first failure in the
  // archive's order. A file whose closing never came is dropped.
  Status finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& lane : lanes_) lane->ready.notify_one();
    }
    tasks_.stopAndJoin();
    inline_.file.reset();
    if (auto e = order_.error()) return fail(*e);
    return {};
  }

 private:
  static constexpr unsigned kMaxLanes = 3;
  static constexpr std::size_t kMaxJobs = 16;
  static constexpr std::size_t kWakeJobs = 4;

  // The file a lane is writing (as its opening named it), and its first
  // failure.
  struct Current {
    std::optional<fileops::StagedFile> file;
    std::optional<std::string> whole;  // or a small file's bytes, placed whole
    std::filesystem::path path;        // of a file placed whole
    std::string name;
    unsigned perm = 0;
    Status status;
    std::optional<std::size_t> handedOver;  // the last item given to the placing
  };
  struct Lane {
    std::deque<Job> queue;
    std::condition_variable ready;
    Current current;
  };

  void wakeLocked() {
    for (auto& lane : lanes_) {
      if (!lane->queue.empty()) lane->ready.notify_one();
    }
  }

  void run(Lane& lane) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        lane.ready.wait(lock, [&] { return !lane.queue.empty() || closed_ || failed_; });
        if (failed_ || lane.queue.empty()) break;
        job = std::move(lane.queue.front());
        lane.queue.pop_front();
        --queued_;
      }
      room_.notify_one();
      if (!handle(lane.current, job)) break;
    }
    lane.current.file.reset();
  }

  // The reader writes itself (no thread to be had, or an item too small to
  // hand over), its items in turn.
  bool pushInline(Job job) {
    if (failed_.load()) return false;
    return handle(inline_, job);
  }

  // Applies one job; false once the writing has failed.
  bool handle(Current& cur, Job& job) {
    if ((job.kind == Job::Kind::kOpen || job.kind == Job::Kind::kFolder) &&
        !order_.waitRoom(job.item)) {
      return false;
    }
    // The rest of an item that failed and was handed over already.
    const bool handedOver = cur.handedOver && *cur.handedOver == job.item;
    Status st = handedOver ? Status{} : caught([&] { return stage(cur, job); });
    job.hold.reset();  // at once: the reader may be waiting for the buffer
    if (job.kind == Job::Kind::kData && !job.data.empty()) {
      std::lock_guard lock(mu_);
      if (spare_.size() < kMaxJobs) spare_.push_back(std::move(job.data));
    }
    // An item ends at its folder, at its closing, or at its first failure:
    // after a write has failed (a full disk) the rest of the entry is not
    // read, so the extraction ends at once and frees what it staged.
    const bool ends = !st || job.kind == Job::Kind::kFolder || job.kind == Job::Kind::kClose;
    if (handedOver || !ends) return true;
    cur.handedOver = job.item;
    return order_.deposit(job.item, placing(cur, job, std::move(st)));
  }

  // How the item is put in its place, when its turn comes.
  InOrder::Place placing(Current& cur, Job& job, Status staged) {
    if (!staged) return [st = std::move(staged)] { return st; };
    if (job.kind == Job::Kind::kFolder) {
      return [this, path = std::move(job.path), name = std::move(job.name)] {
        return caught([&] { return out_.folder(path, name); });
      };
    }
    if (cur.whole) {
      return [this, path = std::move(cur.path), bytes = std::move(*cur.whole),
              name = std::move(cur.name), perm = cur.perm] {
        return caught([&] { return out_.placeWhole(path, name, perm, bytes); });
      };
    }
    std::optional<fileops::StagedFile> file = std::exchange(cur.file, std::nullopt);
    return [this, file = std::move(file), name = std::move(cur.name),
            perm = cur.perm]() mutable -> Status {
      if (!file) return fail("write: file is closed");
      return caught([&] { return out_.place(*file, name, perm); });
    };
  }

  // Called once by the placing at its first failure: the rest is dropped.
  void dropAll() {
    std::lock_guard lock(mu_);
    failed_ = true;
    for (auto& lane : lanes_) {
      lane->queue.clear();
      lane->ready.notify_one();
    }
    queued_ = 0;
    room_.notify_all();
  }

  // What can be done before the item's turn: the file's bytes. A failure
  // ends the item.
  Status stage(Current& cur, Job& job) {
    switch (job.kind) {
      case Job::Kind::kOpen: {
        cur.file.reset();
        cur.whole.reset();
        cur.name = std::move(job.name);
        cur.perm = job.perm;
        if (job.small) {
          // Its bytes are kept until its turn (a few items of under
          // kSmallFile each), then it is made whole.
          cur.whole.emplace();
          cur.path = std::move(job.path);
          cur.status = Status{};
          return cur.status;
        }
        auto file = out_.stage(job.path);
        cur.status = file ? Status{} : Status(fail(file.error()));
        if (file) cur.file.emplace(std::move(*file));
        return cur.status;
      }
      case Job::Kind::kData:
        if (cur.status && cur.whole) cur.whole->append(job.bytes());
        if (cur.status && cur.file) cur.status = cur.file->write(job.bytes());
        return cur.status;
      case Job::Kind::kClose:
        return cur.status;
      case Job::Kind::kFolder:
        return {};
    }
    return {};
  }

  // An exception must not end a lane silently: the reader would wait for
  // room in the queue for ever.
  template <class F>
  static Status caught(F&& f) {
    try {
      return f();
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  Unpacker& out_;
  std::mutex mu_;
  std::condition_variable room_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t queued_ = 0;  // jobs waiting in all lanes
  std::size_t items_ = 0;   // items pushed (the reader's own count)
  std::vector<std::string> spare_;
  Current inline_;
  bool inlineItem_ = false;    // the reader's own: whether the current item is written by it
  std::size_t laneItems_ = 0;  // the reader's own: items handed to lanes
  bool closed_ = false;
  std::atomic<bool> failed_ = false;  // set under mu_; read without it by the reader
  // Items staged ahead of the one being placed.
  InOrder order_{4 * kMaxJobs, [this] { dropAll(); }};
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

using Job = WritePipe::Job;

// Queues the current entry's content as the file at path. False when the
// writer has failed (its error comes from finish).
Result<bool> queueFile(ArchiveReader& reader, WritePipe& pipe, const StopCheck& stop,
                       const std::filesystem::path& path, std::string_view name, unsigned perm,
                       std::int64_t size) {
  // Known small, its pieces are written by the reader as they come.
  const bool small = size >= 0 && size < kSmallFile;
  if (!pipe.push(Job{.kind = Job::Kind::kOpen,
                     .path = path,
                     .name = std::string(name),
                     .perm = perm,
                     .small = small})) {
    return false;
  }
  // A piece in the reader's own buffer goes as it is, held; others (a header
  // that straddled two buffers leaves some in the library's) are gathered.
  std::string pending;
  auto flush = [&] {
    return pending.empty() ||
           pipe.push(Job{.kind = Job::Kind::kData, .data = std::exchange(pending, {})});
  };
  bool writerFailed = false;
  auto st = reader.copyData([&](std::string_view chunk) -> Status {
    if (auto stopped = stop(); !stopped) return stopped;
    bool pushed = true;
    if (small) {
      pushed = pipe.push(Job{.kind = Job::Kind::kData, .view = chunk});
    } else if (auto hold = reader.hold(chunk)) {
      pushed = flush() &&
               pipe.push(Job{.kind = Job::Kind::kData, .view = chunk, .hold = std::move(hold)});
    } else {
      if (pending.empty()) pending = pipe.spareBuffer();
      pending.append(chunk);
      if (pending.size() >= kChunk) pushed = flush();
    }
    if (!pushed) {
      writerFailed = true;
      return fail("writer failed");
    }
    return {};
  });
  if (writerFailed) return false;
  if (!st) return fail(st.error());
  if (!flush()) return false;
  return pipe.push(Job{.kind = Job::Kind::kClose});
}

// zip and the tar family: entry by entry, files and folders only.
Result<std::int64_t> queueEntries(ArchiveReader& reader, WritePipe& pipe, const StopCheck& stop,
                                  const std::filesystem::path& dest) {
  std::int64_t count = 0;
  for (;;) {
    if (auto stopped = stop(); !stopped) return fail(stopped.error());
    auto entry = reader.next();
    if (!entry) return fail(entry.error());
    if (!*entry) return count;
    const ArchiveEntry& e = **entry;
    // Confined first, whatever the type: a link named ../x is refused too.
    auto path = secureJoin(dest, e.name);
    if (!path) return fail(path.error());
    if (e.type == ArchiveEntry::Type::kFolder) {
      if (!pipe.push(Job{.kind = Job::Kind::kFolder, .path = *path, .name = e.name})) return count;
    } else if (e.type == ArchiveEntry::Type::kFile) {
      auto queued = queueFile(reader, pipe, stop, *path, e.name, e.perm, e.size);
      if (!queued) return fail(queued.error());
      if (!*queued) return count;
      ++count;
    }
  }
}

// One compressed file: named after the archive without its last extension.
Result<std::int64_t> queueSingle(ArchiveReader& reader, WritePipe& pipe, const StopCheck& stop,
                                 const std::filesystem::path& dest,
                                 const std::filesystem::path& archive) {
  std::string name = platform::pathToUtf8(archive.filename());
  if (const auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  auto entry = reader.next();
  if (!entry) return fail(entry.error());
  auto path = secureJoin(dest, name);
  if (!path) return fail(path.error());
  if (!*entry) return fail("empty compressed file");
  auto queued = queueFile(reader, pipe, stop, *path, name, 0644, -1);
  if (!queued) return fail(queued.error());
  return 1;
}

// zip: the central directory lets several readers of one archive inflate
// entries side by side. Each takes the next entry number, stages the file
// (confined by name first) and hands it to the placing in order (InOrder):
// in the archive's order the folder is confined and made and the file
// moved to its place, so that what shows on disk, and the first failure,
// are those of one reader going through the entries in order. After a
// failure the staged files still waiting are dropped.
class ZipTurns {
 public:
  ZipTurns(Unpacker& out, const std::filesystem::path& archive, const StopCheck& stop)
      : out_(out), archive_(archive), stop_(stop) {}

  // The directory is read once for all the readers; the request's own
  // reader is opened first, so that an archive that cannot be read fails
  // at once.
  Result<std::int64_t> run() {
    directory_ = std::make_shared<const std::vector<ZipDirectoryEntry>>(readZipDirectory(input()));
    auto first = ArchiveReader::open(ArchiveKind::kZip, input());
    if (!first) return fail(first.error());
    const unsigned cores = std::thread::hardware_concurrency();
    const unsigned readers = smallEntries() ? kSmallEntryReaders : kMaxReaders;
    const unsigned helpers = std::clamp(cores, 1u, readers) - 1;
    for (unsigned i = 0; i < helpers; ++i) {
      if (!tasks_.start("archive reader", [this](std::stop_token) {
            work(ArchiveReader::open(ArchiveKind::kZip, input()));
          })) {
        break;
      }
    }
    work(std::move(first));
    tasks_.stopAndJoin();
    if (auto e = order_.error()) return fail(*e);
    return count_;
  }

 private:
  static constexpr unsigned kMaxReaders = 4;
  static constexpr unsigned kSmallEntryReaders = 2;
  static constexpr std::uint64_t kSmallEntry = 16 * 1024;

  ZipInput input() const {
    return ZipInput{.file = archive_, .memory = {}, .directory = directory_};
  }

  // Every reader reads every entry's header (and the library converts each
  // one's time under the C library's global time-zone lock), which costs
  // more than inflating a small entry: small entries go through two readers
  // (5,000 of 1 to 4 KiB: a tenth faster than one, slower with three).
  bool smallEntries() const {
    std::uint64_t bytes = 0;
    for (const auto& e : *directory_) bytes += e.size;
    return !directory_->empty() && bytes / directory_->size() < kSmallEntry;
  }

  // Entries staged ahead of the one being placed: each holds a file open.
  static constexpr std::size_t kWindow = 64;

  void work(Result<ArchiveReader> reader) {
    try {
      readEntries(reader);
    } catch (const std::exception& e) {
      order_.abort(Error(e.what()));
    }
  }

  void readEntries(Result<ArchiveReader>& reader) {
    std::size_t consumed = 0;  // entries this reader has gone past
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        k = nextClaim_++;
      }
      if (!order_.waitRoom(k)) return;
      bool broken = !reader;  // a reader that failed reads no further
      auto placing = reader ? prepare(*reader, consumed, k, broken) : failed(reader.error());
      if (!placing) return;  // past the last entry
      if (!order_.deposit(k, std::move(*placing)) || broken) return;
    }
  }

  static InOrder::Place failed(Error e) {
    return [e = std::move(e)]() -> Status { return fail(e); };
  }

  // Moves the reader to entry k and stages it; how it is placed, nothing
  // past the last entry.
  std::optional<InOrder::Place> prepare(ArchiveReader& reader, std::size_t& consumed, std::size_t k,
                                        bool& broken) {
    broken = true;
    std::optional<ArchiveEntry> entry;
    if (auto stopped = stop_(); !stopped) return failed(stopped.error());
    while (consumed <= k) {
      auto e = reader.next();
      ++consumed;
      if (!e) return failed(e.error());
      if (!*e) {
        std::lock_guard lock(mu_);
        ended_ = true;
        return std::nullopt;
      }
      entry = std::move(*e);
    }
    // Confined first, whatever the type: a link named ../x is refused too.
    auto path = secureJoin(out_.dest(), entry->name);
    if (!path) return failed(path.error());
    broken = false;
    if (entry->type == ArchiveEntry::Type::kFolder) {
      return [this, path = std::move(*path), name = std::move(entry->name)] {
        return out_.folder(path, name);
      };
    }
    if (entry->type != ArchiveEntry::Type::kFile) return [] { return Status{}; };
    broken = true;
    // A small entry's bytes are kept until its turn (at most kWindow such)
    // and it is then made whole; past that size (a recorded size may lie),
    // or of no size known, it is staged.
    std::string bytes;
    std::optional<fileops::StagedFile> file;
    if (entry->size < 0 || entry->size >= kSmallFile) {
      auto staged = out_.stage(*path);
      if (!staged) return failed(staged.error());
      file.emplace(std::move(*staged));
    }
    if (auto st = reader.copyData([&](std::string_view chunk) -> Status {
          if (auto stopped = stop_(); !stopped) return stopped;
          if (!file && bytes.size() + chunk.size() >= kSmallFile) {
            auto staged = out_.stage(*path);
            if (!staged) return fail(staged.error());
            file.emplace(std::move(*staged));
            if (auto written = file->write(std::exchange(bytes, {})); !written) return written;
          }
          if (file) return file->write(chunk);
          bytes.append(chunk);
          return {};
        });
        !st) {
      return failed(st.error());
    }
    broken = false;
    if (!file) {
      return [this, path = std::move(*path), bytes = std::move(bytes),
              name = std::move(entry->name), perm = entry->perm]() -> Status {
        auto st = out_.placeWhole(path, name, perm, bytes);
        if (st) ++count_;  // placing is one item at a time
        return st;
      };
    }
    return [this, file = std::move(*file), name = std::move(entry->name),
            perm = entry->perm]() mutable -> Status {
      auto st = out_.place(file, name, perm);
      if (st) ++count_;  // placing is one item at a time
      return st;
    };
  }

  Unpacker& out_;
  const std::filesystem::path& archive_;
  const StopCheck& stop_;
  std::shared_ptr<const std::vector<ZipDirectoryEntry>> directory_;
  InOrder order_{kWindow};
  std::mutex mu_;
  std::size_t nextClaim_ = 0;
  bool ended_ = false;
  std::int64_t count_ = 0;
  BackgroundTasks tasks_;  // last: joined before the members it uses end
};

}  // namespace

Result<std::filesystem::path> secureJoin(const std::filesystem::path& dest,
                                         std::string_view entryName) {
  // Element by element as the system reads them, so that a name that still
  // looks absolute, or an element Windows reads as "..", stays below dest;
  // a name the system would store under another is refused as well.
  const std::filesystem::path joined = fileops::joinUnder(dest, entryName);
  if (!fileops::pathWithin(dest, joined) || !fileops::namesStoredAsGiven(entryName)) {
    std::string name(entryName);
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.starts_with('/')) name.erase(0, 1);
    return fail(illegalName(name));
  }
  return joined;
}

namespace {

Result<std::int64_t> unpack(ArchiveKind kind, const std::filesystem::path& archive, Unpacker& out,
                            const StopCheck& stop) {
  if (kind == ArchiveKind::kZip) return ZipTurns(out, archive, stop).run();
  // Opened here so that an archive that cannot be read fails at once.
  auto reader = ArchiveReader::open(kind, ZipInput{.file = archive, .memory = {}});
  if (!reader) return fail(reader.error());
  WritePipe pipe(out);
  reader->beforeHoldWait([&pipe] { pipe.wake(); });
  auto count = kind == ArchiveKind::kGz || kind == ArchiveKind::kBz2
                   ? queueSingle(*reader, pipe, stop, out.dest(), archive)
                   : queueEntries(*reader, pipe, stop, out.dest());
  // What the writer met first happened first in the archive's order.
  if (auto written = pipe.finish(); !written) return fail(written.error());
  return count;
}

}  // namespace

Result<std::int64_t> extractArchive(ArchiveKind kind, const std::filesystem::path& archive,
                                    const std::filesystem::path& dest,
                                    const std::function<bool()>& stopAsked,
                                    const std::filesystem::path& beneath) {
  auto out = Unpacker::create(dest, beneath);
  if (!out) return fail(out.error());
  auto count = unpack(kind, archive, *out, StopCheck(stopAsked));
  // One sync for every file placed, whether the extraction ended well or
  // not: what stays is on the disk before the answer.
  auto synced = platform::syncFileSystemOf(out->dest());
  // A zip's directory of many names and the files queued in order took
  // tens of megabytes: given back now, not at the next periodic trim.
  platform::releaseFreeMemory();
  if (count && !synced) return fail(synced.error());
  return count;
}

}  // namespace vq::archive
