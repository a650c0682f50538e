#include "platform/folder.h"

#include <utility>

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

}  // namespace vq::platform
