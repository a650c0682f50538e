/*
 * Saves a file through a staging sibling: the data goes into a newly created file in the target's
 * folder, which placeStagedFile then puts at the target. Errors are reworded on the way out so
 * that they name the target, not the staging file. The name test accepts exactly the form the
 * generator produces.
 */
#include "platform/file_place.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <system_error>

#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::platform {

namespace {

constexpr std::string_view kStagingPrefix = ".vq-";
constexpr std::string_view kStagingSuffix = ".part";
constexpr std::size_t kStagingDigits = 8;

}  // namespace

Error stagedAsTarget(Error e, const fs::path& staged, const fs::path& target) {
  const std::string from = pathToUtf8(staged);
  const std::string to = pathToUtf8(target);
  // The search resumes behind the inserted text, so a target that itself contains the staged path
  // cannot loop forever. An empty path would match everywhere and is skipped.
  for (std::size_t at = from.empty() ? std::string::npos : e.message.find(from);
       at != std::string::npos; at = e.message.find(from, at + to.size())) {
    e.message.replace(at, from.size(), to);
  }
  return e;
}

std::string newStagingName() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return fmt::format("{}{:08x}{}", kStagingPrefix, static_cast<std::uint32_t>(gen()),
                     kStagingSuffix);
}

bool isStagingName(std::string_view name) {
  // The exact length, 4 + 8 + 5 = 17, keeps prefix and suffix from overlapping and the substr
  // below in range.
  if (name.size() != kStagingPrefix.size() + kStagingDigits + kStagingSuffix.size() ||
      !name.starts_with(kStagingPrefix) || !name.ends_with(kStagingSuffix)) {
    return false;
  }
  const std::string_view hex = name.substr(kStagingPrefix.size(), kStagingDigits);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status saveFileKeepingOwner(const fs::path& path, std::string_view data, fs::perms newMode) {
  // A name taken by a leftover of an earlier save is passed over.
  Result<NewFile> out = fail("");
  fs::path tmp;
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = path.parent_path() / pathFromUtf8(newStagingName());
    out = NewFile::create(tmp);
    // Only a taken name is worth another try; other failures end the loop at once.
    if (out || out.error().kind != kExists) break;
  }
  if (!out) return fail(stagedAsTarget(out.error(), tmp, path));
  auto written = out->write(data);
  // Closes even after a failed write, so the handle is gone before the removal below.
  auto closed = out->close(fs::perms(0600));
  Status st = !written ? written : !closed ? closed : placeStagedFile(tmp, path, newMode);
  if (!st) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(stagedAsTarget(st.error(), tmp, path));
  }
  return st;
}

}  // namespace vq::platform
