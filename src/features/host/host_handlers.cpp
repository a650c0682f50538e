// The host's clock, time zone and account passwords: /api/system/host,
// /api/system/time, /api/system/timezones, /api/system/timezone and
// /api/system/password.

#include <mutex>

#include "auth/password.h"
#include "features/host/host_routes.h"
#include "platform/os.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::features::host {

namespace {

using vq::features::host::HostEnv;

constexpr std::string_view kBadRequest = "请求格式错误";

// Two different secrets: adminPassword proves who is asking and belongs to the panel, while
// password is the new one for the host account named by user.
struct PasswordBody {
  std::string adminPassword;
  std::string user;
  std::string password;
};
void fields(json::Fields& f, PasswordBody& b) {
  f("adminPassword", b.adminPassword)("user", b.user)("password", b.password);
}

struct TimeBody {
  std::string time;
};
void fields(json::Fields& f, TimeBody& b) {
  f("time", b.time);
}

struct ZoneBody {
  std::string timezone;
};
void fields(json::Fields& f, ZoneBody& b) {
  f("timezone", b.timezone);
}

// Time and zone go through env, each running a host tool first, while the other values come
// straight from the platform layer.
void handleHostInfo(server::Server&, HostEnv& env, http::Request&, http::ResponseWriter& w) {
  http::writeOK(w, {{"os", platform::osName()},
                    {"hostname", platform::hostName()},
                    {"time", features::host::hostNowString(env)},
                    {"timezone", features::host::currentHostTimezone(env)},
                    {"user", platform::currentUserName()}});
}

void handleHostTimezones(server::Server&, HostEnv& env, http::Request&, http::ResponseWriter& w) {
  json::Value zones = json::Value::array();
  // A failed listing tool yields an empty list, so the answer is then still a success, with no
  // zones in it.
  for (auto& zone : features::host::hostTimezoneList(env)) zones.push_back(json::encode(zone));
  http::writeOK(w, {{"os", platform::osName()},
                    {"timezone", features::host::currentHostTimezone(env)},
                    {"timezones", std::move(zones)}});
}

// The hash is part of the shared config, so the config's mutex is held until the comparison is
// done.
bool adminPasswordMatches(server::Server& s, std::string_view password) {
  std::lock_guard lock(s.cfg.mu);
  return auth::verifyPassword(password, s.cfg.cfg.admin.passwordHash);
}

void handleHostPassword(server::Server& s, HostEnv& env, http::Request& r,
                        http::ResponseWriter& w) {
  PasswordBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  // This must stay ahead of changeHostPassword, which does not check the administrator's password
  // itself and relies on its caller for it.
  if (!adminPasswordMatches(s, body.adminPassword))
    return http::writeErr(w, 400, "面板管理员密码不正确");
  auto name = features::host::changeHostPassword(env, body.user, body.password);
  if (!name) return http::writeErr(w, name.error().status, name.error().message);
  // The message names the account returned, not the one sent: a blank user has become "root" by
  // then.
  http::writeOK(w, {{"message", fmt::format("主机用户 {} 的密码已修改", *name)}});
}

// The time in the answer is read back after the change, so it may differ from the one requested by
// the time the tools took.
void handleHostTime(server::Server&, HostEnv& env, http::Request& r, http::ResponseWriter& w) {
  TimeBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  auto now = features::host::setHostTime(env, body.time);
  if (!now) return http::writeErr(w, now.error().status, now.error().message);
  http::writeOK(w, {{"message", "系统时间已设置"}, {"time", *now}});
}

// The zone in the answer is the trimmed name that was handed to the host's tool, and the time is
// read after the switch.
void handleHostTimezone(server::Server&, HostEnv& env, http::Request& r, http::ResponseWriter& w) {
  ZoneBody body;
  if (!decodeBody(r, body)) return http::writeErr(w, 400, kBadRequest);
  auto change = features::host::setHostTimezone(env, body.timezone);
  if (!change) return http::writeErr(w, change.error().status, change.error().message);
  http::writeOK(w, {{"message", "主机时区已设置为 " + change->zone},
                    {"timezone", change->zone},
                    {"time", change->time}});
}

// Reading the clock and zones is done with GET and needs no body; each change is a POST whose
// handler decodes its body before it touches the host.
constexpr server::Router::SharedRoute<HostEnv> kHostRoutes[] = {
    {"GET", "/api/system/host", handleHostInfo},
    {"POST", "/api/system/password", handleHostPassword},
    {"POST", "/api/system/time", handleHostTime},
    {"GET", "/api/system/timezones", handleHostTimezones},
    {"POST", "/api/system/timezone", handleHostTimezone},
};

}  // namespace

// All routes share this one HostEnv. It only points to its tool table, so a caller that passes its
// own must keep that table alive as long as the routes.
void registerRoutesWith(server::Router& r, features::host::HostEnv env) {
  r.handleShared<features::host::HostEnv>(std::make_shared<features::host::HostEnv>(std::move(env)),
                                          kHostRoutes);
}

// Nothing has to be prepared at start-up, so the server goes unused here; handlers receive it with
// each request.
void registerRoutes(server::Router& r, server::Server&) {
  registerRoutesWith(r, features::host::HostEnv::system());
}

}  // namespace vq::features::host
