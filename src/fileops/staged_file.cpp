#include "fileops/staged_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "fileops/files_paths.h"
#include "platform/file_place.h"
#include "platform/path_text.h"

namespace vq::server {

namespace {

// Writes below this size are gathered; larger ones go straight through.
constexpr std::size_t kGather = 64 * 1024;

void removeQuietly(const fs::path& p) {
  if (p.empty()) return;
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

std::string randomHex8() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{:08x}", static_cast<uint32_t>(gen()));
}

Result<StagedFile> StagedFile::create(const fs::path& dest, const fs::path& stagingDir) {
  const fs::path dir = stagingDir.empty() ? dest.parent_path() : stagingDir;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path temp = dir / pathFromUtf8(fmt::format(".vq-{}.part", randomHex8()));
    auto out = NewFile::create(temp);
    if (!out) {
      if (out.error().kind == kExists) continue;
      return fail(out.error());
    }
    StagedFile f;
    f.dest_ = dest;
    f.temp_ = temp;
    f.out_ = std::move(*out);
    return f;
  }
  return fail(fmt::format("open {}: 无法创建临时文件", pathToUtf8(dir)));
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dest_(std::move(o.dest_)),
      temp_(std::exchange(o.temp_, {})),
      out_(std::move(o.out_)),
      pending_(std::move(o.pending_)),
      size_(o.size_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    dest_ = std::move(o.dest_);
    temp_ = std::exchange(o.temp_, {});
    out_ = std::move(o.out_);
    pending_ = std::move(o.pending_);
    size_ = o.size_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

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
  return out_->write(data);
}

Status StagedFile::flush() {
  if (pending_.empty()) return ok();
  auto st = out_->write(pending_);
  pending_.clear();
  return st;
}

Status StagedFile::commit(fs::perms mode) {
  if (!out_) return fail("commit: file is closed");
  auto written = flush();
  auto closed = out_->close(mode);
  out_.reset();
  if (!written) return written;
  if (!closed) return closed;
  if (auto placed = placeStagedFile(temp_, dest_, mode); !placed) {
    if (placed.error().kind != kCrossDevice) return placed;
    // Another file system (a staging folder elsewhere): copy, then remove.
    if (auto st = movePath(temp_, dest_); !st) return fail(st.error());
  }
  temp_.clear();
  return ok();
}

void StagedFile::discard() {
  out_.reset();
  pending_.clear();
  removeQuietly(temp_);
  temp_.clear();
}

Result<TempFile> TempFile::create(const fs::path& folder, std::string_view prefix,
                                  std::string_view suffix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path p = folder / pathFromUtf8(fmt::format("{}{}{}", prefix, randomHex8(), suffix));
    auto out = NewFile::create(p);
    if (!out) {
      if (out.error().kind == kExists) continue;
      return fail(out.error());
    }
    if (auto closed = out->close(); !closed) return fail(closed.error());
    TempFile t;
    t.path_ = p;
    return t;
  }
  return fail(fmt::format("open {}: 无法创建临时文件", pathToUtf8(folder)));
}

TempFile::TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    removeQuietly(path_);
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  removeQuietly(path_);
}

}  // namespace vq::server
