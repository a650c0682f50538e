/*
 * Turns bytes into unpadded URL-safe Base64 and decodes four Base64 forms back to bytes. Both
 * directions shift input into a bit accumulator and take groups off its top: six bits per
 * character when encoding, eight per byte when decoding. Decoding looks characters up in reverse
 * tables built from the same alphabets.
 */
#include "acme/base64.h"

#include <array>
#include <cstdint>

namespace vq::acme {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unlisted bytes stay -1, which the decoder refuses; '=' is among them, so padding in an unpadded
// form fails.
std::array<int8_t, 256> reverseOf(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  r.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return r;
}

}  // namespace

std::string base64Url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kUrl[(acc >> bits) & 0x3F]);
    }
  }
  // One or two input bytes beyond a multiple of three leave 2 or 4 bits, zero-filled on the right:
  // "A" (0x41) gives index 16, then 16 again, so "QQ".
  if (bits > 0) out.push_back(kUrl[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text, Base64Form form) {
  const bool url = form == Base64Form::kUrlUnpadded || form == Base64Form::kUrlPadded;
  const bool padded = form == Base64Form::kUrlPadded || form == Base64Form::kStdPadded;
  static const auto urlRev = reverseOf(kUrl);
  static const auto stdRev = reverseOf(kStd);
  const auto& rev = url ? urlRev : stdRev;
  if (padded) {
    // Padded text comes in whole groups of four. At most two '=' are stripped, so in "Q===" one
    // remains and fails the lookup.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = rev[c];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Bits left over past the last whole byte are ignored, as the usual
  // decoders do: a key that decodes there decodes here ("QR" is "A").
  return out;
}

}  // namespace vq::acme
