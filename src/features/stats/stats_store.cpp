/*
 * Turns the statistics into JSON text and back, for a single site-day and for the older single
 * file. Encoding appends straight to a string and puts keys in sorted order where the source is a
 * hashed table, so equal tables give equal text. Decoding parses the whole text, then fills a
 * fresh record or set of tables and stops at the first value of the wrong kind; the caller gets
 * the error and not the part already filled. Both forms share the code for a site-day, so a change
 * to that record's format affects both.
 */
#include "features/stats/stats_store.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <vector>

#include "features/stats/classify.h"
#include "json/json.h"

namespace vq::features::stats {

namespace {

void appendNumber(std::string& out, int64_t n) {
  // An int64_t takes at most 20 characters with its sign, so the conversion cannot run out of room
  // and its error is not tested.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void appendKey(std::string& out, std::string_view key) {
  json::appendString(out, key);
  out.push_back(':');
}

// A hashed table as a JSON object with its keys in sorted order.
void appendTable(std::string& out, const std::unordered_map<std::string, int64_t>& table) {
  // Pointers are sorted instead of copies of the keys, which can be long and many. They hold
  // because the table does not change meanwhile.
  std::vector<const std::pair<const std::string, int64_t>*> items;
  items.reserve(table.size());
  for (const auto& item : table) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.push_back('{');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    appendKey(out, items[i]->first);
    appendNumber(out, items[i]->second);
  }
  out.push_back('}');
}

// Each count and table writes the comma after itself, which is valid only because "clients" always
// follows as the last member. A member added after "clients" would need its own comma.
void appendSiteDay(std::string& out, const SiteDay& d) {
  const std::pair<const char*, int64_t> counts[] = {
      {"pv", d.pv}, {"reqs", d.reqs}, {"bytes", d.bytes}, {"spiders", d.spiders}};
  out.push_back('{');
  for (const auto& [key, n] : counts) {
    appendKey(out, key);
    appendNumber(out, n);
    out.push_back(',');
  }
  const std::pair<const char*, const Distinct*> tables[] = {{"ips", &d.ips}, {"uvs", &d.uvs}};
  for (const auto& [key, table] : tables) {
    appendKey(out, key);
    appendTable(out, table->table);
    out.push_back(',');
    // The sketch is written only once the count is an estimate; until then the table alone gives
    // it. "ips" has its sketch under "ipsSketch".
    if (table->estimated()) {
      appendKey(out, std::string(key) + "Sketch");
      json::appendString(out, sketchHex(table->sketch));
      out.push_back(',');
    }
  }
  appendKey(out, "clients");
  // Kinds are stored by name, not by position, and those with a count of zero are left out.
  // Sorting puts them in the order of their names instead of the enum's.
  std::vector<std::pair<std::string_view, int64_t>> kinds;
  for (size_t k = 0; k < d.clients.size(); ++k)
    if (d.clients[k] != 0) kinds.emplace_back(kClientKindNames[k], d.clients[k]);
  std::sort(kinds.begin(), kinds.end());
  out.push_back('{');
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (i) out.push_back(',');
    appendKey(out, kinds[i].first);
    appendNumber(out, kinds[i].second);
  }
  // Closes the clients object, then the record.
  out += "}}";
}

std::string encodeDay(const std::map<std::string, SiteDay>& sites) {
  std::string out = "{";
  for (const auto& [id, d] : sites) {
    // Longer than the opening brace means a site was already written, so a comma is due.
    if (out.size() > 1) out.push_back(',');
    appendKey(out, id);
    appendSiteDay(out, d);
  }
  out.push_back('}');
  return out;
}

Status readCount(const json::Value& v, int64_t& out, std::string_view path) {
  return json::readValue(v, out, path);
}

// An object of counts; null or absent is empty.
Status readTable(const json::Value* v, std::string_view path,
                 const std::function<void(const std::string&, int64_t)>& put) {
  if (!v || v->is_null()) return ok();
  if (!v->is_object()) return failf("{} is not an object", path);
  for (const auto& [key, value] : v->items()) {
    int64_t n = 0;
    // Entries before the bad one have already gone through put, so the target is half filled on
    // failure and must be dropped.
    if (auto st = readCount(value, n, path); !st) return st;
    put(key, n);
  }
  return ok();
}

// Members that are absent leave d's fields as they were, so d should come in freshly made. The
// path only serves the error texts: a bad pv in the single file is reported under a path such as
// "days.2024-05-01.s1.pv".
Status decodeDay(const json::Value& v, SiteDay& d, const std::string& path) {
  if (!v.is_object()) return failf("{} is not an object", path);
  const std::pair<const char*, int64_t*> counts[] = {
      {"pv", &d.pv}, {"reqs", &d.reqs}, {"bytes", &d.bytes}, {"spiders", &d.spiders}};
  for (const auto& [key, field] : counts) {
    if (const auto* m = json::findMember(v, key))
      if (auto st = readCount(*m, *field, path + "." + key); !st) return st;
  }
  const std::pair<const char*, Distinct*> tables[] = {{"ips", &d.ips}, {"uvs", &d.uvs}};
  for (const auto& [key, table] : tables) {
    // The stored entries go in through put, before the sketch is read.
    if (auto st = readTable(json::findMember(v, key), path + "." + key,
                            [&](const std::string& k, int64_t n) { table->put(k, n); });
        !st)
      return st;
    const std::string sketchKey = std::string(key) + "Sketch";
    const json::Value* sketch = json::findMember(v, sketchKey);
    // Without a sketch the table stands alone, as it was written when the count was not an
    // estimate.
    if (!sketch || sketch->is_null()) continue;
    if (!sketch->is_string() ||
        !sketchFromHex(sketch->get_ref<const std::string&>(), table->sketch))
      return failf("{}.{} is not a sketch", path, sketchKey);
  }
  return readTable(json::findMember(v, "clients"), path + ".clients",
                   [&](const std::string& k, int64_t n) {
                     // A name that matches no known kind is passed over without an error, and its
                     // count is dropped. Renaming a kind would therefore lose the counts stored
                     // under the old name.
                     for (size_t i = 0; i < kClientKindNames.size(); ++i)
                       if (k == kClientKindNames[i]) d.clients[i] = n;
                   });
}

}  // namespace

std::string encodeSiteDay(const SiteDay& day) {
  std::string out;
  appendSiteDay(out, day);
  return out;
}

Result<SiteDay> decodeSiteDay(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  SiteDay day;
  if (auto st = decodeDay(*v, day, "record"); !st) return fail(st.error());
  return day;
}

std::string encodeStats(const StatsData& data) {
  std::string out = "{\"days\":{";
  bool first = true;
  for (const auto& [day, sites] : data.days) {
    if (!first) out.push_back(',');
    first = false;
    appendKey(out, day);
    out += encodeDay(sites);
  }
  out += "},\"offsets\":{";
  first = true;
  for (const auto& [id, off] : data.offsets) {
    if (!first) out.push_back(',');
    first = false;
    appendKey(out, id);
    appendNumber(out, off);
  }
  out += "}}";
  return out;
}

Result<StatsData> decodeStats(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("the file is not a JSON object");
  StatsData data;
  if (auto st = readTable(json::findMember(*v, "offsets"), "offsets",
                          [&](const std::string& k, int64_t n) { data.offsets[k] = n; });
      !st)
    return fail(st.error());
  const json::Value* days = json::findMember(*v, "days");
  if (!days || days->is_null()) return data;
  if (!days->is_object()) return fail("days is not an object");
  for (const auto& [day, sites] : days->items()) {
    // A null day is skipped before data.days is touched, so it leaves no empty day behind.
    if (sites.is_null()) continue;
    if (!sites.is_object()) return failf("days.{} is not an object", day);
    auto& perSite = data.days[day];
    for (const auto& [id, dv] : sites.items()) {
      if (auto st = decodeDay(dv, perSite[id], "days." + day + "." + id); !st)
        return fail(st.error());
    }
  }
  return data;
}

}  // namespace vq::features::stats
