// The section planners: each reads a section body into a fresh record,
// checks and corrects it, and returns the plan of its save or the reason
// it is refused.

#include "features/config/config_sections.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config_json.h"
#include "features/config/config_handlers.h"
#include "gen/gen.h"
#include "gen/validate.h"
#include "server/request_origin.h"
#include "services/manager.h"
#include "txn/nginx_regen.h"
#include "util/text.h"

namespace vq::features::config {

namespace {

using vq::config::Config;

constexpr std::string_view kBadParams = "参数错误";

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

bool running(server::Server& s, std::string_view key) {
  return s.mgr && s.mgr->statusOf(key).running;
}

// What a section save that wrote Nginx files says of Nginx. With a site file
// broken elsewhere the main file that swaps it for its last good copy has
// passed the test and is reloaded as for any other kept change; only when no
// such set passes does the running Nginx keep its configuration.
std::string nginxNote(server::Server& s, const txn::SaveKept& kept, std::string_view reloaded,
                      std::string_view failed) {
  const auto& held = kept.nginxHeld;
  if (held && !held->fallback) return "，" + heldBackText(*held) + notesText(kept);
  const std::string heldText = held ? heldBackText(*held) : "";
  if (kept.nginxReloaded) return std::string(reloaded) + heldText + notesText(kept);
  if (kept.nginxUnanswered) {
    return "，但" + *kept.nginxUnanswered + "，新配置在其响应后生效" + heldText + notesText(kept);
  }
  std::string out;
  if (running(s, "nginx")) {
    // A refusal carries Nginx's own line.
    auto st = s.mgr->reloadTestedNginx();
    out = st ? std::string(reloaded) : std::string(failed) + st.error().message;
  }
  if (held) out += heldBackText(*held);
  return out + notesText(kept);
}

// ---- fresh section records
// ----------------------------------------------------

// The same shape with every text empty, every number 0, every switch off and
// every list absent.
json::Value zeroed(const json::Value& v) {
  if (v.is_string()) return "";
  if (v.is_number()) return 0;
  if (v.is_boolean()) return false;
  if (v.is_object()) {
    json::Value o = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = zeroed(it.value());
    return o;
  }
  return nullptr;
}

// The fresh record a section body is read into.
template <class T>
T blankRecord() {
  T rec{};
  (void)json::decode(zeroed(json::encode(rec)), rec);
  return rec;
}

// ---- sections
// -------------------------------------------------------------------

using SectionFn = Result<SectionPlan> (*)(const vq::json::Value&);

template <class T>
Result<T> readSection(const json::Value& body) {
  T rec = blankRecord<T>();
  if (!json::decode(body, rec)) return fail(std::string(kBadParams));
  return rec;
}

std::unexpected<Error> refuse(std::string_view message) {
  return fail(std::string(message));
}

Result<SectionPlan> nginxSection(const json::Value& body) {
  auto rec = readSection<vq::config::Nginx>(body);
  if (!rec) return fail(rec.error());
  if (!validPort(rec->port)) return refuse("Nginx 端口不合法");
  if (auto st = gen::validateNginxSection(*rec); !st) return refuse(st.error().message);
  return SectionPlan{
      .save = {.apply = [rec = *rec](Config& c) { c.nginx = rec; },
               .steps = {txn::nginxFilesStep("生成 Nginx 配置失败: ")}},
      .followUp =
          [](server::Server& s, const txn::SaveKept& kept) {
            return "Nginx 配置已保存" + nginxNote(s, kept, "，并已重载", "，但重载失败: ");
          },
  };
}

Result<SectionPlan> phpSection(const json::Value& body) {
  auto rec = readSection<vq::config::PHP>(body);
  if (!rec) return fail(rec.error());
  if (!validPort(rec->port)) return refuse("PHP 端口不合法");
  if (auto st = gen::validatePHPSection(*rec); !st) return refuse(st.error().message);
  return SectionPlan{
      .save = {.apply = [rec = *rec](Config& c) { c.php = rec; },
               // The Nginx files carry the FastCGI port.
               .steps = {{"写入 php.ini 失败: ", gen::applyPhpKnobs, txn::fileAt(&Config::phpIni)},
                         txn::nginxFilesStep("生成 Nginx 配置失败: ")}},
      .followUp =
          [](server::Server& s, const txn::SaveKept& kept) {
            std::string msg = "PHP 配置已保存";
            if (running(s, "php")) {
              auto st = s.mgr->restart("php");
              msg += st ? "，PHP 已重启" : "，但重启 PHP 失败: " + st.error().message;
            }
            return msg + nginxNote(s, kept, "", "，但 Nginx 重载失败: ");
          },
  };
}

Result<SectionPlan> mysqlSection(const json::Value& body) {
  auto rec = readSection<vq::config::MySQL>(body);
  if (!rec) return fail(rec.error());
  if (!validPort(rec->port)) return refuse("MySQL 端口不合法");
  if (rec->maxConnections < 1) rec->maxConnections = 200;
  if (auto st = gen::validateMySQLSection(*rec); !st) return refuse(st.error().message);
  // rootPassword only tells the panel how to connect; the server's own
  // password is not changed here, and the answer says so.
  auto passwordChanged = std::make_shared<bool>(false);
  return SectionPlan{
      .save = {.apply =
                   [rec = *rec, passwordChanged](Config& c) {
                     *passwordChanged = c.mysql.rootPassword != rec.rootPassword;
                     c.mysql = rec;
                   },
               .steps = {{"生成 my.ini 失败: ", gen::generateMySqlIni,
                          txn::fileAt(&Config::mySqlIni)},
                         // Backups connect with the saved port and password.
                         {"生成 MySQL 备份连接文件失败: ", gen::generateMySqlBackupOptions,
                          txn::fileAt(&Config::mySqlBackupOptions)}}},
      .followUp =
          [passwordChanged](server::Server&, const txn::SaveKept&) {
            std::string msg = "MySQL 配置已保存，重启 MySQL 后生效";
            if (*passwordChanged) {
              msg +=
                  "；root 密码只更改了面板（及备份任务）连接 MySQL 时使用的密码，MySQL 中 root "
                  "账号的密码未修改";
            }
            return msg;
          },
  };
}

Result<SectionPlan> redisSection(const json::Value& body) {
  auto rec = readSection<vq::config::Redis>(body);
  if (!rec) return fail(rec.error());
  if (!validPort(rec->port)) return refuse("Redis 端口不合法");
  if (auto st = gen::validateRedisSection(*rec); !st) return refuse(st.error().message);
  auto passwordChanged = std::make_shared<bool>(false);
  return SectionPlan{
      .save = {.apply =
                   [rec = *rec, passwordChanged](Config& c) {
                     *passwordChanged = c.redis.password != rec.password;
                     c.redis = rec;
                   },
               .steps = {{"生成 redis.conf 失败: ", gen::generateRedisConf,
                          txn::fileAt(&Config::redisConf)}}},
      .followUp =
          [passwordChanged](server::Server&, const txn::SaveKept&) {
            std::string msg = "Redis 配置已保存，重启 Redis 后生效";
            // The panel connects with the saved password at once; the
            // running server keeps the one it started with.
            if (*passwordChanged)
              msg += "；Redis 重启前，面板的 Redis 页面会因新密码被拒绝而无法连接";
            return msg;
          },
  };
}

Result<SectionPlan> javaSection(const json::Value& body) {
  auto rec = readSection<vq::config::Java>(body);
  if (!rec) return fail(rec.error());
  return SectionPlan{
      .save = {.apply = [rec = *rec](Config& c) { c.java = rec; }, .steps = {}},
      .followUp =
          [](server::Server&, const txn::SaveKept&) {
            return std::string("Java 配置已保存，重启 Tomcat 后生效");
          },
  };
}

Result<SectionPlan> tomcatSection(const json::Value& body) {
  auto rec = readSection<vq::config::Tomcat>(body);
  if (!rec) return fail(rec.error());
  if (!validPort(rec->port)) return refuse("Tomcat 端口不合法");
  return SectionPlan{
      .save = {.apply = [rec = *rec](Config& c) { c.tomcat = rec; },
               .steps = {{"更新 server.xml 失败: ", gen::ensureTomcatBase,
                          txn::fileAt(&Config::javaDir, "conf/server.xml")}}},
      .followUp =
          [](server::Server&, const txn::SaveKept&) {
            return std::string("Tomcat 配置已保存，重启 Tomcat 后生效");
          },
  };
}

struct WafBody {
  vq::config::WAF waf;
  std::vector<std::string> defendSites;
  std::string version;  // wafVersion of what the page showed; empty: not checked
};
void fields(json::Fields& f, WafBody& b) {
  vq::config::fields(f, b.waf);
  f("defendSites", b.defendSites)("version", b.version);
}

// Trims, drops empty entries and checks the rest; the first bad entry is
// returned.
std::optional<std::string> cleanAddressList(vq::config::List<std::string>& list) {
  vq::config::List<std::string> out;
  for (const auto& entry : list) {
    std::string e = trimmed(entry);
    if (e.empty()) continue;
    if (!gen::validDenyIP(e)) return e;
    out.push_back(std::move(e));
  }
  list = std::move(out);
  list.absent = false;
  return std::nullopt;
}

Result<SectionPlan> wafSection(const json::Value& body) {
  WafBody rec{blankRecord<vq::config::WAF>(), {}, {}};
  if (!json::decode(body, rec)) return refuse(kBadParams);
  auto& waf = rec.waf;
  if (waf.ccRate < 1) waf.ccRate = 20;
  if (waf.ccRate > 500) waf.ccRate = 500;
  if (waf.ccBurst < 1) waf.ccBurst = 50;
  if (waf.ccBurst > 2000) waf.ccBurst = 2000;
  if (auto bad = cleanAddressList(waf.denyIps)) return refuse("非法 IP / CIDR: " + *bad);
  if (auto bad = cleanAddressList(waf.allowIps)) return refuse("非法白名单 IP / CIDR: " + *bad);
  std::string shown = rec.version;
  return SectionPlan{
      .save = {.apply =
                   [rec = std::move(rec)](Config& c) {
                     c.waf = rec.waf;
                     for (auto& site : c.sites) {
                       site.defend = std::find(rec.defendSites.begin(), rec.defendSites.end(),
                                               site.id) != rec.defendSites.end();
                     }
                   },
               .steps = {txn::regenNginxStep("配置重建失败: ")}},
      .followUp =
          [](server::Server& s, const txn::SaveKept& kept) {
            return "网站防护配置已保存，" + reloadAfterSave(s.mgr, kept);
          },
      // The page saves the settings and every site's switch whole: from a
      // page that did not show a change made meanwhile, it would undo it.
      .version = vq::config::wafVersion,
      .shownVersion = std::move(shown),
      .staleMessage = "网站防护设置已在其他页面被修改，当前页面显示的不是最新内容",
  };
}

constexpr std::pair<std::string_view, SectionFn> kSections[] = {
    {"nginx", nginxSection}, {"php", phpSection},   {"mysql", mysqlSection},
    {"redis", redisSection}, {"java", javaSection}, {"tomcat", tomcatSection},
    {"waf", wafSection},
};

// ---- the panel section
// -------------------------------------------------------------

// Address literals only: the panel binds exactly what is written here.
bool validBind(std::string_view bind) {
  return bind.find('/') == std::string_view::npos && gen::validDenyIP(bind);
}

constexpr std::size_t kMaxAllowedHosts = 100;

}  // namespace

Result<SectionPlan> planSection(std::string_view section, const json::Value& body) {
  for (const auto& [name, fn] : kSections) {
    if (name == section) return fn(body);
  }
  return fail("未知配置分组: " + std::string(section));
}

Result<vq::config::Panel> readPanelSection(const json::Value& body) {
  auto rec = readSection<vq::config::Panel>(body);
  if (!rec) return rec;
  rec->bind = trimmed(rec->bind);
  rec->title = trimmed(rec->title);
  rec->theme = trimmed(rec->theme);
  if (rec->bind.empty()) rec->bind = "0.0.0.0";
  if (rec->bind != "0.0.0.0" && !validBind(rec->bind)) {
    return fail("监听地址不合法，可填 127.0.0.1、0.0.0.0 或本机 IP");
  }
  if (rec->title.empty()) rec->title = "Varnoke";
  if (codePoints(rec->title) > 40) return fail("面板标题最多 40 个字符");
  if (!validTheme(rec->theme)) return fail("未知主题");
  std::vector<std::string> hosts;
  for (const auto& h : rec->allowedHosts) {
    std::string name = server::listableHostName(h);
    if (name.empty()) return fail("允许访问的域名不合法: " + h);
    if (std::find(hosts.begin(), hosts.end(), name) == hosts.end()) hosts.push_back(name);
  }
  if (hosts.size() > kMaxAllowedHosts) return failf("允许访问的域名最多 {} 个", kMaxAllowedHosts);
  rec->allowedHosts = std::move(hosts);
  return rec;
}

}  // namespace vq::features::config
