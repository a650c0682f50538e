#pragma once
// One outbound HTTP or HTTPS request of any method, with the caller's
// headers and body, for the scheduled HTTP tasks. Redirects are followed
// here rather than by libcurl, so that every hop is decided in one place:
// 301, 302 and 303 turn a request other than GET or HEAD into a GET without
// its body, 307 and 308 repeat it; a hop to another host or port leaves the
// credentials (Authorization, Cookie, Proxy-Authorization) behind. TLS is
// verified against the system's trusted roots; the whole exchange, every
// hop, ends at the deadline.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace vq::fetch {

// Error kind of a request that could not be built (bad method or address);
// nothing was sent.
inline constexpr std::string_view kRequestInvalid = "request_invalid";
// Error kind of a request ended by its stop token.
inline constexpr std::string_view kRequestStopped = "request_stopped";

struct OutboundRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in this order; the caller chooses the names' case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::steady_clock::time_point deadline;
  int maxRedirects = 10;
  std::size_t bodyLimit = 0;  // bytes of the final body kept
  // A stop asked for here ends the request within about a second (libcurl
  // looks at least that often), failing with kRequestStopped.
  std::stop_token stop{};
};

struct OutboundResponse {
  long status = 0;
  std::string statusLine;  // "404 Not Found" (the reason as the server sent it)
  std::string body;        // at most bodyLimit bytes
  bool truncated = false;  // the body went on past bodyLimit
  std::string finalURL;
};

// A method or header name: one or more of the token characters of HTTP.
bool isHTTPToken(std::string_view s);

// Sends the request. A failure to connect, a TLS or time-out failure, a
// redirect to another scheme and an eleventh redirect fail with libcurl's
// or our own message; every HTTP status is an answer.
Result<OutboundResponse> sendOutbound(const OutboundRequest& req);

// Whether a redirect from one address to another keeps the credentials:
// both name the same host (without regard to case) and the same port (the
// scheme's default when none is written).
bool sameOrigin(std::string_view from, std::string_view to);

}  // namespace vq::fetch
