/*
 * Unpacks an archive into a folder and packs chosen items into a new zip, both for paths confined
 * to a root. Each operation first turns the page's strings into paths and refuses bad input, and
 * only then changes anything on disk; results and refusals both come back as a FileResult.
 * Extraction makes the destination folder before it unpacks. Packing creates the zip first, adds
 * the items one at a time, and removes the zip again when a later step fails or nothing was added.
 */
#include "features/files/file_archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "archive/extract.h"
#include "archive/zip_pack.h"
#include "charset/charset.h"
#include "features/files/file_names.h"
#include "fileops/beneath.h"
#include "fileops/entry_names.h"
#include "fileops/files_paths.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "util/text.h"

namespace vq::features::files {

namespace {

// "archive_20240501_093015.zip" from the listing's "2024-05-01 09:30:15".
std::string defaultArchiveName(std::chrono::system_clock::time_point now) {
  std::string stamp = localFileTime(now, true);
  // The colons have to go because validFileName refuses them; "2024-05-01 09:30:15" becomes
  // "20240501 093015" here, and the next step fills the gap.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::replace(stamp.begin(), stamp.end(), ' ', '_');
  return "archive_" + stamp + ".zip";
}

// Removed from the root down: never a namesake that a link on the way
// leads to.
void removeQuietly(const std::filesystem::path& root, const std::filesystem::path& p) {
  // The result is dropped: the callers are already answering with a refusal, which a failed
  // removal would not change.
  static_cast<void>(fileops::removeBeneath(root, p));
}

}  // namespace

FileResult<ExtractResult> extractFromPage(const std::filesystem::path& root,
                                          std::string_view archive, std::string_view target,
                                          const std::function<bool()>& stopAsked) {
  auto file = confinedPath(root, archive);
  if (!file) return std::unexpected(file.error());
  if (const auto st = platform::targetInfo(*file); !st || st->isDir)
    return refuse(404, "压缩包不存在");
  // The kind is judged from the file's name alone, before any of its content is read.
  const archive::ArchiveKind kind = archive::archiveKind(platform::pathToUtf8(file->filename()));
  if (kind == archive::ArchiveKind::kNone) {
    return refuse(400, "仅支持 zip / tar / tar.gz / tgz / tar.bz2 / gz / bz2");
  }
  std::filesystem::path dest = file->parent_path();
  if (const auto t = trimSpace(target); !t.empty()) {
    auto d = fileops::fsPath(root, t);
    // The target may name folders that do not exist yet, so its text must pass
    // newNamesStoredAsGiven as well as resolve under the root before anything is made.
    if (!d || !fileops::newNamesStoredAsGiven(root, t)) return refuse(400, "解压目标目录不合法");
    dest = *d;
  }
  // Made from the root down, each new folder its parent's owner's.
  if (auto made = platform::Folder::reach(root, dest, platform::Folder::Missing::kMake); !made) {
    return refuseFailed("创建目标目录失败: ", made.error());
  }
  auto count = archive::extractArchive(kind, *file, dest, stopAsked, root);
  if (!count) return refuseFailed("解压失败: ", count.error());
  return ExtractResult{fmt::format("解压完成，共 {} 个条目", *count),
                       fileops::pagePath(root, dest)};
}

namespace {

// Links are never packed (what they lead to may lie outside the site); the
// answer says which were left out, the first few by name.
std::string leftOutText(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  return fmt::format("；未打包 {} 个符号链接或特殊文件: {}", names.size(), fewNamed(names));
}

}  // namespace

FileResult<PackResult> packFromPage(const std::filesystem::path& root, std::string_view dir,
                                    const std::vector<std::string>& paths, std::string_view name,
                                    std::chrono::system_clock::time_point now) {
  if (paths.empty()) return refuse(400, "未选择要打包的文件或目录");
  auto folder = confinedPath(root, dir);
  if (!folder) return std::unexpected(folder.error());
  if (const auto info = platform::targetInfo(*folder); !info || !info->isDir)
    return refuse(400, "目标目录不存在");
  std::string fileName(trimSpace(name));
  if (fileName.empty()) fileName = defaultArchiveName(now);
  // The suffix test works on a lower-cased copy, so "Site.ZIP" stays as typed while "site" becomes
  // "site.zip". The check that follows sees the finished name, so an added suffix counts toward
  // its 200 bytes.
  if (!lowerAscii(fileName).ends_with(".zip")) fileName += ".zip";
  if (!validFileName(fileName)) return refuse(400, "压缩包名称不合法");
  auto archive = confinedPath(root, std::string(dir) + "/" + fileName);
  if (!archive) return std::unexpected(archive.error());
  // This has to come before the packer is created, since the clean-up below removes whatever
  // stands at this path.
  if (platform::entryExists(*archive)) return refuse(400, "同名压缩包已存在，请换一个名称");

  // Held in an optional so that reset() can end the packer at a chosen moment instead of at the
  // end of the scope.
  std::optional<archive::ZipPacker> packer;
  if (auto made = archive::ZipPacker::create(*archive, root); made) {
    packer.emplace(std::move(*made));
  } else {
    return refuseFailed("创建压缩包失败: ", made.error());
  }
  // The packer closes its file before the file goes: some systems keep an
  // open file from being removed.
  auto abandon = [&](std::string message) {
    packer.reset();
    removeQuietly(root, *archive);
    return refuse(500, std::move(message));
  };
  int added = 0;
  try {
    for (const auto& p : paths) {
      auto item = fileops::fsPath(root, p);
      if (!item || !platform::entryExists(*item)) continue;
      auto went = packer->addTree(*item, root);
      if (!went) return abandon("打包失败: " + went.error().message);
      // Counts chosen items, not files: a folder with 200 files in it adds 1. A false result adds
      // nothing but does not end the run.
      if (*went) ++added;
    }
    if (auto st = packer->finish(); !st) return abandon("写入压缩包失败: " + st.error().message);
  } catch (const std::exception& e) {
    return abandon("打包失败: " + std::string(e.what()));  // out of memory: no half archive stays
  }
  // Copied out before the reset, because the answer needs the names after the packer is gone.
  const std::vector<std::string> leftOut = packer->leftOut();
  packer.reset();
  if (added == 0) {
    removeQuietly(root, *archive);
    if (!leftOut.empty()) return refuse(400, "所选项都是符号链接或特殊文件，未打包");
    return refuse(400, "所选文件或目录都不存在");
  }
  return PackResult{fmt::format("已打包 {} 项到 {}{}", added, fileName, leftOutText(leftOut)),
                    fileName, fileops::pagePath(root, *archive)};
}

}  // namespace vq::features::files
