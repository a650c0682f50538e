#include "platform/service.h"

namespace vq::platform {

Result<bool> startedByServiceManager() {
  return false;
}

Status runServiceDispatcher(std::string_view, const ServiceBody&) {
  return fail("service control dispatcher is only available on Windows");
}

}  // namespace vq::platform
