#include "server/request_origin.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "util/text.h"

namespace vq::server {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Authority {
  std::string name;  // lower-cased, brackets kept for IPv6, a trailing dot too
  std::string port;  // digits, or empty
};

Authority splitAuthority(std::string_view a) {
  Authority out;
  std::string_view name = a;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    name = a.substr(0, close == std::string_view::npos ? a.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < a.size() && a[close + 1] == ':')
      out.port = std::string(a.substr(close + 2));
  } else if (auto colon = a.rfind(':'); colon != std::string_view::npos) {
    name = a.substr(0, colon);
    out.port = std::string(a.substr(colon + 1));
  }
  out.name = lower(name);
  return out;
}

// The name as the Host check compares it: "panel.example." is the same
// name to the resolver.
std::string withoutTrailingDot(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return name;
}

bool isIPAddress(const std::string& name) {
  std::string_view n = name;
  if (n.starts_with('[') && n.ends_with(']')) n = n.substr(1, n.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(n), ec);
  return !ec;
}

}  // namespace

std::string hostNameOf(std::string_view host) {
  std::string name = withoutTrailingDot(splitAuthority(trimSpace(host)).name);
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  return name;
}

bool hostAllowed(std::string_view host, const std::vector<std::string>& listed) {
  std::string_view h = trimSpace(host);
  if (h.empty()) return true;
  Authority a = splitAuthority(h);
  a.name = withoutTrailingDot(std::move(a.name));
  if (isIPAddress(a.name)) return true;
  if (a.name == "localhost" || a.name.ends_with(".localhost")) return true;
  return std::find(listed.begin(), listed.end(), a.name) != listed.end();
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
  origin = trimSpace(origin);
  bool https = false;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
  } else if (origin.starts_with("https://")) {
    https = true;
    origin.remove_prefix(8);
  } else {
    return false;  // "null" (a sandboxed or file page) and other schemes
  }
  if (origin.empty() || origin.find_first_of("/?#@") != std::string_view::npos) return false;
  Authority o = splitAuthority(origin);
  Authority h = splitAuthority(trimSpace(host));
  // A browser keeps "panel.example." and "panel.example" apart as origins
  // (and as sites for cookies): only a dot-less name is compared, so that a
  // page under the one is never taken for the panel's under the other.
  if (o.name.ends_with('.') || o.name != h.name) return false;
  const std::string originPort = !o.port.empty() ? o.port : https ? "443" : "80";
  // The panel speaks plain HTTP on the Host's port (80 when it names none);
  // HTTPS comes only from a proxy in front, on its default port.
  if (https) return originPort == "443" && (h.port.empty() || h.port == "443");
  return originPort == (h.port.empty() ? "80" : h.port);
}

bool isJSONMediaType(std::string_view contentType) {
  std::string type = lower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (type == "application/json") return true;
  auto slash = type.find('/');
  return slash != std::string::npos && type.ends_with("+json") && type.size() > slash + 6;
}

std::string listableHostName(std::string_view name) {
  std::string n = lower(trimSpace(name));
  if (n.ends_with('.')) n.pop_back();
  if (n.empty() || n.size() > 253) return {};
  std::size_t label = 0;
  for (char c : n) {
    if (c == '.') {
      if (label == 0) return {};
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return {};
  }
  if (label == 0) return {};
  return n;
}

}  // namespace vq::server
