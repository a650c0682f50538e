#include "platform/double_byte.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace vq::platform {

namespace {

// glibc's "GBK" is code page 936, and "BIG5" the original set.
const char* iconvName(DoubleByteSet set) {
  return set == DoubleByteSet::kGBK ? "GBK" : "BIG5";
}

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
    if (skip == 0) return fail("no code in the set", std::string(kNoCodeInSet));
    src += skip;
    srcLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return ok();
}

}  // namespace

std::string decodeDoubleByte(std::string_view bytes, DoubleByteSet set,
                             const BadSequenceLength& badLength) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  auto cd = openIconv("UTF-8", iconvName(set));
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
                   return badLength(p, left);
                 });
  return out;
}

Result<std::string> encodeDoubleByte(std::string_view text, DoubleByteSet set) {
  auto cd = openIconv(iconvName(set), "UTF-8");
  if (!cd) return fail(cd.error());
  std::string out;
  out.reserve(text.size());
  auto st = runIconv(static_cast<iconv_t>(cd->get()), text, out,
                     [](const unsigned char*, size_t) { return size_t(0); });
  if (!st) return fail(st.error());
  return out;
}

}  // namespace vq::platform
