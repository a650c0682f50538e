#include "fileops/staged_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "fileops/files_paths.h"
#include "platform/path_text.h"

namespace vq::server {

namespace {

// Opens a new file that must not exist yet, so two writers never share one.
Result<std::unique_ptr<std::ofstream>> openNew(const fs::path& p) {
  errno = 0;
  auto out =
      std::make_unique<std::ofstream>(p, std::ios::binary | std::ios::out | std::ios::noreplace);
  if (!*out) {
    const int err = errno ? errno : EEXIST;
    return fail(fmt::format("open {}: {}", pathToUtf8(p), std::strerror(err)));
  }
  return out;
}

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
    auto out = openNew(temp);
    if (!out) {
      std::error_code ec;
      if (fs::exists(temp, ec)) continue;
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
      size_(o.size_) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    discard();
    dest_ = std::move(o.dest_);
    temp_ = std::exchange(o.temp_, {});
    out_ = std::move(o.out_);
    size_ = o.size_;
  }
  return *this;
}

StagedFile::~StagedFile() {
  discard();
}

Status StagedFile::write(std::string_view data) {
  if (!out_) return fail("write: file is closed");
  out_->write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!*out_)
    return fail(fmt::format("write {}: {}", pathToUtf8(temp_), std::strerror(errno ? errno : EIO)));
  size_ += data.size();
  return ok();
}

Status StagedFile::commit(fs::perms mode) {
  if (!out_) return fail("commit: file is closed");
  out_->flush();
  out_->close();
  const bool good = !out_->fail();
  out_.reset();
  if (!good) return fail(fmt::format("write {}: {}", pathToUtf8(temp_), std::strerror(EIO)));
  std::error_code ec;
  fs::permissions(temp_, mode, fs::perm_options::replace, ec);
  if (ec) return fail(fmt::format("chmod {}: {}", pathToUtf8(temp_), ec.message()));
  fs::rename(temp_, dest_, ec);
  if (ec) {
    // Another file system (a staging folder elsewhere): copy, then remove.
    if (auto st = movePath(temp_, dest_); !st) return fail(st.error());
  }
  temp_.clear();
  return ok();
}

void StagedFile::discard() {
  out_.reset();
  removeQuietly(temp_);
  temp_.clear();
}

Result<TempFile> TempFile::create(const fs::path& folder, std::string_view prefix,
                                  std::string_view suffix) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path p = folder / pathFromUtf8(fmt::format("{}{}{}", prefix, randomHex8(), suffix));
    auto out = openNew(p);
    if (!out) {
      std::error_code ec;
      if (fs::exists(p, ec)) continue;
      return fail(out.error());
    }
    (*out)->close();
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
