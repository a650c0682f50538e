#include "features/stats/stats_store.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "features/stats/classify.h"
#include "json/json.h"

namespace vq::server {

namespace {

// A hashed table as a JSON object with its keys in sorted order.
json::Value sortedObject(const std::unordered_map<std::string, int64_t>& table) {
  std::vector<const std::pair<const std::string, int64_t>*> items;
  items.reserve(table.size());
  for (const auto& item : table) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  // The keys are distinct and sorted: members are appended without the
  // object's own key search, which would make a day of visitors quadratic.
  json::Value out = json::objectWithRoom(items.size());
  auto& members = out.get_ref<json::Value::object_t&>();
  for (const auto* item : items) members.Container::emplace_back(item->first, item->second);
  return out;
}

json::Value encodeDay(const SiteDay& d) {
  json::Value clients = json::Value::object();
  std::vector<std::pair<std::string_view, int64_t>> kinds;
  for (size_t k = 0; k < d.clients.size(); ++k)
    if (d.clients[k] != 0) kinds.emplace_back(kClientKindNames[k], d.clients[k]);
  std::sort(kinds.begin(), kinds.end());
  for (const auto& [name, n] : kinds) clients[std::string(name)] = n;
  json::Value out = json::objectWithRoom(7);
  out["pv"] = d.pv;
  out["reqs"] = d.reqs;
  out["bytes"] = d.bytes;
  out["spiders"] = d.spiders;
  out["ips"] = sortedObject(d.ips);
  out["uvs"] = sortedObject(d.uvs);
  out["clients"] = std::move(clients);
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
    if (auto st = readCount(value, n, path); !st) return st;
    put(key, n);
  }
  return ok();
}

Status decodeDay(const json::Value& v, SiteDay& d, const std::string& path) {
  if (!v.is_object()) return failf("{} is not an object", path);
  const std::pair<const char*, int64_t*> counts[] = {
      {"pv", &d.pv}, {"reqs", &d.reqs}, {"bytes", &d.bytes}, {"spiders", &d.spiders}};
  for (const auto& [key, field] : counts) {
    if (const auto* m = json::findMember(v, key))
      if (auto st = readCount(*m, *field, path + "." + key); !st) return st;
  }
  if (auto st = readTable(json::findMember(v, "ips"), path + ".ips",
                          [&](const std::string& k, int64_t n) { d.ips[k] = n; });
      !st)
    return st;
  if (auto st = readTable(json::findMember(v, "uvs"), path + ".uvs",
                          [&](const std::string& k, int64_t n) { d.uvs[k] = n; });
      !st)
    return st;
  return readTable(json::findMember(v, "clients"), path + ".clients",
                   [&](const std::string& k, int64_t n) {
                     for (size_t i = 0; i < kClientKindNames.size(); ++i)
                       if (k == kClientKindNames[i]) d.clients[i] = n;
                   });
}

}  // namespace

std::string encodeStats(const StatsData& data) {
  json::Value days = json::objectWithRoom(data.days.size());
  for (const auto& [day, sites] : data.days) {
    json::Value perSite = json::objectWithRoom(sites.size());
    for (const auto& [id, d] : sites) perSite[id] = encodeDay(d);
    days[day] = std::move(perSite);
  }
  json::Value offsets = json::objectWithRoom(data.offsets.size());
  for (const auto& [id, off] : data.offsets) offsets[id] = off;
  json::Value out = json::objectWithRoom(2);
  out["days"] = std::move(days);
  out["offsets"] = std::move(offsets);
  return json::write(out);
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

}  // namespace vq::server
