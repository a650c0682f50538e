#include "platform/folder.h"

#include <utility>
#include <vector>

#include "platform/path_text.h"

namespace vq::platform {

Result<Folder> Folder::open(const fs::path& path) {
  return openAt(kClosed, path, path);
}

Result<Folder> Folder::openChild(const fs::path& name) const {
  return openAt(handle_, name, path_ / name);
}

Folder::Folder(Folder&& o) noexcept
    : handle_(std::exchange(o.handle_, kClosed)), path_(std::move(o.path_)), owner_(o.owner_) {}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    closeHandle(std::exchange(handle_, std::exchange(o.handle_, kClosed)));
    path_ = std::move(o.path_);
    owner_ = o.owner_;
  }
  return *this;
}

Folder::~Folder() {
  closeHandle(handle_);
}

FileReader::FileReader(FileReader&& o) noexcept
    : handle_(std::exchange(o.handle_, kClosed)),
      path_(std::move(o.path_)),
      size_(o.size_),
      mode_(o.mode_),
      modTime_(o.modTime_) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    closeHandle(std::exchange(handle_, std::exchange(o.handle_, kClosed)));
    path_ = std::move(o.path_);
    size_ = o.size_;
    mode_ = o.mode_;
    modTime_ = o.modTime_;
  }
  return *this;
}

FileReader::~FileReader() {
  closeHandle(handle_);
}

namespace {

// One descriptor is held per level on the way down.
constexpr int kMaxSweepDepth = 256;

void removeFilesIn(const Folder& folder, const std::function<bool(std::string_view)>& matches,
                   int depth) {
  auto entries = folder.list();
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind == EntryKind::kFile && matches(pathToUtf8(e.name))) {
      static_cast<void>(folder.removeEntry(e.name, EntryKind::kFile));
    } else if (e.kind == EntryKind::kDir && depth < kMaxSweepDepth) {
      if (auto sub = folder.openChild(e.name)) removeFilesIn(*sub, matches, depth + 1);
    }
  }
}

}  // namespace

void removeFilesBelow(const fs::path& dir, const std::function<bool(std::string_view)>& matches) {
  if (auto folder = Folder::open(dir)) removeFilesIn(*folder, matches, 0);
}

}  // namespace vq::platform
