#pragma once
// Many outbound requests driven by one thread (libcurl's multi interface),
// for requests due at one moment: a thousand scheduled HTTP tasks of one
// minute then go out as fast as one thread makes their connections, not as
// fast as a thousand threads are each given a processor. Each request
// keeps sendOutbound's rules (redirects, credentials, TLS, deadline, body
// limit, stop).
//
// Lock: mu_ of the shared state is a leaf; submit may be called under any
// other lock (the job scheduler's, at a firing's moment).

#include <future>
#include <memory>

#include "fetch/http_request.h"
#include "util/background.h"
#include "util/error.h"

namespace vq::fetch {

class OutboundDriver {
 public:
  // Its thread is a task of tasks, which ends it with the others; requests
  // still under way then fail as stopped.
  explicit OutboundDriver(BackgroundTasks& tasks);
  ~OutboundDriver();
  OutboundDriver(const OutboundDriver&) = delete;
  OutboundDriver& operator=(const OutboundDriver&) = delete;

  // Sends the request on the driver's thread; the future holds what
  // sendOutbound would have answered. Short: it only queues the request.
  std::future<Result<OutboundResponse>> submit(OutboundRequest req);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vq::fetch
