#pragma once
// One outbound request as a series of hops (a redirect is a hop), each one
// libcurl transfer: sendOutbound performs them one after another in its
// caller's thread, the OutboundDriver drives many of them from one thread.
// Internal to this unit.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fetch/http_request.h"
#include "util/error.h"

namespace vq::fetch {

struct ExchangeHop;
// libcurl's handle (its CURL is void) and result code, named without its
// header, which stays with this unit's sources.
using CurlHandle = void;
struct CurlDeleter {
  void operator()(CurlHandle* c) const;
};
}  // namespace vq::fetch
struct curl_slist;
namespace vq::fetch {
struct ListDeleter {
  void operator()(curl_slist* l) const;
};

class Exchange {
 public:
  explicit Exchange(OutboundRequest req);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Why the request cannot be sent at all (kRequestInvalid), if it cannot.
  std::optional<Error> check() const;
  // The next hop's transfer, ready to perform; its private pointer is this
  // exchange. Fails once the deadline has passed or the stop was asked for.
  Result<CurlHandle*> startHop();
  // After the hop's transfer ended with rc (a CURLcode): the answer or failure, or
  // nothing when a redirect calls for another hop.
  std::optional<Result<OutboundResponse>> finishHop(int rc);
  bool stopRequested() const { return req_.stop.stop_requested(); }

 private:
  OutboundRequest req_;
  std::string url_;
  std::string method_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  int hops_ = 0;  // redirects followed
  std::unique_ptr<CurlHandle, CurlDeleter> curl_;
  std::unique_ptr<curl_slist, ListDeleter> list_;
  std::unique_ptr<ExchangeHop> hop_;
  std::array<char, 256> errbuf_{};  // CURL_ERROR_SIZE
};

}  // namespace vq::fetch
