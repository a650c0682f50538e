#include "platform/file_place.h"

#include <system_error>

#include "platform/file.h"

namespace vq::platform {

Status saveFileKeepingOwner(const fs::path& path, std::string_view data, fs::perms newMode) {
  const fs::path tmp = atomicTempPath(path);
  auto out = NewFile::create(tmp);
  if (!out) return fail(out.error());
  auto written = out->write(data);
  auto closed = out->close(fs::perms(0600));
  Status st = !written ? written : !closed ? closed : placeStagedFile(tmp, path, newMode);
  if (!st) {
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return st;
}

}  // namespace vq::platform
