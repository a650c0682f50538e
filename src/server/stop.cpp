#include "server/stop.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "auditlog/audit.h"
#include "server/server.h"
#include "util/log.h"

namespace vq::server {

namespace {

using Clock = std::chrono::steady_clock;

// Whether the work on another thread has ended, for a wait with a deadline.
struct Done {
  std::mutex mu;  // guards done
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

void stopPanel(Server& s, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  logf("收到停止请求，面板正在停止");
  // A handler that never returns must not hold the stop: the steps run on
  // a thread of their own, joined when they end in time and else ended
  // with the process.
  auto done = std::make_shared<Done>();
  std::thread ending([&s, done] {
    s.releaseListener();
    // The shells end, and so do the streams that wait on them; the held
    // audit lines are written.
    s.runBeforeRestart();
    s.stopServing();
    {
      std::lock_guard lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  bool inTime = false;
  {
    std::unique_lock lock(done->mu);
    inTime = done->cv.wait_until(lock, deadline, [&] { return done->done; });
  }
  if (inTime) {
    ending.join();
  } else {
    logf("面板停止超时，未结束的请求与任务不再等待");
  }
  // Requests that ended meanwhile may have left lines held.
  auditlog::flushAudit(s.root);
  // Held to the end of the process, as the restart holds it.
  while (!s.cfg.mu.try_lock()) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logf("面板已停止");
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace vq::server
