/*
 * Collects a file's bytes under a temporary name and then moves them to the destination in one
 * step. The ways to make a StagedFile meet in createWith; write and flush pass the data on, and
 * commit or commitIn places the result. A non-empty temp_ means there is still a temporary to
 * remove: a successful commit empties it, and discard, which the destructor runs, removes whatever
 * it still names. TempFile keeps the same rule with its path_ alone.
 */
#include "fileops/staged_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/path_text.h"

namespace vq::fileops {

namespace {

// Writes below this size are gathered; larger ones go straight through.
constexpr std::size_t kGather = 64 * 1024;

// Runs from destructors, so a failure is dropped instead of thrown. An empty path is how an owner
// says it has nothing left to remove.
void removeQuietly(const std::filesystem::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

Error sysReplace(Error e, const std::filesystem::path& temp, const std::filesystem::path& dest) {
  return platform::stagedAsTarget(std::move(e), temp, dest);
}

}  // namespace

std::string randomHex8() {
  // One generator per thread, seeded once, needs no lock. The format pads with zeros, so 255 gives
  // "000000ff" and the length stays eight.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{:08x}", static_cast<uint32_t>(gen()));
}

// create receives the bare name, so it can work relative to an open folder; the full path in temp_
// serves error texts and moves by path.
template <class Create>
Result<StagedFile> StagedFile::createWith(const std::filesystem::path& dest,
                                          const std::filesystem::path& dir, Create create) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path name = platform::pathFromUtf8(platform::newStagingName());
    const std::filesystem::path temp = dir / name;
    Result<platform::NewFile> out = create(name);
    if (!out) {
      // Only a name already taken is worth another try, with a fresh name; other errors end the
      // loop at once.
      if (out.error().kind == platform::kExists) continue;
      return fail(sysReplace(out.error(), temp, dest));
    }
    StagedFile f;
    f.dest_ = dest;
    f.temp_ = temp;
    f.out_ = std::move(*out);
    return f;
  }
  return fail(fmt::format("open {}: 无法创建临时文件", platform::pathToUtf8(dir)));
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& dest,
                                      const std::filesystem::path& stagingDir) {
  const std::filesystem::path dir = stagingDir.empty() ? dest.parent_path() : stagingDir;
  // Staged in the folder held open, so that the part is removed from where
  // it is even when the folder is moved (into the bin) before the file is
  // complete. The folder may be reached through a link the caller confined.
  const auto real = resolvePath(dir, FinalLink::kFollow);
  // When the folder cannot be opened, staging_ stays empty: the file is then created and removed
  // by path, and commitIn hands over to commit.
  if (auto held = platform::Folder::open(real ? *real : dir); held) {
    auto staging = std::make_shared<const platform::Folder>(std::move(*held));
    auto f = createWith(dest, dir, [&](const fs::path& name) {
      return platform::NewFile::createIn(*staging, name);
    });
    if (f) f->staging_ = std::move(staging);
    return f;
  }
  return createWith(dest, dir,
                    [&](const fs::path& name) { return platform::NewFile::create(dir / name); });
}

// staging must not be null. Sharing it keeps the folder open for as long as a file staged in it
// lives.
Result<StagedFile> StagedFile::createIn(std::shared_ptr<const platform::Folder> staging,
                                        const std::filesystem::path& dest) {
  auto f = createWith(dest, staging->path(), [&](const fs::path& name) {
    return platform::NewFile::createIn(*staging, name);
  });
  if (f) f->staging_ = std::move(staging);
  return f;
}

// exchange leaves o.temp_ surely empty, which a plain move does not promise; otherwise o's
// destructor could remove the file that now belongs here.
StagedFile::StagedFile(StagedFile&& o) noexcept
    : dest_(std::move(o.dest_)),
      temp_(std::exchange(o.temp_, {})),
      staging_(std::move(o.staging_)),
      out_(std::move(o.out_)),
      pending_(std::move(o.pending_)),
      size_(o.size_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    // The file held so far is given up first, or its temporary would stay on disk. Without the
    // self check this would delete the very file being assigned.
    discard();
    dest_ = std::move(o.dest_);
    temp_ = std::exchange(o.temp_, {});
    staging_ = std::move(o.staging_);
    out_ = std::move(o.out_);
    pending_ = std::move(o.pending_);
    size_ = o.size_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

Status StagedFile::named(Status st) const {
  if (st) return st;
  return fail(sysReplace(st.error(), temp_, dest_));
}

// With 60 KiB pending, a 10 KiB piece would make 70: the 60 are flushed and the 10 start a new
// batch. Flushing before a direct write keeps the bytes in order. size_ counts what was accepted,
// gathered bytes included.
Status StagedFile::write(std::string_view data) {
  if (!out_) return fail("write: file is closed");
  size_ += data.size();
  if (pending_.size() + data.size() <= kGather) {
    pending_.append(data);
    return ok();
  }
  if (auto st = flush(); !st) return st;
  if (data.size() < kGather) {
    pending_.append(data);
    return ok();
  }
  return named(out_->write(data));
}

Status StagedFile::flush() {
  if (pending_.empty()) return ok();
  auto st = out_->write(pending_);
  // Emptied whether or not the write succeeded, so the same bytes are never sent twice.
  pending_.clear();
  return named(st);
}

Status StagedFile::commit(std::filesystem::perms mode, platform::Durability durability) {
  if (!out_) return fail("commit: file is closed");
  auto written = flush();
  // Closed even after a failed flush, whose error is then reported first. On either error temp_
  // stays set, so discard still removes the part.
  auto closed = named(out_->close(mode));
  out_.reset();
  if (!written) return written;
  if (!closed) return closed;
  if (auto placed = platform::placeStagedFile(temp_, dest_, mode, durability); !placed) {
    if (placed.error().kind != platform::kCrossDevice) return named(placed);
    // Another file system (a staging folder elsewhere): copy, then remove.
    if (auto st = movePath(temp_, dest_); !st) return named(fail(st.error()));
  }
  // The temporary name is no longer ours; discard now finds nothing to remove.
  temp_.clear();
  return ok();
}

Status StagedFile::commitIn(const platform::Folder& folder, std::filesystem::perms mode,
                            platform::Durability durability) {
  if (!out_) return fail("commit: file is closed");
  if (!staging_) return commit(mode, durability);
  if (auto written = flush(); !written) return written;
  auto placed = platform::placeNewFileIn(*out_, *staging_, temp_.filename(), folder,
                                         dest_.filename(), mode, durability);
  // Kept (closed) for commit to take the file by its path.
  if (!placed && placed.error().kind == platform::kLinkStands) return placed;
  // Past the link case the file cannot be committed again: a second call answers that it is
  // closed.
  out_.reset();
  if (!placed) {
    if (placed.error().kind != platform::kCrossDevice) return named(placed);
    // A folder on another file system (mounted below the staging one).
    if (auto st = movePath(temp_, dest_); !st) return named(fail(st.error()));
  }
  temp_.clear();
  return ok();
}

// Closes before removing, since some systems refuse to remove an open file. May be called
// repeatedly, and after a commit it removes nothing.
void StagedFile::discard() {
  out_.reset();
  pending_.clear();
  if (!temp_.empty() && staging_) {
    (void)staging_->removeEntry(temp_.filename(), platform::EntryKind::kFile);
  } else {
    removeQuietly(temp_);
  }
  temp_.clear();
}

bool isStagingName(std::string_view name) {
  return platform::isStagingName(name);
}

// The test sees a name alone and cannot tell a leftover from a part still being written.
void removeStagedLeftoversUnder(const std::filesystem::path& dir) {
  platform::removeFilesBelow(dir, isStagingName);
}

Result<TempFile> TempFile::create(const std::filesystem::path& folder, std::string_view prefix,
                                  std::string_view suffix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path p =
        folder / platform::pathFromUtf8(fmt::format("{}{}{}", prefix, randomHex8(), suffix));
    auto out = platform::NewFile::create(p);
    if (!out) {
      if (out.error().kind == platform::kExists) continue;
      return fail(out.error());
    }
    // Closed at once: what the caller gets is a reserved name, to be opened again through path().
    if (auto closed = out->close(); !closed) return fail(closed.error());
    TempFile t;
    t.path_ = p;
    return t;
  }
  return fail(fmt::format("open {}: 无法创建临时文件", platform::pathToUtf8(folder)));
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The old file goes before its path is overwritten, as nothing else remembers it.
    removeQuietly(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  // A file the caller has already moved away or deleted does no harm here.
  removeQuietly(path_);
}

}  // namespace vq::fileops
