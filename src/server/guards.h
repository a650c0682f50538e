#pragma once
// The links of the request chain, from the outside in:
//
//   catchExceptions -> securityHeaders -> checkRequestOrigin -> auditLog -> router
//     -> passSessionCheck -> handler
//
// Each takes the inner handler and returns one that wraps it.

#include <string_view>

#include "server/handler.h"

namespace vq::server {
class Server;
}  // namespace vq::server

namespace vq::server {

inline constexpr std::string_view kSessionCookie = "vq_sid";
inline constexpr std::string_view kCSRFHeader = "X-CSRF-Token";

// The boundary of the request's exceptions: one escaping anything further
// in is caught here, logged as "panic: {} {} {}" (its what(), method, path)
// and answered 500 "内部错误: {}". A status already sent stands; the error
// object follows what was written.
http::HandlerFunc catchExceptions(http::HandlerFunc next);

// X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every
// answer, the router's own included.
http::HandlerFunc securityHeaders(http::HandlerFunc next);

// What a page of another site, or one whose name was rebound to the
// panel's address, could send with the administrator's browser: a Host
// that is not an IP address, a loopback name or a listed name is refused
// (403, with a page saying how to list it); a write whose Origin names
// another host or port is refused (403); a write to /api/ with a body
// that is not JSON (multipart too, but for the login) is refused (415).
// A refused write under /api/ (a login too) is recorded in the audit log
// as a request without a session.
http::HandlerFunc checkRequestOrigin(Server& s, http::HandlerFunc next);

// Records every write request under /api/ (but the login and terminal
// keystrokes) in the audit log once it is answered, with the status it got
// and the user whose session it carried. A request whose handler throws is
// not recorded: the exception passes through to catchExceptions.
http::HandlerFunc auditLog(Server& s, http::HandlerFunc next);

// The session check of protected routes, run by the router's gate: 401
// "未登录或会话已过期" without a live session; for methods other than GET
// and HEAD, 403 "CSRF 校验失败，请刷新页面后重试" unless X-CSRF-Token equals
// the session's token. Answers the refusal and returns false, or returns
// true for the handler to run.
bool passSessionCheck(Server& s, http::Request& r, http::ResponseWriter& w);

// The whole chain in front of the router.
http::HandlerFunc buildChain(Server& s, http::HandlerFunc router);

// Equal length and equal bytes, in time independent of where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vq::server
