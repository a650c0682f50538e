// The naming of writeFileAtomic's temporary files, the same on every
// system, and the sweep of those a killed process left behind.
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file.h"

namespace vq {

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

fs::path atomicTempPath(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += fmt::format("{}{:0{}x}", kTempMark, rng(), kTempDigits);
  return tmp;
}

void removeStaleTempFiles(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTempMark);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTempDigits || !name.starts_with(prefix)) continue;
    if (!isLowerHex(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

NewFile::NewFile(NewFile&& o) noexcept
    : handle_(std::exchange(o.handle_, kClosed)), path_(std::move(o.path_)) {}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    closeHandle(std::exchange(handle_, kClosed));
    handle_ = std::exchange(o.handle_, kClosed);
    path_ = std::move(o.path_);
  }
  return *this;
}

NewFile::~NewFile() {
  closeHandle(std::exchange(handle_, kClosed));
}

}  // namespace vq
