/*
 * Carries a certificate issuance through an ACME authority, from reading its directory to
 * downloading the chain. Signed requests go through post(), which builds and signs the message and
 * hands it to send(); send() keeps the nonce of the latest answer for the next post(). The usual
 * order is open, registerAccount, newOrder, then authorization, keyAuthorization, accept and
 * waitValid for a domain, and finalize last. Registration stores the account URL that later
 * requests name in place of the full public key. Both polling loops wait in pause(), which watches
 * the deadline and the cancellation hook.
 */
#include "acme/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "acme/base64.h"
#include "acme/jws.h"
#include "util/text.h"

namespace vq::acme {

namespace {

using namespace std::chrono_literals;

// Counts the first try too: a fifth badNonce answer in a row is reported as the failure.
constexpr int kNonceAttempts = 5;
constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";
constexpr std::string_view kJose = "application/jose+json";

// A missing member and one that is not a string both read as empty, so callers test only for
// empty.
std::string text(const json::Value& doc, std::string_view key) {
  const json::Value* v = json::findMember(doc, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// "type: detail" of an RFC 7807 problem, the type without its common
// prefix; the HTTP status when the body is no problem document.
std::string problemOf(const json::Value& doc, long status) {
  // For example, type "urn:ietf:params:acme:error:malformed" with detail "bad CSR" becomes
  // "malformed: bad CSR".
  std::string type = text(doc, "type");
  if (type.starts_with(kErrorPrefix)) type.erase(0, kErrorPrefix.size());
  const std::string detail = text(doc, "detail");
  if (type.empty() && detail.empty()) return fmt::format("HTTP {}", status);
  if (type.empty()) return detail;
  if (detail.empty()) return type;
  return type + ": " + detail;
}

// Entries that are not strings are skipped, and a missing or non-array member gives an empty list.
std::vector<std::string> textList(const json::Value& doc, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* v = json::findMember(doc, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The URL is passed in because it is not read from the order document: it comes from the Location
// header or is the address already polled.
Order orderOf(const json::Value& doc, std::string url) {
  return Order{std::move(url), text(doc, "status"), textList(doc, "authorizations"),
               text(doc, "finalize"), text(doc, "certificate")};
}

}  // namespace

Client::Client(Key key, ClientOptions options)
    : key_(std::move(key)), options_(std::move(options)) {
  // The deadline and the hook go into the fetch settings as well, so a running request and a wait
  // in pause() obey the same limits.
  fetch_.extraCAFile = options_.extraCAFile;
  fetch_.transferLimit = 60s;
  fetch_.deadline = options_.deadline;
  fetch_.deadlineText = options_.deadlineText;
  fetch_.cancelled = options_.cancelled;
}

// The client takes its own reference to the key, so the caller keeps, and still has to release,
// its own. The directory is read with a plain GET, which needs neither signature nor nonce.
Result<Client> Client::open(EVP_PKEY* accountKey, ClientOptions options) {
  Client c(shareKey(accountKey), std::move(options));
  auto dir = c.send("GET", c.options_.directoryURL, "", "");
  if (!dir) return fail(dir.error());
  // A missing newNonce is not noticed here but in refreshNonce().
  if (dir->status != 200 || !dir->doc.is_object() || text(dir->doc, "newAccount").empty() ||
      text(dir->doc, "newOrder").empty()) {
    return failf("读取 ACME 目录失败（HTTP {}）", dir->status);
  }
  c.directory_ = std::move(dir->doc);
  return c;
}

// Only the text changes; the kind is kept so that callers can still recognise a time-out.
Error Client::timeoutOr(const Error& e) const {
  if (e.is(fetch::kFetchTimeout) && !options_.deadlineText.empty()) {
    return Error("超过 " + options_.deadlineText + " 时限", e.kind);
  }
  return e;
}

// Fails only when the exchange itself fails. An HTTP error status comes back as an Answer, for
// open() and post() to judge.
Result<Client::Answer> Client::send(const std::string& method, const std::string& url,
                                    std::string body, const std::string& contentType) {
  fetch::ExchangeRequest req{.method = method,
                             .url = url,
                             .body = std::move(body),
                             .contentType = contentType,
                             .userAgent = options_.userAgent};
  auto got = fetch::exchange(req, fetch_);
  if (!got) return fail(timeoutOr(got.error()));
  Answer a;
  a.status = got->status;
  // Taken from error answers too, so a badNonce refusal usually brings the nonce for its own
  // retry. An answer without the header leaves nonce_ unchanged.
  if (auto it = got->headers.find("replay-nonce"); it != got->headers.end()) nonce_ = it->second;
  if (auto it = got->headers.find("location"); it != got->headers.end()) a.location = it->second;
  if (auto it = got->headers.find("retry-after"); it != got->headers.end()) {
    a.retryAfter = it->second;
  }
  a.body = std::move(got->body);
  // A body that is not JSON is no failure: the certificate download is PEM text and is read from
  // body.
  if (auto doc = json::parse(a.body)) a.doc = std::move(*doc);
  return a;
}

Status Client::refreshNonce() {
  const std::string url = text(directory_, "newNonce");
  if (url.empty()) return fail("ACME 目录缺少 newNonce");
  // The nonce arrives through send(), which stores it in nonce_; the answer itself serves only for
  // the error text.
  auto got = send("HEAD", url, "", "");
  if (!got) return fail(got.error());
  // post() calls this only while nonce_ is empty, so still empty means that the answer carried
  // none.
  if (nonce_.empty()) return failf("获取 nonce 失败（HTTP {}）", got->status);
  return ok();
}

Result<Client::Answer> Client::post(const std::string& url,
                                    const std::optional<json::Value>& payload, bool withJWK) {
  // No payload signs an empty string, which ACME reads as a fetch; an empty object is a different
  // request, used by accept(). The text is the same for each attempt, while header and signature
  // are made anew around the nonce.
  const std::string body = payload ? json::write(*payload) : std::string();
  for (int attempt = 1;; ++attempt) {
    if (nonce_.empty()) {
      if (auto st = refreshNonce(); !st) return fail(st.error());
    }
    json::Value header{{"alg", "ES256"}, {"nonce", nonce_}, {"url", url}};
    // ACME identifies a new account by its public key and later requests by the account URL.
    // withJWK forces the key even when an account URL is already stored.
    if (withJWK || accountURL_.empty()) {
      auto jwk = publicJWK(key_.get());
      if (!jwk) return fail(jwk.error());
      header["jwk"] = std::move(*jwk);
    } else {
      header["kid"] = accountURL_;
    }
    // The header holds its own copy by now. Clearing before the send means that a failed exchange
    // leaves no used nonce behind, and that send() can store the next one.
    nonce_.clear();  // a nonce is good for one request only
    auto signedBody = signES256(key_.get(), header, body);
    if (!signedBody) return fail(signedBody.error());
    auto got = send("POST", url, std::move(*signedBody), std::string(kJose));
    if (!got) return got;
    if (got->status < 400) return got;
    const bool badNonce = text(got->doc, "type") == kBadNonce;
    // Other problems are final at once, since repeating the same request would not cure them.
    if (!badNonce || attempt >= kNonceAttempts) return fail(problemOf(got->doc, got->status));
  }
}

Status Client::pause(int attempt, const std::string& retryAfter) {
  // Without a usable Retry-After the waits are 250 ms, 500 ms, 1 s, then 2 s from attempt 3 on.
  // Limiting the shift to 4 keeps it from overflowing in a long poll.
  auto wait = std::min<std::chrono::milliseconds>(250ms * (1 << std::min(attempt, 4)), 2s);
  // Only the form in seconds is used; an HTTP date keeps the wait above. Five digits at most keep
  // stol within range, and the result is capped: "3" waits 3 s, "120" waits 10 s.
  if (!retryAfter.empty() && retryAfter.size() <= 5 &&
      std::all_of(retryAfter.begin(), retryAfter.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    wait = std::chrono::seconds(std::min(std::stol(retryAfter), 10L));
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (options_.cancelled && options_.cancelled()) {
      return fail("请求已取消", std::string(fetch::kFetchCancelled));
    }
    if (std::chrono::steady_clock::now() >= options_.deadline) {
      return fail(timeoutOr(Error("超时", std::string(fetch::kFetchTimeout))));
    }
    // Sleeping in slices of at most 50 ms lets a cancellation or the deadline end a long wait
    // early.
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(50ms, until - std::chrono::steady_clock::now()));
  }
  return ok();
}

Status Client::registerAccount(const std::vector<std::string>& contact,
                               const std::optional<ExternalBinding>& binding) {
  const std::string url = text(directory_, "newAccount");
  json::Value payload{{"termsOfServiceAgreed", true}, {"contact", contact}};
  if (binding) {
    // The binding is signed for the same URL as the request around it. It holds no nonce, so
    // post() can resend it unchanged after a badNonce.
    auto eab = externalBinding(key_.get(), binding->kid, binding->macKey, url);
    if (!eab) return fail(eab.error());
    payload["externalAccountBinding"] = std::move(*eab);
  }
  auto got = post(url, payload, true);
  if (!got) return fail(got.error());
  if (got->location.empty()) return fail("ACME 账户没有地址");
  // From here on post() signs with this URL as "kid".
  accountURL_ = got->location;
  return ok();
}

Result<Order> Client::newOrder(const std::vector<std::string>& domains) {
  json::Value ids = json::Value::array();
  for (const auto& d : domains) ids.push_back({{"type", "dns"}, {"value", d}});
  auto got = post(text(directory_, "newOrder"), json::Value{{"identifiers", std::move(ids)}});
  if (!got) return fail(got.error());
  Order order = orderOf(got->doc, got->location);
  // finalize() needs both: one to send the request to, the other to poll.
  if (order.url.empty() || order.finalize.empty()) return fail("订单缺少地址");
  return order;
}

Result<Authorization> Client::authorization(const std::string& url) {
  auto got = post(url, std::nullopt);
  if (!got) return fail(got.error());
  Authorization a{url, text(got->doc, "status"), {}, {}};
  if (const auto* id = json::findMember(got->doc, "identifier")) a.domain = text(*id, "value");
  if (const auto* list = json::findMember(got->doc, "challenges"); list && list->is_array()) {
    for (const auto& c : *list) {
      if (!c.is_object()) continue;
      a.challenges.push_back(
          {text(c, "type"), text(c, "url"), text(c, "token"), text(c, "status")});
    }
  }
  return a;
}

// Makes no request. The result depends on the account key, so it has to come from the client that
// answers the challenge.
Result<std::string> Client::keyAuthorization(const std::string& token) {
  auto thumb = jwkThumbprint(key_.get());
  if (!thumb) return fail(thumb.error());
  return token + "." + *thumb;
}

Status Client::accept(const Challenge& challenge) {
  // The empty object tells the authority to start validating, so the response must already be in
  // place. Success means only that this was accepted; waitValid() learns the outcome.
  auto got = post(challenge.url, json::Value::object());
  if (!got) return fail(got.error());
  return ok();
}

// There is no limit on the number of polls: the loop ends with a final status, a failed request,
// or pause() reporting the deadline or a cancellation.
Status Client::waitValid(const std::string& authzURL) {
  for (int attempt = 0;; ++attempt) {
    auto got = post(authzURL, std::nullopt);
    if (!got) return fail(got.error());
    const std::string status = text(got->doc, "status");
    if (status == "valid") return ok();
    // A missing status is not waited on either; it ends as "unknown" unless a challenge carries an
    // error.
    if (status != "pending" && status != "processing") {
      // The failed challenge carries the reason.
      if (const auto* list = json::findMember(got->doc, "challenges"); list && list->is_array()) {
        for (const auto& c : *list) {
          if (const auto* err = json::findMember(c, "error")) return fail(problemOf(*err, 0));
        }
      }
      return fail("授权状态为 " + (status.empty() ? std::string("unknown") : status));
    }
    if (auto st = pause(attempt, got->retryAfter); !st) return st;
  }
}

// Only "valid" and "invalid" end the polling; other statuses, "processing" for one, are asked
// about again until pause() gives up.
Result<Order> Client::pollOrder(const std::string& url) {
  for (int attempt = 0;; ++attempt) {
    auto got = post(url, std::nullopt);
    if (!got) return fail(got.error());
    Order order = orderOf(got->doc, url);
    if (order.status == "valid") return order;
    if (order.status == "invalid") {
      const auto* err = json::findMember(got->doc, "error");
      return fail(err ? problemOf(*err, 0) : std::string("订单无效"));
    }
    if (auto st = pause(attempt, got->retryAfter); !st) return fail(st.error());
  }
}

Result<std::vector<std::string>> Client::finalize(const Order& order, const std::string& csrDER) {
  auto got = post(order.finalize, json::Value{{"csr", base64Url(csrDER)}});
  if (!got) return fail(got.error());
  Order done = orderOf(got->doc, order.url);
  // An authority may issue at once and answer with a valid order, which saves the polling.
  if (done.status != "valid") {
    auto polled = pollOrder(order.url);
    if (!polled) return fail(polled.error());
    done = std::move(*polled);
  }
  if (done.certificate.empty()) return fail("订单缺少证书地址");
  auto cert = post(done.certificate, std::nullopt);
  if (!cert) return fail(cert.error());
  return chainFromPEM(cert->body);
}

}  // namespace vq::acme
