#include "config/start_files.h"

#include "auth/password.h"
#include "config/root_files.h"

namespace vq::config {

Result<Config> ReadForStart(const fs::path& root) {
  auto saved = Read(root);
  if (!saved) return fail(saved.error().wrap("加载配置失败: "));
  if (auto st = auth::CheckPasswordFile(root); !st) return fail(st.error());
  return saved;
}

}  // namespace vq::config
