// The wiring from the supervisor to the generators: the one place that
// names which generator prepares which component.
#include "gen/gen.h"
#include "services/manager.h"

namespace vq::services {

Preparers defaultPreparers() {
  return Preparers{
      .nginx = [](const fs::path& root,
                  const config::Config& cfg) { return gen::generateNginx(root, cfg); },
      .php = [](const fs::path& root,
                const config::Config& cfg) { return gen::ensurePhpIni(root, cfg); },
      .redisConf = [](const fs::path& root,
                      const config::Config& cfg) { return gen::refreshRedisConf(root, cfg); },
      .mysqlIni = [](const fs::path& root,
                     const config::Config& cfg) { return gen::generateMySqlIni(root, cfg); },
      .mysqlConf = [](const fs::path& root,
                      const config::Config& cfg) { return gen::refreshMySqlIni(root, cfg); },
      .tomcat = [](const fs::path& root,
                   const config::Config& cfg) { return gen::prepareTomcatStart(root, cfg); },
  };
}

}  // namespace vq::services
