#pragma once
// What kind of bytes a file holds, for the Content-Type of file answers:
// by the name's extension where it is a known one, else by sniffing the
// first bytes as browsers do (the WHATWG MIME sniffing rules).

#include <cstddef>
#include <string_view>

namespace vq::http {

// The media type of an extension (".png", ".HTML": the dot included, any
// letter case); empty for one the table does not know. Text types carry
// "; charset=utf-8".
std::string_view mediaTypeByExtension(std::string_view ext);

// How many leading bytes sniffMediaType looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type that the first bytes of a body show; "text/plain;
// charset=utf-8" for bytes without binary control characters, else
// "application/octet-stream".
std::string_view sniffMediaType(std::string_view head);

}  // namespace vq::http
