// Login, logout and the session query, and the panel's own
// administration: the administrator account, the panel port and restart.

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "auditlog/audit.h"
#include "auth/device_token.h"
#include "auth/login_code.h"
#include "auth/password.h"
#include "config/snapshot.h"
#include "features/admin/login_throttle.h"
#include "http/envelope.h"
#include "platform/os.h"
#include "server/guards.h"
#include "server/restart.h"
#include "server/router.h"
#include "server/server.h"
#include "util/text.h"
#include "util/version.h"

namespace vq::features::admin {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadRequest = "请求格式错误";
constexpr std::chrono::seconds kCookieLifetime = 12h;
// Every failed login waits this long before its answer, whatever failed.
constexpr auto kLoginFailureDelay = 300ms;
// How long a login waits for its turn while another one of its client is
// being checked (a check takes milliseconds).
constexpr auto kLoginTurnDeadline = 5s;
constexpr auto kRestartDelay = 400ms;
constexpr auto kPortRestartDelay = 600ms;

struct LoginBody {
  std::string username;
  std::string password;
  std::string code;  // a one-time code of the console, when the throttle asked for one
};
void fields(json::Fields& f, LoginBody& b) {
  f("username", b.username)("password", b.password)("code", b.code);
}

struct AccountBody {
  std::string username;
  std::string oldPassword;
  std::string newPassword;
};
void fields(json::Fields& f, AccountBody& b) {
  f("username", b.username)("oldPassword", b.oldPassword)("newPassword", b.newPassword);
}

struct PortBody {
  int64_t port = 0;
};
void fields(json::Fields& f, PortBody& b) {
  f("port", b.port);
}

// One Set-Cookie line; a negative lifetime removes the cookie. Never Secure:
// the panel speaks plain HTTP.
void setSessionCookie(http::ResponseWriter& w, std::string_view value,
                      std::chrono::seconds lifetime) {
  w.header().add("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax",
                                           server::kSessionCookie, value,
                                           lifetime.count() < 0 ? 0 : lifetime.count()));
}

// The device token's cookie, sent back to the login route only and kept
// from scripts and from other sites' requests.
void setDeviceCookie(http::ResponseWriter& w, std::string_view token) {
  w.header().add("Set-Cookie",
                 fmt::format("{}={}; Path=/api/login; Max-Age={}; HttpOnly; SameSite=Strict",
                             auth::kDeviceCookie, token, auth::kDeviceTokenLifetime.count()));
}

// What the login route keeps between requests.
struct LoginState {
  explicit LoginState(auth::DeviceTokens d) : devices(std::move(d)) {}
  LoginThrottle throttle;
  auth::DeviceTokens devices;
};

// The client a login attempt counts against: the browser, when it sends a
// valid device token made for the name typed, else its address.
LoginClient loginClient(const LoginState& state, const http::Request& r, std::string_view name) {
  if (auto token = r.cookie(auth::kDeviceCookie)) {
    if (auto nonce = state.devices.verify(*token, name, std::chrono::system_clock::now()))
      return LoginClient{std::move(*nonce), true};
  }
  return LoginClient{auditlog::clientKey(auditlog::clientIP(r.remoteAddr)), false};
}

void recordLogin(server::Server& s, const http::Request& r, std::string user,
                 std::string_view action, int status) {
  auditlog::AuditEntry e;
  e.time = auditlog::localTimeText(std::chrono::system_clock::now());
  e.user = std::move(user);
  e.ip = auditlog::clientIP(r.remoteAddr);
  e.action = action;
  e.detail = "POST /api/login";
  e.status = status;
  auditlog::appendAudit(s.root, e);
}

// Ends the attempt that the throttle let through, as a failure unless the
// login succeeded, also when the handler leaves early.
class LoginAttempt {
 public:
  LoginAttempt(LoginThrottle& throttle, LoginClient client)
      : throttle_(throttle), client_(std::move(client)) {}
  ~LoginAttempt() { throttle_.finish(client_, success_, LoginThrottle::Clock::now()); }
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;
  void succeeded() { success_ = true; }

 private:
  LoginThrottle& throttle_;
  LoginClient client_;
  bool success_ = false;
};

// The throttle's refusal. It names the way in that no flood can close, and
// tells the page to ask for the code (loginCode).
void writeHeld(http::ResponseWriter& w, long long wait, bool codeGiven) {
  std::string message = fmt::format("登录尝试过于频繁，请 {} 秒后再试。", wait);
  message += codeGiven ? "一次性登录码无效或已过期，请在服务器上重新运行 " : "也可在服务器上运行 ";
  message += "varnoke -root <根目录> login-code，填入它显示的一次性登录码后登录";
  http::writeJSON(w, 429, json::Value{{"error", message}, {"ok", false}, {"loginCode", true}});
}

void handleLogin(server::Server& s, LoginState& state, http::Request& r, http::ResponseWriter& w) {
  LoginBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  std::string name(trimSpace(body.username));
  // The console's code stands for the machine's own administrator: his
  // attempt is checked whatever others did, and uses the code up.
  std::optional<LoginAttempt> attempt;
  if (!auth::useLoginCode(s.root, body.code, std::chrono::system_clock::now())) {
    LoginClient client = loginClient(state, r, name);
    // A held client is answered before the password is looked at, so
    // guessing from it gains nothing.
    if (auto wait = state.throttle.admit(client, LoginThrottle::Clock::now() + kLoginTurnDeadline);
        wait > 0) {
      recordLogin(s, r, auditlog::typedAuditUser(name), auditlog::kAuditLoginFailed, 429);
      return writeHeld(w, wait, !body.code.empty());
    }
    attempt.emplace(state.throttle, std::move(client));
  }
  std::string adminName, hash;
  {
    std::lock_guard lock(s.cfg.mu);
    adminName = s.cfg.cfg.admin.username;
    hash = s.cfg.cfg.admin.passwordHash;
  }
  // The digest is computed for every name, so the answer's timing does not
  // tell a right name from a wrong one.
  bool passwordOK = auth::verifyPassword(body.password, hash);
  if (name != adminName || !passwordOK) {
    recordLogin(s, r, auditlog::typedAuditUser(name), auditlog::kAuditLoginFailed, 401);
    // The pause is the transport's: no thread waits it out.
    w.delayAnswer(kLoginFailureDelay);
    return http::writeErr(w, 401, "账号或密码错误");
  }
  if (attempt) attempt->succeeded();
  auto session = s.store->create(adminName);
  setSessionCookie(w, session.ID, kCookieLifetime);
  // A fresh token at every success, so that a browser in use never sees
  // its token age out.
  setDeviceCookie(w, state.devices.issue(adminName, std::chrono::system_clock::now()));
  recordLogin(s, r, session.Username, "登录面板", 200);
  http::writeOK(w, {{"user", session.Username},
                    {"csrf", session.CSRF},
                    {"os", std::string(platform::osName())}});
}

// What the session query shows of the configuration.
struct SessionView {
  std::string title, theme, bind;
  int64_t port = 0;
  bool operator==(const SessionView&) const = default;
};
using SessionSnapshot = vq::config::Snapshot<SessionView>;

std::shared_ptr<const SessionView> takeSessionView(const vq::config::Config& c,
                                                   const std::shared_ptr<const SessionView>& last) {
  SessionView v{c.panel.title, c.panel.theme, c.panel.bind, c.port};
  if (last && *last == v) return last;
  return std::make_shared<const SessionView>(std::move(v));
}

// Asked at every page load and never blocks: it runs on the network thread
// and reads the configuration through its snapshot.
void handleSession(server::Server& s, SessionSnapshot& view, http::Request& r,
                   http::ResponseWriter& w) {
  auto session = s.sessionFromRequest(r);
  auto c = view.get();
  json::Value out = json::objectWithRoom(9);
  out["title"] = c->title;
  out["theme"] = c->theme;
  if (!session) {
    out["logged"] = false;
  } else {
    out["logged"] = true;
    out["user"] = session->Username;
    out["csrf"] = session->CSRF;
    out["port"] = c->port;
    out["bind"] = c->bind;
    out["os"] = std::string(platform::osName());
  }
  http::writeOK(w, std::move(out));
}

void handleLogout(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  if (auto sid = r.cookie(server::kSessionCookie)) s.store->remove(*sid);
  setSessionCookie(w, "", std::chrono::seconds(-1));
  http::writeOK(w);
}

void handleAdminAccount(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  AccountBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  std::string oldName, newName;
  {
    std::lock_guard lock(s.cfg.mu);
    auto& admin = s.cfg.cfg.admin;
    if (!auth::verifyPassword(body.oldPassword, admin.passwordHash))
      return http::writeErr(w, 400, "当前密码不正确");
    newName = trimSpace(body.username);
    if (newName.empty()) return http::writeErr(w, 400, "账号不能为空");
    if (!body.newPassword.empty() && body.newPassword.size() < 6)
      return http::writeErr(w, 400, "新密码至少 6 位");
    // VerifyPassword accepted the stored form, so it begins with "md5:".
    std::string hex =
        body.newPassword.empty() ? admin.passwordHash.substr(4) : auth::hashMD5(body.newPassword);
    if (auto st = auth::writePasswordFile(s.root, newName, hex); !st)
      return http::writeErr(w, 500, "保存密码文件失败: " + st.error().message);
    oldName = admin.username;
    admin.username = newName;
    admin.passwordHash = "md5:" + hex;
    // On failure the password file, which decides the account at the next
    // start, already holds the new account; memory keeps it too.
    if (auto st = s.cfg.cfg.save(s.root); !st)
      return http::writeErr(w, 500, "保存配置失败: " + st.error().message);
  }
  s.store->deleteUser(oldName);
  s.store->deleteUser(newName);
  auto session = s.store->create(newName);
  setSessionCookie(w, session.ID, kCookieLifetime);
  http::writeOK(
      w, {{"user", session.Username}, {"csrf", session.CSRF}, {"message", "账号信息已更新"}});
}

void handleAdminPort(server::Server& s, http::Request& r, http::ResponseWriter& w) {
  PortBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  if (body.port < 1024 || body.port > 65535)
    return http::writeErr(w, 400, "端口范围应为 1024-65535");
  {
    std::lock_guard lock(s.cfg.mu);
    if (auto st = server::checkRestart(s.root); !st)
      return http::writeErr(w, 500, st.error().message);
    auto& c = s.cfg.cfg;
    int64_t previous = c.port;
    if (body.port != previous) {
      if (auto st = server::tryListen(c.panel.bind, static_cast<uint16_t>(body.port)); !st) {
        return http::writeErr(w, 400,
                              fmt::format("端口 {} 无法监听: {}", body.port, st.error().message));
      }
    }
    c.port = body.port;
    if (auto st = c.save(s.root); !st) {
      c.port = previous;
      return http::writeErr(w, 500, "保存配置失败: " + st.error().message);
    }
  }
  http::writeOK(w, {{"message", "面板端口已修改，正在重启面板"}, {"port", body.port}});
  server::restartPanelAsync(s, kPortRestartDelay);
}

void handlePanelRestart(server::Server& s, http::Request&, http::ResponseWriter& w) {
  {
    std::lock_guard lock(s.cfg.mu);
    if (auto st = server::checkRestart(s.root); !st)
      return http::writeErr(w, 500, st.error().message);
  }
  http::writeOK(w, {{"message", "面板正在重启"}});
  server::restartPanelAsync(s, kRestartDelay);
}

}  // namespace

void registerRoutes(server::Router& r, server::Server& s) {
  http::RouteOptions open;
  open.guard = http::Guard::kOpen;
  auto login = std::make_shared<LoginState>(auth::DeviceTokens::load(s.root));
  r.handle(
      "POST", "/api/login",
      [login](server::Server& srv, http::Request& q, http::ResponseWriter& w) {
        handleLogin(srv, *login, q, w);
      },
      open);
  auto view = std::make_shared<SessionSnapshot>(s.cfg, takeSessionView);
  // Taken once now, so that the first query never waits for the lock.
  (void)view->get();
  http::RouteOptions session = open;
  session.mayBlock = false;
  r.handle(
      "GET", "/api/session",
      [view](server::Server& srv, http::Request& q, http::ResponseWriter& w) {
        handleSession(srv, *view, q, w);
      },
      session);
  r.handle("POST", "/api/logout", handleLogout);
  r.handle("POST", "/api/admin/account", handleAdminAccount);
  r.handle("POST", "/api/admin/port", handleAdminPort);
  r.handle("POST", "/api/panel/restart", handlePanelRestart);
}

}  // namespace vq::features::admin
