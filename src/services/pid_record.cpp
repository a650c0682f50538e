/*
 * Converts a component's process record to pid file text and back; both directions must agree on
 * the keys "start", "port" and "password", since the reader silently skips a key it does not find.
 */
#include "services/pid_record.h"

#include <charconv>

#include "json/json.h"
#include "util/text.h"

namespace vq::services {

std::string formatPidRecord(const PidRecord& r) {
  std::string out = std::to_string(r.pid);
  if (!r.start && !r.settings) return out;
  json::Value v = json::Value::object();
  if (r.start) v["start"] = *r.start;
  if (r.settings) {
    v["port"] = r.settings->port;
    v["password"] = r.settings->password;
  }
  return out + "\n" + json::write(v) + "\n";
}

PidRecord parsePidRecord(std::string_view text) {
  PidRecord r;
  text = trimSpace(text);
  const auto nl = text.find('\n');
  const std::string_view first = trimSpace(text.substr(0, nl));
  int pid = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), pid);
  // The number must fill the whole line: "42x" stops the parse at x, short of the end, and returns
  // pid 0, as an empty line does.
  if (ec != std::errc() || p != first.data() + first.size()) return r;
  r.pid = pid;
  if (nl == std::string_view::npos) return r;
  auto v = json::parse(trimSpace(text.substr(nl + 1)));
  if (!v || !v->is_object()) return r;
  try {
    if (auto it = v->find("start"); it != v->end() && it->is_number_unsigned()) {
      r.start = it->get<std::uint64_t>();
    }
    auto port = v->find("port");
    auto password = v->find("password");
    // Port and password count only as a pair; with either absent or mistyped, settings stay unset
    // while a start already read is kept.
    if (port != v->end() && port->is_number_integer() && password != v->end() &&
        password->is_string()) {
      r.settings = RunSettings{port->get<int64_t>(), password->get<std::string>()};
    }
  } catch (const json::Value::exception&) {
    return PidRecord{.pid = pid, .start = std::nullopt, .settings = std::nullopt};
  }
  return r;
}

}  // namespace vq::services
