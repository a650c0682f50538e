#pragma once
// The JSON form of the configuration records, shared by the file (Save and
// Load) and by the configuration endpoints, which decode one section of a
// request body over the shared record with the same rules.
//
// Each record's fields() overload is its one field list, in the order of the
// file format: json::encode(record) writes it, json::decode(value, record)
// reads it, also as a nested field of another record. Texts that are left
// out when empty (eabKid, eabHmac, backend) and stats when absent are left
// out of the written form.

#include "config/config.h"
#include "json/json.h"

namespace vq::config {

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
// it present; written as null when absent and empty. Found by json::Fields
// through ADL, so f("denyIps", w.denyIps) reads and writes it.
template <class T>
Status readValue(const json::Value& v, List<T>& out, std::string_view path) {
  auto st = json::Fields::read(v, static_cast<std::vector<T>&>(out), path);
  if (st) out.absent = v.is_null();
  return st;
}
template <class T>
json::Value writeValue(const List<T>& l) {
  if (l.isNull()) return nullptr;
  return json::Fields::write(static_cast<const std::vector<T>&>(l));
}

// A stamp of what the web firewall's page shows and saves whole: the
// defence settings and every site's defence switch. A save that sends
// another stamp was made from a page that did not show what stands now.
std::string wafVersion(const Config& c);

// The whole document read over `out` (normally defaultConfig()), with the reader's
// message on failure; no normalisation.
Status decodeConfig(const json::Value& v, Config& out);

}  // namespace vq::config
