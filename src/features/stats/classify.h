#pragma once
// How a logged request is classed: a static resource or a page, a crawler
// or not, and the kind of client its user agent names.

#include <array>
#include <string_view>

namespace vq::features::stats {

enum class ClientKind { PC, Android, IOS, WeChat, Other };
inline constexpr std::array<std::string_view, 5> kClientKindNames = {"pc", "android", "ios",
                                                                     "wechat", "other"};
inline std::string_view clientKindName(ClientKind k) {
  return kClientKindNames[static_cast<size_t>(k)];
}

// The path's last segment (before any "?") ends in a static-resource
// extension (.css, .js, images, fonts, media), in any letter case.
bool isStaticURI(std::string_view uri);
// The user agent names a crawler.
bool isSpiderUA(std::string_view agent);
ClientKind clientKind(std::string_view agent);

// Counts towards page views: a GET or POST of a page (not a static
// resource) answered below 400; the request line needs a method and a URI.
bool isPageView(std::string_view requestLine, std::string_view status);

}  // namespace vq::features::stats
