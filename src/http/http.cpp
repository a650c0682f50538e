/*
 * Holds the data side of a request: header fields, query and cookie lookup, cancellation, and the
 * split of a request target into path and query, plus the plain error answer. parseRequestTarget()
 * decodes through unescape() with two degrees of strictness: a bad escape in the path fails the
 * whole target, one in the query drops just its pair. Header, query and cookie lookups scan in
 * order and return a copy of the first match. RequestContext alone takes a lock, because
 * registering and cancelling may happen on different threads.
 */
#include "http/http.h"

#include <algorithm>

#include "util/text.h"

namespace vq::http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Optional white space of HTTP is blank and tab only, unlike vq::trimSpace.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The query as url.ParseQuery reads it: pairs split at '&', a pair holding
// ';' or a bad escape is dropped, '+' is a blank.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // Splitting comes before decoding, so %26 or %3D inside a value stays part of it.
    // "a=1&b=%zz&c" yields a with "1" and c with empty text; b is dropped.
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFoldAscii(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::ranges::any_of(fields_,
                             [&](const Field& f) { return equalFoldAscii(f.first, name); });
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFoldAscii(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  // The new field goes to the end, not to the old one's place. The arguments must not view into
  // this object's own fields, which del() changes before add() copies.
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldAscii(f.first, name); });
}

bool RequestContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void RequestContext::onCancel(std::function<void()> fn) {
  {
    // The check and the push share one lock with cancel(), so a callback is either in the list
    // that cancel() takes or run below, never lost in between.
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(fn));
      return;
    }
  }
  // Run without the lock: fn may call back into this context, and std::mutex cannot be locked
  // twice by one thread.
  fn();
}

void RequestContext::cancel() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Taking the list under the lock and returning early on a second call make each callback run
    // once. They run after the lock is released, in the order they were added, and already see
    // cancelled() as true.
    fns.swap(callbacks_);
  }
  for (auto& fn : fns) fn();
}

std::string Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

std::string Request::queryValue(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return {};
}

bool Request::hasQuery(std::string_view name) const {
  return std::ranges::any_of(query, [&](const auto& kv) { return kv.first == name; });
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& line : headers.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(part.substr(eq + 1));
      // The size check keeps a value that is a single quote from counting as both opening and
      // closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void StatusRecorder::writeHeader(int status) {
  // Keeps the first status, yet passes every call on: ignoring later ones is left to the inner
  // writer.
  if (status_ == 0) status_ = status;
  inner_.writeHeader(status);
}

bool StatusRecorder::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  return inner_.write(data);
}

void writePlainError(ResponseWriter& w, int status, std::string_view text) {
  Headers& h = w.header();
  // A length set for the intended body would not fit the error text; the writer would cut the text
  // or close the connection.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.write(body);
}

std::optional<std::string> unescape(std::string_view s, bool queryMode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" fails, "%41" gives 4 * 16 + 1 = 65, 'A'. The
      // decoded byte is not checked, so %2F becomes '/' and %00 a NUL in the result.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && queryMode) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool parseRequestTarget(std::string_view target, Request& r) {
  std::string absolute;
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    auto at = t.find_first_of("/?", t.find("://") + 3);
    absolute = at == std::string_view::npos ? "/"
               : t[at] == '?'               ? "/" + std::string(t.substr(at))
                                            : std::string(t.substr(at));
    t = absolute;
  }
  if (t.empty() || t.front() != '/') return false;
  auto qm = t.find('?');
  r.rawPath = std::string(t.substr(0, qm));
  r.rawQuery = qm == std::string_view::npos ? std::string() : std::string(t.substr(qm + 1));
  auto decoded = unescape(r.rawPath, false);
  // On this failure rawPath and rawQuery are already overwritten, while path and query keep their
  // former values.
  if (!decoded) return false;
  r.path = std::move(*decoded);
  r.query = parseQuery(r.rawQuery);
  return true;
}

}  // namespace vq::http
