/*
 * Chooses a handler for a request by comparing its path, segment by segment, with the registered
 * patterns. Routes are added first; match() then cleans the path, decodes its segments and picks
 * the most specific route, a redirect or an error answer. bodyOptions() can run ahead of serve():
 * it leaves the matched route and the wildcard values in the request, and serve() matches anew
 * only when no route was left there. When both run, the gate is asked twice for a guarded route,
 * once to decide whether the body is worth reading and once to let the handler run.
 */
#include "http/router.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "http/html.h"
#include "util/log.h"

namespace vq::http {

namespace {

// "{}" holds no name and counts as literal text.
bool isWildcard(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool isCatchAll(const Route& r) {
  return r.pattern == "/";
}

// Matches the decoded segments of a path against a route's pattern and
// collects the wildcard values.
bool matchRoute(const Route& r, const std::vector<std::string_view>& raw,
                const std::vector<std::string>& decoded,
                std::map<std::string, std::string, std::less<>>* values) {
  if (isCatchAll(r)) return true;
  if (r.segments.size() != decoded.size()) return false;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    const std::string& seg = r.segments[i];
    if (isWildcard(seg)) {
      if (raw[i].empty()) return false;
      if (values) (*values)[seg.substr(1, seg.size() - 2)] = decoded[i];
    } else if (seg != decoded[i]) {
      return false;
    }
  }
  return true;
}

// True when a is more specific than b; both match the same path.
bool moreSpecific(const Route& a, const Route& b) {
  // The catch-all is compared first, because its pattern has no segments for the loop to look at.
  if (isCatchAll(a) != isCatchAll(b)) return isCatchAll(b);
  for (std::size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
    bool wa = isWildcard(a.segments[i]), wb = isWildcard(b.segments[i]);
    // The first place where just one has a wildcard decides: for "/a/b", "/a/{x}" beats "/{y}/b"
    // at the first segment.
    if (wa != wb) return wb;
  }
  return false;
}

bool methodMatches(const Route& r, std::string_view method) {
  return r.method == method || (r.method == "GET" && method == "HEAD");
}

// Location values must be ASCII; other bytes are sent %-escaped.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up compare as such; "é" in UTF-8 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {

void writeRedirect(Request& r, ResponseWriter& w, const std::string& location) {
  std::string loc = hexEscapeNonASCII(location);
  Headers& h = w.header();
  // Read before the headers are touched: a type that was already set also means that no body is
  // written here.
  bool hadType = h.has("Content-Type");
  h.set("Location", loc);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (!hadType && getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (!hadType && r.method == "GET")
    w.write("<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

// Keeps a stack of segments: "/a//b/../c/" pushes a and b, drops b at "..", pushes c and gives
// "/a/c/". A ".." at the root has nothing to drop, so the result cannot climb above "/". The kept
// views point into src, which must live until out is built.
std::string cleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string src = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  // path.Clean on a rooted path.
  std::vector<std::string_view> kept;
  std::string_view rest(src);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  if (src.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::handle(std::string_view method, std::string_view pattern, HandlerFunc handler,
                    RouteOptions options) {
  Route r;
  r.method = std::string(method);
  r.pattern = std::string(pattern);
  bool valid = pattern.starts_with('/') && (pattern == "/" || !pattern.ends_with('/'));
  if (pattern != "/") {
    for (auto seg : splitPath(pattern)) {
      // A pattern such as "/a//b" could not be reached, since match() redirects paths of that form
      // first.
      if (seg.empty()) valid = false;
      r.segments.emplace_back(seg);
    }
  }
  for (const auto& other : routes_) {
    if (other.method == r.method && other.pattern == r.pattern) valid = false;
  }
  if (!valid) {
    logf("路由注册错误: {} {}", method, pattern);
    std::abort();
  }
  r.handler = std::move(handler);
  r.options = options;
  // Matches and requests keep pointers into this vector, and growing it can move the routes, so
  // registration must end before requests are matched.
  routes_.push_back(std::move(r));
}

RouteMatch Router::match(std::string_view method, std::string_view rawPath,
                         std::string_view rawQuery) const {
  RouteMatch m;
  std::string cleaned = cleanURLPath(rawPath);
  if (cleaned != rawPath) {
    m.kind = RouteMatch::kRedirect;
    m.location = cleaned;
    if (!rawQuery.empty()) m.location += "?" + std::string(rawQuery);
    return m;
  }
  // Split before decoding, so an escaped slash stays inside its segment and does not make a new
  // one.
  auto raw = splitPath(rawPath);
  std::vector<std::string> decoded;
  decoded.reserve(raw.size());
  for (auto seg : raw) {
    auto d = unescape(seg, false);
    if (!d) {
      m.kind = RouteMatch::kBadRequest;
      return m;
    }
    decoded.push_back(std::move(*d));
  }

  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (!methodMatches(r, method) || !matchRoute(r, raw, decoded, nullptr)) continue;
    // On a tie the route registered earlier stays.
    if (!best || moreSpecific(r, *best)) best = &r;
  }
  if (best) {
    m.kind = RouteMatch::kRoute;
    m.route = best;
    // Values are collected only for the winner, so those of losing candidates do not get into the
    // map.
    matchRoute(*best, raw, decoded, &m.values);
    return m;
  }

  // The set sorts and removes duplicates, giving "GET, HEAD, POST". With a GET route on "/", every
  // path has an allowed method, so a POST that nothing claims ends in 405 here and not in 404.
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matchRoute(r, raw, decoded, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
  }
  if (allowed.empty()) return m;  // kNotFound
  m.kind = RouteMatch::kMethodNotAllowed;
  for (const auto& name : allowed) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += name;
  }
  return m;
}

RouteOptions Router::bodyOptions(Request& r) const {
  RouteMatch m = match(r.method, r.rawPath, r.rawQuery);
  RouteOptions none;
  none.bodyLimit = 0;
  none.mayBlock = false;
  if (m.kind != RouteMatch::kRoute) return none;
  // Kept even when the gate refuses below: serve() then goes straight to pass(), which answers the
  // refusal.
  r.route = m.route;
  r.pathValues = std::move(m.values);
  // A protected route without a live session is answered 401 before its
  // body matters, so nothing of it is read.
  if (m.route->options.guard == Guard::kSession && !gate_.admits(r)) return none;
  return m.route->options;
}

void Router::serve(Request& r, ResponseWriter& w) const {
  const Route* route = r.route;
  if (!route) {
    RouteMatch m = match(r.method, r.rawPath, r.rawQuery);
    switch (m.kind) {
      case RouteMatch::kRedirect:
        writeRedirect(r, w, m.location);
        return;
      case RouteMatch::kMethodNotAllowed:
        w.header().set("Allow", m.allow);
        writePlainError(w, 405, "Method Not Allowed");
        return;
      case RouteMatch::kNotFound:
        writePlainError(w, 404, "404 page not found");
        return;
      case RouteMatch::kBadRequest:
        writePlainError(w, 400, "400 Bad Request");
        return;
      case RouteMatch::kRoute:
        break;
    }
    r.pathValues = std::move(m.values);
    route = m.route;
  }
  // Asked here even if admits() already agreed, since only pass() can answer.
  if (route->options.guard == Guard::kSession && !gate_.pass(r, w)) return;
  route->handler(r, w);
}

}  // namespace vq::http
