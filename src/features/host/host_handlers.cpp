// The host's clock, time zone and account passwords: /api/system/host,
// /api/system/time, /api/system/timezones, /api/system/timezone and
// /api/system/password.

#include <mutex>

#include "auth/password.h"
#include "features/host/host_routes.h"
#include "platform/os.h"
#include "server/router.h"
#include "server/server.h"

namespace vq::server {

namespace {

using host::HostEnv;

constexpr std::string_view kBadRequest = "请求格式错误";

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

void handleHostInfo(Server&, HostEnv& env, Request&, ResponseWriter& w) {
  writeOK(w, {{"os", platform::osName()},
              {"hostname", platform::hostName()},
              {"time", host::hostNowString(env)},
              {"timezone", host::currentHostTimezone(env)},
              {"user", platform::currentUserName()}});
}

void handleHostTimezones(Server&, HostEnv& env, Request&, ResponseWriter& w) {
  json::Value zones = json::Value::array();
  for (auto& zone : host::hostTimezoneList(env)) zones.push_back(json::encode(zone));
  writeOK(w, {{"os", platform::osName()},
              {"timezone", host::currentHostTimezone(env)},
              {"timezones", std::move(zones)}});
}

bool adminPasswordMatches(Server& s, std::string_view password) {
  std::lock_guard lock(s.cfg.mu);
  return auth::VerifyPassword(password, s.cfg.cfg.admin.passwordHash);
}

void handleHostPassword(Server& s, HostEnv& env, Request& r, ResponseWriter& w) {
  PasswordBody body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadRequest);
  if (!adminPasswordMatches(s, body.adminPassword)) return writeErr(w, 400, "面板管理员密码不正确");
  auto name = host::changeHostPassword(env, body.user, body.password);
  if (!name) return writeErr(w, name.error().status, name.error().message);
  writeOK(w, {{"message", fmt::format("主机用户 {} 的密码已修改", *name)}});
}

void handleHostTime(Server&, HostEnv& env, Request& r, ResponseWriter& w) {
  TimeBody body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadRequest);
  auto now = host::setHostTime(env, body.time);
  if (!now) return writeErr(w, now.error().status, now.error().message);
  writeOK(w, {{"message", "系统时间已设置"}, {"time", *now}});
}

void handleHostTimezone(Server&, HostEnv& env, Request& r, ResponseWriter& w) {
  ZoneBody body;
  if (!decodeBody(r, body)) return writeErr(w, 400, kBadRequest);
  auto change = host::setHostTimezone(env, body.timezone);
  if (!change) return writeErr(w, change.error().status, change.error().message);
  writeOK(w, {{"message", "主机时区已设置为 " + change->zone},
              {"timezone", change->zone},
              {"time", change->time}});
}

constexpr Router::SharedRoute<HostEnv> kHostRoutes[] = {
    {"GET", "/api/system/host", handleHostInfo},
    {"POST", "/api/system/password", handleHostPassword},
    {"POST", "/api/system/time", handleHostTime},
    {"GET", "/api/system/timezones", handleHostTimezones},
    {"POST", "/api/system/timezone", handleHostTimezone},
};

}  // namespace

void registerHostRoutesWith(Router& r, HostEnv env) {
  r.handleShared<HostEnv>(std::make_shared<HostEnv>(std::move(env)), kHostRoutes);
}

void registerHostRoutes(Router& r, Server&) {
  registerHostRoutesWith(r, HostEnv::system());
}

}  // namespace vq::server
