#include "server/guards.h"

#include <chrono>
#include <exception>
#include <string>

#include "auditlog/audit.h"
#include "http/envelope.h"
#include "server/server.h"
#include "util/log.h"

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

}  // namespace

HandlerFunc catchExceptions(HandlerFunc next) {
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

HandlerFunc securityHeaders(HandlerFunc next) {
  return [next = std::move(next)](Request& r, ResponseWriter& w) {
    for (auto [name, value] : kSecurityHeaders) w.header().set(name, value);
    next(r, w);
  };
}

HandlerFunc auditLog(Server& s, HandlerFunc next) {
  return [&s, next = std::move(next)](Request& r, ResponseWriter& w) {
    if (auditSkips(r.method, r.path)) {
      next(r, w);
      return;
    }
    // Taken before the handler runs: a logout ends the very session that
    // names its user.
    auto session = s.sessionFromRequest(r);
    std::string user = session ? session->Username : std::string(kAuditAnonymous);
    StatusRecorder rec(w);
    next(r, rec);
    AuditEntry e;
    e.time = localTimeText(std::chrono::system_clock::now());
    e.user = std::move(user);
    e.ip = clientIP(r.remoteAddr);
    e.action = auditAction(r.method, r.path);
    e.detail = auditDetail(r.method, r.path, r.rawQuery);
    e.status = rec.status() == 0 ? 200 : rec.status();
    appendAudit(s.root, e);
  };
}

bool passSessionCheck(Server& s, Request& r, ResponseWriter& w) {
  auto session = s.sessionFromRequest(r);
  if (!session) {
    writeErr(w, 401, kNoSession);
    return false;
  }
  if (!isReadMethod(r.method) && !constantTimeEqual(r.header(kCSRFHeader), session->CSRF)) {
    writeErr(w, 403, kBadCSRF);
    return false;
  }
  return true;
}

HandlerFunc buildChain(Server& s, HandlerFunc router) {
  return catchExceptions(securityHeaders(auditLog(s, std::move(router))));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vq::server
