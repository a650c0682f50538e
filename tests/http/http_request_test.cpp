// Reading a request: target, query values, cookies, header names.
#include <gtest/gtest.h>

#include "http/http.h"

namespace vq::http {
namespace {

// Each row gives a target and the parts it must split into. For "/a%2Fb?" the raw path keeps the
// escape while path decodes to "/a/b", so code that needs to tell an escaped slash from a
// separator must use rawPath. A "+" in the path stays a plus.
TEST(Request, Target) {
  struct Case {
    std::string target;
    bool ok;
    std::string rawPath = "", path = "", rawQuery = "";
  };
  const Case cases[] = {
      {"/", true, "/", "/", ""},
      {"/api/files?path=www%2Fa.txt", true, "/api/files", "/api/files", "path=www%2Fa.txt"},
      {"/a%20b/%E4%B8%AD+c", true, "/a%20b/%E4%B8%AD+c", "/a b/中+c", ""},
      {"/a%2Fb?", true, "/a%2Fb", "/a/b", ""},
      {"http://host:1/x?y=1", true, "/x", "/x", "y=1"},
      {"http://host?y=1", true, "/", "/", "y=1"},
      {"/bad%zz", false},
      {"/bad%4", false},
      {"*", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    EXPECT_EQ(parseRequestTarget(c.target, r), c.ok);
    // For a refused target only the return value is checked, not what is left in r.
    if (!c.ok) continue;
    EXPECT_EQ(r.rawPath, c.rawPath);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.rawQuery, c.rawQuery);
  }
}

TEST(Request, QueryValues) {
  Request r;
  // One bad pair must not fail the whole target: "bad=%zz" and "semi=1;2" are left out, and the
  // pairs around them still read normally.
  ASSERT_TRUE(parseRequestTarget("/x?a=1&a=2&b=x+y%21&c&bad=%zz&semi=1;2&&d=", r));
  EXPECT_EQ(r.queryValue("a"), "1");
  EXPECT_EQ(r.queryValue("b"), "x y!");
  EXPECT_TRUE(r.hasQuery("c"));
  EXPECT_EQ(r.queryValue("c"), "");
  EXPECT_FALSE(r.hasQuery("bad"));
  EXPECT_FALSE(r.hasQuery("semi"));
  EXPECT_TRUE(r.hasQuery("d"));
  EXPECT_FALSE(r.hasQuery("missing"));
}

TEST(Request, CookiesAndHeaders) {
  Request r;
  r.headers.add("cookie", "theme=dark; vq_sid=first");
  r.headers.add("Cookie", "vq_sid=second");
  r.headers.add("X-CSRF-Token", "one");
  r.headers.add("x-csrf-token", "two");
  // Header names match in either case, so both lines are searched in the order added and the first
  // vq_sid wins.
  EXPECT_EQ(r.cookie("vq_sid"), "first");
  EXPECT_EQ(r.cookie("theme"), "dark");
  // A cookie name must match whole: "vq" is just a prefix of "vq_sid".
  EXPECT_FALSE(r.cookie("vq"));
  EXPECT_EQ(r.header("X-Csrf-Token"), "one");

  Request quoted;
  quoted.headers.add("Cookie", "vq_sid=\"abc\"");
  EXPECT_EQ(quoted.cookie("vq_sid"), "abc");
}

}  // namespace
}  // namespace vq::http
