/*
 * Ties each configuration record to its JSON keys and builds the two functions that work on the
 * whole record. A fields overload serves both directions, so a key named here is read and written
 * alike, and Config's overload reaches the others through its nested members. A member without an
 * entry here is lost at the next save and start.
 */
#include "config/config_json.h"

#include "util/stamp.h"

namespace vq::config {

void fields(json::Fields& f, Panel& p) {
  f("bind", p.bind)("title", p.title)("theme", p.theme)("autoStart", p.autoStart)
      .omitEmpty("allowedHosts", p.allowedHosts);
}

void fields(json::Fields& f, Admin& a) {
  // load replaces both after decoding with the account from the password file, or empties them
  // when that cannot be read.
  f("username", a.username)("passwordHash", a.passwordHash);
}

void fields(json::Fields& f, Paths& p) {
  // When service is read as empty, readSaved puts all five paths back to their defaults, whatever
  // the other four hold.
  f("service", p.service)("www", p.www)("data", p.data)("redis", p.redis)("java", p.java);
}

void fields(json::Fields& f, Nginx& n) {
  f("port", n.port)("clientMaxBodySize", n.clientMaxBodySize)("gzip", n.gzip)("extra", n.extra);
}

void fields(json::Fields& f, PHP& p) {
  f("port", p.port)("memoryLimit", p.memoryLimit)("uploadMaxFilesize", p.uploadMaxFilesize);
  f("postMaxSize", p.postMaxSize)("maxExecutionTime", p.maxExecutionTime);
  f("timezone", p.timezone);
}

void fields(json::Fields& f, MySQL& m) {
  f("port", m.port)("rootPassword", m.rootPassword)("maxConnections", m.maxConnections);
  f("bufferPool", m.bufferPool)("extra", m.extra);
}

void fields(json::Fields& f, Redis& r) {
  f("port", r.port)("password", r.password)("maxMemory", r.maxMemory)("policy", r.policy);
  f("extra", r.extra);
}

void fields(json::Fields& f, Java& j) {
  f("jdkDir", j.jdkDir)("xms", j.xms)("xmx", j.xmx)("args", j.args);
}

void fields(json::Fields& f, Tomcat& t) {
  f("port", t.port);
}

void fields(json::Fields& f, WAF& w) {
  f("enabled", w.enabled)("sqlInjection", w.sqlInjection)("xss", w.xss)("badBots", w.badBots);
  f("badUserAgent", w.badUserAgent)("cc", w.cc)("ccRate", w.ccRate)("ccBurst", w.ccBurst);
  // Both are List values, so null and [] stay distinct through a read and a write.
  f("denyIps", w.denyIps)("allowIps", w.allowIps)("extra", w.extra);
}

void fields(json::Fields& f, FirewallRule& r) {
  f("id", r.id)("name", r.name)("direction", r.direction)("action", r.action);
  f("protocol", r.protocol)("port", r.port).omitEmpty("backend", r.backend);
}

void fields(json::Fields& f, SiteSSL& s) {
  f("enabled", s.enabled)("certFile", s.certFile)("keyFile", s.keyFile)("port", s.port);
  // publicConfig empties eabHmac, and omitEmpty then drops the key from the reply altogether.
  f("forceHttps", s.forceHttps).omitEmpty("eabKid", s.eabKid).omitEmpty("eabHmac", s.eabHmac);
}

void fields(json::Fields& f, Site& s) {
  f("id", s.id)("name", s.name)("domain", s.domain)("root", s.root)("port", s.port);
  f("php", s.php)("remark", s.remark)("defend", s.defend)("stats", s.stats)("extra", s.extra);
  f("confEdited", s.confEdited)("closed", s.closed)("ssl", s.ssl);
}

void fields(json::Fields& f, Config& c) {
  f("port", c.port)("panel", c.panel)("admin", c.admin)("paths", c.paths)("nginx", c.nginx);
  f("php", c.php)("mysql", c.mysql)("redis", c.redis)("java", c.java)("tomcat", c.tomcat);
  // refusedSites has no key of its own: save appends those sites to the sites of the copy it
  // writes, and readSaved sorts them out again.
  f("waf", c.waf)("firewall", c.firewall)("sites", c.sites);
}

std::string wafVersion(const Config& c) {
  json::Value switches = json::Value::array();
  // Each site adds its id and switch in list order, so adding, removing or moving a site changes
  // the stamp too, while renaming one does not.
  for (const auto& s : c.sites) switches.push_back({s.id, s.defend});
  return textStamp(
      json::Value{{"sites", std::move(switches)}, {"waf", json::encode(c.waf)}}.dump());
}

// Values stay as read, so a site port of 0 is still 0 here; readSaved calls normalize afterwards,
// which makes it 80.
Status decodeConfig(const json::Value& v, Config& out) {
  return json::decode(v, out);
}

}  // namespace vq::config
