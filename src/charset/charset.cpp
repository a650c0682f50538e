#include "charset/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace vq::charset {

namespace {

// The double-byte sets through the C library's iconv. Their names are the
// plain ones: glibc's "GBK" is Windows' code page 936 (0x80 is the euro
// sign), and "BIG5" is the original set, without the Hong Kong additions
// that would accept some simplified characters.
struct DoubleByteSet {
  const char* iconvName;
  unsigned char trailLowEnd;  // trail bytes: 0x40..trailLowEnd and trailHighStart..0xFE
  unsigned char trailHighStart;
  std::string_view displayName;
};

constexpr DoubleByteSet kGBKSet{"GBK", 0x7E, 0x80, "GBK"};
constexpr DoubleByteSet kBig5Set{"BIG5", 0x7E, 0xA1, "Big5"};

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

Result<IconvHandle> openIconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return failf("iconv {} -> {}: {}", from, to, std::strerror(errno));
  }
  return IconvHandle(cd);
}

// How many bytes at p make one bad sequence: a lead byte and a trail byte
// that fit together are one character the set lacks; anything else is a
// stray byte.
size_t badSequenceLength(const DoubleByteSet& set, const unsigned char* p, size_t left) {
  if (left < 2 || p[0] < 0x81 || p[0] == 0xFF) return 1;
  const unsigned char t = p[1];
  const bool trail = (t >= 0x40 && t <= set.trailLowEnd) || (t >= set.trailHighStart && t <= 0xFE);
  return trail ? 2 : 1;
}

// Runs one iconv pass over the whole input into out. onBad is asked what to
// do at a sequence iconv refuses: it appends its replacement and answers
// how many input bytes to skip, or 0 to stop with an error.
template <class OnBad>
Status runIconv(iconv_t cd, std::string_view in, std::string& out, OnBad onBad) {
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[16 * 1024];
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    const size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) return failf("iconv: {}", std::strerror(errno));
    const size_t skip = onBad(reinterpret_cast<const unsigned char*>(src), srcLeft);
    if (skip == 0) return fail("unrepresentable", std::string(kUnrepresentable));
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return ok();
}

std::string decodeDoubleByte(std::string_view bytes, const DoubleByteSet& set) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto cd = openIconv("UTF-8", set.iconvName);
  if (!cd) {
    // Without the converter no byte above ASCII can be read.
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else {
        appendUTF8(out, kReplacementChar);
      }
    }
    return out;
  }
  (void)runIconv(static_cast<iconv_t>(cd->get()), bytes, out,
                 [&](const unsigned char* p, size_t left) {
                   appendUTF8(out, kReplacementChar);
                   return badSequenceLength(set, p, left);
                 });
  return out;
}

Result<std::string> encodeDoubleByte(std::string_view text, const DoubleByteSet& set) {
  auto cd = openIconv(set.iconvName, "UTF-8");
  if (!cd) return fail(cd.error());
  std::string out;
  out.reserve(text.size());
  auto st = runIconv(static_cast<iconv_t>(cd->get()), text, out,
                     [](const unsigned char*, size_t) { return size_t(0); });
  if (!st) {
    if (st.error().is(kUnrepresentable)) {
      return fail(fmt::format("text holds a character that {} cannot represent", set.displayName),
                  std::string(kUnrepresentable));
    }
    return fail(st.error());
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto unit = [&](size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // appendUTF8 writes an unpaired surrogate as U+FFFD.
    appendUTF8(out, u);
  }
  if (i < bytes.size()) appendUTF8(out, kReplacementChar);
  return out;
}

std::string encodeUTF16(std::string_view text, bool bigEndian) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out.push_back(bigEndian ? hi : lo);
    out.push_back(bigEndian ? lo : hi);
  };
  for (size_t i = 0; i < text.size();) {
    const char32_t cp = decodeUTF8(text, i);
    if (cp < 0x10000) {
      put(cp);
    } else {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

}  // namespace

std::string decode(std::string_view bytes, Charset from) {
  switch (from) {
    case Charset::kGBK:
      return decodeDoubleByte(bytes, kGBKSet);
    case Charset::kBig5:
      return decodeDoubleByte(bytes, kBig5Set);
    case Charset::kUTF16LE:
      return decodeUTF16(bytes, false);
    case Charset::kUTF16BE:
      return decodeUTF16(bytes, true);
  }
  return std::string(bytes);
}

Result<std::string> encode(std::string_view text, Charset to) {
  switch (to) {
    case Charset::kGBK:
      return encodeDoubleByte(text, kGBKSet);
    case Charset::kBig5:
      return encodeDoubleByte(text, kBig5Set);
    case Charset::kUTF16LE:
      return encodeUTF16(text, false);
    case Charset::kUTF16BE:
      return encodeUTF16(text, true);
  }
  return std::string(text);
}

}  // namespace vq::charset
