/*
 * Inspects, reads and removes single directory entries without following symbolic links, so a
 * dangling link still counts as a link.
 */
#include "platform/links.h"

#include <system_error>

#include "platform/file.h"

namespace vq::platform {

namespace fs = std::filesystem;

EntryKind entryKind(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return EntryKind::kMissing;
  if (fs::is_symlink(st)) return EntryKind::kLink;
  return fs::is_directory(st) ? EntryKind::kDir : EntryKind::kFile;
}

Result<fs::path> linkTarget(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return fail(sysErrorText("readlink", path, ec.value()));
  return target;
}

Status removeEntry(const fs::path& path) {
  std::error_code ec;
  // An entry already gone leaves ec clear and counts as success; a folder that still holds entries
  // is an error.
  fs::remove(path, ec);
  if (ec) return fail(sysErrorText("remove", path, ec.value()));
  return ok();
}

}  // namespace vq::platform
