// What a component run as an account of its own needs of the panel's
// folders before it starts.
#include "platform/file.h"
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
    Status st = ok();
    if (launch.writablePrivate) {
      // Its component cannot start without it (secure_file_priv, the socket).
      st = platform::makeDirs(folder);
      if (st) st = platform::handOverPrivateFolder(folder, account);
    } else {
      st = platform::handOverFolder(folder, account);
    }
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
