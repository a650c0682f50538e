// Routing through the real listener: clean-path redirects, 405 with Allow,
// the page fallback, wildcards and the embedded assets.
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "http/envelope.h"
#include "server/router.h"
#include "support/http_client.h"

namespace vq::http {
namespace {

using vq::test::HttpRequest;
using vq::test::TestServer;

// Sends back the matched id and the query value, so a test can tell from the answer which route
// ran and how its input was decoded.
void echoItem(server::Server&, Request& r, ResponseWriter& w) {
  writeOK(w, {{"handler", "item"}, {"id", r.pathValue("id")}, {"q", r.queryValue("q")}});
}

// The routes overlap on purpose. "/t/a/b/c" fits both POST patterns, and "/t/items/special" fits
// both PUT patterns. In each pair the wildcard is added first, so a literal that wins cannot owe
// it to the order of registration.
void addTestRoutes(server::Router& r, server::Server&) {
  RouteOptions open;
  open.guard = Guard::kOpen;
  r.handle("GET", "/t/items/{id}", echoItem, open);
  r.handle("PUT", "/t/items/{id}", echoItem, open);
  r.handle(
      "PUT", "/t/items/special",
      [](server::Server&, Request&, ResponseWriter& w) {
        writeOK(w, {{"handler", "special"}});
      },
      open);
  r.handle(
      "POST", "/t/a/{x}/c",
      [](server::Server&, Request& r, ResponseWriter& w) {
        writeOK(w, {{"handler", "wild-first"}, {"x", r.pathValue("x")}});
      },
      open);
  r.handle(
      "POST", "/t/a/b/{y}",
      [](server::Server&, Request& r, ResponseWriter& w) {
        writeOK(w, {{"handler", "literal-first"}, {"y", r.pathValue("y")}});
      },
      open);
}

TestServer::Options withTestRoutes() {
  TestServer::Options o;
  o.beforeRun = [](server::Server& s) { s.addRoutesForTest(addTestRoutes); };
  return o;
}

HttpRequest req(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// Compares the whole body with the embedded page. The test of page comes before the dereference,
// so a page that is not embedded gives false.
bool isPage(const test::HttpResponse& res) {
  auto page = assets::embeddedFile("web/index.html");
  return res.status == 200 && res.header("Content-Type") == "text/html; charset=utf-8" && page &&
         res.body == *page;
}

TEST(HttpRouting, Table) {
  ASSERT_TRUE(assets::embeddedFile("web/index.html"))
      << "the page must be embedded for these cases";
  TestServer ts(withTestRoutes());
  struct Case {
    std::string method, target;
    int status;
    // An empty field means "not checked", so rows can stop early: the 400 rows check the status
    // alone.
    std::string location = "", allow = "", handler = "", id = "";
  };
  // Cleaning works on the escaped path, before decoding. "/t/./items/../items/7?x" loses "." and
  // then "items/..", which leaves "/t/items/7?x", while "%2E%2E" passes through and reaches the
  // handler as the id "..". Matching works on decoded segments, so "%73pecial" finds the literal
  // "special". Methods are case-sensitive: "get" is not GET. An empty last segment does not fill
  // {id}, so PUT on "/t/items/" is refused, and GET and HEAD are still allowed there through the
  // page fallback.
  const Case cases[] = {
      // Paths not in clean form: 301 to the clean form, query kept, any method.
      {"GET", "/api//session", 301, "/api/session"},
      {"GET", "//api/session?a=1&b=%2F", 301, "/api/session?a=1&b=%2F"},
      {"POST", "/t/./items/../items/7?x", 301, "/t/items/7?x"},
      {"GET", "/t/items/7/.", 301, "/t/items/7"},
      {"GET", "/assets/../index.html", 301, "/index.html"},
      {"DELETE", "/a/b/..", 301, "/a"},
      // Methods not claimed for a path: 405, Allow sorted, HEAD beside GET.
      {"DELETE", "/api/login", 405, "", "GET, HEAD, POST"},
      {"POST", "/api/nothing/here", 405, "", "GET, HEAD"},
      {"DELETE", "/t/items/7", 405, "", "GET, HEAD, PUT"},
      {"get", "/t/items/7", 405, "", "GET, HEAD, PUT"},
      {"PUT", "/t/items/", 405, "", "GET, HEAD"},
      // Wildcards: decoded, one segment, literal beats wildcard.
      {"GET", "/t/items/7?q=a+b", 200, "", "", "item", "7"},
      {"GET", "/t/items/a%2Fb", 200, "", "", "item", "a/b"},
      {"GET", "/t/items/%2E%2E", 200, "", "", "item", ".."},
      {"GET", "/t/items/%E4%B8%AD", 200, "", "", "item", "中"},
      {"PUT", "/t/items/special", 200, "", "", "special"},
      {"PUT", "/t/items/specia", 200, "", "", "item", "specia"},
      {"PUT", "/t/items/%73pecial", 200, "", "", "special"},
      {"POST", "/t/a/b/c", 200, "", "", "literal-first"},
      {"POST", "/t/a/z/c", 200, "", "", "wild-first"},
      // A bad escape in the path.
      {"GET", "/t/items/%zz", 400},
      {"GET", "/bad%", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = test::sendRequest(ts.port(), req(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    if (!c.location.empty()) {
      EXPECT_EQ(res.header("Location"), c.location);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(res.header("Allow"), c.allow);
      EXPECT_EQ(res.body, "Method Not Allowed\n");
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
    }
    if (!c.handler.empty()) {
      auto v = res.json();
      // A key that is not in the answer reads as "" and fails the comparison with the expected
      // name.
      EXPECT_EQ(v.value("handler", ""), c.handler);
      if (!c.id.empty()) {
        EXPECT_EQ(v.value("id", ""), c.id);
      }
    }
  }
}

TEST(HttpRouting, RedirectBodyOnlyForGet) {
  TestServer ts;
  // The body links to the cleaned target. The query keeps its "%22" escaped, so it cannot end the
  // quoted href.
  auto get = test::sendRequest(ts.port(), req("GET", "//x?y=%22"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.body, "<a href=\"/x?y=%22\">Moved Permanently</a>.\n\n");
  auto post = test::sendRequest(ts.port(), req("POST", "//x"));
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.body, "");
}

TEST(HttpRouting, UnclaimedReadsGetThePage) {
  TestServer ts(withTestRoutes());
  // Some of these paths come close to a route: "/api/login" is claimed for POST but not for GET,
  // "/assets/sub/app.js" has one segment too many for an asset, and "/t/items/" has an empty id. A
  // GET for them must fall through to the page instead of giving 404 or 405.
  for (std::string target :
       {"/", "/api/nothing", "/api/login", "/assets/sub/app.js", "/t/items/", "/index.html?x=1"}) {
    SCOPED_TRACE(target);
    auto res = test::sendRequest(ts.port(), req("GET", target));
    EXPECT_TRUE(isPage(res)) << res.status << " " << res.header("Content-Type");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
  }
  auto head = test::sendRequest(ts.port(), req("HEAD", "/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // HEAD must announce the length that GET would send, though no body follows.
  EXPECT_EQ(head.header("Content-Length"),
            std::to_string(assets::embeddedFile("web/index.html")->size()));
  // No route here is registered for HEAD; the GET route answers it and its JSON body is held back.
  auto headItem = test::sendRequest(ts.port(), req("HEAD", "/t/items/5"));
  EXPECT_EQ(headItem.status, 200);
  EXPECT_EQ(headItem.body, "");
}

TEST(HttpRouting, Assets) {
  TestServer ts;
  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // The type follows the asset route's own rules: "index.html" is served as a plain byte stream
  // here, not as HTML. Names that decode to "..", "../web/index.html" or "/app.js" must give 404,
  // so an escaped slash or dot cannot lead out of the asset directory.
  const Case cases[] = {
      {"/assets/app.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/xterm.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/xterm-fit.js", 200, "application/javascript; charset=utf-8"},
      {"/assets/style.css", 200, "text/css; charset=utf-8"},
      {"/assets/xterm.css", 200, "text/css; charset=utf-8"},
      {"/assets/index.html", 200, "application/octet-stream"},
      {"/assets/missing.js", 404, "text/plain; charset=utf-8"},
      {"/assets/%2E%2E", 404, "text/plain; charset=utf-8"},
      {"/assets/..%2Fweb%2Findex.html", 404, "text/plain; charset=utf-8"},
      {"/assets/%2Fapp.js", 404, "text/plain; charset=utf-8"},
      {"/assets/.", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = test::sendRequest(ts.port(), req("GET", c.target));
    if (c.target == "/assets/.") {
      // "." is not clean: redirected before it reaches the asset handler.
      EXPECT_EQ(res.status, 301);
      continue;
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("Content-Type"), c.type);
    if (c.status == 200) {
      // Maps the URL to the embedded name: "/assets/app.js" becomes "web/app.js".
      std::string name = "web/" + c.target.substr(std::string("/assets/").size());
      ASSERT_TRUE(assets::embeddedFile(name)) << name;
      EXPECT_EQ(res.body, *assets::embeddedFile(name));
      EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate");
      // With neither header the client has nothing to revalidate a stored copy with, which fits
      // the no-store above.
      EXPECT_FALSE(res.hasHeader("ETag"));
      EXPECT_FALSE(res.hasHeader("Last-Modified"));
    } else {
      EXPECT_EQ(res.body, "404 page not found\n");
      EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
      // The cache header belongs to found assets and must not appear on the 404.
      EXPECT_FALSE(res.hasHeader("Cache-Control"));
    }
  }
}

// The result starts with a slash, and ".." at the root stays at the root. A trailing slash
// survives: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Escapes are not decoded, so
// "/a/%2E%2E" comes back unchanged.
TEST(HttpRouting, CleanURLPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},          {"//", "/"},     {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"}, {"/a/b/", "/a/b/"},
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"}, {"a/b", "/a/b"}, {"/a/%2E%2E", "/a/%2E%2E"},
      {"/./", "/"},       {"/a/.//", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanURLPath(in), want) << in;
}

}  // namespace
}  // namespace vq::http
