/*
 * Performs single blocking HTTPS transfers with libcurl for downloads and for protocol requests.
 * fetchURL and exchange both have prepare build a Call, add their own options, run the transfer in
 * the caller's thread and turn the result code into an answer or an error. During the transfer the
 * callbacks record in the Call's Transfer what arrived and why they stopped it, and transferError
 * reads those flags afterwards. fetchText is fetchURL with a sink that collects the body.
 */
#include "fetch/http_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "fetch/curl_global.h"
#include "platform/path_text.h"
#include "util/text.h"
#include "util/version.h"

namespace vq::fetch {

void curlGlobalInit() {
  static std::once_flag once;
  // Threads that arrive while the first call is still initialising wait for it, so none creates a
  // handle on a half-initialised library.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// State shared by the callbacks and the function that runs the transfer. sink and settings are
// borrowed and must outlive it. cut and sinkFailed are kept apart because both end in the same
// CURLE_WRITE_ERROR, though the first is no error for fetchURL.
struct Transfer {
  CURL* curl = nullptr;
  std::size_t limit = 0;
  const BodySink* sink = nullptr;
  const FetchSettings* settings = nullptr;
  FetchResponse resp;
  bool checkedStatus = false;
  bool passBody = false;
  bool cut = false;
  bool sinkFailed = false;
  bool cancelled = false;
  bool anyStatus = false;  // every answer's body reaches the sink, not only a 200's
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->checkedStatus) {
    // The status is looked up once, at the first body bytes, and the decision holds for the rest
    // of the body.
    t->checkedStatus = true;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->passBody = t->anyStatus || code == 200;
  }
  // Claiming the bytes as taken lets the transfer run to a normal end, so the caller gets the
  // status without a body.
  if (!t->passBody) return len;
  size_t take = len;
  // With a limit of 10, 8 bytes passed on and 5 arriving, the sink gets 2 and the transfer is then
  // ended. A body of exactly 10 bytes is not cut, as only a further byte sets the flag.
  if (t->resp.bytes + take > t->limit) {
    take = static_cast<size_t>(t->limit - t->resp.bytes);
    t->cut = true;
  }
  if (take > 0) {
    if (!(*t->sink)(std::string_view(data, take))) {
      t->sinkFailed = true;
      return 0;
    }
    t->resp.bytes += take;
  }
  return t->cut ? 0 : len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->settings->cancelled && t->settings->cancelled()) {
    // libcurl reports just an aborted callback; this flag lets transferError name the
    // cancellation.
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Adds the extra CA file to the roots libcurl has already loaded into the
// TLS context, so both are trusted.
CURLcode addExtraCA(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const std::filesystem::path*>(user);
  // The store still belongs to the TLS context, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (!store || X509_STORE_load_file(store, platform::pathToUtf8(*file).c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

namespace {

using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// The time one transfer may take: the transfer limit, or less when the
// operation's deadline comes first.
struct Budget {
  std::chrono::milliseconds ms{0};
  bool deadlineBinds = false;
  std::string timeoutText;
};

// With a transfer limit of 600000 ms and 20 s to the deadline, ms is 20000 and deadlineBinds is
// true. ms can come out zero or negative once the deadline has passed; prepare refuses that.
Budget budgetOf(const FetchSettings& settings) {
  Budget b{settings.transferLimit, false,
           settings.deadlineText.empty() ? "下载超时"
                                         : "下载超时（时限 " + settings.deadlineText + "）"};
  if (settings.deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        settings.deadline - std::chrono::steady_clock::now());
    if (left <= b.ms) {
      b.ms = left;
      b.deadlineBinds = true;
    }
  }
  return b;
}

// What every transfer shares: HTTPS only, verification on, the extra CA
// file, the time limits and the cancellation hook.
void setCommonOptions(CURL* c, Transfer& t, const std::string& url, const std::string& agent,
                      char* errbuf, const Budget& budget) {
  const FetchSettings& settings = *t.settings;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's trusted roots: on Windows the certificate store (this
  // libcurl is built with no CA file or folder of its own); elsewhere
  // OpenSSL's default file, as libcurl ignores the option there.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  // libcurl keeps this pointer, as it does those to the Transfer and to extraCAFile below, so all
  // of them must stay in place until the transfer is over.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.ms.count()));
  // Connecting never gets more than the whole budget: with 4 s left, the default 15 s shrinks to 4
  // s.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(settings.connectLimit, budget.ms).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when progress is switched on, and cancellation
  // depends on that call.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!settings.extraCAFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraCA);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &settings.extraCAFile);
  }
}

// The failure of a transfer that did not end well.
Error transferError(CURLcode rc, long code, const Transfer& t, const Budget& budget,
                    const char* errbuf) {
  // A status means an answer had begun, so the general failure at the end gets kFetchBody; without
  // one its kind stays empty.
  const std::string kind = code > 0 ? std::string(kFetchBody) : std::string();
  const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Cancellation is tested first, so it wins over whatever result code the aborted transfer gave.
  if (t.cancelled) return Error("请求已取消", std::string(kFetchCancelled));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Error(budget.deadlineBinds ? budget.timeoutText : text, std::string(kFetchTimeout));
  }
  if (t.sinkFailed) return Error("写入下载文件失败", std::string(kFetchBody));
  // A refused redirect leaves the redirecting answer's 3xx as the last status, which tells it
  // apart from other protocol errors.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    return Error("拒绝跳转到非 HTTPS 地址");
  }
  return Error(text, kind);
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  const std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) headers->clear();  // a new answer (after 100 Continue)
  // Lines without a colon, such as the usual status line and the blank line that ends the head,
  // are not stored. A repeated name overwrites its earlier value.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    (*headers)[lowerAscii(trimSpace(line.substr(0, colon)))] =
        std::string(trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// One transfer set up: the URL checked, the time left measured, the
// common options set.
struct Call {
  // Lives on the heap because libcurl holds the addresses of t and errbuf, which therefore must
  // not move when prepare returns.
  CurlHandle curl;
  Transfer t;
  Budget budget;
  std::string agent;
  char errbuf[CURL_ERROR_SIZE] = {0};
};

Result<std::unique_ptr<Call>> prepare(const std::string& url, std::size_t limit,
                                      const BodySink& sink, const FetchSettings& settings,
                                      std::string agent) {
  // The comparison is exact, so a scheme in capitals is refused as well.
  if (!url.starts_with("https://")) return fail("只允许 HTTPS 地址: " + url);
  auto call = std::make_unique<Call>();
  call->budget = budgetOf(settings);
  // Stopping here matters because libcurl takes a time-out of 0 as no limit at all.
  if (call->budget.ms.count() <= 0) {
    return fail(call->budget.timeoutText, std::string(kFetchTimeout));
  }
  curlGlobalInit();
  call->curl.reset(curl_easy_init());
  if (!call->curl) return fail("curl_easy_init failed");
  call->t.curl = call->curl.get();
  call->t.limit = limit;
  call->t.sink = &sink;
  call->t.settings = &settings;
  call->agent = agent.empty() ? fmt::format("Varnoke/{}", kPanelVersion) : std::move(agent);
  setCommonOptions(call->curl.get(), call->t, url, call->agent, call->errbuf, call->budget);
  return call;
}

}  // namespace

Result<FetchResponse> fetchURL(const std::string& url, std::size_t limit, const BodySink& sink,
                               const FetchSettings& settings) {
  auto call = prepare(url, limit, sink, settings, "");
  if (!call) return fail(call.error());
  CURL* c = (*call)->curl.get();
  Transfer& t = (*call)->t;
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = code;
  t.resp.truncated = t.cut;
  // A write error caused by the cut at the limit counts as success, with truncated set. If the
  // sink refused the last piece before the cut, sinkFailed makes it a failure.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut && !t.sinkFailed)) return t.resp;
  return fail(transferError(rc, code, t, (*call)->budget, (*call)->errbuf));
}

Result<ExchangeResponse> exchange(const ExchangeRequest& req, const FetchSettings& settings) {
  ExchangeResponse out;
  BodySink sink = [&out](std::string_view d) {
    out.body.append(d);
    return true;
  };
  auto call = prepare(req.url, req.limit, sink, settings, req.userAgent);
  if (!call) return fail(call.error());
  CURL* c = (*call)->curl.get();
  Transfer& t = (*call)->t;
  // Set before the transfer starts, since onBody decides at the first bytes; error answers then
  // keep their bodies too.
  t.anyStatus = true;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &out.headers);
  struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistFree> headers;
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so req.body must stay unchanged until the transfer ends. The
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    const std::string type = "Content-Type: " + req.contentType;
    headers.reset(curl_slist_append(nullptr, type.c_str()));
    // No "Expect: 100-continue" round trip for a small body.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  out.status = code;
  if (rc == CURLE_OK) return out;
  // Unlike fetchURL, a body past the limit is an error here, and the part already collected is
  // dropped.
  if (t.cut) return fail("回复内容过大", std::string(kFetchBody));
  return fail(transferError(rc, code, t, (*call)->budget, (*call)->errbuf));
}

Result<FetchResponse> fetchText(const std::string& url, std::size_t limit,
                                const FetchSettings& settings) {
  std::string body;
  BodySink sink = [&body](std::string_view d) {
    body.append(d);
    return true;
  };
  auto r = fetchURL(url, limit, sink, settings);
  if (!r) return r;
  // Moved only after the transfer, when the sink's reference to body is no longer used.
  r->body = std::move(body);
  return r;
}

}  // namespace vq::fetch
