#include "features/stats/stats_pass.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "features/stats/access_line.h"
#include "features/stats/classify.h"
#include "features/stats/stats_engine.h"
#include "util/text.h"

namespace vq::features::stats {

namespace {

int64_t saturatingNumber(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
      return std::numeric_limits<int64_t>::max();
  }
  return n;
}

// Appends s with every byte that starts no valid UTF-8 sequence as U+FFFD:
// the text the JSON store writes, and so reads back, for s.
void appendValidUTF8(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + n;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.substr(i, j - i));
    i = j;
  }
}

// Counting one log's lines. The user agents of a log repeat endlessly, so
// their classing is remembered for the read (a bounded table), and the
// day's record is looked up again only when the day changes.
class Counter {
 public:
  Counter(const std::string& siteId, StatsData& data, std::set<std::string>& days)
      : siteId_(siteId), data_(data), days_(days) {}

  // False when the line is not in the format or its time does not parse.
  bool count(std::string_view line) {
    auto l = parseAccessLine(line);
    if (!l) return false;
    auto t = parseLogTime(l->time);
    if (!t) return false;
    SiteDay& d = dayOf(*t);
    ++d.reqs;
    d.bytes += saturatingNumber(l->bytes);
    // The keys as the store writes them (bytes that are not UTF-8 as
    // U+FFFD): kept raw, a visitor read back after a restart would not meet
    // its own next line and would count twice.
    key_.clear();
    appendValidUTF8(key_, l->addr);
    d.ips.add(key_, kAddressTableBytes);
    key_.push_back('|');
    appendValidUTF8(key_, l->agent);
    d.uvs.add(key_, kVisitorTableBytes);
    const Agent a = agent(l->agent);
    ++d.clients[static_cast<size_t>(a.kind)];
    if (a.spider) ++d.spiders;
    if (isPageView(l->request, l->status)) ++d.pv;
    return true;
  }

 private:
  struct Agent {
    ClientKind kind;
    bool spider;
  };
  static constexpr size_t kAgentCache = 4096;

  SiteDay& dayOf(const LogTime& t) {
    DayBuf buf;
    const std::string_view text = dayText(t, buf);
    if (!day_ || text != std::string_view(dayText_.data(), dayText_.size())) {
      dayText_ = buf;
      std::string key(text);
      day_ = &data_.days[key][siteId_];
      days_.insert(std::move(key));
    }
    return *day_;
  }

  Agent agent(std::string_view ua) {
    agentKey_.assign(ua);
    if (auto it = agents_.find(agentKey_); it != agents_.end()) return it->second;
    const Agent a{clientKind(ua), isSpiderUA(ua)};
    if (agents_.size() >= kAgentCache) agents_.clear();
    agents_.emplace(agentKey_, a);
    return a;
  }

  const std::string& siteId_;
  StatsData& data_;
  std::set<std::string>& days_;
  SiteDay* day_ = nullptr;
  DayBuf dayText_{};
  std::string key_, agentKey_;
  std::unordered_map<std::string, Agent> agents_;
};

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LogRead countLog(const std::filesystem::path& log, int64_t offset, bool count,
                 const std::string& siteId, StatsData& data) {
  LogRead out;
  std::ifstream in(log, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < 0) return out;
  out.opened = true;
  if (size < offset) offset = 0;  // truncated or replaced: read it anew
  out.offset = offset;
  if (size == offset) return out;
  in.seekg(offset);
  if (!in) return out;

  Counter counter(siteId, data, out.days);
  // buf holds [from, filled): bytes read but not yet taken as lines.
  std::string buf(kReadBlock, '\0');
  size_t from = 0, filled = 0;
  bool eof = false;
  for (;;) {
    const char* base = buf.data();
    const void* lf = std::memchr(base + from, '\n', filled - from);
    if (lf) {
      const size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base);
      if (end + 1 - from > kMaxLine) break;
      if (count && counter.count(withoutCR({base + from, end - from}))) ++out.counted;
      out.offset += static_cast<int64_t>(end + 1 - from);
      from = end + 1;
      continue;
    }
    const size_t pending = filled - from;
    if (eof) {
      // The last line, without its line feed.
      std::string_view line = withoutCR({base + from, pending});
      if (pending > 0 && pending <= kMaxLine && parseAccessLine(line)) {
        if (count && counter.count(line)) ++out.counted;
        out.offset += static_cast<int64_t>(pending);
      }
      break;
    }
    if (pending >= kMaxLine) break;  // a line longer than the limit
    // Move what is pending to the front and make room for another block.
    if (from > 0) {
      std::memmove(buf.data(), buf.data() + from, pending);
      from = 0;
      filled = pending;
    }
    if (buf.size() - filled < kReadBlock / 2)
      buf.resize(std::min(buf.size() * 2, kMaxLine + kReadBlock));
    in.read(buf.data() + filled, static_cast<std::streamsize>(buf.size() - filled));
    const auto got = static_cast<size_t>(in.gcount());
    filled += got;
    if (got == 0 || !in) eof = true;
  }
  return out;
}

}  // namespace vq::features::stats
