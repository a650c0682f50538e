/*
 * Sorts requests by plain text tests on the request line, status and user agent. isPageView takes
 * the method and URI from firstTwoWords and leaves out static resources through isStaticURI. The
 * agent tests are separate from it and from each other, so a crawler's request can still be a page
 * view here. No state is kept between calls.
 */
#include "features/stats/classify.h"

#include <string>

#include "util/text.h"

namespace vq::features::stats {

namespace {

// Entries must be lower case with their dot, because isStaticURI compares them with a lowered
// suffix.
constexpr std::array<std::string_view, 21> kStaticExts = {
    ".css",   ".js",  ".png", ".jpg", ".jpeg", ".gif", ".ico", ".svg", ".webp", ".avif", ".woff",
    ".woff2", ".ttf", ".eot", ".otf", ".map",  ".mp4", ".mp3", ".bmp", ".flv",  ".swf"};

// Matched as substrings of the lowered agent, so "bot" also hits "MyRobot/1.0"; a short new word
// can match more than intended.
constexpr std::array<std::string_view, 10> kCrawlerWords = {
    "spider", "bot", "crawl", "slurp", "baidu", "sogou", "yisou", "yandex", "semrush", "ahrefs"};

// The first two words of a request line split at runs of white space.
struct TwoWords {
  std::string_view first, second;
  bool both = false;
};
TwoWords firstTwoWords(std::string_view s) {
  TwoWords out;
  size_t i = 0;
  auto next = [&](std::string_view& w) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t from = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    w = s.substr(from, i - from);
    return !w.empty();
  };
  // The second word is sought only if the first exists. "GET  /a HTTP/1.1" gives GET and /a.
  out.both = next(out.first) && next(out.second);
  return out;
}

}  // namespace

bool isStaticURI(std::string_view uri) {
  uri = uri.substr(0, uri.find('?'));
  // Walks back to the last dot of the last segment: "/app.min.JS?v=1.2" is cut to "/app.min.JS"
  // and tested as ".js". A slash met first, as in "/v1.2/list", means there is no extension.
  for (size_t i = uri.size(); i-- > 0;) {
    const char c = uri[i];
    if (c == '/' || c == '\\') return false;
    if (c != '.') continue;
    const std::string ext = lowerAscii(uri.substr(i));
    for (auto e : kStaticExts)
      if (ext == e) return true;
    return false;
  }
  return false;
}

bool isSpiderUA(std::string_view agent) {
  const std::string lower = lowerAscii(agent);
  for (auto w : kCrawlerWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

ClientKind clientKind(std::string_view agent) {
  const std::string ua = lowerAscii(trimSpace(agent));
  auto has = [&](std::string_view w) { return ua.find(w) != std::string::npos; };
  if (ua.empty() || ua == "-") return ClientKind::Other;
  // WeChat is tested before the phone systems because its built-in browser names those too. Any
  // agent left unmatched counts as PC.
  if (has("micromessenger")) return ClientKind::WeChat;
  if (has("android")) return ClientKind::Android;
  if (has("iphone") || has("ipad") || has("ipod")) return ClientKind::IOS;
  return ClientKind::PC;
}

bool isPageView(std::string_view requestLine, std::string_view status) {
  const TwoWords w = firstTwoWords(requestLine);
  if (!w.both || (w.first != "GET" && w.first != "POST")) return false;
  // Compares text, which agrees with numeric order because parseAccessLine yields exactly three
  // digits.
  if (status >= std::string_view("400")) return false;
  return !isStaticURI(w.second);
}

}  // namespace vq::features::stats
