// A Redis without a password answers any local process, hosted site code
// included: a root without one gets one before its server starts.
#include "gen/gen.h"
#include "services/manager.h"

namespace vq::services {

Status ensureRedisPassword(const fs::path& root, config::Config& cfg) {
  if (!cfg.redis.password.empty()) return ok();
  config::Config next = cfg;
  // One set by hand in redis.conf is what the sites use already.
  next.redis.password = gen::redisConfPassword(root, cfg).value_or(config::newHexId(16));
  if (auto st = next.save(root); !st) return fail(st.error().wrap("保存 Redis 密码失败: "));
  cfg = std::move(next);
  return ok();
}

}  // namespace vq::services
