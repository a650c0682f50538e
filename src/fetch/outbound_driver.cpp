/*
 * Requests from any thread are queued by submit under the mutex, and one driver thread runs them
 * together. Its loop takes the queue, starts the transfers and keeps them in a map by curl handle;
 * a finished hop either answers its request or leads to the next hop. On its way out the loop sets
 * ended under the lock that empties the queue, so a request is either swept up there or answered
 * as stopped by submit.
 */
#include "fetch/outbound_driver.h"

#include <curl/curl.h>

#include <deque>
#include <map>
#include <mutex>

#include "fetch/curl_global.h"
#include "fetch/exchange.h"

namespace vq::fetch {

namespace {

struct Pending {
  std::unique_ptr<Exchange> exchange;
  std::promise<Result<OutboundResponse>> answer;
};

Result<OutboundResponse> stoppedAnswer() {
  return fail("请求已中止", std::string(kRequestStopped));
}

}  // namespace

struct OutboundDriver::State {
  std::mutex mu;
  CURLM* multi = nullptr;           // set once before the thread starts
  std::deque<Pending> queued;       // GUARDED_BY(mu)
  bool ended = false;               // GUARDED_BY(mu): the thread has ended or never began
  std::map<CURL*, Pending> active;  // the thread's own

  // Runs when the last of the driver and the thread's lambda lets go; loop has emptied active by
  // then, so no transfer is still attached.
  ~State() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Starts the request's next hop; false when it has its answer already.
  bool startHop(Pending& p) {
    auto c = p.exchange->startHop();
    if (!c) {
      p.answer.set_value(fail(c.error()));
      return false;
    }
    if (curl_multi_add_handle(multi, *c) != CURLM_OK) {
      p.answer.set_value(fail("curl_multi_add_handle failed"));
      return false;
    }
    active.emplace(*c, std::move(p));
    return true;
  }

  void takeQueued() {
    std::deque<Pending> take;
    {
      std::lock_guard lock(mu);
      take.swap(queued);
    }
    for (auto& p : take) {
      if (auto bad = p.exchange->check()) {
        p.answer.set_value(std::unexpected(*bad));
        continue;
      }
      startHop(p);
    }
  }

  void finishDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Removing the handle invalidates msg, so the handle and the result are copied out first.
      CURL* c = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      curl_multi_remove_handle(multi, c);
      auto it = active.find(c);
      if (it == active.end()) continue;
      Pending p = std::move(it->second);
      // Erased before startHop: should the next hop use the same handle, emplace would find the
      // old entry and not add the request.
      active.erase(it);
      if (auto done = p.exchange->finishHop(rc)) {
        p.answer.set_value(std::move(*done));
      } else {
        startHop(p);
      }
    }
  }

  // A request whose stop was asked for ends now, whatever its transfer
  // is waiting for.
  void endStopped() {
    for (auto it = active.begin(); it != active.end();) {
      if (!it->second.exchange->stopRequested()) {
        ++it;
        continue;
      }
      // The handle leaves multi before erase destroys the exchange.
      curl_multi_remove_handle(multi, it->first);
      it->second.answer.set_value(stoppedAnswer());
      it = active.erase(it);
    }
  }

  void loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      takeQueued();
      int running = 0;
      curl_multi_perform(multi, &running);
      // Before endStopped, so that a request whose last hop has just ended gets its real answer
      // even if its stop was asked for.
      finishDone();
      endStopped();
      // Woken by a new request; the wait is short so that the stop is seen.
      curl_multi_poll(multi, nullptr, 0, 50, nullptr);
    }
    std::deque<Pending> left;
    {
      std::lock_guard lock(mu);
      ended = true;
      left.swap(queued);
    }
    for (auto& [c, p] : active) {
      curl_multi_remove_handle(multi, c);
      p.answer.set_value(stoppedAnswer());
    }
    active.clear();
    for (auto& p : left) p.answer.set_value(stoppedAnswer());
  }
};

OutboundDriver::OutboundDriver(BackgroundTasks& tasks) : state_(std::make_shared<State>()) {
  curlGlobalInit();
  state_->multi = curl_multi_init();
  const bool began =
      state_->multi &&
      tasks.start("outbound-driver", [s = state_](std::stop_token stop) { s->loop(stop); });
  if (!began) {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
  }
}

OutboundDriver::~OutboundDriver() = default;

std::future<Result<OutboundResponse>> OutboundDriver::submit(OutboundRequest req) {
  Pending p{std::make_unique<Exchange>(std::move(req)), {}};
  auto answer = p.answer.get_future();
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ended) {
      state_->queued.push_back(std::move(p));
      // libcurl lets this multi call be made from another thread while the driver's sits in its
      // poll.
      curl_multi_wakeup(state_->multi);
      return answer;
    }
  }
  p.answer.set_value(stoppedAnswer());
  return answer;
}

}  // namespace vq::fetch
