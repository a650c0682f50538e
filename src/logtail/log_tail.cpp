#include "logtail/log_tail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <system_error>

#include "platform/file.h"
#include "platform/path_text.h"

namespace vq::logtail {

namespace {

// a * b, or the largest int64 when the product does not fit: a page so far
// back behaves like any page beyond the lines read.
int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// Opens the file for reading and gives its size.
Result<int64_t> openSized(const std::filesystem::path& path, std::ifstream& in) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return fail(platform::sysErrorText("open", path, EISDIR));
  in.open(path, std::ios::binary);
  if (!in) return fail(platform::sysErrorText("open", path, errno ? errno : ENOENT));
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < 0) return fail(platform::sysErrorText("seek", path, errno ? errno : EIO));
  return static_cast<int64_t>(size);
}

}  // namespace

// Two passes over the blocks at the end. The first reads them backwards
// into one block-sized buffer, counting line feeds and noting where the
// page's first and last lines lie; the second reads the page's bytes alone.
// The blocks are never held together, so even a file without line breaks
// costs one block of memory, and a page only its own size.
Result<TailPage> readTailPage(const std::filesystem::path& path, int64_t page, int64_t n,
                              int64_t readLimit) {
  page = std::max<int64_t>(page, 1);
  n = std::max<int64_t>(n, 1);
  std::ifstream in;
  auto sized = openSized(path, in);
  if (!sized) return fail(sized.error());
  const int64_t size = *sized;
  auto readAt = [&](int64_t at, char* into, int64_t len) {
    in.seekg(at);
    in.read(into, len);
    return in.gcount() == len;
  };

  const int64_t wanted = saturatingMul(page, n);    // lines up to the page's first
  const int64_t skip = saturatingMul(n, page - 1);  // newer lines than the page's last
  TailPage out;
  std::string block(static_cast<size_t>(std::min<int64_t>(size, kTailBlock)), '\0');
  int64_t p = size;
  int64_t lineFeeds = 0;  // every LF read, those at the very end included
  // The text ends before the LFs at the very end of the file; the LFs before
  // that end separate lines and are counted from the end.
  int64_t textEnd = -1;
  int64_t separators = 0, atSkip = -1, atWanted = -1, oldest = -1;
  while (p > 0 && out.bytesRead < readLimit) {
    const int64_t len = std::min<int64_t>(p, kTailBlock);
    p -= len;
    if (!readAt(p, block.data(), len))
      return fail(platform::sysErrorText("read", path, errno ? errno : EIO));
    out.bytesRead += len;
    for (int64_t i = len; i-- > 0;) {
      if (block[static_cast<size_t>(i)] != '\n') {
        if (textEnd < 0) textEnd = p + i + 1;
        continue;
      }
      ++lineFeeds;
      if (textEnd < 0) continue;
      ++separators;
      oldest = p + i;
      if (separators == skip) atSkip = p + i;
      if (separators == wanted) atWanted = p + i;
    }
    if (lineFeeds > wanted) break;
  }
  if (textEnd < 0) textEnd = p;

  // The first line read may have begun before p: it is not counted.
  const int64_t count = p > 0 ? separators : separators + 1;
  const int64_t newer = std::min(skip, count);
  const int64_t take = std::min(n, count - newer);
  out.more = count - newer - take > 0 || p > 0;
  if (take == 0) return out;
  const int64_t to = newer == 0 ? textEnd : atSkip;
  const int64_t from = newer + take == wanted && atWanted >= 0 ? atWanted + 1
                       : p > 0                                 ? oldest + 1
                                                               : 0;
  out.text.resize(static_cast<size_t>(to - from));
  if (!readAt(from, out.text.data(), to - from))
    return fail(platform::sysErrorText("read", path, errno ? errno : EIO));
  return out;
}

// The window is read whole: it is bounded, and a line-by-line reader
// would hold as much for the kept lines anyway.
Result<std::vector<std::string>> readTailLines(const std::filesystem::path& path, int64_t n) {
  n = std::max<int64_t>(n, 1);
  std::ifstream in;
  auto sized = openSized(path, in);
  if (!sized) return fail(sized.error());
  const int64_t size = *sized;
  const int64_t start = size > kTailWindow ? size - kTailWindow : 0;
  std::string window(static_cast<size_t>(size - start), '\0');
  in.seekg(start);
  in.read(window.data(), static_cast<std::streamsize>(window.size()));
  if (in.gcount() != static_cast<std::streamsize>(window.size()))
    return fail(platform::sysErrorText("read", path, errno ? errno : EIO));

  std::string_view rest(window);
  if (start > 0) {
    const size_t lf = rest.find('\n');
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  // Only the newest n are held: a window of empty lines has millions.
  std::deque<std::string_view> lines;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (static_cast<int64_t>(line.size()) > kTailMaxLine)
      return failf("read {}: line longer than {} bytes", platform::pathToUtf8(path), kTailMaxLine);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (static_cast<int64_t>(lines.size()) > n) lines.pop_front();
  }
  return std::vector<std::string>(lines.begin(), lines.end());
}

}  // namespace vq::logtail
