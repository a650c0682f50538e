#include "server/overview.h"

#include "server/server.h"

namespace vq::server {

// The service manager is not built yet: the overview shows no component.
json::Value overviewServices(Server&) {
  return json::Value::array();
}

}  // namespace vq::server
