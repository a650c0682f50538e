#include "features/services/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"
#include "util/text.h"

namespace vq::server {

namespace {

// a * b, or the largest int64 when the product does not fit: a page so far
// back behaves like any page beyond the lines read.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

Result<TailPage> readTailPage(const fs::path& path, int64_t page, int64_t n) {
  page = std::max<int64_t>(page, 1);
  n = std::max<int64_t>(n, 1);
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail(sysErrorText("open", path, EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(sysErrorText("open", path, errno ? errno : ENOENT));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < 0) return fail(sysErrorText("seek", path, errno ? errno : EIO));

  const int64_t wanted = saturatingMul(page, n);
  TailPage out;
  // Blocks in the order read (newest first); joined in file order below.
  std::vector<std::string> blocks;
  int64_t p = size;
  int64_t lineFeeds = 0;
  while (p > 0 && out.bytesRead < kTailReadLimit) {
    const int64_t len = std::min<int64_t>(p, kTailBlock);
    p -= len;
    std::string block(static_cast<size_t>(len), '\0');
    in.seekg(p);
    in.read(block.data(), len);
    if (in.gcount() != len) return fail(sysErrorText("read", path, errno ? errno : EIO));
    out.bytesRead += len;
    lineFeeds += std::count(block.begin(), block.end(), '\n');
    blocks.push_back(std::move(block));
    if (lineFeeds > wanted) break;
  }

  std::string text;
  text.reserve(static_cast<size_t>(out.bytesRead));
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) text += *it;

  std::vector<std::string_view> lines = splitFileLines(text);
  // The first line read may have begun before p.
  if (p > 0 && !lines.empty()) lines.erase(lines.begin());

  const int64_t count = static_cast<int64_t>(lines.size());
  const int64_t skip = saturatingMul(n, page - 1);
  const int64_t e = std::max<int64_t>(count - skip, 0);
  const int64_t s = std::max<int64_t>(e - n, 0);
  for (int64_t i = s; i < e; ++i) {
    if (i > s) out.text.push_back('\n');
    out.text.append(lines[static_cast<size_t>(i)]);
  }
  out.more = s > 0 || p > 0;
  return out;
}

}  // namespace vq::server
