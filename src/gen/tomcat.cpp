// The Tomcat base folder: the instance's own conf, webapps, temp, work and
// logs beside the untouched installation, and the connector port.

#include <fmt/format.h>

#include <optional>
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

// The value of the first `<Server` element's port when it is "-1" (the
// shutdown port switched off), attribute letters compared without regard
// to case.
std::optional<Span> disabledShutdownPort(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '<' || !equalsFold(text, at, "<server")) continue;
    size_t i = at + 7;
    if (i >= text.size() || !xmlSpace(text[i])) continue;
    while (i < text.size() && xmlSpace(text[i])) ++i;
    if (!equalsFold(text, i, "port=\"-1\"")) return std::nullopt;
    return Span{i + 6, i + 8};
  }
  return std::nullopt;
}

bool statReadable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

Status ApplyTomcatPort(const fs::path& root, const Config& cfg) {
  const fs::path file = cfg.JavaDir(root) / "conf" / "server.xml";
  auto data = readFile(file);
  if (!data) return fail(data.error());
  std::string text = *data;
  if (auto span = connectorPortDigits(text)) {
    text.replace(span->begin, span->end - span->begin, fmt::format("{}", cfg.tomcat.port));
  }
  // Tomcat's own stop command talks to the shutdown port; switched off (as
  // Debian ships it), every stop would end Tomcat by force. A port free
  // now is chosen once and kept from then on.
  if (auto span = disabledShutdownPort(text)) {
    auto port = platform::freeLoopbackPort();
    if (!port) return fail(port.error());
    text.replace(span->begin, span->end - span->begin, fmt::format("{}", *port));
  }
  if (text == *data) return ok();
  return writeFileAtomic(file, text, fs::perms(0644));
}

Status EnsureTomcatBase(const fs::path& root, const Config& cfg) {
  const fs::path base = cfg.JavaDir(root);
  const fs::path home = cfg.ServiceDir(root) / "tomcat";
  for (auto sub : {"conf", "webapps", "temp", "work", "logs"}) {
    if (auto st = makeDirs(base / sub); !st) return st;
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
  return ApplyTomcatPort(root, cfg);
}

}  // namespace vq::gen
