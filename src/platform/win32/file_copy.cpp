#include "platform/file_copy.h"
#include "platform/path_text.h"

#include <system_error>

namespace vq::platform {

Status copyRegularFile(const fs::path& src, const fs::path& dst, fs::perms mode) {
  std::error_code ec;
  auto st = fs::symlink_status(src, ec);
  if (ec) return failf("open {}: {}", pathToUtf8(src), ec.message());
  if (!fs::is_regular_file(st)) return failf("open {}: not a regular file", pathToUtf8(src));
  auto dstStat = fs::symlink_status(dst, ec);
  if (!ec && fs::is_symlink(dstStat)) {
    fs::remove(dst, ec);
    if (ec) return failf("remove {}: {}", pathToUtf8(dst), ec.message());
  }
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
  if (ec) return failf("copy {}: {}", pathToUtf8(dst), ec.message());
  // Windows keeps only the read-only attribute of the bits.
  fs::permissions(dst, mode & fs::perms::mask, ec);
  return ok();
}

}  // namespace vq::platform
