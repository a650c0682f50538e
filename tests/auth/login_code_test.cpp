// One-time login codes: what is taken as the code, once, and what the file
// keeps of it.

#include "auth/login_code.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/os.h"
#include "support/temp_dir.h"

namespace vq::auth {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// Issues one-time codes into a temporary root and tries to use them, with a fixed issue time so
// that the borders of the lifetime are exact. issueLoginCode returns the readable code and leaves
// a digest in a file; useLoginCode compares what was typed with that file and removes it on
// success. The tests therefore share no state but the file under their root, and the order of the
// calls matters: a successful use ends the code for the calls after it.
const auto kIssued = SystemClock::time_point{} + 20000 * 24h;

// Gives the code as a person might retype it: "ABCD-2345" becomes "abcd 2345". Digits stay as they
// are.
std::string lowerWithBlanks(std::string code) {
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = ' ';
  }
  return code;
}

TEST(LoginCode, TakenOnceAsIssuedWhileItLives) {
  // Well formed, since 2 belongs to the code's alphabet, so it is refused for not matching and not
  // for its shape.
  std::string other = "2222-2222-2222-2222";
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> typed;
    SystemClock::time_point now;
    bool taken;
    bool stillLive;  // the code is there for a later login
  } cases[] = {
      {"as shown", [](const std::string& c) { return c; }, kIssued, true, false},
      {"lower case, blanks for dashes", [](const std::string& c) { return lowerWithBlanks(c); },
       kIssued + 1min, true, false},
      {"without dashes",
       [](const std::string& c) { return std::regex_replace(c, std::regex("-"), ""); }, kIssued,
       true, false},
      {"just before it ends", [](const std::string& c) { return c; },
       kIssued + kLoginCodeLifetime - 1s, true, false},
      {"lifetime over", [](const std::string& c) { return c; }, kIssued + kLoginCodeLifetime, false,
       false},
      {"clock set back an hour", [](const std::string& c) { return c; }, kIssued - 1h, false,
       false},
      {"another code", [&](const std::string&) { return other; }, kIssued, false, true},
      {"one letter short", [](const std::string& c) { return c.substr(1); }, kIssued, false, true},
      {"one letter more", [](const std::string& c) { return c + "A"; }, kIssued, false, true},
      {"empty", [](const std::string&) { return std::string(); }, kIssued, false, true},
      {"long text", [](const std::string& c) { return std::string(1000, ' ') + c; }, kIssued, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    auto code = issueLoginCode(root.path(), kIssued);
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_TRUE(std::regex_match(*code, std::regex("([2-9A-HJ-NP-Z]{4}-){3}[2-9A-HJ-NP-Z]{4}")))
        << *code;
    EXPECT_EQ(useLoginCode(root.path(), c.typed(*code), c.now), c.taken);
    // Asked at the issue time, so a refusal here means the code is gone. An attempt outside the
    // lifetime ends the code for good, while a mistyped one leaves it usable.
    EXPECT_EQ(useLoginCode(root.path(), *code, kIssued), c.stillLive) << "the code afterwards";
    EXPECT_FALSE(useLoginCode(root.path(), *code, kIssued)) << "used twice";
  }
}

TEST(LoginCode, TheFileKeepsOnlyTheDigestForTheOwnerAlone) {
  test::TempDir root;
  auto code = issueLoginCode(root.path(), kIssued);
  ASSERT_TRUE(code);
  auto text = platform::readFile(loginCodeFile(root.path()));
  ASSERT_TRUE(text);
  // Both spellings are searched for, as the code without dashes would open the login just as well.
  std::string bare = std::regex_replace(*code, std::regex("-"), "");
  EXPECT_EQ(text->find(bare), std::string::npos);
  EXPECT_EQ(text->find(*code), std::string::npos);
  // A decimal number, one blank and 64 lower-case hex digits, closed by a line feed.
  EXPECT_TRUE(std::regex_match(*text, std::regex("\\d+ [0-9a-f]{64}\n"))) << *text;
  if (!platform::isWindows()) {
    EXPECT_EQ(fs::status(loginCodeFile(root.path())).permissions() & fs::perms::all,
              fs::perms(0600));
  }
  // A new code replaces the one before.
  auto next = issueLoginCode(root.path(), kIssued);
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *code);
  // The old code goes first: its refusal must not use up the new one, which the next line still
  // needs.
  EXPECT_FALSE(useLoginCode(root.path(), *code, kIssued));
  EXPECT_TRUE(useLoginCode(root.path(), *next, kIssued));
  EXPECT_FALSE(fs::exists(loginCodeFile(root.path())));
}

TEST(LoginCode, ManyLoginsBringingItAtOnceTakeItOnce) {
  test::TempDir root;
  auto code = issueLoginCode(root.path(), kIssued);
  ASSERT_TRUE(code);
  std::atomic<int> taken{0};
  std::vector<std::thread> logins;
  // Each thread adds 1 only for a successful use, so the sum is the number of logins let in. The
  // lambdas refer to locals of the test, which is why all threads are joined before it ends.
  for (int i = 0; i < 16; i++)
    logins.emplace_back([&] { taken += useLoginCode(root.path(), *code, kIssued) ? 1 : 0; });
  for (auto& t : logins) t.join();
  EXPECT_EQ(taken.load(), 1);
}

}  // namespace
}  // namespace vq::auth
