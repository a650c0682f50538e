#pragma once
// A thread's few milliseconds ahead of everything else: for a short pass
// that lets many processes go at one moment, which must not wait for a
// processor behind the very processes it has let go. Every run begun by it
// leads a session of its own, and where the system schedules sessions as
// groups of equal weight (Linux's automatic grouping) a thread of the panel
// then gets one share in a thousand.

namespace vq::platform {

// While it lives, the calling thread runs before every ordinary thread.
// POSIX: the real-time first-in-first-out class at its lowest priority,
// with nothing started meanwhile taking it over (reset on fork); the thread
// must not block meanwhile. Does nothing where the system refuses it (no
// privilege) and on Windows.
class UrgentScope {
 public:
  UrgentScope();
  ~UrgentScope();
  UrgentScope(const UrgentScope&) = delete;
  UrgentScope& operator=(const UrgentScope&) = delete;

 private:
  int previousPolicy_ = -1;  // -1: nothing was changed
  int previousPriority_ = 0;
};

}  // namespace vq::platform
