// Names the panel could never address again (bytes that are not UTF-8)
// are refused by every route that creates or writes one, with the route's
// own message, and nothing is made. (The names Windows reads otherwise
// are refused there only: tests/wine.)

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/panel_binary.h"

namespace vq::test {
namespace {

TEST(FilesBadNames, NamesThatAreNotUtf8AreRefusedByEveryRoute) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  writeAll(ts.root() / "d" / "old.txt", "old");
  const std::string bad = "\xc4\xe3\xba\xc3.txt";  // GBK bytes
  struct Case {
    std::string what;
    HttpResponse res;
    std::string error;
  };
  const Case cases[] = {
      {"save", c.put("/api/files?path=" + queryEscape("d/" + bad), R"({"content":"x"})"),
       "文件名不合法"},
      {"save below",
       c.put("/api/files?path=" + queryEscape("d/" + bad + "/x.txt"), R"({"content":"x"})"),
       "文件名不合法"},
      {"upload",
       c.request("POST", "/api/files/upload?path=d", formBody({{"file", bad, "x"}}),
                 {{"Content-Type", kFormType}}),
       "文件名不合法"},
      {"upload into",
       c.request("POST", "/api/files/upload?path=" + queryEscape("d/" + bad),
                 formBody({{"file", "x.txt", "x"}}), {{"Content-Type", kFormType}}),
       "文件名不合法"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.res.status, 400) << tc.what << ": " << tc.res.body;
    EXPECT_EQ(tc.res.json()["error"], tc.error) << tc.what;
  }

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(ts.root() / "d")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"old.txt"}));
}

}  // namespace
}  // namespace vq::test
