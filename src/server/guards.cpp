#include "server/guards.h"

#include <chrono>
#include <exception>
#include <string>

#include "auditlog/audit.h"
#include "http/envelope.h"
#include "http/html.h"
#include "server/request_origin.h"
#include "server/server.h"
#include "util/log.h"
#include "util/text.h"

namespace vq::server {

namespace {

constexpr std::string_view kNoSession = "未登录或会话已过期";
constexpr std::string_view kBadCSRF = "CSRF 校验失败，请刷新页面后重试";

// Fixed headers of every answer.
constexpr std::pair<std::string_view, std::string_view> kSecurityHeaders[] = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

bool isReadMethod(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

constexpr std::string_view kForeignOrigin = "请求来源与面板地址不符，已拒绝";
constexpr std::string_view kNotJSON =
    "请求格式错误：请求内容须为 JSON（Content-Type: application/json）";

std::string hostRefusalText(std::string_view name) {
  return fmt::format(
      "面板未允许通过域名 {0} 访问。请用 IP 地址打开面板，在“系统配置 - 管理员 "
      "- 访问地址与开机启动”的"
      "“允许访问的域名”中添加 {0} 并保存，之后即可通过该域名访问。",
      name);
}

void refuseHost(http::Request& r, http::ResponseWriter& w, std::string_view name) {
  std::string text = hostRefusalText(name);
  if (r.path.starts_with("/api/")) return http::writeErr(w, 403, text);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(403);
  w.write(
      fmt::format("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                  "<title>访问域名未被允许</title></head><body><h1>访问域名未被允许</"
                  "h1><p>{}</p></body></html>\n",
                  http::htmlEscape(text)));
}

bool carriesBody(const http::Request& r) {
  if (!r.body.empty() || r.bodyReader || r.headers.has("Transfer-Encoding")) return true;
  return http::atoiDefault(r.header("Content-Length"), 0) > 0;
}

// A body a page of another site could send without asking the server
// first: the form encodings and text/plain. Upload routes take the
// multipart one, behind their CSRF check; the login has none.
bool acceptsBodyType(const http::Request& r) {
  // A route that streams its body (the uploads) checks its own type, and
  // every such route is behind the CSRF check.
  if (r.bodyReader) return true;
  const std::string type = r.header("Content-Type");
  if (isJSONMediaType(type)) return true;
  std::string_view media = trimSpace(std::string_view(type).substr(0, type.find(';')));
  return equalFoldAscii(media, "multipart/form-data") && r.path != "/api/login";
}

// The entry of a request once it is answered.
auditlog::AuditEntry requestEntry(const http::Request& r, std::string user, int status) {
  auditlog::AuditEntry e;
  e.time = auditlog::localTimeText(std::chrono::system_clock::now());
  e.user = std::move(user);
  e.ip = auditlog::clientIP(r.remoteAddr);
  e.action = auditlog::auditAction(r.method, r.path);
  e.detail = auditlog::auditDetail(r.method, r.path, r.rawQuery);
  e.status = status;
  return e;
}

// A request the origin checks refused is recorded as the recorder records
// a write, also a login (which records only the attempts it checks), and
// always as one without a session: whatever cookie it carried, a page of
// another site sent it, so its lines stay within the bounds of such
// requests and never push out what administrators did.
void auditRefusal(Server& s, const http::Request& r, int status) {
  const bool login = r.path == "/api/login" && !isReadMethod(r.method);
  if (!login && auditlog::auditSkips(r.method, r.path)) return;
  auditlog::AuditEntry e = requestEntry(r, std::string(auditlog::kAuditAnonymous), status);
  if (login) e.action = auditlog::kAuditLoginFailed;
  auditlog::appendAudit(s.root, e);
}

}  // namespace

http::HandlerFunc catchExceptions(http::HandlerFunc next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    std::string what;
    try {
      next(r, w);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    logf("panic: {} {} {}", what, r.method, r.path);
    writeErr(w, 500, "内部错误: " + what);
  };
}

http::HandlerFunc securityHeaders(http::HandlerFunc next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    for (auto [name, value] : kSecurityHeaders) w.header().set(name, value);
    next(r, w);
  };
}

http::HandlerFunc checkRequestOrigin(Server& s, http::HandlerFunc next) {
  return [&s, next = std::move(next)](Request& r, ResponseWriter& w) {
    const std::string host = r.header("Host");
    if (!hostAllowed(host, s.allowedHosts())) {
      refuseHost(r, w, hostNameOf(host));
      return auditRefusal(s, r, 403);
    }
    if (!isReadMethod(r.method)) {
      if (r.headers.has("Origin") && !originMatchesHost(r.header("Origin"), host)) {
        writeErr(w, 403, kForeignOrigin);
        return auditRefusal(s, r, 403);
      }
      if (r.path.starts_with("/api/") && carriesBody(r) && !acceptsBodyType(r)) {
        writeErr(w, 415, kNotJSON);
        return auditRefusal(s, r, 415);
      }
    }
    next(r, w);
  };
}

http::HandlerFunc auditLog(Server& s, http::HandlerFunc next) {
  return [&s, next = std::move(next)](Request& r, ResponseWriter& w) {
    if (auditlog::auditSkips(r.method, r.path)) {
      next(r, w);
      return;
    }
    // Taken before the handler runs: a logout ends the very session that
    // names its user.
    auto session = s.sessionFromRequest(r);
    std::string user = session ? session->Username : std::string(auditlog::kAuditAnonymous);
    StatusRecorder rec(w);
    next(r, rec);
    appendAudit(s.root, requestEntry(r, std::move(user), rec.status() == 0 ? 200 : rec.status()));
  };
}

bool passSessionCheck(Server& s, http::Request& r, http::ResponseWriter& w) {
  auto session = s.sessionFromRequest(r);
  if (!session) {
    http::writeErr(w, 401, kNoSession);
    return false;
  }
  if (!isReadMethod(r.method) && !constantTimeEqual(r.header(kCSRFHeader), session->CSRF)) {
    http::writeErr(w, 403, kBadCSRF);
    return false;
  }
  return true;
}

http::HandlerFunc buildChain(Server& s, http::HandlerFunc router) {
  return catchExceptions(securityHeaders(checkRequestOrigin(s, auditLog(s, std::move(router)))));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vq::server
