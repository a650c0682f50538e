// The naming of writeFileAtomic's temporary files, the same on every
// system, and the sweep of those a killed process left behind.
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/temp_files.h"

namespace vq::platform {

namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Whether name is a temporary of writeFileAtomic for a file named base, or
// for any file when base is empty.
bool isTempName(std::string_view name, std::string_view base) {
  const auto mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  if (!base.empty() && name.substr(0, mark) != base) return false;
  const std::string_view digits = name.substr(mark + kTempMark.size());
  return digits.size() == kTempDigits && isLowerHex(digits);
}

void removeIfTemp(const fs::path& path, std::string_view base) {
  // UTF-8 on every system: a name the Windows code page cannot hold must
  // not throw.
  const std::u8string u8 = path.filename().u8string();
  const std::string_view name(reinterpret_cast<const char*>(u8.data()), u8.size());
  if (!isTempName(name, base)) return;
  if (const auto info = entryInfo(path); info && info->isRegular) (void)removeEntry(path);
}

}  // namespace

fs::path atomicTempPath(const fs::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += fmt::format("{}{:0{}x}", kTempMark, rng(), kTempDigits);
  return tmp;
}

void removeStaleTempFiles(const fs::path& path) {
  const std::u8string u8 = path.filename().u8string();
  const std::string_view base(reinterpret_cast<const char*>(u8.data()), u8.size());
  auto entries = Folder::listPath(path.parent_path());
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.kind == EntryKind::kFile) removeIfTemp(path.parent_path() / e.name, base);
  }
}

void removeStaleTempFilesUnder(const fs::path& dir) {
  // Links are not followed: what they lead to is not the panel's.
  removeFilesBelow(dir, [](std::string_view name) { return isTempName(name, {}); });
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

}  // namespace vq::platform
