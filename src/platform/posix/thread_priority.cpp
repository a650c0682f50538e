/*
 * Runs the calling thread at the lowest SCHED_FIFO priority for the object's lifetime, then puts
 * the earlier policy and priority back.
 */
#include "platform/thread_priority.h"

#include <sched.h>

namespace vq::platform {

UrgentScope::UrgentScope() {
  // 0: the calling thread, not the whole process.
  const int policy = ::sched_getscheduler(0);
  sched_param previous{};
  if (policy < 0 || ::sched_getparam(0, &previous) != 0) return;
  sched_param urgent{};
  urgent.sched_priority = ::sched_get_priority_min(SCHED_FIFO);
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &urgent) != 0) return;
  // Stored only once the switch has succeeded; the destructor takes a negative policy as nothing
  // to restore.
  previousPolicy_ = policy;
  previousPriority_ = previous.sched_priority;
}

UrgentScope::~UrgentScope() {
  if (previousPolicy_ < 0) return;
  sched_param previous{};
  previous.sched_priority = previousPriority_;
  (void)::sched_setscheduler(0, previousPolicy_, &previous);
}

}  // namespace vq::platform
