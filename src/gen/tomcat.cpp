// The Tomcat base folder: the instance's own conf, webapps, temp, work and
// logs beside the untouched installation, and the connector port.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <random>
#include <system_error>

#include "gen/gen.h"
#include "platform/file.h"
#include "platform/free_port.h"

namespace vq::gen {

namespace {

bool xmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool equalsFold(std::string_view text, size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char a = text[at + i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

struct Span {
  size_t begin, end;
};

// The digits of the first `<Connector` + white space + `port="digits"`,
// letters compared without regard to case.
std::optional<Span> connectorPortDigits(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<' || !equalsFold(text, at, "<connector")) continue;
    size_t i = at + 10;
    size_t ws = i;
    while (i < text.size() && xmlSpace(text[i])) ++i;
    if (i == ws || !equalsFold(text, i, "port=\"")) continue;
    i += 6;
    size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits || i >= text.size() || text[i] != '"') continue;
    return Span{digits, i};
  }
  return std::nullopt;
}

// The value of the first `<Server` element's port when it is its first
// attribute, attribute letters compared without regard to case.
std::optional<Span> shutdownPortValue(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<' || !equalsFold(text, at, "<server")) continue;
    size_t i = at + 7;
    if (i >= text.size() || !xmlSpace(text[i])) continue;
    while (i < text.size() && xmlSpace(text[i])) ++i;
    if (!equalsFold(text, i, "port=\"")) return std::nullopt;
    const size_t value = i + 6;
    const size_t close = text.find('"', value);
    if (close == std::string_view::npos) return std::nullopt;
    return Span{value, close};
  }
  return std::nullopt;
}

// The value as a port number; nothing for "-1" (switched off) or junk.
std::optional<int> portNumber(std::string_view digits) {
  int port = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Tomcat's shutdown port: below the ephemeral ranges of Linux (32768 on)
// and Windows (49152 on), where any outgoing connection may hold a port
// when Tomcat starts; none of the stack's configured ports, and free now.
// The search begins at a random place, so that two roots whose Tomcats
// start at the same moment hardly ever pick the same one.
Result<int> chooseShutdownPort(const Config& cfg) {
  const int64_t taken[] = {cfg.port,       cfg.nginx.port, cfg.php.port,
                           cfg.mysql.port, cfg.redis.port, cfg.tomcat.port};
  constexpr int kCount = kTomcatShutdownPortEnd - kTomcatShutdownPortFirst;
  const int from = static_cast<int>(std::random_device{}() % kCount);
  for (int i = 0; i < kCount; ++i) {
    const int port = kTomcatShutdownPortFirst + (from + i) % kCount;
    if (std::find(std::begin(taken), std::end(taken), port) != std::end(taken)) continue;
    if (platform::loopbackPortFree(port)) return port;
  }
  return fail("无法为 Tomcat 选出空闲的关闭端口");
}

Status writeShutdownPort(const fs::path& file, std::string text, Span span, int port) {
  text.replace(span.begin, span.end - span.begin, fmt::format("{}", port));
  return platform::writeFileAtomic(file, text, fs::perms(0644));
}

bool statReadable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

Status applyTomcatPort(const fs::path& root, const Config& cfg) {
  const fs::path file = cfg.javaDir(root) / "conf" / "server.xml";
  auto data = platform::readFile(file);
  if (!data) return fail(data.error());
  std::string text = *data;
  if (auto span = connectorPortDigits(text)) {
    text.replace(span->begin, span->end - span->begin, fmt::format("{}", cfg.tomcat.port));
  }
  // Tomcat's own stop command talks to the shutdown port; switched off (as
  // Debian ships it), every stop would end Tomcat by force. A port is
  // chosen, and checked again at each start (PrepareTomcatStart).
  if (auto span = shutdownPortValue(text);
      span && std::string_view(text).substr(span->begin, span->end - span->begin) == "-1") {
    auto port = chooseShutdownPort(cfg);
    if (!port) return fail(port.error());
    return writeShutdownPort(file, text, *span, *port);
  }
  if (text == *data) return ok();
  return platform::writeFileAtomic(file, text, fs::perms(0644));
}

std::optional<int> tomcatShutdownPort(const fs::path& root, const Config& cfg) {
  auto text = platform::readFile(cfg.javaDir(root) / "conf" / "server.xml");
  if (!text) return std::nullopt;
  auto span = shutdownPortValue(*text);
  if (!span) return std::nullopt;
  return portNumber(std::string_view(*text).substr(span->begin, span->end - span->begin));
}

Status prepareTomcatStart(const fs::path& root, const Config& cfg) {
  if (auto st = ensureTomcatBase(root, cfg); !st) return st;
  // Tomcat that cannot open its shutdown port ends itself soon after it
  // started: a port taken meanwhile, or in the ephemeral range (where a
  // client's socket can hold it at any time), is moved.
  const fs::path file = cfg.javaDir(root) / "conf" / "server.xml";
  auto text = platform::readFile(file);
  if (!text) return fail(text.error());
  auto span = shutdownPortValue(*text);
  if (!span) return ok();
  auto now = portNumber(std::string_view(*text).substr(span->begin, span->end - span->begin));
  if (!now) return ok();  // switched off by hand after the base was made
  if (*now >= kTomcatShutdownPortFirst && *now < kTomcatShutdownPortEnd &&
      platform::loopbackPortFree(*now)) {
    return ok();
  }
  auto port = chooseShutdownPort(cfg);
  if (!port) return fail(port.error());
  return writeShutdownPort(file, *text, *span, *port);
}

Status ensureTomcatBase(const fs::path& root, const Config& cfg) {
  const fs::path base = cfg.javaDir(root);
  const fs::path home = cfg.serviceDir(root) / "tomcat";
  // conf/Catalina/localhost is where Tomcat writes the descriptor of each
  // application it deploys; its account writes there (launch.cpp).
  for (auto sub : {"conf", "conf/Catalina/localhost", "webapps", "temp", "work", "logs"}) {
    if (auto st = platform::makeDirs(base / sub); !st) return st;
  }
  if (!fileExists(base / "conf" / "server.xml") && statReadable(home / "conf")) {
    if (auto st = copyDir(home / "conf", base / "conf"); !st) return st;
  }
  std::error_code ec;
  const bool rootPresent = fs::exists(fs::status(base / "webapps" / "ROOT", ec)) && !ec;
  if (!rootPresent && statReadable(home / "webapps" / "ROOT")) {
    // A partial copy of ROOT still serves; the port matters more.
    (void)copyDir(home / "webapps" / "ROOT", base / "webapps" / "ROOT");
  }
  return applyTomcatPort(root, cfg);
}

}  // namespace vq::gen
