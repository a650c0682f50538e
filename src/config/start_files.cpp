/*
 * Loads the configuration before checking the password file, so when both fail, only the
 * configuration's error is returned.
 */
#include "config/start_files.h"

#include "auth/password.h"
#include "config/root_files.h"

namespace vq::config {

Result<Config> readForStart(const fs::path& root) {
  auto saved = read(root);
  if (!saved) return fail(saved.error().wrap("加载配置失败: "));
  if (auto st = auth::checkPasswordFile(root); !st) return fail(st.error());
  return saved;
}

}  // namespace vq::config
