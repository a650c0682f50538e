#include "features/files/file_tree.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>

#include "charset/charset.h"
#include "features/files/file_names.h"
#include "fileops/beneath.h"
#include "fileops/entry_names.h"
#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "fileops/staged_file.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/file_place.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_rules.h"
#include "util/text.h"

namespace vq::features::files {

namespace {

constexpr int64_t kDefaultPageSize = 20;
constexpr int64_t kMaxPageSize = 500;

bool isRoot(const std::filesystem::path& root, const std::filesystem::path& p) {
  return fileops::cleanPath(root) == fileops::cleanPath(p);
}

// The last element of a confined path as the page knows it.
std::string itemName(const std::filesystem::path& p) {
  return platform::pathToUtf8(fileops::cleanPath(p).filename());
}

// The text after the last dot of a name, as written (for renaming, which
// keeps an extension's letter case).
std::string_view rawExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The panel's own folders: moved, renamed or deleted, the panel would
// start again without its settings (listening on all addresses with the
// built-in login) or lose its bin.
constexpr std::array<std::string_view, 3> kPanelFolders = {"panel", "panel/config",
                                                           "panel/recycle"};

bool isPanelFolder(const std::filesystem::path& root, const std::filesystem::path& item) {
  return std::any_of(kPanelFolders.begin(), kPanelFolders.end(), [&](std::string_view folder) {
    const std::filesystem::path own = fileops::cleanPath(root / folder);
    return fileops::pathWithin(own, item) && fileops::pathWithin(item, own);
  });
}

constexpr std::string_view kPanelFolderRefused = "不能移动、重命名或删除面板自身的文件夹";

// The target is the item or lies inside it, by the text or on disk (a
// destination reached through a link).
bool pasteIntoItself(const std::filesystem::path& item, const std::filesystem::path& target) {
  if (fileops::pathWithin(item, target)) return true;
  auto realItem = fileops::resolvePath(item, fileops::FinalLink::kKeep);
  auto realTarget = fileops::resolvePath(target, fileops::FinalLink::kKeep);
  return realItem && realTarget && fileops::pathWithin(*realItem, *realTarget);
}

}  // namespace

std::unexpected<FileError> refuseFailed(std::string_view what, const Error& cause) {
  if (cause.is(platform::Folder::kLinkOnWay)) {
    return refuse(500, fmt::format("{}路径中的文件夹是符号链接或已被替换，不会经由它操作（{}）",
                                   what, cause.message));
  }
  return refuse(500, std::string(what) + cause.message);
}

FileResult<std::filesystem::path> confinedPath(const std::filesystem::path& root,
                                               std::string_view pagePath, bool keepFinalLink) {
  auto p = fileops::fsPath(root, pagePath,
                           keepFinalLink ? fileops::FinalLink::kKeep : fileops::FinalLink::kFollow);
  if (!p) return refuse(400, p.error().message);
  return *p;
}

FileResult<std::filesystem::path> confinedNewPath(const std::filesystem::path& root,
                                                  std::string_view pagePath,
                                                  std::string_view badName) {
  auto p = confinedPath(root, pagePath);
  if (p && !fileops::newNamesStoredAsGiven(root, pagePath))
    return refuse(400, std::string(badName));
  return p;
}

std::string localFileTime(std::chrono::system_clock::time_point t, bool withSeconds) {
  const std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return withSeconds ? fmt::format("{:%Y-%m-%d %H:%M:%S}", tm)
                     : fmt::format("{:%Y-%m-%d %H:%M}", tm);
}

Paging normalPaging(int64_t page, int64_t size) {
  Paging p;
  p.page = page < 1 ? 1 : page;
  p.size = size < 1 || size > kMaxPageSize ? kDefaultPageSize : size;
  return p;
}

FileResult<FolderListing> listFolder(const std::filesystem::path& root, std::string_view pagePath,
                                     std::string_view order, std::optional<Paging> paging) {
  auto dir = confinedPath(root, pagePath);
  if (!dir) return std::unexpected(dir.error());
  const auto st = platform::targetInfo(*dir);
  if (!st) return refuse(404, "目录不存在");
  if (!st->isDir) return refuse(400, "目标不是目录");

  // A link inside the root leads the listing where it pointed when it was
  // confined; that place is then reached from the root without a link, so
  // a folder swapped for one meanwhile is refused, not listed.
  auto real = fileops::resolvePath(*dir, fileops::FinalLink::kFollow);
  auto realRoot = fileops::resolvePath(root, fileops::FinalLink::kFollow);
  // A link on the way swapped in since the path was confined leads out.
  if (!real || !realRoot || !fileops::pathWithin(*realRoot, *real)) return refuse(400, "非法路径");
  auto held = platform::Folder::reach(*realRoot, *real);
  if (!held) return refuseFailed("读取目录失败: ", held.error());

  FolderListing out;
  std::vector<ListedItem>& items = out.items;
  auto entries = held->list();
  if (!entries) return refuseFailed("读取目录失败: ", entries.error());
  for (const auto& entry : *entries) {
    std::string name = platform::pathToUtf8(entry.name);
    // An upload or extraction in progress is not a file of the folder yet.
    if (fileops::isStagingName(name)) continue;
    items.emplace_back().name = std::move(name);
  }
  std::sort(items.begin(), items.end(),
            [](const ListedItem& a, const ListedItem& b) { return a.name < b.name; });

  const std::string rel = fileops::pagePath(root, *dir);
  out.path = rel == "." ? "" : rel;
  out.absPath = platform::pathToUtf8(*dir);
  if (!out.path.empty()) {
    const size_t slash = out.path.rfind('/');
    out.parent = slash == std::string::npos ? "." : out.path.substr(0, slash);
  }

  // Each entry is described as the held folder holds it, a link as itself.
  std::erase_if(items, [&](ListedItem& item) {
    auto info = held->infoOf(platform::pathFromUtf8(item.name));
    if (!info) return true;
    item.dir = info->isDir;
    item.link = info->isLink;
    item.size = static_cast<int64_t>(info->size);
    item.modTime = info->modTime;
    return false;
  });
  if (order == "time") {
    std::stable_sort(items.begin(), items.end(), [](const ListedItem& a, const ListedItem& b) {
      return a.modTime > b.modTime;
    });
  }
  out.total = static_cast<int64_t>(items.size());
  if (paging) {
    // Compared before multiplying, so a huge page number cannot overflow.
    const bool inRange = paging->page - 1 < out.total / paging->size + 1;
    size_t first = inRange ? static_cast<size_t>((paging->page - 1) * paging->size) : items.size();
    first = std::min(first, items.size());
    const size_t count = std::min(items.size() - first, static_cast<size_t>(paging->size));
    std::vector<ListedItem> page(std::make_move_iterator(items.begin() + first),
                                 std::make_move_iterator(items.begin() + first + count));
    items = std::move(page);
  }
  out.folder = std::move(*held);
  return out;
}

void EntryWriter::append(std::string& out, const ListedItem& item) {
  const auto minute =
      std::chrono::duration_cast<std::chrono::minutes>(item.modTime.time_since_epoch()).count();
  if (minute != lastMinute) {
    lastMinute = minute;
    lastText = localFileTime(item.modTime, false);
  }
  const std::string path = fileops::pageName(item.name);
  // The name to show; the path names the bytes.
  const charset::ReadableName shown = charset::readableName(item.name);
  out += "{\"name\":";
  json::appendString(out, shown.text);
  if (shown.gbk) out += ",\"nameEncoding\":\"gbk\"";
  out += ",\"path\":";
  json::appendString(out, listing.path.empty() ? path : listing.path + "/" + path);
  out += item.dir ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
  out += std::to_string(item.size);
  out += ",\"modTime\":";
  json::appendString(out, lastText);
  out += ",\"kind\":";
  json::appendString(out, fileKind(item.name, item.dir));
  out += ",\"ext\":";
  json::appendString(out, fileExt(item.name));
  if (item.link) {
    // Shown as the link it is, with where it leads as the link stores it.
    auto target = listing.folder->linkTargetOf(platform::pathFromUtf8(item.name));
    out += ",\"link\":true,\"linkTarget\":";
    json::appendString(out, target ? platform::pathToUtf8(*target) : std::string());
  }
  out += '}';
}

FileResult<void> makeFolder(const std::filesystem::path& root, std::string_view pagePath,
                            std::string_view name) {
  name = trimSpace(name);
  if (!validFileName(name)) return refuse(400, "文件夹名称不合法");
  auto parent = confinedNewPath(root, pagePath, "文件夹名称不合法");
  if (!parent) return std::unexpected(parent.error());
  // Made from the root down, each folder taking the owner of the one it is
  // made in: a site's new folder is the site's.
  if (auto made = platform::Folder::reach(root, *parent / platform::pathFromUtf8(name),
                                          platform::Folder::Missing::kMake);
      !made) {
    return refuseFailed("创建文件夹失败: ", made.error());
  }
  return {};
}

FileResult<std::string> renameItem(const std::filesystem::path& root, std::string_view pagePath,
                                   std::string_view name) {
  name = trimSpace(name);
  if (!validFileName(name)) return refuse(400, "新名称不合法");
  auto item = confinedPath(root, pagePath, true);
  if (!item) return std::unexpected(item.error());
  // The root would move into its parent, outside itself.
  if (isRoot(root, *item)) return refuse(400, "不能重命名面板根目录");
  if (isPanelFolder(root, *item)) return refuse(400, std::string(kPanelFolderRefused));
  auto folder = platform::Folder::reachParent(root, *item);
  if (!folder) return refuseFailed("重命名失败: ", folder.error());
  const std::filesystem::path oldName = fileops::cleanPath(*item).filename();
  const platform::EntryKind kind = folder->kindOf(oldName);
  if (kind == platform::EntryKind::kMissing) return refuse(404, "文件不存在");

  std::string newName(name);
  const std::string oldExt(rawExt(itemName(*item)));
  if (kind != platform::EntryKind::kDir && fileExt(newName).empty() && !oldExt.empty()) {
    newName += "." + oldExt;
  }
  const std::filesystem::path target =
      fileops::cleanPath(*item).parent_path() / platform::pathFromUtf8(newName);
  if (fileops::cleanPath(target) != fileops::cleanPath(*item)) {
    // A folder standing there is never replaced, on any system; on Windows
    // a new name in other letter case finds the item itself there.
    const bool itself =
        platform::samePathElement(target.filename(), fileops::cleanPath(*item).filename());
    if (!itself && folder->kindOf(target.filename()) == platform::EntryKind::kDir) {
      return refuse(500, "重命名失败: " + platform::sysErrorText("rename", target, EEXIST));
    }
    if (auto renamed = folder->renameEntry(oldName, *folder, target.filename()); !renamed) {
      return refuseFailed("重命名失败: ", renamed.error());
    }
  }
  return fileops::pagePath(root, target);
}

namespace {

FileResult<std::string> deleteOne(const std::filesystem::path& root, std::string_view pagePath,
                                  std::string_view source, platform::Durability durability) {
  auto item = confinedPath(root, pagePath, true);
  if (!item) return std::unexpected(item.error());
  if (isRoot(root, *item)) return refuse(400, "不能删除面板根目录");
  // panel itself holds the bin and is refused as such below.
  if (isPanelFolder(root, *item) && !fileops::holdsRecycle(root, *item)) {
    return refuse(400, std::string(kPanelFolderRefused));
  }
  if (fileops::cleanPath(*item) == fileops::cleanPath(fileops::recycleDir(root))) {
    return refuse(400, std::string(kPanelFolderRefused));
  }
  if (!platform::entryExists(*item)) return refuse(404, "文件或目录不存在");
  if (fileops::isInRecycle(root, *item)) {
    if (auto removed = fileops::removeBeneath(root, *item); !removed) {
      return refuseFailed("删除失败: ", removed.error());
    }
    return std::string("已彻底删除");
  }
  if (fileops::holdsRecycle(root, *item)) return refuse(400, "不能将包含回收站的文件夹移入回收站");
  // Recorded as the listing spells it, so that the exact bytes come back.
  fileops::SpecialEntries left;
  auto id = fileops::moveToRecycle(root, *item, fileops::pagePath(root, *item),
                                   source.empty() ? "files" : source, durability, &left);
  if (!id) return refuseFailed("移入回收站失败: ", id.error());
  if (!left.empty()) {
    return fmt::format("已移入回收站；{} 个特殊文件（管道、套接字或设备）留在原处: {}", left.size(),
                       fewNamed(left));
  }
  return std::string("已移入回收站");
}

}  // namespace

FileResult<std::string> deleteItem(const std::filesystem::path& root, std::string_view pagePath,
                                   std::string_view source) {
  return deleteOne(root, pagePath, source, platform::Durability::kSynced);
}

FileResult<DeleteOutcome> deleteItems(const std::filesystem::path& root,
                                      const std::vector<std::string>& paths,
                                      std::string_view source,
                                      const std::function<bool()>& stopAsked) {
  if (paths.empty()) return refuse(400, "未选择要删除的项");
  DeleteOutcome out;
  std::optional<FileError> first;
  for (const auto& p : paths) {
    if (stopAsked && stopAsked()) break;
    auto done = deleteOne(root, p, source, platform::Durability::kLater);
    if (done) {
      ++out.done;
      continue;
    }
    ++out.failed;
    if (!first) first = done.error();
    if (out.failures.size() < kMaxDeleteFailures) {
      out.failures.push_back({p, std::move(done.error().message)});
    }
  }
  // What was moved is on the disk before the answer, with one sync for all.
  if (out.done > 0) {
    if (auto synced = platform::syncFileSystemOf(fileops::recycleDir(root)); !synced) {
      return refuseFailed("移入回收站失败: ", synced.error());
    }
  }
  if (out.done == 0) return std::unexpected(first.value_or(FileError{500, "删除已取消"}));
  return out;
}

FileResult<PasteResult> pasteItems(const std::filesystem::path& root, std::string_view op,
                                   const std::vector<std::string>& paths, std::string_view dest) {
  if (op != "copy" && op != "cut") return refuse(400, "操作类型只能是 copy 或 cut");
  if (paths.empty()) return refuse(400, "剪贴板为空");
  auto folder = confinedPath(root, dest);
  if (!folder) return std::unexpected(folder.error());
  if (const auto info = platform::targetInfo(*folder); !info || !info->isDir)
    return refuse(400, "目标目录不存在");

  fileops::SpecialEntries skipped;
  for (const auto& p : paths) {
    auto item = fileops::fsPath(root, p, fileops::FinalLink::kKeep);
    if (!item) return refuse(400, "路径不合法: " + p);
    const std::string name = charset::readableName(itemName(*item)).text;
    if (!platform::entryExists(*item)) return refuse(404, "文件不存在: " + name);
    if (op == "cut" && isPanelFolder(root, *item)) {
      return refuse(400, std::string(kPanelFolderRefused) + ": " + name);
    }
    const std::filesystem::path target =
        fileops::cleanPath(*folder) / fileops::cleanPath(*item).filename();
    if (pasteIntoItself(*item, target)) return refuse(400, "不能粘贴到自身或其内部: " + name);
    auto done = op == "copy" ? fileops::copyBeneath(root, *item, target, &skipped)
                             : fileops::moveBeneath(root, *item, target, &skipped);
    if (!done) {
      (void)platform::syncFileSystemOf(*folder);
      return refuseFailed("处理 " + name + " 失败: ", done.error());
    }
  }
  // What was copied is on the disk before the answer, with one sync for all.
  if (auto synced = platform::syncFileSystemOf(*folder); !synced) {
    return refuseFailed("处理失败: ", synced.error());
  }
  PasteResult out;
  out.target = fileops::pagePath(root, *folder);
  out.message = fmt::format("已{} {} 项到 {}", op == "copy" ? "复制" : "移动", paths.size(),
                            charset::readablePath(fileops::relPath(root, *folder)));
  if (!skipped.empty()) {
    out.message += fmt::format("；跳过 {} 个特殊文件（管道、套接字或设备）: {}", skipped.size(),
                               fewNamed(skipped));
  }
  return out;
}

FileResult<std::filesystem::path> uploadFolder(const std::filesystem::path& root,
                                               std::string_view pagePath) {
  auto folder = confinedNewPath(root, pagePath, kBadName);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = platform::Folder::reach(root, *folder, platform::Folder::Missing::kMake); !made)
    return refuseFailed("", made.error());
  return *folder;
}

FileResult<std::optional<UploadTarget>> beginUpload(const std::filesystem::path& root,
                                                    const std::filesystem::path& folder,
                                                    std::string_view browserName) {
  if (browserName.find('\0') != std::string_view::npos) return refuse(400, "非法路径");
  auto name = uploadFileName(browserName);
  if (!name) return std::optional<UploadTarget>();
  if (!fileops::namesStoredAsGiven(*name)) return refuse(400, std::string(kBadName));
  // What the system makes of the name (Windows drops trailing dots and
  // blanks) must still be a name inside the folder.
  const std::string sysName = platform::systemPathElement(*name);
  if (sysName.empty() || sysName == "." || sysName == "..") return std::optional<UploadTarget>();
  const std::filesystem::path fileName = platform::pathFromUtf8(*name);
  const std::filesystem::path dest = folder / fileName;
  // The folder is held from the root down; the file is staged in it and
  // put in place relative to it.
  auto held = platform::Folder::reach(root, folder);
  if (!held) return refuseFailed("创建文件失败: ", held.error());
  auto shared = std::make_shared<const platform::Folder>(std::move(*held));
  const platform::EntryKind there = shared->kindOf(fileName);
  if (there == platform::EntryKind::kLink) return refuse(400, linkRefusal(*shared, fileName));
  if (there == platform::EntryKind::kDir) {
    return refuse(500, "创建文件失败: " + platform::sysErrorText("open", dest, EISDIR));
  }
  auto file = fileops::StagedFile::createIn(shared, dest);
  if (!file) return refuseFailed("创建文件失败: ", file.error());
  return std::optional<UploadTarget>(
      UploadTarget{std::move(*name), std::move(*file), std::move(shared)});
}

FileResult<void> finishUpload(UploadTarget& target) {
  auto placed = target.file.commitIn(*target.folder, std::filesystem::perms(0644),
                                     platform::Durability::kSynced);
  if (placed) return {};
  if (placed.error().kind == platform::kLinkStands) {
    target.file.discard();
    return refuse(400, linkRefusal(*target.folder, target.file.dest().filename()));
  }
  return refuseFailed("写入失败: ", placed.error());
}

std::string linkRefusal(const platform::Folder& folder, const std::filesystem::path& name) {
  auto target = folder.linkTargetOf(name);
  return fmt::format("{} 是符号链接{}，不会写入它指向的文件",
                     charset::readableName(platform::pathToUtf8(name)).text,
                     target ? "（指向 " + platform::pathToUtf8(*target) + "）" : "");
}

}  // namespace vq::features::files
