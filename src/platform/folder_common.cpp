/*
 * Reaches folders below a root in two stages: the path is first checked against the root as text,
 * then walked on disk from one open folder to the next. The walk opens each element relative to
 * the folder before it, so renaming or swapping an earlier element cannot redirect it. Folder and
 * FileReader each own one handle, which a move hands over and the destructor closes. The sweep for
 * leftover files uses the same open folders to descend and remove.
 */
#include "platform/folder.h"

#include <optional>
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

namespace {

// Lexically normal, without the empty last element of "a/b/".
fs::path normalPath(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // "a/b/" becomes "a/b", while "/" has no relative part and stays, since cutting it would leave
  // no root.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

Result<Folder> Folder::reach(const fs::path& root, const fs::path& path, Missing missing) {
  const fs::path base = normalPath(root);
  // With root /srv/www, the path /srv/www/a/../b gives "b", /srv/www itself gives ".", and
  // /srv/wwwold gives "../wwwold", which is refused although it begins with the same letters.
  const fs::path rel = normalPath(path).lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") {
    return failf("open {}: not below {}", pathToUtf8(path), pathToUtf8(root));
  }
  auto top = openTrusted(base);
  if (!top) return top;
  if (rel == ".") return top;
  return top->reachBelow(rel, missing);
}

Result<Folder> Folder::reachParent(const fs::path& root, const fs::path& path, Missing missing) {
  return reach(root, normalPath(path).parent_path(), missing);
}

Result<Folder> Folder::walkBelow(const fs::path& rel, Missing missing) const {
  std::optional<Folder> at;
  for (const auto& element : rel) {
    if (element.empty() || element == ".") continue;
    const Folder& here = at ? *at : *this;
    if (element == "..") {
      return fail(
          fmt::format("open {}: Too many levels of symbolic links", pathToUtf8(here.path() / rel)),
          std::string(kLinkOnWay));
    }
    if (missing == Missing::kMake && here.kindOf(element) == EntryKind::kMissing) {
      // Something may appear at the name after the look above; makeChild leaves it alone and
      // openChild below decides whether to accept it.
      if (auto made = here.makeChild(element); !made) return fail(made.error());
    }
    auto next = here.openChild(element);
    if (!next) return next;
    // The next folder is already open here, so replacing the old one closes a handle no longer
    // needed.
    at = std::move(*next);
  }
  // No element was walked, so this folder is opened again to give the result a handle of its own.
  if (!at) return openAt(handle_, ".", path_);
  return std::move(*at);
}

Folder::Folder(Folder&& o) noexcept
    : handle_(std::exchange(o.handle_, kClosed)), path_(std::move(o.path_)), owner_(o.owner_) {}

Folder& Folder::operator=(Folder&& o) noexcept {
  if (this != &o) {
    // The inner exchange empties o, the outer one yields the old handle to close, so neither
    // handle is closed twice.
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
      modTime_(o.modTime_),
      changeTime_(o.changeTime_) {}

FileReader& FileReader::operator=(FileReader&& o) noexcept {
  if (this != &o) {
    closeHandle(std::exchange(handle_, std::exchange(o.handle_, kClosed)));
    path_ = std::move(o.path_);
    size_ = o.size_;
    mode_ = o.mode_;
    modTime_ = o.modTime_;
    changeTime_ = o.changeTime_;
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
  // Links match neither branch and stay.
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
