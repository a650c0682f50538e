// A certificate or key that a site uses is not renamed, moved or
// overwritten through the file manager before the page has warned which
// sites would lose HTTPS: every such route answers 409 naming them and
// changes nothing, and goes ahead once the warning is confirmed.

#include <gtest/gtest.h>

#include <functional>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::test {
namespace {

// Runs file manager requests against a live server on which one site has HTTPS set up with
// panel/certs/a.pem and a.key. The first test is a table: each row holds a request that takes a
// confirm flag, the verb its warning must contain and a check of the disk. A row rebuilds the
// files and the site with prepare(), sends the request unconfirmed and expects a refusal with both
// files intact, then sends it confirmed and expects the change. The second test sends unconfirmed
// requests for files outside the pair. Server and client are shared by all rows of a test, so
// prepare() must come first each time.
class FilesCertInUse : public ::testing::Test {
 protected:
  // The certificate files, a spare file of the same name and a site using
  // the pair; anything a case left behind is cleared first.
  void prepare() {
    fs::remove_all(at("panel/certs"));
    fs::remove_all(at("panel/old"));
    fs::remove_all(at("moved"));
    // The list is parsed into its own value, so deleting sites does not disturb the loop. A site
    // left from the previous row would break the check that inUse is exactly one "secure".
    const json::Value listed = c.get("/api/sites").json();
    for (const auto& s : listed["sites"]) {
      c.del("/api/sites/" + s["id"].get<std::string>());
    }
    writeAll(at("panel/certs/a.pem"), "cert");
    writeAll(at("panel/certs/a.key"), "key");
    // Has the certificate's name but other content, so pasting it into panel/certs collides and
    // the result can be told apart.
    writeAll(at("spare/a.pem"), "other");
    writeAll(at("spare/free.txt"), "free");
    fs::create_directories(at("moved"));
    auto res = c.post("/api/sites", R"({"name":"secure","domain":"secure.test"})");
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string id = res.json()["site"]["id"];
    res = c.put("/api/sites/" + id,
                R"({"domain":"secure.test","ssl":{"enabled":true,)"
                R"("certFile":"panel/certs/a.pem","keyFile":"panel/certs/a.key"}})");
    ASSERT_EQ(res.status, 200) << res.body;
  }
  fs::path at(std::string_view rel) { return ts.root() / rel; }

  // Must stay declared before the client, whose initialiser logs in through it.
  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesCertInUse, EveryRouteThatTakesOrReplacesTheFileWarnsFirst) {
  struct Case {
    const char* name;
    std::function<HttpResponse(bool confirm)> send;
    const char* verb;
    std::function<bool()> done;  // the change, once confirmed
  };
  // Gives bare text to splice into a JSON body, so confirm arrives as a boolean and not as a
  // string.
  const auto yes = [](bool confirm) { return confirm ? "true" : "false"; };
  const Case cases[] = {
      {"rename the certificate",
       [&](bool confirm) {
         return c.post("/api/files/rename",
                       std::string(R"({"path":"panel/certs/a.pem","name":"b.pem","confirm":)") +
                           yes(confirm) + "}");
       },
       "重命名", [&] { return fs::exists(at("panel/certs/b.pem")); }},
      {"rename the folder holding the key",
       [&](bool confirm) {
         // The request names only the folder, so the warning has to come from a file beneath it.
         return c.post(
             "/api/files/rename",
             std::string(R"({"path":"panel/certs","name":"old","confirm":)") + yes(confirm) + "}");
       },
       "重命名", [&] { return fs::exists(at("panel/old/a.key")); }},
      {"cut the key away",
       [&](bool confirm) {
         return c.post("/api/files/paste",
                       std::string(R"({"op":"cut","paths":["panel/certs/a.key"],"dest":"moved",)"
                                   R"("confirm":)") +
                           yes(confirm) + "}");
       },
       "移动", [&] { return fs::exists(at("moved/a.key")); }},
      {"paste another file over the certificate",
       [&](bool confirm) {
         return c.post("/api/files/paste",
                       std::string(R"({"op":"copy","paths":["spare/a.pem"],"dest":"panel/certs",)"
                                   R"("confirm":)") +
                           yes(confirm) + "}");
       },
       "覆盖", [&] { return readAll(at("panel/certs/a.pem")) == "other"; }},
      {"save text over the key",
       [&](bool confirm) {
         // Here the confirmation travels in the query, and is left out altogether when false.
         return c.put(
             std::string("/api/files?path=panel/certs/a.key") + (confirm ? "&confirm=1" : ""),
             R"({"content":"typed"})");
       },
       "覆盖", [&] { return readAll(at("panel/certs/a.key")) == "typed"; }},
      {"upload over the certificate",
       [&](bool confirm) {
         return c.request(
             "POST",
             std::string("/api/files/upload?path=panel/certs") + (confirm ? "&confirm=1" : ""),
             formBody({{"file", "a.pem", "uploaded"}}), {{"Content-Type", kFormType}});
       },
       "覆盖", [&] { return readAll(at("panel/certs/a.pem")) == "uploaded"; }},
  };
  for (const auto& k : cases) {
    // A fatal assertion inside prepare() only leaves prepare(); this wrapper ends the test too, so
    // no row runs on a half-built state.
    ASSERT_NO_FATAL_FAILURE(prepare()) << k.name;
    const std::string before = readAll(at("panel/certs/a.pem")) + readAll(at("panel/certs/a.key"));
    auto res = k.send(false);
    ASSERT_EQ(res.status, 409) << k.name << ": " << res.body;
    EXPECT_EQ(res.json()["inUse"], json::Value::array({"secure"})) << k.name;
    const std::string error = res.json()["error"];
    EXPECT_NE(error.find("站点 secure 正在使用此证书文件"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("确定仍要") + k.verb + "吗"), std::string::npos) << error;
    EXPECT_EQ(readAll(at("panel/certs/a.pem")) + readAll(at("panel/certs/a.key")), before)
        << k.name;
    // Catches a refused request that still made its target, such as a copy at b.pem, which the
    // comparison of the two originals would miss.
    EXPECT_FALSE(k.done()) << k.name;

    res = k.send(true);
    ASSERT_EQ(res.status, 200) << k.name << ": " << res.body;
    EXPECT_TRUE(k.done()) << k.name;
  }
}

TEST_F(FilesCertInUse, FilesNoSiteUsesGoWithoutAWarning) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  auto res = c.post("/api/files/rename", R"({"path":"spare/free.txt","name":"f.txt"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // Shares only its name with the certificate in use, so a match on the bare file name would
  // wrongly warn here.
  res = c.post("/api/files/paste", R"({"op":"cut","paths":["spare/a.pem"],"dest":"moved"})");
  EXPECT_EQ(res.status, 200) << res.body;
  // Relies on the rename above having made f.txt, so this save overwrites an existing file.
  res = c.put("/api/files?path=spare/f.txt", R"({"content":"new"})");
  EXPECT_EQ(res.status, 200) << res.body;
}

}  // namespace
}  // namespace vq::test
