// The host settings routes through the real HTTP API, on the Windows tool
// table with a fake runner and a fake account interface: nothing of this
// machine is read or changed.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>

#include "auth/password.h"
#include "features/host/host_routes.h"
#include "platform/os.h"
#include "server/router.h"
#include "support/http_client.h"

namespace vq::features::host {
namespace {

// Drives the host routes for clock, time zone and account passwords over HTTP and checks both the
// reply and what reached the host. A request goes from the client through the router to a HostEnv
// whose two callbacks belong to FakeHost, which records the call and gives back a canned outcome.
// A test therefore sets its answers first, sends the request, and then compares status, JSON
// fields and recorded calls. The clock, zone and password tables clear the records between cases,
// so that one case's calls cannot count for the next.
constexpr const char* kAdminPassword = "panel pw";
// Answers are looked up by the whole joined line, so this text must equal what the runner builds,
// quotes included; one character off and the time read yields empty output.
constexpr const char* kTimeCommand = R"(powershell -NoProfile -NonInteractive -Command )"
                                     R"(Get-Date -Format 'yyyy-MM-dd HH:mm:ss')";
constexpr const char* kNoRights =
    "需要管理员权限：Linux 请用 sudo 启动面板（如 sudo ./start.sh），Windows "
    "请以管理员身份运行";

hostcmd::CmdOutcome okOutput(std::string output) {
  return {std::move(output), std::nullopt};
}
// Output and error are given apart because the reply prefers the output and falls back to the
// error when there is none; a tool that timed out is therefore played as failure("", ...).
hostcmd::CmdOutcome failure(std::string output, std::string error = "exit status 1") {
  return {std::move(output), Error(std::move(error))};
}

// Answers by command line (program and arguments joined by blanks); a
// command without an answer succeeds silently. Records every call.
class FakeHost {
 public:
  void answer(std::string line, hostcmd::CmdOutcome out) {
    std::lock_guard lock(mu_);
    answers_[std::move(line)] = std::move(out);
  }
  void refusePassword(std::string text) {
    std::lock_guard lock(mu_);
    passwordError_ = std::move(text);
  }
  // Returns a copy made under the lock, so the test can inspect it even if a handler on another
  // thread adds a call.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, std::string>> passwords() {
    std::lock_guard lock(mu_);
    return passwords_;
  }
  // Drops the records but keeps answers_ and passwordError_, so a test can set its answers once
  // and clear between cases.
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    passwords_.clear();
  }

  // Both callbacks capture this, so the fake has to outlive whatever holds the returned
  // environment.
  features::host::HostEnv env() {
    features::host::HostEnv e;
    // Fixing the Windows table keeps the expected command lines the same on whatever system runs
    // the tests.
    e.tools = &platform::windowsClockTools();
    e.run = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      std::lock_guard lock(mu_);
      calls_.push_back(line);
      auto it = answers_.find(line);
      return it == answers_.end() ? okOutput("") : it->second;
    };
    e.setPassword = [this](std::string_view user, std::string_view password) -> Status {
      std::lock_guard lock(mu_);
      // Recorded before the refusal is looked at, so a refused attempt shows up in passwords()
      // too.
      passwords_.emplace_back(user, password);
      if (!passwordError_.empty()) return fail(passwordError_);
      return ok();
    };
    return e;
  }

 private:
  std::mutex mu_;
  std::map<std::string, hostcmd::CmdOutcome> answers_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> passwords_;
  std::string passwordError_;
};

class HostRoutes : public ::testing::Test {
 protected:
  HostRoutes() : ts_(options()), c_(ts_.loggedInClient()) {}

  test::TestServer::Options options() {
    test::TestServer::Options o;
    o.configure = [](vq::config::Config& c) {
      c.admin.username = "admin";
      c.admin.passwordHash = "md5:" + auth::hashMD5(kAdminPassword);
    };
    o.routes = [this](server::Router& r, server::Server&) { registerRoutesWith(r, fake_.env()); };
    return o;
  }

  // Declaration order matters: the routes call into fake_, so it is built before ts_ and destroyed
  // after it, and c_ comes last because its initialiser needs the server.
  FakeHost fake_;
  test::TestServer ts_;
  test::HttpClient c_;
};

// One request to a change route. The body is raw text rather than a JSON value so that malformed
// JSON can be sent too.
struct ChangeCase {
  const char* what;
  std::string body;
  int status;
  std::string error;    // expected error text; empty on success
  std::string command;  // the one change command expected to run; empty: none
};

// Posts the cases in turn and checks status, error text and the first command; a successful change
// may be followed by a read of the time, which is not compared here. A case with an empty command
// demands that nothing ran, which shows that the input was refused before a tool was reached.
void runChangeCases(test::HttpClient& c, FakeHost& fake, std::string_view route,
                    std::span<const ChangeCase> cases) {
  for (const auto& k : cases) {
    fake.clear();
    auto res = c.post(std::string(route), k.body);
    EXPECT_EQ(res.status, k.status) << k.what << ": " << res.body;
    if (!k.error.empty()) {
      EXPECT_EQ(res.json()["error"], k.error) << k.what;
    }
    auto calls = fake.calls();
    if (k.command.empty()) {
      // googletest evaluates the streamed part only when the expectation fails, so front() is
      // reached only with at least one call in the list.
      EXPECT_TRUE(calls.empty()) << k.what << ": ran " << calls.front();
    } else {
      ASSERT_FALSE(calls.empty()) << k.what;
      EXPECT_EQ(calls.front(), k.command) << k.what;
    }
  }
}

// The route checks the form of the time, not its calendar values: 2026-13-01 passes and is refused
// by Set-Date with a 500, while 2026-1-01 gets a 400 with nothing run. The case with a trailing
// quote matters because the time is placed between single quotes in a PowerShell command.
TEST_F(HostRoutes, SettingTheClockChecksTheShapeThenRunsSetDate) {
  fake_.answer(
      "powershell -NoProfile -NonInteractive -Command Set-Date -Date "
      "'2026-13-01 10:00:00'",
      failure("Set-Date : Cannot bind parameter 'Date'."));
  fake_.answer(
      "powershell -NoProfile -NonInteractive -Command Set-Date -Date "
      "'2026-01-02 03:04:05'",
      failure("", "命令执行超时(10s): powershell"));
  fake_.answer(
      "powershell -NoProfile -NonInteractive -Command Set-Date -Date "
      "'2026-01-02 03:04:06'",
      failure("Set-Date : Access is denied"));
  const std::string set = "powershell -NoProfile -NonInteractive -Command Set-Date -Date ";
  const ChangeCase cases[] = {
      {"not JSON", "time", 400, "请求格式错误", ""},
      {"time not a string", R"({"time":5})", 400, "请求格式错误", ""},
      {"blanks around are trimmed", R"({"time":"  2026-11-01 14:30:00 "})", 200, "",
       set + "'2026-11-01 14:30:00'"},
      {"one-digit month", R"({"time":"2026-1-01 14:30:00"})", 400,
       "时间格式应为 YYYY-MM-DD HH:MM:SS", ""},
      {"one-digit day", R"({"time":"2026-11-1 14:30:00"})", 400, "时间格式应为 YYYY-MM-DD HH:MM:SS",
       ""},
      {"T between date and time", R"({"time":"2026-11-01T14:30:00"})", 400,
       "时间格式应为 YYYY-MM-DD HH:MM:SS", ""},
      {"a quote cannot reach the script", R"({"time":"2026-11-01 14:30:00'"})", 400,
       "时间格式应为 YYYY-MM-DD HH:MM:SS", ""},
      {"month 13 passes the shape, the tool refuses", R"({"time":"2026-13-01 10:00:00"})", 500,
       "设置系统时间失败：Set-Date : Cannot bind parameter 'Date'.", set + "'2026-13-01 10:00:00'"},
      {"a tool past its limit", R"({"time":"2026-01-02 03:04:05"})", 500,
       "设置系统时间失败：命令执行超时(10s): powershell", set + "'2026-01-02 03:04:05'"},
      {"no rights", R"({"time":"2026-01-02 03:04:06"})", 500,
       std::string("设置系统时间失败：") + kNoRights, set + "'2026-01-02 03:04:06'"},
  };
  runChangeCases(c_, fake_, "/api/system/time", cases);
}

// The tool reports 14:30:01 although 14:30:00 was posted, so the test fails if the route merely
// echoes the request. Comparing the whole call list also fixes the order: Set-Date first, then the
// read.
TEST_F(HostRoutes, ASetClockAnswersTheTimeReadAgain) {
  fake_.answer(kTimeCommand, okOutput("2026-11-01 14:30:01"));
  auto res = c_.post("/api/system/time", R"({"time":"2026-11-01 14:30:00"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "系统时间已设置");
  EXPECT_EQ(res.json()["time"], "2026-11-01 14:30:01");
  EXPECT_EQ(fake_.calls(),
            (std::vector<std::string>{"powershell -NoProfile -NonInteractive -Command "
                                      "Set-Date -Date '2026-11-01 14:30:00'",
                                      kTimeCommand}));
}

// The route judges the form of the name and leaves it to tzutil whether the zone exists:
// Asia/Shanghai passes and the tool's refusal becomes a 500, while UTC;reboot gets a 400 with
// nothing run.
TEST_F(HostRoutes, SettingTheZoneChecksTheNameThenRunsTzutil) {
  fake_.answer("tzutil /s Asia/Shanghai",
               failure("Invalid time zone identifier: Asia/Shanghai", "exit status 3"));
  fake_.answer("tzutil /s UTC", failure("", "命令执行超时(10s): tzutil"));
  fake_.answer("tzutil /s Tokyo Standard Time", failure("拒绝访问。"));
  // One letter and 63 more make 64 characters, the longest name accepted; a later case appends c
  // to reach 65 and is refused.
  const std::string longest = "A" + std::string(63, 'b');
  const ChangeCase cases[] = {
      {"not JSON", "[", 400, "请求格式错误", ""},
      {"zone not a string", R"({"timezone":true})", 400, "请求格式错误", ""},
      {"a Windows zone with blanks", R"({"timezone":" China Standard Time "})", 200, "",
       "tzutil /s China Standard Time"},
      {"an IANA name passes the check, the tool refuses", R"({"timezone":"Asia/Shanghai"})", 500,
       "设置主机时区失败：Invalid time zone identifier: Asia/Shanghai", "tzutil /s Asia/Shanghai"},
      {"a display name begins with a parenthesis", R"({"timezone":"(UTC+08:00) Beijing"})", 400,
       "时区格式不正确，例如 Asia/Shanghai 或 China Standard Time", ""},
      {"empty", R"({"timezone":"  "})", 400,
       "时区格式不正确，例如 Asia/Shanghai 或 China Standard Time", ""},
      {"64 characters", R"({"timezone":")" + longest + R"("})", 200, "", "tzutil /s " + longest},
      {"65 characters", R"({"timezone":")" + longest + R"(c"})", 400,
       "时区格式不正确，例如 Asia/Shanghai 或 China Standard Time", ""},
      {"a shell character", R"({"timezone":"UTC;reboot"})", 400,
       "时区格式不正确，例如 Asia/Shanghai 或 China Standard Time", ""},
      {"a tool past its limit", R"({"timezone":"UTC"})", 500,
       "设置主机时区失败：命令执行超时(10s): tzutil", "tzutil /s UTC"},
      {"no rights, in Chinese", R"({"timezone":"Tokyo Standard Time"})", 500,
       std::string("设置主机时区失败：") + kNoRights, "tzutil /s Tokyo Standard Time"},
  };
  runChangeCases(c_, fake_, "/api/system/timezone", cases);
}

TEST_F(HostRoutes, ASetZoneAnswersItAndTheTime) {
  fake_.answer(kTimeCommand, okOutput("2026-11-01 15:30:00"));
  auto res = c_.post("/api/system/timezone", R"({"timezone":"China Standard Time"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "主机时区已设置为 China Standard Time");
  EXPECT_EQ(res.json()["timezone"], "China Standard Time");
  EXPECT_EQ(res.json()["time"], "2026-11-01 15:30:00");
}

struct PasswordCase {
  const char* what;
  std::string admin;
  std::string user;
  std::string password;
  int status;
  std::string answer;      // the error, or the message on success
  std::string setForUser;  // the account whose password was set; empty: none
};

// The first case is wrong in all three fields, yet the answer names the administrator password, so
// that check comes before the others. The limits are tried on both sides: 32 and 33 characters for
// the account, 128 and 129 bytes for the password.
TEST_F(HostRoutes, PasswordChecksInOrderThenSetsThroughTheAccountInterface) {
  const std::string p128(128, 'p');
  const char* badName = "用户名只能包含字母、数字、下划线、点和减号，且不超过 32 个字符";
  // The NUL case gives std::string the length 3; built from the bare literal, the string would end
  // after a and the case would send an acceptable password.
  const PasswordCase cases[] = {
      {"wrong administrator password comes first", "wrong", "bad name", "", 400,
       "面板管理员密码不正确", ""},
      {"empty administrator password", "", "web", "pw", 400, "面板管理员密码不正确", ""},
      {"blank account means root", kAdminPassword, "  ", "pw", 200, "主机用户 root 的密码已修改",
       "root"},
      {"letters, digits, dot, hyphen", kAdminPassword, " web.user-1_x ", "pw", 200,
       "主机用户 web.user-1_x 的密码已修改", "web.user-1_x"},
      {"33 characters", kAdminPassword, std::string(33, 'u'), "pw", 400, badName, ""},
      {"32 characters", kAdminPassword, std::string(32, 'u'), "pw", 200,
       "主机用户 " + std::string(32, 'u') + " 的密码已修改", std::string(32, 'u')},
      {"a blank inside", kAdminPassword, "web user", "pw", 400, badName, ""},
      {"a backslash", kAdminPassword, R"(HOST\web)", "pw", 400, badName, ""},
      {"empty password", kAdminPassword, "web", "", 400, "密码长度应为 1-128 个字符", ""},
      {"128 bytes", kAdminPassword, "web", p128, 200, "主机用户 web 的密码已修改", "web"},
      {"129 bytes", kAdminPassword, "web", p128 + "p", 400, "密码长度应为 1-128 个字符", ""},
      {"a colon", kAdminPassword, "web", "a:b", 400, "密码不能包含冒号或换行", ""},
      {"a line feed", kAdminPassword, "web", "a\nb", 400, "密码不能包含冒号或换行", ""},
      {"a carriage return", kAdminPassword, "web", "a\rb", 400, "密码不能包含冒号或换行", ""},
      {"a NUL would cut the password short", kAdminPassword, "web", std::string("a\0b", 3), 400,
       "密码不能包含空字符", ""},
  };
  for (const auto& k : cases) {
    fake_.clear();
    json::Value body = {{"adminPassword", k.admin}, {"user", k.user}, {"password", k.password}};
    auto res = c_.post("/api/system/password", json::write(body));
    EXPECT_EQ(res.status, k.status) << k.what << ": " << res.body;
    EXPECT_EQ(res.json()[k.status == 200 ? "message" : "error"], k.answer) << k.what;
    auto set = fake_.passwords();
    if (k.setForUser.empty()) {
      EXPECT_TRUE(set.empty()) << k.what;
    } else {
      ASSERT_EQ(set.size(), 1u) << k.what;
      // The account is compared after trimming and defaulting: " web.user-1_x " arrives as
      // web.user-1_x, and two blanks arrive as root.
      EXPECT_EQ(set[0].first, k.setForUser) << k.what;
      EXPECT_EQ(set[0].second, k.password) << k.what;
    }
    // Other processes may be able to see a command line, so the password has to go through
    // setPassword and not through the runner.
    EXPECT_TRUE(fake_.calls().empty()) << k.what << ": the password ran a command";
  }
}

// Account names are trimmed but passwords are not: the blanks at both ends belong to the password.
// The reply is searched for the inner words, so a trimmed copy would be found as well.
TEST_F(HostRoutes, PasswordKeepsItsBlanksAndNeverComesBack) {
  auto res = c_.post("/api/system/password", json::write({{"adminPassword", kAdminPassword},
                                                          {"user", "web"},
                                                          {"password", "  Secret-Words  "}}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(fake_.passwords().size(), 1u);
  EXPECT_EQ(fake_.passwords()[0].second, "  Secret-Words  ");
  EXPECT_EQ(res.body.find("Secret-Words"), std::string::npos);
  EXPECT_EQ(res.body.find(kAdminPassword), std::string::npos);
}

// The first refusal is not about rights and follows the prefix unchanged; the other two are, and
// kNoRights replaces their text. Each refusal overwrites the one before, so the loop needs no
// clearing.
TEST_F(HostRoutes, PasswordRefusalsCarryTheSystemsWords) {
  const struct {
    std::string refusal;
    std::string error;
  } cases[] = {
      {"The user name could not be found.", "修改主机密码失败：The user name could not be found."},
      {"Access is denied.", std::string("修改主机密码失败：") + kNoRights},
      {"cannot lock /etc/shadow: Permission denied", std::string("修改主机密码失败：") + kNoRights},
  };
  for (const auto& k : cases) {
    fake_.refusePassword(k.refusal);
    auto res = c_.post("/api/system/password", json::write({{"adminPassword", kAdminPassword},
                                                            {"user", "ghost"},
                                                            {"password", "pw-ghost"}}));
    EXPECT_EQ(res.status, 500) << k.refusal;
    EXPECT_EQ(res.json()["error"], k.error) << k.refusal;
    EXPECT_EQ(res.body.find("pw-ghost"), std::string::npos);
  }
  // The last refusal is still set, so a 400 here shows that the cut-off JSON is turned away before
  // the account interface is asked.
  auto res = c_.post("/api/system/password", "{\"user\":");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "请求格式错误");
}

// In the listing a line that begins with a parenthesis names the identifier after it. The first
// zone has no such line and gets an empty name, the blank line is skipped, and the last zone
// counts without a line end.
TEST_F(HostRoutes, HostInfoAndZoneListComeFromTheTools) {
  fake_.answer(kTimeCommand, okOutput("2026-11-01 14:30:00"));
  fake_.answer("tzutil /g", okOutput("China Standard Time"));
  fake_.answer("tzutil /l", okOutput("Dateline Standard Time\r\n"
                                     "(UTC-12:00) International Date Line West\r\n"
                                     "Dateline Standard Time_dstoff\r\n"
                                     "\r\n"
                                     "(UTC+08:00) Beijing, Chongqing, Hong Kong, Urumqi\r\n"
                                     "China Standard Time"));
  auto info = c_.get("/api/system/host");
  ASSERT_EQ(info.status, 200) << info.body;
  auto v = info.json();
  // These three have no answer in the fake; the expected values come from the platform functions
  // at run time, so no machine's name is written into the test.
  EXPECT_EQ(v["os"], std::string(platform::osName()));
  EXPECT_EQ(v["hostname"], platform::hostName());
  EXPECT_EQ(v["user"], platform::currentUserName());
  EXPECT_EQ(v["time"], "2026-11-01 14:30:00");
  EXPECT_EQ(v["timezone"], "China Standard Time");

  auto zones = c_.get("/api/system/timezones");
  ASSERT_EQ(zones.status, 200) << zones.body;
  EXPECT_EQ(zones.json()["timezone"], "China Standard Time");
  EXPECT_EQ(zones.json()["timezones"], json::parse(R"([
              {"id":"Dateline Standard Time","name":""},
              {"id":"Dateline Standard Time_dstoff","name":"(UTC-12:00) International Date Line West"},
              {"id":"China Standard Time","name":"(UTC+08:00) Beijing, Chongqing, Hong Kong, Urumqi"}
            ])")
                                           .value());
}

TEST_F(HostRoutes, FailedReadsFallBackToThePanelsClockAndZone) {
  fake_.answer(kTimeCommand, failure("", "exec: \"powershell\": executable file not found"));
  fake_.answer("tzutil /g", failure("", "命令执行超时(10s): tzutil"));
  fake_.answer("tzutil /l", failure("", "exec: \"tzutil\": executable file not found"));
  auto info = c_.get("/api/system/host");
  ASSERT_EQ(info.status, 200) << info.body;
  const std::string time = info.json()["time"].get<std::string>();
  // The fallback depends on the machine and the moment, so the form alone is checked; regex_match
  // needs the whole text to fit.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  const std::string zone = info.json()["timezone"].get<std::string>();
  EXPECT_FALSE(zone.empty());

  auto zones = c_.get("/api/system/timezones");
  ASSERT_EQ(zones.status, 200) << zones.body;
  EXPECT_EQ(zones.json()["timezones"], json::Value::array());
  EXPECT_EQ(zones.json()["timezone"], zone);
}

// A client without a login gets 401 on these five routes, and the empty call list shows that no
// tool was run for it. A new host route needs its own entry here to be covered.
TEST_F(HostRoutes, EveryRouteNeedsASession) {
  auto anon = ts_.client();
  // The first entry spells out std::pair because the list's element type is deduced from it; the
  // braced entries then convert to that type.
  for (auto [method, path] : {std::pair{"GET", "/api/system/host"},
                              {"GET", "/api/system/timezones"},
                              {"POST", "/api/system/password"},
                              {"POST", "/api/system/time"},
                              {"POST", "/api/system/timezone"}}) {
    auto res = anon.request(method, path, "{}");
    EXPECT_EQ(res.status, 401) << method << " " << path;
  }
  EXPECT_TRUE(fake_.calls().empty());
}

}  // namespace
}  // namespace vq::features::host
