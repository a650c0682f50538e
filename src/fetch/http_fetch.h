#pragma once
// Outbound HTTPS requests over libcurl: the downloads of the panel (PHP
// extensions) and the requests of protocols spoken over HTTPS (ACME). TLS
// is always verified against the system's trusted roots, plus an optional
// extra CA file (a test's own CA; never a switch to turn verification
// off). Only https:// addresses are fetched, redirects are followed only
// to https://, a proxy named by the environment is used, the body is
// handed to a sink up to a size bound and every transfer ends at a time
// limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::fetch {

namespace fs = std::filesystem;

// Error kinds of a failed fetch.
// The failure came after the answer's status line (the body broke off).
inline constexpr std::string_view kFetchBody = "fetch_body";
// The time limit (of the transfer or of the whole operation) ran out.
inline constexpr std::string_view kFetchTimeout = "fetch_timeout";
// The caller's cancellation hook asked to stop.
inline constexpr std::string_view kFetchCancelled = "fetch_cancelled";

struct FetchSettings {
  fs::path extraCAFile;  // trusted besides the system's roots; empty for none
  std::chrono::milliseconds transferLimit{600000};  // one request, body included
  std::chrono::milliseconds connectLimit{15000};
  // End of the whole operation the fetch belongs to; a transfer never runs
  // past it. The default is no such end.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // How the time-out message names the limit ("45 秒").
  std::string deadlineText;
  // Polled during transfers; true ends the transfer.
  std::function<bool()> cancelled;
};

struct FetchResponse {
  long status = 0;          // the final answer's HTTP status
  std::string body;         // fetchText only
  std::uint64_t bytes = 0;  // body bytes handed on (200 answers only)
  bool truncated = false;   // the body went past the limit and was cut there
};

// Receives body bytes of a 200 answer; false stops the transfer (a write
// failure), which fails the fetch with kFetchBody.
using BodySink = std::function<bool(std::string_view)>;

// GETs url. Only the body of a 200 answer reaches the sink, at most limit
// bytes of it: a longer body is cut at the limit without an error. Any other
// status is answered with its number and no body.
Result<FetchResponse> fetchURL(const std::string& url, std::size_t limit, const BodySink& sink,
                               const FetchSettings& settings);

// The same with the body (of a 200 answer) collected in FetchResponse::body.
Result<FetchResponse> fetchText(const std::string& url, std::size_t limit,
                                const FetchSettings& settings);

// One request of a protocol spoken over HTTPS (GET, HEAD or POST with a
// body), answered with its status, headers and body whatever the status;
// redirects are not followed.
struct ExchangeRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string contentType;
  std::string userAgent;                     // empty: the panel's own
  std::size_t limit = std::size_t{1} << 20;  // a longer body fails the request
};

struct ExchangeResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, last value of each
  std::string body;
};

Result<ExchangeResponse> exchange(const ExchangeRequest& req, const FetchSettings& settings);

}  // namespace vq::fetch
