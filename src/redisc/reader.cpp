/*
 * Encodes commands and parses replies by recursive descent over a buffered byte source. The first
 * byte of a reply's line picks its form; a bulk string then takes a counted run of bytes, and an
 * array recurses once per element. The buffer positions and the text budget are members shared by
 * the whole recursion, so a reader handles one reply at a time, and bytes buffered beyond it serve
 * the next.
 */
#include "redisc/reader.h"

#include <charconv>
#include <cstring>

namespace vq::redisc {

namespace {

// The whole text must be one signed decimal integer, as Redis writes them.
Result<int64_t> parseDecimal(std::string_view s) {
  // from_chars takes a minus sign but no plus or leading space; "12x" stops short of the end and
  // an overflow sets ec, so both fail.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return failf("协议错误: 无效的整数 \"{}\"", s);
  }
  return v;
}

}  // namespace

std::string encodeCommand(const std::vector<std::string>& args) {
  size_t size = 16;
  for (const auto& a : args) size += a.size() + 16;
  std::string out;
  out.reserve(size);
  out += fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    // The length counts bytes, so an argument may itself hold CR LF. GET and k go out as *2, $3,
    // GET, $1, k, each followed by CR LF.
    out += fmt::format("${}\r\n", a.size());
    out += a;
    out += "\r\n";
  }
  return out;
}

Status ReplyReader::fill() {
  // Callers arrive with every buffered byte consumed, so rewinding offers the source the whole
  // buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == kBufferSize) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = source_.readSome(std::span<char>(buf_ + end_, kBufferSize - end_));
  if (!n) return fail(n.error());
  end_ += *n;
  return ok();
}

Result<std::string> ReplyReader::readLine() {
  std::string line;
  for (;;) {
    const char* start = buf_ + begin_;
    const void* lf = std::memchr(start, '\n', end_ - begin_);
    size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end_ - begin_;
    // Tested before appending, so a peer that never sends LF cannot grow the line past kMaxLine,
    // terminator included.
    if (line.size() + take > kMaxLine) return fail("协议错误: 响应行过长");
    line.append(start, take);
    begin_ += take;
    if (lf) break;
    if (auto st = fill(); !st) return fail(st.error());
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

Status ReplyReader::readBulk(size_t n, size_t keep, std::string& out) {
  out.clear();
  // The length is only the server's claim: at most 1 MiB is reserved before the bytes arrive.
  out.reserve(std::min<size_t>(keep, 1 << 20));
  size_t done = 0;
  while (done < n + 2) {
    if (begin_ == end_) {
      if (auto st = fill(); !st) return st;
    }
    const size_t take = std::min(n + 2 - done, end_ - begin_);
    if (done < keep) out.append(buf_ + begin_, std::min(take, keep - done));
    begin_ += take;
    done += take;
  }
  return ok();
}

Result<Reply> ReplyReader::readReply() {
  return readReply(SIZE_MAX);
}

Result<Reply> ReplyReader::readReply(size_t textBudget) {
  budget_ = textBudget;
  auto r = readReplyAt(0);
  budget_ = SIZE_MAX;
  return r;
}

Result<Reply> ReplyReader::readReplyAt(int depth) {
  auto line = readLine();
  if (!line) return fail(line.error());
  if (line->empty()) return fail("空响应");
  std::string_view rest = std::string_view(*line).substr(1);
  switch ((*line)[0]) {
    case '+':
      return Reply::ofText(std::string(rest));
    case '-':
      if (depth == 0) return fail(std::string(rest), std::string(kErrorReply));
      return fail(std::string(rest));
    case ':': {
      auto v = parseDecimal(rest);
      if (!v) return fail(v.error());
      return Reply::ofInteger(*v);
    }
    case '$': {
      auto n = parseDecimal(rest);
      if (!n) return fail(n.error());
      if (*n == -1) return Reply::nil();
      if (*n < -1) return failf("协议错误: 无效的字符串长度 {}", *n);
      if (*n > kMaxBulk) return failf("协议错误: 字符串长度 {} 超出上限", *n);
      const auto length = static_cast<size_t>(*n);
      // With a budget of 10, texts of 6, 8 and 3 bytes keep 6, 4 and 0; the last two get
      // fullLength 8 and 3.
      const size_t keep = std::min(length, budget_);
      std::string data;
      if (auto st = readBulk(length, keep, data); !st) return fail(st.error());
      data.resize(keep);
      // SIZE_MAX stands for no limit and is not drawn down.
      if (budget_ != SIZE_MAX) budget_ -= keep;
      Reply r = Reply::ofText(std::move(data));
      if (keep < length) r.fullLength = *n;
      return r;
    }
    case '*': {
      auto n = parseDecimal(rest);
      if (!n) return fail(n.error());
      if (*n == -1) return Reply::nil();
      if (*n < -1) return failf("协议错误: 无效的数组长度 {}", *n);
      if (*n > kMaxArray) return failf("协议错误: 数组长度 {} 超出上限", *n);
      // The outermost array has depth 0, so 64 nested levels pass and a 65th fails, even an empty
      // one.
      if (depth >= kMaxDepth) return fail("协议错误: 数组嵌套过深");
      std::vector<Reply> items;
      // The count is only a claim: grow as elements arrive.
      items.reserve(static_cast<size_t>(std::min<int64_t>(*n, 1024)));
      for (int64_t i = 0; i < *n; ++i) {
        auto item = readReplyAt(depth + 1);
        if (!item) return fail(item.error());
        items.push_back(std::move(*item));
      }
      return Reply::ofList(std::move(items));
    }
    default:
      return failf("未知响应: {}", *line);
  }
}

}  // namespace vq::redisc
