#include "platform/folder.h"

#include <utility>
#include <vector>

namespace vq::platform {

Result<Folder> Folder::open(const fs::path& path) {
  return openAt(kClosed, path, path);
}

Result<Folder> Folder::openChild(const fs::path& name) const {
  return openAt(handle_, name, path_ / name);
}

void Folder::forEachLeaf(const fs::path& dir,
                         const std::function<void(const fs::path&, EntryKind)>& found) {
  // A stack of its own: a tree may be deeper than the thread's stack.
  std::vector<fs::path> pending{dir};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    auto entries = listPath(folder);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.kind == EntryKind::kDir) {
        pending.push_back(folder / e.name);
      } else {
        found(folder / e.name, e.kind);
      }
    }
  }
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

}  // namespace vq::platform
