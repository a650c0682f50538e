#include "config/config_json.h"

namespace vq::config {

using json::Value;

json::Value toJson(const List<std::string>& l) {
  if (l.isNull()) return nullptr;
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}

Value toJson(const Panel& p) {
  Value v = Value::object();
  v["bind"] = p.bind;
  v["title"] = p.title;
  v["theme"] = p.theme;
  v["autoStart"] = p.autoStart;
  return v;
}

Value toJson(const Admin& a) {
  Value v = Value::object();
  v["username"] = a.username;
  v["passwordHash"] = a.passwordHash;
  return v;
}

Value toJson(const Paths& p) {
  Value v = Value::object();
  v["service"] = p.service;
  v["www"] = p.www;
  v["data"] = p.data;
  v["redis"] = p.redis;
  v["java"] = p.java;
  return v;
}

Value toJson(const Nginx& n) {
  Value v = Value::object();
  v["port"] = n.port;
  v["clientMaxBodySize"] = n.clientMaxBodySize;
  v["gzip"] = n.gzip;
  v["extra"] = n.extra;
  return v;
}

Value toJson(const PHP& p) {
  Value v = Value::object();
  v["port"] = p.port;
  v["memoryLimit"] = p.memoryLimit;
  v["uploadMaxFilesize"] = p.uploadMaxFilesize;
  v["postMaxSize"] = p.postMaxSize;
  v["maxExecutionTime"] = p.maxExecutionTime;
  v["timezone"] = p.timezone;
  return v;
}

Value toJson(const MySQL& m) {
  Value v = Value::object();
  v["port"] = m.port;
  v["rootPassword"] = m.rootPassword;
  v["maxConnections"] = m.maxConnections;
  v["bufferPool"] = m.bufferPool;
  v["extra"] = m.extra;
  return v;
}

Value toJson(const Redis& r) {
  Value v = Value::object();
  v["port"] = r.port;
  v["password"] = r.password;
  v["maxMemory"] = r.maxMemory;
  v["policy"] = r.policy;
  v["extra"] = r.extra;
  return v;
}

Value toJson(const Java& j) {
  Value v = Value::object();
  v["jdkDir"] = j.jdkDir;
  v["xms"] = j.xms;
  v["xmx"] = j.xmx;
  v["args"] = j.args;
  return v;
}

Value toJson(const Tomcat& t) {
  Value v = Value::object();
  v["port"] = t.port;
  return v;
}

Value toJson(const WAF& w) {
  Value v = Value::object();
  v["enabled"] = w.enabled;
  v["sqlInjection"] = w.sqlInjection;
  v["xss"] = w.xss;
  v["badBots"] = w.badBots;
  v["badUserAgent"] = w.badUserAgent;
  v["cc"] = w.cc;
  v["ccRate"] = w.ccRate;
  v["ccBurst"] = w.ccBurst;
  v["denyIps"] = toJson(w.denyIps);
  v["allowIps"] = toJson(w.allowIps);
  v["extra"] = w.extra;
  return v;
}

Value toJson(const FirewallRule& r) {
  Value v = Value::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["direction"] = r.direction;
  v["action"] = r.action;
  v["protocol"] = r.protocol;
  v["port"] = r.port;
  if (!r.backend.empty()) v["backend"] = r.backend;
  return v;
}

Value toJson(const SiteSSL& s) {
  Value v = Value::object();
  v["enabled"] = s.enabled;
  v["certFile"] = s.certFile;
  v["keyFile"] = s.keyFile;
  v["port"] = s.port;
  v["forceHttps"] = s.forceHttps;
  if (!s.eabKid.empty()) v["eabKid"] = s.eabKid;
  if (!s.eabHmac.empty()) v["eabHmac"] = s.eabHmac;
  return v;
}

Value toJson(const Site& s) {
  Value v = Value::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["domain"] = s.domain;
  v["root"] = s.root;
  v["port"] = s.port;
  v["php"] = s.php;
  v["remark"] = s.remark;
  v["defend"] = s.defend;
  if (s.stats) v["stats"] = *s.stats;
  v["extra"] = s.extra;
  v["confEdited"] = s.confEdited;
  v["closed"] = s.closed;
  v["ssl"] = toJson(s.ssl);
  return v;
}

Value toJson(const Config& c) {
  Value v = Value::object();
  v["port"] = c.port;
  v["panel"] = toJson(c.panel);
  v["admin"] = toJson(c.admin);
  v["paths"] = toJson(c.paths);
  v["nginx"] = toJson(c.nginx);
  v["php"] = toJson(c.php);
  v["mysql"] = toJson(c.mysql);
  v["redis"] = toJson(c.redis);
  v["java"] = toJson(c.java);
  v["tomcat"] = toJson(c.tomcat);
  v["waf"] = toJson(c.waf);
  v["firewall"] = toJson(c.firewall);
  v["sites"] = toJson(c.sites);
  return v;
}

void fields(json::Fields& f, Panel& p) {
  f("bind", p.bind)("title", p.title)("theme", p.theme)("autoStart", p.autoStart);
}

void fields(json::Fields& f, Admin& a) {
  f("username", a.username)("passwordHash", a.passwordHash);
}

void fields(json::Fields& f, Paths& p) {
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
  readList(f, "denyIps", w.denyIps);
  readList(f, "allowIps", w.allowIps);
  f("extra", w.extra);
}

void fields(json::Fields& f, FirewallRule& r) {
  f("id", r.id)("name", r.name)("direction", r.direction)("action", r.action);
  f("protocol", r.protocol)("port", r.port)("backend", r.backend);
}

void fields(json::Fields& f, SiteSSL& s) {
  f("enabled", s.enabled)("certFile", s.certFile)("keyFile", s.keyFile)("port", s.port);
  f("forceHttps", s.forceHttps)("eabKid", s.eabKid)("eabHmac", s.eabHmac);
}

void fields(json::Fields& f, Site& s) {
  f("id", s.id)("name", s.name)("domain", s.domain)("root", s.root)("port", s.port);
  f("php", s.php)("remark", s.remark)("defend", s.defend)("stats", s.stats)("extra", s.extra);
  f("confEdited", s.confEdited)("closed", s.closed)("ssl", s.ssl);
}

void fields(json::Fields& f, Config& c) {
  f("port", c.port)("panel", c.panel)("admin", c.admin)("paths", c.paths)("nginx", c.nginx);
  f("php", c.php)("mysql", c.mysql)("redis", c.redis)("java", c.java)("tomcat", c.tomcat);
  f("waf", c.waf);
  readList(f, "firewall", c.firewall);
  readList(f, "sites", c.sites);
}

Status decodeConfig(const json::Value& v, Config& out) {
  return json::decode(v, out);
}

}  // namespace vq::config
