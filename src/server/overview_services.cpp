#include "server/overview.h"

#include <mutex>

#include "server/server.h"
#include "services/manager.h"

namespace vq::server {

// The component states are read under the configuration lock, as the status
// list of the service endpoints reads them.
json::Value overviewServices(Server& s) {
  json::Value list = json::Value::array();
  if (!s.Mgr) return list;
  std::lock_guard lock(s.Cfg.mu);
  for (const auto& info : s.Mgr->StatusAll()) list.push_back(services::infoJson(info));
  return list;
}

}  // namespace vq::server
