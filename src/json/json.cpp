/*
 * Reads JSON text into nlohmann values, writes them back as text, and converts single values to
 * C++ types. Parsing first repairs bad UTF-8 and lone surrogates where needsRepair finds a reason
 * to, then feeds nlohmann's event parser into DomBuilder, which builds the tree on its own stack
 * of frames. Writing walks the tree with a similar stack in Writer and hands the leaves to
 * writeScalar. The readValue overloads and findMember then pick typed fields out of a parsed
 * value, reporting a mismatch as a Status that names the field's path.
 */
#include "json/json.h"

#include "util/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace vq::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII written as it is: runs of it are copied whole, which is
// most of any text (large stores are mostly such keys).
bool plainAscii(unsigned char c) {
  // Whatever writeString has to escape must be excluded here, since runs that pass are copied
  // unchanged. 0x7F passes.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends s as a quoted literal. Runs of plain characters are copied in one append, other ASCII is
// escaped, and multi-byte sequences are checked before they are copied, so the output is valid
// UTF-8 whatever the input.
void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plainAscii(c)) {
      size_t j = i + 1;
      while (j < s.size() && plainAscii(static_cast<unsigned char>(s[j]))) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A length of 0 means no valid sequence starts here. Only one byte is then skipped, so each
    // bad byte yields its own replacement character.
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// Shortest text that reads back as f; fixed notation unless the exponent is
// below -6 or at least 21, with the exponent's leading zero dropped (1e-07
// becomes 1e-7), close to how JavaScript prints numbers.
void writeFloat(std::string& out, double f) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  double a = std::fabs(f);
  // Zero is excluded by hand, as it is below 1e-6 but must print in fixed notation.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  // Within these bounds fixed notation needs at most about 25 characters, so the result of
  // to_chars needs no check.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    size_t n = s.size();
    // For 1e-07 the last four characters are e-07 and the 0 goes; 1e-10 has a 1 in that place and
    // stays as it is.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void newline(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void writeScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64_t maximum print correctly.
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      writeFloat(out, v.get<double>());
      break;
    case Value::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      break;
    default:
      // null; binary and discarded values never occur in answers
      out += "null";
      break;
  }
}

// Containers are walked with a stack of their own on the heap, as the
// reader builds them, so that no depth of nesting can use up the stack of
// the thread that writes (a worker's, under a sanitizer, overflowed at
// 9,999 levels).
class Writer {
 public:
  Writer(std::string& out, bool indent) : out_(out), indent_(indent) {}

  // Each turn of the loop either closes the top container or writes its next member. For {"a":[1]}
  // the object is opened, then "a": is written and the array opened on top of it; 1 is written,
  // and the two are closed in turn. Only the root's keys are sorted.
  void write(const Value& root, bool sortKeys) {
    open(root, sortKeys);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      // Members are indented by the number of open containers, and the closing bracket by one
      // less.
      const std::size_t depth = stack_.size();
      if (f.next == f.value->size()) {
        const bool array = f.value->is_array();
        stack_.pop_back();
        if (indent_) newline(out_, depth - 1);
        out_.push_back(array ? ']' : '}');
        continue;
      }
      // An empty order means the members go out in the order they are stored.
      const std::size_t i = f.order.empty() ? f.next : f.order[f.next];
      if (f.next > 0) out_.push_back(',');
      // Advanced before the child is opened, because f may be gone afterwards.
      ++f.next;
      if (indent_) newline(out_, depth);
      const Value* child;
      if (f.value->is_array()) {
        child = &f.value->get_ref<const Value::array_t&>()[i];
      } else {
        const auto& member =
            *(f.value->get_ref<const Value::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
        writeString(out_, member.first);
        out_ += indent_ ? ": " : ":";
        child = &member.second;
      }
      open(*child, false);  // may move the stack: f is not used after this
    }
  }

 private:
  struct Frame {
    // Borrowed: the tree being written must stay alive and unchanged until write returns.
    const Value* value;
    std::size_t next = 0;
    std::vector<std::size_t> order;  // members by key, for a sorted object
  };

  // Scalars and empty containers are written at once without a frame. A frame therefore has at
  // least one member, and an empty container prints as [] or {} even when indenting.
  void open(const Value& v, bool sortKeys) {
    if (!v.is_array() && !v.is_object()) return writeScalar(out_, v);
    const bool array = v.is_array();
    if (v.empty()) {
      out_ += array ? "[]" : "{}";
      return;
    }
    out_.push_back(array ? '[' : '{');
    Frame f{.value = &v, .next = 0, .order = {}};
    if (!array && sortKeys) {
      const auto& members = v.get_ref<const Value::object_t&>();
      f.order.resize(members.size());
      for (std::size_t k = 0; k < f.order.size(); ++k) f.order[k] = k;
      // The value is const, so positions are sorted instead of members: keys b, a, c give the
      // order 1, 0, 2.
      std::stable_sort(f.order.begin(), f.order.end(), [&](std::size_t a, std::size_t b) {
        return (members.begin() + static_cast<std::ptrdiff_t>(a))->first <
               (members.begin() + static_cast<std::ptrdiff_t>(b))->first;
      });
    }
    stack_.push_back(std::move(f));
  }

  std::string& out_;
  bool indent_;
  std::vector<Frame> stack_;
};

// nlohmann refuses bytes that are not UTF-8 inside strings and lone
// surrogate escapes; we take both as U+FFFD, like most readers. Rewrite them
// inside string literals before parsing so such files and bodies still load.
bool needsRepair(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 2 < s.size() && s[i + 1] == 'u' && (s[i + 2] == 'd' || s[i + 2] == 'D'))
      return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i] (s[i] == '\\'), or -1.
int escapeUnit(std::string_view s, size_t i) {
  // Also covers an i beyond the end, which repair relies on when it looks for the second half of a
  // pair.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int u = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    u = u * 16 + h;
  }
  return u;
}

// Copies the text and replaces only what is inside string literals. Bytes outside them stay as
// they are, so the parser still rejects garbage there.
std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back('"');
      ++i;
    } else if (c == '\\') {
      int u = escapeUnit(s, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        int low = escapeUnit(s, i + 6);
        // A high half followed by a low half is a proper pair, and all 12 characters are kept.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out += "\\ufffd";
        i += 6;
      } else {
        // Any other escape: copy the backslash and the next byte so an
        // escaped quote does not end the string here.
        out.append(s.substr(i, std::min<size_t>(2, s.size() - i)));
        i += 2;
      }
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t n = utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8, once for each bad byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Builds the value like nlohmann's own DOM parser, with three differences:
// a repeated key moves to the position of its last occurrence (so walking
// the members in order sees the values in the order the document gave
// them); members are collected with a hash index, since ordered_map inserts
// by linear search and a 4 MiB body of distinct keys would take minutes;
// and nesting deeper than 10000 levels fails instead of filling the
// stack of whoever copies or writes the value later.
class DomBuilder {
 public:
  static constexpr size_t kMaxDepth = 10000;

  explicit DomBuilder(Value& root) : root_(root) {}

  // The parser calls these handlers as it meets each token; returning false stops it. Every
  // finished value, scalar or container, goes through put, which places it in the innermost open
  // container.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t f, const std::string&) { return put(Value(f)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return put(Value(nullptr)); }
  bool start_object(std::size_t) { return open(true); }
  // The key waits in its object's frame until the value is complete, which may be after many
  // nested frames have come and gone.
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  // For {"a":1,"b":2,"a":3} the frame holds three members, of which the first is marked dead, and
  // the result is b:2, a:3.
  bool end_object() {
    Frame f = std::move(stack_.back());
    // The frame must be off the stack before put, so that the object lands in its parent and not
    // in itself.
    stack_.pop_back();
    Value obj = Value::object();
    auto& members = obj.get_ref<Value::object_t&>();
    members.reserve(f.members.size() - f.dead);
    for (size_t i = 0; i < f.members.size(); ++i) {
      if (f.live[i])
        members.Container::emplace_back(std::move(f.members[i].first),
                                        std::move(f.members[i].second));
    }
    return put(std::move(obj));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Value arr = std::move(stack_.back().array);
    stack_.pop_back();
    return put(std::move(arr));
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The first message wins.
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  // Serves both kinds of container: an array uses only the array field, an object all the fields
  // after it.
  struct Frame {
    bool object = false;
    Value array = Value::array();
    std::vector<std::pair<std::string, Value>> members;
    // Parallel to members: 0 where a later occurrence of the key has replaced the entry.
    std::vector<char> live;
    size_t dead = 0;
    // From each key to the position of its latest occurrence in members.
    std::unordered_map<std::string, size_t> index;
    std::string key;
  };

  bool put(Value v) {
    // No open container means this is the document's top value.
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (!f.object) {
      f.array.push_back(std::move(v));
      return true;
    }
    // The key is copied into the index here, since it is moved into members below. The position
    // recorded is the one the new member is about to take.
    auto [it, inserted] = f.index.try_emplace(f.key, f.members.size());
    if (!inserted) {
      f.live[it->second] = 0;
      ++f.dead;
      it->second = f.members.size();
    }
    f.members.emplace_back(std::move(f.key), std::move(v));
    f.live.push_back(1);
    return true;
  }
  bool open(bool object) {
    // Level 10000 still opens; the next one fails.
    if (stack_.size() >= kMaxDepth) {
      message_ = "exceeded max depth";
      return false;
    }
    stack_.emplace_back();
    stack_.back().object = object;
    return true;
  }

  Value& root_;
  std::vector<Frame> stack_;
  std::string message_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] parse
// error at ...": keep the readable part.
std::string readerMessage(std::string m) {
  if (m.starts_with("[json.exception.")) {
    if (size_t p = m.find("] "); p != std::string::npos) m.erase(0, p + 2);
  }
  return m;
}

// With strict set, anything but whitespace after the first value is an error; without it the rest
// is ignored.
Result<Value> parseWith(std::string_view text, bool strict) {
  // Checked here because nlohmann would skip the mark silently.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("invalid character at the start of the document (byte-order mark)");
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return fail("unexpected end of JSON input");
  // Declared outside the if, because text becomes a view of it and must stay valid through the
  // parse.
  std::string repaired;
  if (needsRepair(text)) {
    repaired = repair(text);
    text = repaired;
  }
  Value root;
  DomBuilder builder(root);
  bool good = false;
  try {
    good = Value::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::detail::input_format_t::json, strict);
  } catch (const std::exception& ex) {
    return fail(readerMessage(ex.what()));
  }
  if (!good) {
    // The message is empty when the builder was given no reason.
    return fail(readerMessage(builder.message().empty() ? "invalid JSON" : builder.message()));
  }
  return root;
}

std::string numberText(const Value& v) {
  std::string s;
  writeScalar(s, v);
  return s;
}

}  // namespace

// sortKeys orders the top-level object only; nested objects keep their stored order.
std::string write(const Value& v, WriteOptions opts) {
  std::string out;
  Writer(out, opts.indent).write(v, opts.sortKeys);
  return out;
}

void appendString(std::string& out, std::string_view s) {
  writeString(out, s);
}

// Reserving up front spares the member vector from growing, and moving its values, while the
// caller fills it.
Value objectWithRoom(std::size_t n) {
  Value v = Value::object();
  v.get_ref<Value::object_t&>().reserve(n);
  return v;
}

// Sorts the top level only, by bytes, so upper-case ASCII comes before lower-case; anything but an
// object comes back unchanged. The values are moved out of v, which is this function's own copy.
Value sortedKeys(Value v) {
  if (!v.is_object()) return v;
  std::vector<std::pair<std::string, Value>> items;
  items.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it)
    items.emplace_back(it.key(), std::move(it.value()));
  std::stable_sort(items.begin(), items.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Value out = objectWithRoom(items.size());
  for (auto& [k, val] : items) out[k] = std::move(val);
  return out;
}

// The whole text must be a single value.
Result<Value> parse(std::string_view text) {
  return parseWith(text, true);
}

// Reads the first value and ignores what follows: {"a":1} xyz gives the object.
Result<Value> parseFirst(std::string_view text) {
  return parseWith(text, false);
}

// The words used in error messages; the three ways a number can be stored share one.
std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Compares keys without regard to ASCII case, and the last match wins: for {"Name":1,"name":2}
// either spelling finds 2. This relies on DomBuilder keeping members in the order of their last
// occurrence. The pointer refers into obj and lasts only while obj is unchanged.
const Value* findMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (vq::equalFoldAscii(it.key(), key)) found = &it.value();
  }
  return found;
}

Status Fields::kindError(const Value& v, std::string_view fieldKind, std::string_view path) {
  // An empty path stands for the value itself rather than a field of it, so the message names no
  // field.
  if (path.empty()) return failf("cannot read {} into {}", kindName(v), fieldKind);
  return failf("cannot read {} into {} field {}", kindName(v), fieldKind, path);
}

// As in the overloads for numbers and booleans, null succeeds and leaves out as it was, so a
// default set beforehand survives. A failure leaves it untouched too.
Status readValue(const Value& v, std::string& out, std::string_view path) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return Fields::kindError(v, "text", path);
  out = v.get_ref<const std::string&>();
  return ok();
}

Status readValue(const Value& v, int64_t& out, std::string_view path) {
  if (v.is_null()) return ok();
  if (!v.is_number()) return Fields::kindError(v, "integer", path);
  // is_number_integer is true for unsigned values as well, hence the second test.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return ok();
  }
  // The parser stores integers without a minus sign as unsigned, so an ordinary 5 arrives here.
  // 9223372036854775808 is one too large and fails below, as does any float, even 1.0.
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return ok();
  }
  return failf("cannot read number {} into integer field {}", numberText(v), path);
}

Status readValue(const Value& v, int& out, std::string_view path) {
  // Starts from out so that a null, which leaves wide alone, writes the same value back.
  int64_t wide = out;
  if (auto st = readValue(v, wide, path); !st) return st;
  // With a 32-bit int, 3000000000 is read into wide but refused here.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return failf("cannot read number {} into integer field {}", wide, path);
  out = static_cast<int>(wide);
  return ok();
}

Status readValue(const Value& v, bool& out, std::string_view path) {
  if (v.is_null()) return ok();
  if (!v.is_boolean()) return Fields::kindError(v, "boolean", path);
  out = v.get<bool>();
  return ok();
}

Status readValue(const Value& v, double& out, std::string_view path) {
  if (v.is_null()) return ok();
  if (!v.is_number()) return Fields::kindError(v, "number", path);
  // Accepts integers too; beyond 2^53 they may be rounded.
  out = v.get<double>();
  return ok();
}

// Takes any kind, and unlike the typed overloads it stores a null instead of skipping it.
Status readValue(const Value& v, Value& out, std::string_view) {
  out = v;
  return ok();
}

}  // namespace vq::json
