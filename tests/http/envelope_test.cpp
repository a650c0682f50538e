// The JSON envelope byte for byte, the body reader and the query number
// reader, against an in-memory writer; and the body limit through the wire.
#include <gtest/gtest.h>

#include "http/envelope.h"
#include "http/http_response.h"
#include "server/router.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

// Captures what a handler answers.
class MemoryWriter : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  // The first status sticks, and a body write without one settles it at 200. A handler that
  // answered twice would show its first status but both bodies.
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool flush() override { return true; }
  void delayAnswer(std::chrono::milliseconds) override {}

  Headers headers;
  int status = 0;
  std::string body;
};

TEST(Envelope, BytesExactly) {
  struct Case {
    std::string name;
    std::function<void(vq::http::ResponseWriter&)> write;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"error", [](ResponseWriter& w) { writeErr(w, 400, "请求格式错误"); }, 400,
       "{\"error\":\"请求格式错误\",\"ok\":false}\n"},
      {"error 404", [](ResponseWriter& w) { writeErr(w, 404, "x"); }, 404,
       "{\"error\":\"x\",\"ok\":false}\n"},
      {"ok alone", [](ResponseWriter& w) { writeOK(w); }, 200, "{\"ok\":true}\n"},
      {"ok replaced",
       [](ResponseWriter& w) {
         // A key the caller passes replaces the default, so ok comes out false here while the
         // status stays 200.
         writeOK(w, {{"ok", false}});
       },
       200, "{\"ok\":false}\n"},
      {"keys sorted, escapes",
       [](ResponseWriter& w) {
         // The keys are given as message, a, list and must come out sorted, with ok in its place
         // among them. U+2028 goes in as a raw character and must leave as an escape, as must the
         // angle brackets and the ampersand.
         writeOK(w, {{"message", "<b>&"}, {"a", 1}, {"list", json::Value::array({"\u2028"})}});
       },
       200,
       "{\"a\":1,\"list\":[\"\\u2028\"],\"message\":\"\\u003cb\\u003e\\u0026\","
       "\"ok\":true}\n"},
      {"a record keeps its order",
       [](ResponseWriter& w) {
         // Sorting stops at the envelope's own keys: item comes before ok, but z stays before a
         // inside the record, in the order of insertion.
         json::Value rec = json::Value::object();
         rec["z"] = 1;
         rec["a"] = 2;
         writeOK(w, {{"item", rec}});
       },
       200, "{\"item\":{\"z\":1,\"a\":2},\"ok\":true}\n"},
      {"invalid UTF-8",
       [](ResponseWriter& w) {
         // The literal is in two pieces because a hex escape takes in every hex digit that
         // follows, and b is one. The lone 0xFF byte must come out as a single U+FFFD.
         writeErr(w, 500,
                  "a\xff"
                  "b");
       },
       500, "{\"error\":\"a\\ufffdb\",\"ok\":false}\n"},
      {"any value",
       [](ResponseWriter& w) {
         // writeJSON sends the value as it is, here a list, with no ok added around it.
         writeJSON(w, 201, json::Value::array({1, "x"}));
       },
       201, "[1,\"x\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer for each case, since a status once set is never replaced.
    MemoryWriter w;
    c.write(w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-store");
  }
}

struct Login {
  std::string username;
  std::string password;
  int64_t port = 0;
};

// Ties JSON keys to members for decodeBody. No key is required: a body with only a username
// decodes, and port then keeps its 0.
void fields(json::Fields& f, Login& l) {
  f("username", l.username);
  f("password", l.password);
  f("port", l.port);
}

TEST(Envelope, DecodeBody) {
  // Ten blanks more than the limit: cut to the limit it is a body with no value, and after an
  // object it is padding that runs over.
  const std::string big(kJSONBodyLimit + 10, ' ');
  struct Case {
    std::string name;
    std::string body;
    // Set by hand to tell decodeBody that the request had more bytes than r.body holds.
    bool tooLarge;
    bool ok;
    std::string username = "";
  };
  // An object that is complete within the limit decodes whatever follows it, even junk. A number
  // that touches the cut is refused, because 123 might be the start of 1234.
  const Case cases[] = {
      {"empty", "", false, false},
      {"blank", "  \n", false, false},
      {"not JSON", "hello", false, false},
      {"a text where an object is expected", "\"admin\"", false, false},
      {"a list", "[1]", false, false},
      {"wrong field type", R"({"username": 5})", false, false},
      {"fraction into an integer", R"({"port": 1.5})", false, false},
      {"object", R"({"username":"a","password":"p","port":7,"other":1})", false, true, "a"},
      {"object then junk", R"({"username":"b"} trailing junk {)", false, true, "b"},
      {"key case ignored", R"({"USERNAME":"c"})", false, true, "c"},
      {"value past the limit", R"({"username":")" + std::string(kJSONBodyLimit, 'x') + "\"}", false,
       false},
      {"cut at the limit", big.substr(0, kJSONBodyLimit), true, false},
      {"object within the limit, more after it", R"({"username":"d"})" + big, true, true, "d"},
      {"number running into the cut", std::string(kJSONBodyLimit - 3, ' ') + "123", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.body = c.body;
    r.bodyTooLarge = c.tooLarge;
    Login l;
    auto st = decodeBody(r, l);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message);
    // What a failed decode leaves in l is not checked.
    if (c.ok) {
      EXPECT_EQ(l.username, c.username);
    }
  }
}

TEST(Envelope, AtoiDefault) {
  // Each row is text, default, expected result. Leading blanks and one sign are taken, then digits
  // up to the first other character, so "\t12x" gives 12. No digits, or a number outside int64_t,
  // gives the default: 9223372036854775808 is one too large and yields 20, while the same digits
  // with a minus are exactly INT64_MIN.
  const std::tuple<std::string, int64_t, int64_t> cases[] = {
      {"5", 20, 5},
      {" 5 ", 20, 5},
      {"\t12x", 20, 12},
      {"-3", 20, -3},
      {"+7", 20, 7},
      {"x12", 20, 20},
      {"", 20, 20},
      {"-", 20, 20},
      {"+-1", 20, 20},
      {"1 2", 20, 1},
      {"9223372036854775807", 20, INT64_MAX},
      {"9223372036854775808", 20, 20},
      {"-9223372036854775808", 20, INT64_MIN},
      {"-9223372036854775809", 20, 20},
      {"00042", 0, 42},
      {"99999999999999999999999", 1, 1},
  };
  for (const auto& [text, def, want] : cases) EXPECT_EQ(atoiDefault(text, def), want) << text;
}

TEST(Envelope, BodyLimitOverTheWire) {
  test::TestServer::Options o;
  o.beforeRun = [](server::Server& s) {
    s.addRoutesForTest([](server::Router& r, server::Server&) {
      RouteOptions open;
      // The client below posts without logging in.
      open.guard = Guard::kOpen;
      r.handle(
          "POST", "/t/decode",
          [](server::Server&, Request& r, ResponseWriter& w) {
            Login l;
            if (auto st = decodeBody(r, l); !st) return writeErr(w, 400, "请求格式错误");
            // The size of the body as the handler saw it goes back to the client, which shows
            // where reading stopped.
            writeOK(w, {{"username", l.username}, {"bytes", r.body.size()}});
          },
          open);
    });
  };
  test::TestServer ts(o);
  auto c = ts.client();
  auto small = c.post("/t/decode", R"({"username":"a"})");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.json().value("username", ""), "a");

  // The text around the x's takes 15 bytes, 13 before and 2 after, so the closing quote falls past
  // the limit and the string never ends in what is kept.
  auto over = c.post("/t/decode", R"({"username":")" + std::string(kJSONBodyLimit, 'x') + "\"}");
  EXPECT_EQ(over.status, 400);

  // The value ends within the limit; the rest is never needed.
  auto padded = c.post("/t/decode", R"({"username":"b"})" + std::string(kJSONBodyLimit + 100, ' '));
  EXPECT_EQ(padded.status, 200);
  EXPECT_EQ(padded.json().value("username", ""), "b");
  // The object is 16 bytes and the blanks are 100 over the limit, so 116 bytes are dropped and the
  // handler holds exactly the limit.
  EXPECT_EQ(padded.json().value("bytes", 0), int64_t(kJSONBodyLimit));

  // Exactly at the limit is not too large.
  std::string exact = R"({"username":")" + std::string(kJSONBodyLimit - 15, 'y') + "\"}";
  // Guards the 15 in the line above: if the key's length changed, the test would no longer sit on
  // the boundary.
  ASSERT_EQ(exact.size(), kJSONBodyLimit);
  EXPECT_EQ(c.post("/t/decode", exact).status, 200);
}

}  // namespace
}  // namespace vq::http
