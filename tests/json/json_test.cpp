/*
 * Checks the JSON code in both directions: text to value, value to record, and back to text.
 * Tables of small cases pin down the exact bytes written, the texts accepted and the messages of
 * failed decodes. The record tests share two sample structs whose fields() functions name the
 * members once for reading and writing. Decoding tests go through decodeText, which parses first
 * and then decodes into a record holding its defaults, so a default still in place shows that a
 * member was left alone.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace vq::json {
namespace {

struct WriteCase {
  const char* name;
  Value value;
  std::string compact;
};

// Adds members one at a time, so they stand in the order listed, which the byte-exact tests depend
// on. A key listed twice would keep its first place and take the later value.
Value obj(std::initializer_list<std::pair<const char*, Value>> items) {
  Value v = Value::object();
  for (auto& [k, val] : items) v[k] = val;
  return v;
}

TEST(JsonWrite, ByteExactTable) {
  // The control character case passes its length of 3 because the text ends in a NUL, which a
  // plain literal conversion would cut off.
  const WriteCase cases[] = {
      {"html characters", "<b>&", R"("\u003cb\u003e\u0026")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"chinese kept", "中文", "\"中文\""},
      {"emoji kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut two-byte sequence", "\xC3", R"("\ufffd")"},
      {"cut three-byte sequence: one per byte", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"overlong form", "\xC0\x80", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"real U+FFFD kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"escaped key", obj({{"<k>", 1}}), R"({"\u003ck\u003e":1})"},
      {"integers", Value::array({0, -1, 9223372036854775807LL, 18446744073709551615ULL}),
       "[0,-1,9223372036854775807,18446744073709551615]"},
      {"floats fixed", Value::array({1.5, 0.1, 100000.0, 1e20, -0.000001, 0.0}),
       "[1.5,0.1,100000,100000000000000000000,-0.000001,0]"},
      {"floats exponent", Value::array({1e21, 1e-7, 1.5e-10, 1.234e300}),
       "[1e+21,1e-7,1.5e-10,1.234e+300]"},
      {"float shortest round trip", 1.100000023841858, "1.100000023841858"},
      {"not finite", std::numeric_limits<double>::infinity(), "null"},
      {"nesting keeps insertion order",
       obj({{"z", 1}, {"a", Value::array({true, false, nullptr})}, {"m", obj({{"y", "x"}})}}),
       R"({"z":1,"a":[true,false,null],"m":{"y":"x"}})"},
      {"empty containers", obj({{"a", Value::array()}, {"o", Value::object()}}),
       R"({"a":[],"o":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.value), c.compact) << c.name;
}

TEST(JsonWrite, IndentForm) {
  // Holds an empty array and an empty object beside filled ones, since empty containers must stay
  // on one line even when indenting.
  Value v = obj({{"a", 1},
                 {"list", Value::array({"x", obj({{"k", false}})})},
                 {"empty", Value::array()},
                 {"none", Value::object()},
                 {"n", nullptr}});
  EXPECT_EQ(write(v, {.indent = true}),
            "{\n"
            "  \"a\": 1,\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"none\": {},\n"
            "  \"n\": null\n"
            "}");
  EXPECT_EQ(write(Value::object(), {.indent = true}), "{}");
  EXPECT_EQ(write(Value::array(), {.indent = true}), "[]");
}

// The nested object keeps z before a although its parent is reordered, and an array passes through
// unchanged.
TEST(JsonWrite, SortedKeysSortsOnlyTheTopLevel) {
  Value v = obj({{"ok", true}, {"error", "x"}, {"b", obj({{"z", 1}, {"a", 2}})}});
  EXPECT_EQ(write(sortedKeys(v)), R"({"b":{"z":1,"a":2},"error":"x","ok":true})");
  EXPECT_EQ(write(sortedKeys(Value::array({2, 1}))), "[2,1]");
}

// The two flags belong to the two readers: strictOk to parse, which wants the whole text to be one
// value, and firstOk to parseFirst, which stops caring after the first value.
struct ParseCase {
  const char* name;
  std::string text;
  bool strictOk;
  bool firstOk;
};

TEST(JsonWrite, AnyDepthWithoutTheThreadsStack) {
  // Far deeper than the reader takes, on a thread of its own: the writer
  // keeps its own stack, so the thread's 8 MiB are never at stake.
  constexpr int kDepth = 1'000'000;
  Value v = Value::array();
  // Each round wraps the nest so far as the first element of a new array, beside a number on even
  // rounds and "x" on odd ones. After three rounds the text is [[[[],0],"x"],2], the piece
  // searched for below; the last round, 999999, is odd, hence the ending.
  for (int i = 0; i < kDepth; ++i)
    v = Value::array({std::move(v), i % 2 == 0 ? Value(i) : Value("x")});
  std::string out;
  std::thread([&] { out = write(v); }).join();
  // One bracket for the innermost empty array plus one for each round. No string in the value
  // contains a bracket, so a plain count is exact.
  EXPECT_EQ(std::ranges::count(out, '['), kDepth + 1);
  EXPECT_EQ(std::ranges::count(out, ']'), kDepth + 1);
  EXPECT_TRUE(out.starts_with("[[[[[[[[[[")) << out.substr(0, 20);
  EXPECT_NE(out.find("[[],0],\"x\"],2]"), std::string::npos);
  EXPECT_TRUE(out.ends_with(",\"x\"]")) << out.substr(out.size() - 20);
  // What the reader takes comes back as it was, indented too.
  std::string text = std::string(9999, '[') + std::string(9999, ']');
  auto parsed = parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(write(*parsed), text);
  // Only asks that the indented text parses, as its bytes differ from the compact form.
  EXPECT_TRUE(parse(write(*parsed, {.indent = true})));
}

TEST(JsonWrite, SortKeysOptionSortsOnlyTheTopLevel) {
  // Braces holding only pairs that start with a string become an object, so this builds the same
  // kind of value as obj.
  Value v = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}, {"c", Value::array({3, 2})}};
  EXPECT_EQ(write(v, {.sortKeys = true}), R"({"a":{"z":1,"y":2},"b":1,"c":[3,2]})");
  EXPECT_EQ(write(v, {.sortKeys = true}), write(sortedKeys(v)));
  EXPECT_EQ(write(v), R"({"b":1,"a":{"z":1,"y":2},"c":[3,2]})");
  EXPECT_EQ(write(Value::array({2, 1}), {.sortKeys = true}), "[2,1]");
}

TEST(JsonParse, AcceptanceTable) {
  const ParseCase cases[] = {
      {"object", R"({"a":1})", true, true},
      {"surrounding white space", " \n{\"a\":1}\r\n ", true, true},
      {"trailing bytes", R"({"a":1} xyz)", false, true},
      {"second value", R"({"a":1}{"b":2})", false, true},
      {"empty", "", false, false},
      {"white space only", "  \n", false, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, false},
      {"not json", "hello", false, false},
      {"cut off", R"({"a":)", false, false},
      {"scalar text", R"("x")", true, true},
  };
  // Both readers run on each text. They differ only where something follows a complete value; a
  // byte-order mark or a cut-off value fails in both.
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text).has_value(), c.strictOk) << c.name;
    EXPECT_EQ(parseFirst(c.text).has_value(), c.firstOk) << c.name;
  }
}

TEST(JsonParse, ErrorMessagesAreReadable) {
  auto r = parse("{");
  ASSERT_FALSE(r);
  // The reader's messages must not carry the JSON library's own exception prefix.
  EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos) << r.error().message;
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(parse("").error().message, "unexpected end of JSON input");
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacters) {
  auto r = parse("[\"a\x80z\", \"\\ud800x\", \"\\udc00\", \"\\ud83d\\ude00\", \"\\\"\xff\"]");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)[0], "a\xEF\xBF\xBDz");
  EXPECT_EQ((*r)[1], "\xEF\xBF\xBDx");
  EXPECT_EQ((*r)[2], "\xEF\xBF\xBD");
  EXPECT_EQ((*r)[3], "\xF0\x9F\x98\x80");
  EXPECT_EQ((*r)[4], "\"\xEF\xBF\xBD");
  EXPECT_FALSE(parse("[1] \x80"));  // outside strings it stays an error
}

// Keys are compared exactly here, so Port and port are two members. The repeat drops the first
// port and appends the new one, leaving port last; decoding relies on this order to let the later
// spelling win.
TEST(JsonParse, RepeatedKeyMovesToItsLastPlace) {
  auto r = parse(R"({"port":1,"Port":3,"port":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(write(*r), R"({"Port":3,"port":2})");
  ASSERT_NE(findMember(*r, "port"), nullptr);
  EXPECT_EQ(*findMember(*r, "port"), 2);
}

TEST(JsonParse, NestingLimit) {
  // The two depths lie on either side of the limit: 9999 must pass and 10001 must fail. Exactly
  // 10000 is not pinned down.
  std::string ok(9999, '['), tooDeep(10001, '[');
  ok += std::string(9999, ']');
  tooDeep += std::string(10001, ']');
  EXPECT_TRUE(parse(ok));
  auto r = parse(tooDeep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "exceeded max depth");
}

// A body near the 4 MiB limit made of distinct keys must parse in linear
// time (ordered_map alone inserts by linear search).
TEST(JsonParse, ManyKeysAndRepeats) {
  // The text has 200000 distinct keys, then k0 another 100000 times, then end. That leaves 200001
  // members, k0 holding the last value 99999. As a repeated key moves to its last place, k1 is now
  // the first member.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 100000; ++i) text += "\"k0\":" + std::to_string(i) + ",";
  text += "\"end\":true}";
  auto r = parse(text);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 200001u);
  EXPECT_EQ(*findMember(*r, "k0"), 99999);
  EXPECT_EQ(r->items().begin().key(), "k1");
}

// A small record tree to exercise the decoding rules.
struct Inner {
  // Differs from the port default in Outer, so a mixed-up record would show.
  int64_t port = 443;
  std::string name = "inner";
  std::string note;  // left out of the written form when empty
};
// The defaults are mostly non-empty on purpose: a test can then tell a member that was kept from
// one that was cleared or replaced.
struct Outer {
  std::string title = "t";
  int64_t port = 18080;
  bool on = true;
  std::optional<bool> stats;
  std::vector<std::string> tags = {"keep"};
  std::vector<std::string> allow;
  // Tells a missing or null list from one that is present but empty, which the vector alone cannot
  // do. It is read and written together with allow.
  bool allowAbsent = true;
  std::vector<Inner> items;
  Inner inner;
  std::map<std::string, int64_t> counts = {{"old", 1}};
};

// Found by overload on the record type, and used for both decoding and encoding. The order of
// calls is the order of keys in the written text, and the names also make up the paths in error
// messages, such as items[1].name.
void fields(Fields& f, Inner& r) {
  f("port", r.port);
  f("name", r.name);
  f.omitEmpty("note", r.note);
}
void fields(Fields& f, Outer& r) {
  f("title", r.title);
  f("port", r.port);
  f("on", r.on);
  f("stats", r.stats);
  f("tags", r.tags);
  f.list("allow", r.allow, r.allowAbsent);
  f("items", r.items);
  f("inner", r.inner);
  f("counts", r.counts);
}

// A parse failure and a decode failure come back through the same error, so callers need not tell
// them apart. Members not named in the text keep the defaults of the fresh Outer.
Result<Outer> decodeText(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  Outer o;
  if (auto st = decode(*v, o); !st) return fail(st.error());
  return o;
}

TEST(JsonDecode, FieldRules) {
  auto o = decodeText(R"({"TITLE":"x","unknown":[1,2],"port":null,"on":false,"stats":false,
      "tags":["a","b"],"allow":["1.2.3.4"],"items":[{"port":1}],"inner":{"name":"n"},
      "counts":{"new":2}})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_EQ(o->title, "x");   // letter case ignored
  EXPECT_EQ(o->port, 18080);  // null keeps the value
  EXPECT_FALSE(o->on);
  // Holds only if the optional is set and false; an empty optional would not equal false.
  EXPECT_EQ(o->stats, false);
  EXPECT_EQ(o->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(o->allowAbsent);
  ASSERT_EQ(o->items.size(), 1u);
  EXPECT_EQ(o->items[0].port, 1);
  EXPECT_EQ(o->items[0].name, "inner");  // list items start from a fresh record
  EXPECT_EQ(o->inner.port, 443);         // only named fields change
  EXPECT_EQ(o->inner.name, "n");
  // Maps are merged into what was there, unlike the tags list above, which is replaced as a whole.
  EXPECT_EQ(o->counts, (std::map<std::string, int64_t>{{"old", 1}, {"new", 2}}));
}

// Null empties a list, while leaving the key out keeps its default. This differs from a plain
// number, where null keeps the old value.
TEST(JsonDecode, NullLists) {
  auto o = decodeText(R"({"tags":null,"allow":null,"stats":null})");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->tags.empty());
  EXPECT_TRUE(o->allowAbsent);
  EXPECT_FALSE(o->stats.has_value());
  auto absent = decodeText("{}");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->tags, std::vector<std::string>{"keep"});
}

TEST(JsonDecode, LaterKeyWinsAcrossLetterCase) {
  // After parsing, the members are Port 3 and then port 2, so the last match gives 2.
  auto o = decodeText(R"({"port":1,"Port":3,"port":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, 2);
  o = decodeText(R"({"port":1,"PORT":3})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, 3);
}

struct ErrorCase {
  const char* text;
  std::string message;
};

// Integers are judged by how they are written: 1e3 and 1.0 are refused although their values are
// whole, and the message shows them as 1000 and 1. 9223372036854775808 is one above the int64_t
// maximum. At the top level there is no field to name, so the message ends after the kind.
TEST(JsonDecode, WrongKindsTable) {
  const ErrorCase cases[] = {
      {R"({"port":"80"})", "cannot read string into integer field port"},
      {R"({"port":1.5})", "cannot read number 1.5 into integer field port"},
      {R"({"port":1e3})", "cannot read number 1000 into integer field port"},
      {R"({"port":1.0})", "cannot read number 1 into integer field port"},
      {R"({"port":9223372036854775808})",
       "cannot read number 9223372036854775808 into integer field port"},
      {R"({"title":5})", "cannot read number into text field title"},
      {R"({"on":"true"})", "cannot read string into boolean field on"},
      {R"({"stats":1})", "cannot read number into boolean field stats"},
      {R"({"tags":{}})", "cannot read object into list field tags"},
      {R"({"tags":[1]})", "cannot read number into text field tags[0]"},
      {R"({"inner":[]})", "cannot read array into object field inner"},
      {R"({"inner":{"port":true}})", "cannot read boolean into integer field inner.port"},
      {R"({"items":[{},{"name":1}]})", "cannot read number into text field items[1].name"},
      {R"([])", "cannot read array into object"},
      {R"("x")", "cannot read string into object"},
  };
  for (const auto& c : cases) {
    auto o = decodeText(c.text);
    ASSERT_FALSE(o) << c.text;
    EXPECT_EQ(o.error().message, c.message) << c.text;
  }
}

TEST(JsonDecode, IntegerLimits) {
  auto o = decodeText(R"({"port":-9223372036854775808})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, std::numeric_limits<int64_t>::min());
  o = decodeText(R"({"port":9223372036854775807})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->port, std::numeric_limits<int64_t>::max());
}

struct EncodeCase {
  const char* name;
  // Edits a default Outer in place, so each case states only what differs from the defaults.
  std::function<void(Outer&)> change;
  std::string text;
};

// The field list that reads a record also writes it: keys in the order
// named, an absent optional and an empty omitEmpty text left out, an absent
// list as null; what is written reads back to the same record.
TEST(JsonEncode, TheFieldListWritesAndReadsBack) {
  const EncodeCase cases[] = {
      {"defaults", [](Outer&) {},
       R"({"title":"t","port":18080,"on":true,"tags":["keep"],"allow":null,"items":[],)"
       R"("inner":{"port":443,"name":"inner"},"counts":{"old":1}})"},
      {"every optional part present",
       [](Outer& o) {
         o.stats = false;
         o.allow = {"1.2.3.4"};
         o.allowAbsent = false;
         o.items = {Inner{1, "a", "n"}};
         o.inner.note = "x";
         // Given as b then a, but std::map sorts its keys, so the text has a first.
         o.counts = {{"b", 2}, {"a", 1}};
       },
       R"({"title":"t","port":18080,"on":true,"stats":false,"tags":["keep"],"allow":["1.2.3.4"],)"
       R"("items":[{"port":1,"name":"a","note":"n"}],"inner":{"port":443,"name":"inner","note":"x"},)"
       R"("counts":{"a":1,"b":2}})"},
      {"present but empty list", [](Outer& o) { o.allowAbsent = false; },
       R"({"title":"t","port":18080,"on":true,"tags":["keep"],"allow":[],"items":[],)"
       R"("inner":{"port":443,"name":"inner"},"counts":{"old":1}})"},
  };
  for (const auto& c : cases) {
    Outer o;
    c.change(o);
    const std::string text = write(encode(o));
    EXPECT_EQ(text, c.text) << c.name;
    // A map keeps its old entries when read, so the read starts from none.
    Outer back;
    back.counts.clear();
    auto parsed = parse(text);
    ASSERT_TRUE(parsed && decode(*parsed, back)) << c.name;
    // The records have no equality operator, so the second writing is compared with the first
    // instead.
    EXPECT_EQ(write(encode(back)), text) << c.name;
  }
}

}  // namespace
}  // namespace vq::json
