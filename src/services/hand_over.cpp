// What a component run as an account of its own needs of the panel's
// folders before it starts.
#include <algorithm>

#include "platform/file.h"
#include "platform/folder.h"
#include "platform/links.h"
#include "platform/path_text.h"
#include "platform/site_account.h"
#include "services/launch.h"

namespace vq::services {

namespace {

// A folder that holds the panel's own (an odd data path of the
// configuration such as "." or "..") would hand the panel's secrets over.
bool holdsPanel(const fs::path& folder, const fs::path& root) {
  const fs::path panel = (root / "panel").lexically_normal();
  const fs::path rel = panel.lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

std::string failure(const fs::path& p, std::string_view account, std::string_view cause) {
  return fmt::format("无法将 {} 交给账户 {}: {}", platform::pathToUtf8(p), account, cause);
}

bool within(const fs::path& p, const fs::path& root) {
  const fs::path rel = p.lexically_normal().lexically_relative(root.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Whether a folder outside the root may become the account's: it is empty
// or the account's already, or it holds the component's own files (one of
// marks), so that a data path set to another program's folder never hands
// that program's files over.
bool mayHandOver(const fs::path& folder, const std::vector<std::string>& marks,
                 std::string_view account) {
  auto entries = platform::Folder::listPath(folder);
  if (!entries) return entries.error().is(platform::kNotFound);
  if (entries->empty()) return true;
  if (platform::ownedByAccount(folder, account)) return true;
  for (const auto& e : *entries) {
    const std::string name = platform::pathToUtf8(e.name);
    if (std::ranges::find(marks, name) != marks.end()) return true;
  }
  return false;
}

// A folder moved elsewhere and linked back in its place (another disk) is
// followed: the place the link leads to is handed over, on the same terms.
Result<fs::path> folderBehind(const fs::path& folder) {
  if (platform::entryKind(folder) != platform::EntryKind::kLink) return folder;
  std::error_code ec;
  fs::path target = fs::canonical(folder, ec);
  if (ec) return failf("无法解析链接: {}", ec.message());
  if (platform::entryKind(target) != platform::EntryKind::kDir) return fail("链接指向的不是目录");
  return target;
}

}  // namespace

std::vector<std::string> handOverToAccount(const StartSpec& launch, const fs::path& root) {
  std::vector<std::string> out;
  if (launch.runAs.empty()) return out;
  const std::string& account = launch.runAs;
  for (const fs::path& folder : launch.writable) {
    if (holdsPanel(folder, root)) {
      out.push_back(failure(folder, account, "该目录包含面板自身的文件"));
      continue;
    }
    auto place = folderBehind(folder);
    if (!place) {
      out.push_back(failure(folder, account, place.error().message));
      continue;
    }
    if ((*place != folder || !within(folder, root)) &&
        !mayHandOver(*place, launch.dataMarks, account)) {
      out.push_back(failure(*place, account, "该目录不在根目录下，且含有非本组件的文件"));
      continue;
    }
    Status st = ok();
    if (launch.writablePrivate) {
      // Its component cannot start without it (secure_file_priv, the socket).
      st = platform::makeDirs(*place);
      if (st) st = platform::handOverPrivateFolder(*place, account);
    } else {
      st = platform::handOverFolder(*place, account);
    }
    if (!st) out.push_back(failure(folder, account, st.error().message));
  }
  for (const fs::path& folder : launch.reachable) {
    Status st = platform::makeDirs(folder);
    if (st) st = platform::handOverSocketFolder(folder, account);
    if (!st) out.push_back(failure(folder, account, st.error().message));
  }
  for (const fs::path& file : launch.writableFiles) {
    Status st = platform::makeDirs(file.parent_path());
    if (st) st = platform::handOverFile(file, account);
    if (!st) out.push_back(failure(file, account, st.error().message));
  }
  for (const fs::path& file : launch.sharedSecrets) {
    if (auto st = platform::shareFileWithAccount(file, account); !st) {
      out.push_back(failure(file, account, st.error().message));
    }
  }
  return out;
}

}  // namespace vq::services
