/*
 * Builds the JSON answers of the API and reads JSON request bodies and whole numbers out of query
 * text. The error and success helpers each build an object and pass it to one writer, which sets
 * the headers, then the status, then the body. A request body comes either from a streaming reader
 * or from memory; both paths end as one text of limited length plus a flag that more was sent, and
 * the parser's result is judged with that flag.
 */
#include "http/envelope.h"

#include <limits>
#include <string>
#include <utility>

#include "http/router.h"
#include "util/text.h"

namespace vq::http {

namespace {

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// True when text, after leading white space, is nothing but number
// characters: a number there may have been cut by the limit.
bool numberRunsToEnd(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  for (; i < text.size(); ++i)
    if (!isNumberChar(text[i])) return false;
  return true;
}

// An oversized body is reported through tooLarge, not as a failure, so the caller can still use a
// value that ends within the bytes kept. Other read errors are returned as they are.
Result<std::string> readStreamedBody(BodyReader& reader, std::size_t limit, bool& tooLarge) {
  std::string out;
  char buf[16 * 1024];
  // At exactly limit bytes the loop reads once more: 0 bytes then means the body just fits,
  // anything else takes out past the limit and is cut off below.
  while (out.size() <= limit) {
    auto n = reader.read(buf, sizeof buf);
    if (!n) {
      if (n.error().is(kBodyTooLarge)) {
        tooLarge = true;
        break;
      }
      return fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() > limit) {
    out.resize(limit);
    tooLarge = true;
  }
  return out;
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const json::Value& v) {
  Headers& h = w.header();
  h.set("Content-Type", "application/json; charset=utf-8");
  h.set("Cache-Control", "no-store");
  w.writeHeader(status);
  // The line end is written apart: appending it could copy a large body.
  w.write(json::write(v, {.sortKeys = true}));
  w.write("\n");
}

void writeErr(ResponseWriter& w, int status, std::string_view message) {
  json::Value v = json::Value::object();
  v["error"] = std::string(message);
  v["ok"] = false;
  writeJSON(w, status, v);
}

void writeOK(ResponseWriter& w, json::Value&& fields) {
  if (!fields.is_object()) return writeOK(w, std::as_const(fields));
  json::Value v = std::move(fields);
  // An "ok" among the fields replaces the true; the keys are written sorted,
  // so where "ok" stands makes no difference.
  if (!v.contains("ok")) {
    v.get_ref<json::Value::object_t&>().reserve(v.size() + 1);
    v["ok"] = true;
  }
  writeJSON(w, 200, v);
}

void writeOK(ResponseWriter& w, const json::Value& fields) {
  json::Value v = json::objectWithRoom(fields.is_object() ? fields.size() + 1 : 1);
  v["ok"] = true;
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) v[it.key()] = it.value();
  }
  writeJSON(w, 200, v);
}

Result<json::Value> readBodyValue(const Request& r) {
  std::string streamed;
  std::string_view text;
  bool tooLarge = false;
  if (r.bodyReader) {
    auto got = readStreamedBody(*r.bodyReader, kJSONBodyLimit, tooLarge);
    if (!got) return fail(got.error());
    // text is only a view, so streamed has to hold the bytes until parsing is done.
    streamed = std::move(*got);
    text = streamed;
  } else {
    text = r.body;
    tooLarge = r.bodyTooLarge;
    if (text.size() > kJSONBodyLimit) {
      text = text.substr(0, kJSONBodyLimit);
      tooLarge = true;
    }
  }
  auto v = json::parseFirst(text);
  // A cut object or string fails to parse, but a cut number does not: 123 cut after 12 would pass
  // as 12. A number followed by a space before the cut is whole and is accepted.
  if (tooLarge && (!v || (v->is_number() && numberRunsToEnd(text))))
    return fail("http: request body too large", std::string(kBodyTooLarge));
  return v;
}

int64_t atoiDefault(std::string_view text, int64_t def) {
  text = trimSpace(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The magnitude may reach 2^63 for the most negative number.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, so n never exceeds limit. With n at 922337203685477580, a next
    // digit of 8 gives def for a positive number but still fits a negative one.
    if (n > (limit - d) / 10) return def;
    n = n * 10 + d;
    ++digits;
  }
  if (digits == 0) return def;
  // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -int64_t(n);
  return int64_t(n);
}

}  // namespace vq::http
