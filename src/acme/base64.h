#pragma once
// Base64 in the two alphabets of RFC 4648: the URL-safe one without padding
// that ACME's signed requests use, and the decoding of keys that arrive in
// either alphabet, padded or not.

#include <optional>
#include <string>
#include <string_view>

namespace vq::acme {

// URL-safe alphabet, no padding.
std::string base64Url(std::string_view bytes);

enum class Base64Form { kUrlUnpadded, kUrlPadded, kStdUnpadded, kStdPadded };

// The bytes of text in exactly that form; none when a character, the
// padding or the length does not fit it. Non-zero bits in the last
// character past the last whole byte are dropped, not refused.
std::optional<std::string> decodeBase64(std::string_view text, Base64Form form);

}  // namespace vq::acme
