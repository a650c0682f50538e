/*
 * Carries one outbound request through its redirects, one libcurl transfer per hop. After check,
 * each round is startHop, the transfer, then finishHop, which gives an answer, an error, or
 * nothing when another hop is due. The working URL, method, headers and body live in the Exchange
 * and are edited between hops, while the handle, header list and hop buffer are made anew for
 * each. Deadline, stop token and limits come from the original request and cover the whole chain.
 */
#include "fetch/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "fetch/curl_global.h"
#include "fetch/exchange.h"
#include "util/text.h"

namespace vq::fetch {

// One hop's answer as it arrives.
struct ExchangeHop {
  // Zero keeps no body at all: the first body byte sets cut.
  std::size_t limit = 0;
  std::string body;
  std::string statusLine;
  bool headEnded = false;  // the blank line after a final (not 1xx) head came
  bool cut = false;
};

// exchange.h writes the buffer size as a number because it does not include libcurl's header;
// libcurl may fill CURL_ERROR_SIZE bytes.
static_assert(CURL_ERROR_SIZE <= 256);

void CurlDeleter::operator()(CurlHandle* c) const {
  curl_easy_cleanup(c);
}
void ListDeleter::operator()(curl_slist* l) const {
  curl_slist_free_all(l);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Hop = ExchangeHop;

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  const size_t len = size * n;
  // The inner min keeps the unsigned subtraction from wrapping. With a limit of 10 and 8 bytes
  // held, room is 2, so a piece of 5 adds 2 and sets cut.
  const size_t room = h->limit - std::min(h->limit, h->body.size());
  if (len > room) {
    h->body.append(data, room);
    h->cut = true;
    return 0;  // ends the transfer: the rest is not kept anyway
  }
  h->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 404 Not Found\r\n" gives "404 Not Found".
    line = trimSpace(line);
    const size_t sp = line.find(' ');
    h->statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    h->headEnded = false;
  } else if (trimSpace(line).empty()) {
    // An interim answer ("100 Continue") is followed by the real head.
    h->headEnded = !h->statusLine.starts_with('1');
  }
  return size * n;
}

// A non-zero answer ends the transfer: the request's stop was asked for.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Spaces, control characters, colons and slashes are among those refused, so a method cannot break
// the request line apart.
bool isTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Uses libcurl's own parser, so the checks here see the same host and port as the transfer will.
// An address without a scheme does not parse, and callers must still check which scheme came out.
std::optional<UrlParts> splitUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts out;
  auto part = [&](CURLUPart p, std::string& into, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK) return false;
    // The text is allocated by libcurl, so it is copied and then released with curl_free.
    into = v;
    curl_free(v);
    return true;
  };
  if (!part(CURLUPART_SCHEME, out.scheme, 0) || !part(CURLUPART_HOST, out.host, 0)) {
    return std::nullopt;
  }
  // Fills in the scheme's default, so https with no port and https with :443 both give "443", and
  // plain http gives "80".
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  out.scheme = lowerAscii(out.scheme);
  out.host = lowerAscii(out.host);
  return out;
}

bool isCredential(std::string_view name) {
  return equalFoldAscii(name, "Authorization") || equalFoldAscii(name, "Cookie") ||
         equalFoldAscii(name, "Proxy-Authorization");
}

bool isBodyHeader(std::string_view name) {
  return equalFoldAscii(name, "Content-Type") || equalFoldAscii(name, "Content-Length");
}

// Other 3xx statuses, such as 304, are handed back as answers.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool isHTTPToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool sameOrigin(std::string_view from, std::string_view to) {
  auto a = splitUrl(from);
  auto b = splitUrl(to);
  // An address that does not parse matches nothing, which makes finishHop drop the credentials.
  return a && b && a->host == b->host && a->port == b->port;
}

Exchange::Exchange(OutboundRequest r) : req_(std::move(r)) {
  // These are working copies that redirects change; req_ keeps the request as it was given.
  url_ = req_.url;
  method_ = req_.method;
  headers_ = req_.headers;
  body_ = req_.body;
}

// Defined here because ExchangeHop is complete only in this file and unique_ptr needs the full
// type to delete it.
Exchange::~Exchange() = default;

std::optional<Error> Exchange::check() const {
  if (!isHTTPToken(req_.method)) {
    return Error("无效的请求方法: " + req_.method, std::string(kRequestInvalid));
  }
  auto first = splitUrl(req_.url);
  if (!first || (first->scheme != "http" && first->scheme != "https")) {
    return Error("无效的 URL: " + req_.url, std::string(kRequestInvalid));
  }
  return std::nullopt;
}

Result<CurlHandle*> Exchange::startHop() {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      req_.deadline - std::chrono::steady_clock::now());
  // The time left is measured again for each hop: of 30 s, a first hop of 12 s leaves 18 s. Zero
  // must not reach libcurl, where it means no time-out.
  if (left.count() <= 0) return fail("请求超时");
  if (req_.stop.stop_requested()) return fail("请求已中止", std::string(kRequestStopped));

  curlGlobalInit();
  // A new handle carries over no options from the last hop. The old one is freed here, before the
  // hop buffer and header list it points to are replaced.
  curl_.reset(curl_easy_init());
  if (!curl_) return fail("curl_easy_init failed");
  CURL* c = curl_.get();
  hop_ = std::make_unique<Hop>();
  hop_->limit = req_.bodyLimit;
  // finishHop prefers this text to the general one, so a message from an earlier hop must not
  // remain.
  errbuf_[0] = '\0';
  list_.reset();
  auto add = [&](const std::string& line) {
    list_.reset(curl_slist_append(list_.release(), line.c_str()));
  };
  for (const auto& [name, value] : headers_) add(name + ": " + value);
  // libcurl's own additions are not wanted: the caller sends what it means.
  add("Expect:");

  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list_.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, hop_.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, hop_.get());
  // Leads from a finished handle back to its exchange when many transfers are driven together.
  curl_easy_setopt(c, CURLOPT_PRIVATE, static_cast<void*>(this));
  if (req_.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&req_.stop));
  }
  // Setting only the method word to HEAD would leave libcurl waiting for a body that never comes.
  if (method_ == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (body_) {
    // libcurl reads straight from body_, which therefore stays untouched until finishHop.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
  }
  return c;
}

std::optional<Result<OutboundResponse>> Exchange::finishHop(int code) {
  const auto rc = static_cast<CURLcode>(code);
  CURL* c = curl_.get();
  Hop& h = *hop_;
  // A stop wins even over a hop that has just ended well, and hides the abort error that
  // onProgress causes.
  if (req_.stop.stop_requested()) return fail("请求已中止", std::string(kRequestStopped));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A body that breaks off after the answer's head keeps what arrived;
  // an answer whose head never ended (a server that stalls inside it
  // until the time-out) is no answer, whatever its status line said.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && h.cut) &&
      (status == 0 || !h.headEnded || isRedirect(status))) {
    // A redirect whose body breaks off fails too, but one merely cut at bodyLimit is still
    // followed.
    return fail(errbuf_[0] ? std::string(errbuf_.data()) : std::string(curl_easy_strerror(rc)));
  }
  char* location = nullptr;
  // libcurl has already resolved a relative Location against the current URL. The text belongs to
  // the handle, so it is copied below before the next startHop frees it.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  if (!isRedirect(status) || !location) {
    OutboundResponse out;
    out.status = status;
    out.statusLine = h.statusLine.empty() ? std::to_string(status) : h.statusLine;
    out.body = std::move(h.body);
    out.truncated = h.cut;
    out.finalURL = url_;
    return out;
  }
  // With a limit of 10 the eleventh redirect fails; with 0 the first one does.
  if (hops_ >= req_.maxRedirects) return failf("stopped after {} redirects", req_.maxRedirects);
  ++hops_;
  const std::string next = location;
  auto parts = splitUrl(next);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return fail("拒绝跳转到非 HTTP(S) 地址: " + next);
  }
  if (status == 301 || status == 302 || status == 303) {
    if (method_ != "GET" && method_ != "HEAD") method_ = "GET";
    if (body_) {
      body_.reset();
      // Without its body the request must not go on announcing a length or type. 307 and 308 skip
      // this block and send the body again.
      std::erase_if(headers_, [](const auto& kv) { return isBodyHeader(kv.first); });
    }
  }
  // Must run before url_ is overwritten. The headers are erased for good, so a later hop back to
  // the first host does not get them again.
  if (!sameOrigin(url_, next)) {
    std::erase_if(headers_, [](const auto& kv) { return isCredential(kv.first); });
  }
  url_ = next;
  return std::nullopt;
}

Result<OutboundResponse> sendOutbound(const OutboundRequest& req) {
  Exchange ex(req);
  if (auto bad = ex.check()) return std::unexpected(*bad);
  // The loop ends because finishHop counts each redirect and the shared deadline runs out.
  for (;;) {
    auto c = ex.startHop();
    if (!c) return fail(c.error());
    if (auto done = ex.finishHop(curl_easy_perform(*c))) return std::move(*done);
  }
}

}  // namespace vq::fetch
