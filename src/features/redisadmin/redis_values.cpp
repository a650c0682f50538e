#include "features/redisadmin/redis_values.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <vector>

#include "util/text.h"

namespace vq::features::redisadmin {

namespace {

using redisc::Client;
using redisc::Reply;

// Hashes and sets are read up to this many entries, lists, sorted sets and
// streams up to 100, whichever of that and kRedisValueBytes comes first.
constexpr int64_t kScannedEntries = 100000;
constexpr int64_t kRangedEntries = 100;

// Entries asked for by one page of a scan at most. The first asks for one:
// the sizes it shows set how many the next may ask for within the bytes
// left, so a hash of many huge values is not read a thousand at a time.
// Ranges (at most 100 entries) are asked for at once: the budget of the
// reply bounds what they hold.
constexpr int64_t kPageEntries = 1000;

// How a collection is read: by cursor pages (HSCAN, SSCAN), which may repeat
// an entry, or by index ranges (LRANGE, ZRANGE).
struct CollectionType {
  std::string_view type;
  std::string_view sizeCommand;
  std::string_view readCommand;
  bool scanned;
  size_t textsPerEntry;  // field and value, member and score, or one
  int64_t maxEntries;
};

constexpr CollectionType kCollections[] = {
    {"list", "LLEN", "LRANGE", false, 1, kRangedEntries},
    {"zset", "ZCARD", "ZRANGE", false, 2, kRangedEntries},
    {"hash", "HLEN", "HSCAN", true, 2, kScannedEntries},
    {"set", "SCARD", "SSCAN", true, 1, kScannedEntries},
};

const CollectionType* collectionFor(std::string_view type) {
  for (const auto& t : kCollections) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// Texts unaltered (a cut one to its last whole character), integers in
// decimal, anything else in a printed form, as toStrSlice gives them.
std::string printedText(const Reply& r) {
  if (r.isText()) return r.isCut() ? utf8Head(r.text) : r.text;
  if (r.isInteger()) return std::to_string(r.integer);
  if (r.isNil()) return "<nil>";
  std::string out = "[";
  for (size_t i = 0; i < r.list.size(); ++i) {
    if (i) out += ' ';
    out += printedText(r.list[i]);
  }
  return out + "]";
}

// Bytes the server holds for the text, whether or not all were kept.
size_t fullBytes(const Reply& r) {
  if (r.isText()) return r.isCut() ? static_cast<size_t>(r.fullLength) : r.text.size();
  return printedText(r).size();
}

// Adds texts and keeps the count of bytes taken and seen so far; `next`
// tells how many entries the next page may ask for within what is left.
struct Gathered {
  ValuePart part;
  size_t keptBytes = 0;
  size_t seenBytes = 0;
  int64_t seenEntries = 0;
  bool full = false;  // the bound of bytes or entries is reached

  size_t left() const { return kRedisValueBytes > keptBytes ? kRedisValueBytes - keptBytes : 0; }

  int64_t next(int64_t maxEntries) const {
    const size_t average = std::max<size_t>(1, seenBytes / std::max<int64_t>(1, seenEntries));
    const auto fit = static_cast<int64_t>(std::min<size_t>(left() / average, kPageEntries));
    return std::clamp<int64_t>(fit, 1, std::max<int64_t>(1, maxEntries - part.entries));
  }

  // One entry's texts. An entry with a text cut short is the last one: it
  // is kept when its first text holds something, and the reading ends.
  void take(std::span<const Reply> texts, int64_t maxEntries, json::Value& into) {
    bool cut = false;
    for (const auto& t : texts) {
      seenBytes += fullBytes(t);
      cut = cut || t.isCut();
    }
    ++seenEntries;
    if (cut && texts[0].isCut() && printedText(texts[0]).empty()) {
      full = true;
      return;
    }
    for (const auto& t : texts) {
      into.push_back(printedText(t));
      keptBytes += t.isText() ? t.text.size() : printedText(t).size();
    }
    ++part.entries;
    if (cut) ++part.cutEntries;
    full = cut || part.entries >= maxEntries || left() == 0;
  }
};

Result<ValuePart> readCollection(Client& c, const CollectionType& t, const std::string& key) {
  Gathered g;
  g.part.value = json::Value::array();
  std::unordered_set<std::string> seen;  // first texts of a scan's entries
  std::string cursor = "0";
  int64_t from = 0;
  int64_t count = t.scanned ? 1 : t.maxEntries;
  for (;;) {
    std::vector<std::string> args = {std::string(t.readCommand), key};
    if (t.scanned) {
      args.insert(args.end(), {cursor, "COUNT", std::to_string(count)});
    } else {
      args.insert(args.end(), {std::to_string(from), std::to_string(from + count - 1)});
      if (t.textsPerEntry == 2) args.emplace_back("WITHSCORES");
    }
    auto page = c.call(args, g.left());
    if (!page) return fail(page.error());
    const Reply* items = &*page;
    if (t.scanned) {
      if (!page->isList() || page->list.size() != 2 || !page->list[0].isText() ||
          !page->list[1].isList()) {
        return failf("{} 返回格式异常", t.readCommand);
      }
      cursor = page->list[0].text;
      items = &page->list[1];
    } else if (!page->isList()) {
      return failf("{} 返回格式异常", t.readCommand);
    }
    const auto& list = items->list;
    // A range answers at most what it asked for, whatever the server sends.
    const auto got = std::min<int64_t>(static_cast<int64_t>(list.size() / t.textsPerEntry),
                                       t.scanned ? kScannedEntries : count);
    for (int64_t e = 0; e < got && !g.full; ++e) {
      const size_t i = static_cast<size_t>(e) * t.textsPerEntry;
      if (t.scanned && !seen.insert(printedText(list[i])).second) continue;
      g.take(std::span(list).subspan(i, t.textsPerEntry), t.maxEntries, g.part.value);
    }
    if (g.full || (t.scanned ? cursor == "0" : got < count)) return std::move(g.part);
    from += got;
    count = g.next(t.maxEntries);
  }
}

// Stream entries in id order, as {id, fields: [field, value, ...]}; pages
// go on after the last id read.
Result<ValuePart> readStream(Client& c, const std::string& key) {
  Gathered g;
  g.part.value = json::Value::array();
  std::string start = "-";
  int64_t count = kRangedEntries;
  for (;;) {
    auto page = c.call({"XRANGE", key, start, "+", "COUNT", std::to_string(count)}, g.left());
    if (!page) return fail(page.error());
    if (!page->isList()) return fail("XRANGE 返回格式异常");
    for (const auto& entry : page->list) {
      if (!entry.isList() || entry.list.size() != 2 || !entry.list[0].isText() ||
          !entry.list[1].isList()) {
        return fail("XRANGE 返回格式异常");
      }
      // The id and the fields count as one entry of texts.
      std::vector<Reply> texts = {entry.list[0]};
      texts.insert(texts.end(), entry.list[1].list.begin(), entry.list[1].list.end());
      json::Value flat = json::Value::array();
      g.take(texts, kRangedEntries, flat);
      if (flat.empty()) break;
      json::Value fields = json::Value::array();
      for (size_t i = 1; i < flat.size(); ++i) fields.push_back(std::move(flat[i]));
      g.part.value.push_back({{"id", std::move(flat[0])}, {"fields", std::move(fields)}});
      start = "(" + entry.list[0].text;
      if (g.full) break;
    }
    if (g.full || static_cast<int64_t>(page->list.size()) < count) return std::move(g.part);
    count = g.next(kRangedEntries);
  }
}

Result<ValuePart> readString(Client& c, const std::string& key) {
  auto size = c.call({"STRLEN", key});
  const bool cut =
      size && size->isInteger() && static_cast<size_t>(size->integer) > kRedisValueBytes;
  ValuePart part;
  if (cut) {
    auto head = c.call({"GETRANGE", key, "0", std::to_string(kRedisValueBytes - 1)});
    if (!head) return fail(head.error());
    part.value = head->isText() ? utf8Head(head->text) : std::string();
    part.cutEntries = 1;
  } else {
    // Failures of GET leave the value null, as a key that vanished does.
    auto whole = c.call({"GET", key});
    part.value = whole && whole->isText() ? json::Value(std::move(whole->text)) : nullptr;
  }
  part.entries = 1;
  return part;
}

}  // namespace

std::string_view sizeCommandFor(std::string_view type) {
  if (const auto* t = collectionFor(type)) return t->sizeCommand;
  if (type == "string") return "STRLEN";
  if (type == "stream") return "XLEN";
  return {};
}

Result<ValuePart> readValuePart(Client& c, std::string_view type, const std::string& key) {
  if (const auto* t = collectionFor(type)) return readCollection(c, *t, key);
  if (type == "string") return readString(c, key);
  if (type == "stream") return readStream(c, key);
  return ValuePart{.value = nullptr};
}

std::string utf8Head(std::string_view text) {
  size_t end = text.size();
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) != 0x80) {
      if (byte >= 0xC0 && utf8SequenceLength(text, text.size() - back) == 0) end -= back;
      break;
    }
  }
  return std::string(text.substr(0, end));
}

}  // namespace vq::features::redisadmin
