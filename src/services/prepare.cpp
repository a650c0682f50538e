// The wiring from the supervisor to the generators: the one place that
// names which generator prepares which component.
#include "gen/gen.h"
#include "services/manager.h"

namespace vq::services {

Preparers defaultPreparers() {
  return Preparers{
      .nginx = [](const fs::path& root,
                  const config::Config& cfg) { return gen::GenerateNginx(root, cfg); },
      .php = [](const fs::path& root,
                const config::Config& cfg) { return gen::EnsurePHPIni(root, cfg); },
      .redisConf = [](const fs::path& root,
                      const config::Config& cfg) { return gen::GenerateRedisConf(root, cfg); },
      .mysqlIni = [](const fs::path& root,
                     const config::Config& cfg) { return gen::GenerateMySQLIni(root, cfg); },
      .tomcat = [](const fs::path& root,
                   const config::Config& cfg) { return gen::PrepareTomcatStart(root, cfg); },
  };
}

}  // namespace vq::services
