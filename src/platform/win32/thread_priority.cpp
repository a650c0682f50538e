// Windows schedules threads, not sessions: the runs let go compete with the
// panel's thread as equals, so it keeps its priority.
#include "platform/thread_priority.h"

namespace vq::platform {

UrgentScope::UrgentScope() = default;
UrgentScope::~UrgentScope() = default;

}  // namespace vq::platform
