#include "fetch/http_fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "fetch/curl_global.h"
#include "platform/path_text.h"
#include "util/version.h"

namespace vq::server {

namespace {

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
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->checkedStatus) {
    t->checkedStatus = true;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->passBody = code == 200;
  }
  if (!t->passBody) return len;
  size_t take = len;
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
    t->cancelled = true;
    return 1;
  }
  return 0;
}

// Adds the extra CA file to the roots libcurl has already loaded into the
// TLS context, so both are trusted.
CURLcode addExtraCA(CURL*, void* sslctx, void* user) {
  const auto* file = static_cast<const fs::path*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  if (!store || X509_STORE_load_file(store, pathToUtf8(*file).c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<FetchResponse> fetchURL(const std::string& url, std::size_t limit, const BodySink& sink,
                               const FetchSettings& settings) {
  if (!url.starts_with("https://")) return fail("只允许 HTTPS 地址: " + url);
  const auto now = std::chrono::steady_clock::now();
  auto budget = settings.transferLimit;
  bool deadlineBinds = false;
  if (settings.deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settings.deadline - now);
    if (left <= budget) {
      budget = left;
      deadlineBinds = true;
    }
  }
  const std::string timeoutText =
      settings.deadlineText.empty() ? "下载超时" : "下载超时（时限 " + settings.deadlineText + "）";
  if (budget.count() <= 0) return fail(timeoutText, std::string(kFetchTimeout));

  curlGlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("curl_easy_init failed");
  CURL* c = curl.get();
  Transfer t;
  t.curl = c;
  t.limit = limit;
  t.sink = &sink;
  t.settings = &settings;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string agent = fmt::format("Varnoke/{}", kPanelVersion);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's trusted roots: on Windows the certificate store (this
  // libcurl is built with no CA file or folder of its own); elsewhere
  // OpenSSL's default file, as libcurl ignores the option there.
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(settings.connectLimit, budget).count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (!settings.extraCAFile.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, addExtraCA);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &settings.extraCAFile);
  }

  const CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  t.resp.status = code;
  t.resp.truncated = t.cut;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut && !t.sinkFailed)) return t.resp;

  const std::string kind = code > 0 ? std::string(kFetchBody) : std::string();
  if (t.cancelled) return fail("请求已取消", std::string(kFetchCancelled));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (deadlineBinds) return fail(timeoutText, std::string(kFetchTimeout));
    return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc), std::string(kFetchTimeout));
  }
  if (t.sinkFailed) return fail("写入下载文件失败", std::string(kFetchBody));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && code >= 300 && code < 400) {
    return fail("拒绝跳转到非 HTTPS 地址");
  }
  return fail(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)), kind);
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
  r->body = std::move(body);
  return r;
}

}  // namespace vq::server
