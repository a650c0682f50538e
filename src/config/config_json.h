#pragma once
// The JSON form of the configuration records, shared by the file (Save and
// Load) and by the configuration endpoints, which decode one section of a
// request body over the shared record with the same rules.
//
// toJson writes the keys in the order of the file format; texts that are
// left out when empty (stats when absent, eabKid, eabHmac, backend) are left
// out here. fields() overloads make every record readable with
// json::decode(value, record) and as a nested field of another record.

#include "config/config.h"
#include "json/json.h"

namespace vq::config {

json::Value toJson(const Panel& p);
json::Value toJson(const Admin& a);
json::Value toJson(const Paths& p);
json::Value toJson(const Nginx& n);
json::Value toJson(const PHP& p);
json::Value toJson(const MySQL& m);
json::Value toJson(const Redis& r);
json::Value toJson(const Java& j);
json::Value toJson(const Tomcat& t);
json::Value toJson(const WAF& w);
json::Value toJson(const FirewallRule& r);
json::Value toJson(const SiteSSL& s);
json::Value toJson(const Site& s);
json::Value toJson(const Config& c);

// A list as the file writes it: null when absent and empty, else an array.
json::Value toJson(const List<std::string>& l);
template <class T>
json::Value toJson(const List<T>& l) {
  if (l.isNull()) return nullptr;
  json::Value a = json::Value::array();
  for (const auto& item : l) a.push_back(toJson(item));
  return a;
}

void fields(json::Fields& f, Panel& p);
void fields(json::Fields& f, Admin& a);
void fields(json::Fields& f, Paths& p);
void fields(json::Fields& f, Nginx& n);
void fields(json::Fields& f, PHP& p);
void fields(json::Fields& f, MySQL& m);
void fields(json::Fields& f, Redis& r);
void fields(json::Fields& f, Java& j);
void fields(json::Fields& f, Tomcat& t);
void fields(json::Fields& f, WAF& w);
void fields(json::Fields& f, FirewallRule& r);
void fields(json::Fields& f, SiteSSL& s);
void fields(json::Fields& f, Site& s);
void fields(json::Fields& f, Config& c);

// A list that remembers being absent: null marks it absent, an array makes
// it present. Found by json::Fields through ADL, so f("denyIps", w.denyIps)
// works as well as readList(f, "denyIps", w.denyIps).
template <class T>
Status readValue(const json::Value& v, List<T>& out, std::string_view path) {
  auto st = json::Fields::read(v, static_cast<std::vector<T>&>(out), path);
  if (st) out.absent = v.is_null();
  return st;
}
template <class T>
json::Fields& readList(json::Fields& f, std::string_view key, List<T>& l) {
  return f(key, l);
}

// The whole document read over `out` (normally Default()), with the reader's
// message on failure; no normalisation.
Status decodeConfig(const json::Value& v, Config& out);

}  // namespace vq::config
