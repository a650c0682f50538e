// The real program on this host's tool table, with the clock and zone tools
// replaced by small scripts: the panel runs with a PATH of the scripts'
// folder alone, so the host's own date, hwclock and timedatectl cannot be
// reached by it at all, and every script logs its call so the test sees
// that the stand-in ran. The password change works on a throwaway account
// made and removed here.

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "json/json.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/panel_binary.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace vq::features::host {
namespace {

namespace fs = std::filesystem;

// The seconds are 06 while the clock test asks for 04:05:00, so an answer with this value must
// have come from reading the clock again and not from echoing the request.
constexpr const char* kFakeNow = "2031-02-03 04:05:06";

// Each script writes "name [arg] [arg]..." to the call log with shell
// built-ins only (nothing else is on its PATH either).
std::string script(std::string_view name, std::string_view body, const std::filesystem::path& log) {
  // Doubled braces come out as single ones, giving the shell a group whose whole output goes to
  // the log through one redirect. The log line is written before the body runs, so a call that
  // then fails is recorded too. Running date with -s and x logs "date [-s] [x]"; the brackets show
  // where each argument begins and ends. The name and the log path sit in single quotes and must
  // not contain one.
  return fmt::format(
      "#!/bin/sh\n"
      "{{ printf '%s' '{}'; for a in \"$@\"; do printf ' [%s]' "
      "\"$a\"; done; printf '\\n'; }} "
      ">>'{}'\n"
      "{}\n",
      name, log.string(), body);
}

class FakeTools {
 public:
  FakeTools() {
    const std::filesystem::path log = calls();
    // With -s it only echoes the time and leaves the host's clock alone, except that a month 13 of
    // 2026 is refused in the style of the real tool. Any other call prints the fixed time,
    // whatever format was asked for.
    writeTool("date",
              "case \"$1\" in\n"
              "  -s) case \"$2\" in 2026-13-*) echo \"date: invalid "
              "date '$2'\" >&2; exit 1;; "
              "esac; echo \"$2\"; exit 0;;\n"
              "esac\n"
              "echo '" +
                  std::string(kFakeNow) + "'");
    // Fails on every call, which lets the tests show that a failing hardware clock does not turn a
    // successful date call into an error.
    writeTool("hwclock",
              "echo 'hwclock: Cannot access the Hardware Clock via "
              "any known method.' >&2\n"
              "exit 1");
    writeTool("timedatectl",
              "case \"$1\" in\n"
              "  show) echo 'Asia/Shanghai';;\n"
              "  list-timezones) printf 'Africa/Abidjan\\nAsia/Shanghai\\nUTC\\n';;\n"
              "  set-timezone) case \"$2\" in Asia/*|UTC) ;; *) echo \"Failed to set "
              "time "
              "zone: Invalid or not installed time zone '$2'\" >&2; exit 1;; esac;;\n"
              "esac");
  }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path calls() const { return dir_.path() / "calls.log"; }
  // Reading also clears, so each result covers only the calls since the previous one. The scripts
  // append and so create the log anew when next run; when none has run, the text is expected to be
  // empty.
  std::string takeCalls() {
    std::string text = test::readAll(calls());
    std::filesystem::remove(calls());
    return text;
  }

 private:
  // The execute bits are needed for the script to be started as a program. Its first line names
  // /bin/sh by full path, so it starts even though the PATH holds no shell.
  void writeTool(std::string_view name, std::string_view body) {
    const std::filesystem::path p = dir_.path() / name;
    test::writeAll(p, script(name, body, calls()));
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  test::TempDir dir_{"vq-host-tools"};
};

class HostOnFakeTools : public ::testing::Test {
 protected:
  // Must stay above panel_: members are initialised in the order they are declared, and panel_
  // takes its PATH from this folder. Destruction runs in reverse, so the panel goes before the
  // tools it may call.
  FakeTools tools_;
  test::PanelBinary panel_{{{"PATH", tools_.dir().string()}}};

  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to a
  // panel that failed to start.
  void SetUp() override { ASSERT_EQ(panel_.problem(), ""); }
};

TEST_F(HostOnFakeTools, ReadsComeFromTheTools) {
  auto info = panel_.client().get("/api/system/host");
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json()["os"], "linux");
  EXPECT_EQ(info.json()["time"], kFakeNow);
  EXPECT_EQ(info.json()["timezone"], "Asia/Shanghai");
  // The host name is compared with the platform's own answer, and no script is logged for it.
  EXPECT_EQ(info.json()["hostname"], platform::hostName());

  auto zones = panel_.client().get("/api/system/timezones");
  ASSERT_EQ(zones.status, 200) << zones.body;
  EXPECT_EQ(zones.json()["timezone"], "Asia/Shanghai");
  // The names are empty here; only the ids come from the tool's list.
  EXPECT_EQ(zones.json()["timezones"], json::parse(R"([{"id":"Africa/Abidjan","name":""},
      {"id":"Asia/Shanghai","name":""},{"id":"UTC","name":""}])")
                                           .value());
  // The first two lines belong to the host request and the last two to the zone list, which asks
  // for the list before the current zone.
  EXPECT_EQ(tools_.takeCalls(),
            "date [+%Y-%m-%d %H:%M:%S]\n"
            "timedatectl [show] [-p] [Timezone] [--value]\n"
            "timedatectl [list-timezones]\n"
            "timedatectl [show] [-p] [Timezone] [--value]\n");
}

// The hardware clock script always fails, as it does in a virtual machine:
// the system clock was set all the same, and the answer says so.
TEST_F(HostOnFakeTools, SettingTheClockRunsDateThenTheHardwareClock) {
  // The blanks around the time are deliberate: the log shows date receiving it trimmed. The clock
  // is set first, then copied to the hardware clock, then read back for the answer.
  auto res = panel_.client().post("/api/system/time", R"({"time":" 2031-02-03 04:05:00 "})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "系统时间已设置");
  EXPECT_EQ(res.json()["time"], kFakeNow);
  EXPECT_EQ(tools_.takeCalls(),
            "date [-s] [2031-02-03 04:05:00]\n"
            "hwclock [--systohc]\n"
            "date [+%Y-%m-%d %H:%M:%S]\n");

  // Month 13 has the right shape, so it gets past the panel's own check and date is the one to
  // refuse it. That gives 500 with the tool's words, and neither hwclock nor the read-back runs.
  res = panel_.client().post("/api/system/time", R"({"time":"2026-13-01 10:00:00"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"], "设置系统时间失败：date: invalid date '2026-13-01 10:00:00'");
  EXPECT_EQ(tools_.takeCalls(), "date [-s] [2026-13-01 10:00:00]\n");

  // The T in place of the blank breaks the expected shape, so this is a 400 and no tool is
  // started.
  res = panel_.client().post("/api/system/time", R"({"time":"2031-02-03T04:05:00"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(tools_.takeCalls(), "");
}

TEST_F(HostOnFakeTools, SettingTheZoneRunsTimedatectl) {
  auto res = panel_.client().post("/api/system/timezone", R"({"timezone":"Asia/Shanghai"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "主机时区已设置为 Asia/Shanghai");
  EXPECT_EQ(res.json()["time"], kFakeNow);
  EXPECT_EQ(tools_.takeCalls(),
            "timedatectl [set-timezone] [Asia/Shanghai]\n"
            "date [+%Y-%m-%d %H:%M:%S]\n");

  // The zone name contains blanks but is logged inside one pair of brackets, so it reached the
  // tool as a single argument. After the refusal the time is not read.
  res = panel_.client().post("/api/system/timezone", R"({"timezone":"China Standard Time"})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"],
            "设置主机时区失败：Failed to set time zone: "
            "Invalid or not installed time zone "
            "'China Standard Time'");
  EXPECT_EQ(tools_.takeCalls(), "timedatectl [set-timezone] [China Standard Time]\n");
}

// With an empty folder as PATH no tool can be found. Reads still answer 200, with an empty zone
// list, while setting the clock has no fallback and must fail.
TEST(HostWithoutTools, ReadsFallBackToThePanelsOwnClockAndZone) {
  test::TempDir empty("vq-host-none");
  test::PanelBinary panel({{"PATH", empty.path().string()}});
  ASSERT_EQ(panel.problem(), "");
  auto zones = panel.client().get("/api/system/timezones");
  ASSERT_EQ(zones.status, 200) << zones.body;
  EXPECT_EQ(zones.json()["timezones"], json::Value::array());
  // The file usually ends in a newline, hence the trim. Not every system has this file, so without
  // a value the test can only ask that some zone is reported.
  std::string want(trimSpace(test::readAll("/etc/timezone")));
  if (want.empty()) {
    EXPECT_NE(zones.json()["timezone"], "");
  } else {
    EXPECT_EQ(zones.json()["timezone"], want);
  }
  auto set = panel.client().post("/api/system/time", R"({"time":"2031-02-03 04:05:00"})");
  EXPECT_EQ(set.status, 500);
  // Only the prefix is checked, since what follows describes the missing program and is not fixed
  // by this test.
  EXPECT_TRUE(set.json()["error"].get<std::string>().starts_with("设置系统时间失败：")) << set.body;
}

// ---------------------------------------------------------------- passwords

Status runTool(const char* program, std::vector<std::string> args) {
  // Runs a real program of the host and folds two kinds of failure into one Status: the run itself
  // could not be carried out, or the program ran and reported failure. In the second case its
  // output is added, so the test message shows the tool's own explanation.
  platform::CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.timeout = std::chrono::seconds(30);
  auto out = platform::runCommand(spec);
  if (!out) return fail(out.error());
  if (auto failure = out->failure()) return fail(failure->message + ": " + out->output);
  return ok();
}

// An account that exists for one test only; removed however the test ends.
class ThrowawayAccount {
 public:
  // Eight characters of a fresh id make a clash with an existing account unlikely. The account
  // gets no home folder and no login shell.
  ThrowawayAccount() : name_("vqtest" + vq::config::newId().substr(0, 8)) {
    auto st = runTool("/usr/sbin/useradd", {"-M", "-s", "/usr/sbin/nologin", name_});
    // Remembered so that the destructor removes only an account made here. If useradd failed
    // because the name was taken, userdel would otherwise delete somebody else's account.
    created_ = st.has_value();
    if (!st) problem_ = st.error().message;
  }
  ~ThrowawayAccount() {
    if (created_) (void)runTool("/usr/sbin/userdel", {name_});
  }
  // A copy would run userdel a second time for the same name.
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;
  const std::string& name() const { return name_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string name_;
  bool created_ = false;
  std::string problem_;
};

// The colon is part of the match, so a user "ab" does not pick up the line of "abc". An empty
// result means the user has no line.
std::string shadowLine(const std::string& text, const std::string& user) {
  for (auto line : splitFileLines(text)) {
    if (line.starts_with(user + ":")) return std::string(line);
  }
  return {};
}

// Empty fields are kept, because a field's position is its meaning: "u:!:1::" gives five fields,
// the last two empty. For the last field colon is npos, and the oversized length makes substr run
// to the end of the line.
std::vector<std::string> shadowFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto colon = line.find(':', pos);
    out.push_back(line.substr(pos, colon - pos));
    if (colon == std::string::npos) return out;
    pos = colon + 1;
  }
}

// crypt_r reads the method and salt from the stored hash, so the right password reproduces the
// whole string. The result points into data and is compared before data goes away. A null result
// counts as no match.
bool hashMatches(const std::string& password, const std::string& hash) {
  crypt_data data{};
  const char* got = crypt_r(password.c_str(), hash.c_str(), &data);
  return got && hash == got;
}

// The line's newline stays behind. Both texts being compared keep an empty line in the same place,
// so any other difference still shows.
std::string lineWithout(const std::string& text, const std::string& line) {
  std::string out = text;
  auto at = out.find(line);
  if (at != std::string::npos) out.erase(at, line.size());
  return out;
}

// Works on the host's real shadow file, hence the need for root. The account is declared first and
// so is destroyed last, after the panel has gone.
TEST(HostPassword, SetsAThrowawayAccountsHashInTheShadowFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a throwaway account";
  ThrowawayAccount account;
  ASSERT_EQ(account.problem(), "");
  FakeTools tools;
  test::PanelBinary panel({{"PATH", tools.dir().string()}});
  ASSERT_EQ(panel.problem(), "");
  struct stat before {};
  ASSERT_EQ(::stat("/etc/shadow", &before), 0);
  // Taken after useradd has run, because that changes the file too; from here on only the panel's
  // change should appear.
  const std::string original = test::readAll("/etc/shadow");
  const std::string oldLine = shadowLine(original, account.name());
  ASSERT_FALSE(oldLine.empty());

  // The blanks at both ends would expose any trimming on the way to the hash. The random part
  // makes a match in the search of the panel's files below meaningful.
  const std::string password = " new Pass-" + vq::config::newId().substr(0, 6) + " ";
  auto post = [&](std::string_view admin, std::string_view user) {
    return panel.client().post(
        "/api/system/password",
        json::write({{"adminPassword", admin}, {"user", user}, {"password", password}}));
  };

  // A wrong administrator password changes nothing.
  auto res = post("not the password", account.name());
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "面板管理员密码不正确");
  EXPECT_EQ(test::readAll("/etc/shadow"), original);

  res = post(test::PanelBinary::kAdminPassword, account.name());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "主机用户 " + account.name() + " 的密码已修改");

  const std::string updated = test::readAll("/etc/shadow");
  const std::string newLine = shadowLine(updated, account.name());
  auto oldFields = shadowFields(oldLine);
  auto fields = shadowFields(newLine);
  // Fatal, since the checks below index into the fields, and a shadow line has nine.
  ASSERT_EQ(fields.size(), 9u) << newLine;
  EXPECT_TRUE(hashMatches(password, fields[1])) << newLine;
  EXPECT_FALSE(hashMatches(password.substr(1), fields[1])) << "the leading blank was dropped";
  // The system's default method, never the legacy DES or MD5 ones.
  EXPECT_TRUE(fields[1].starts_with("$y$") || fields[1].starts_with("$6$")) << fields[1];
  // Field 1 is the hash and field 2 the day of the last change, so both may differ. Fields 3 to 8,
  // such as the ageing limits, must survive.
  for (std::size_t i = 3; i < fields.size(); ++i) EXPECT_EQ(fields[i], oldFields[i]) << i;
  // Every other account's line is as it was.
  EXPECT_EQ(lineWithout(updated, newLine), lineWithout(original, oldLine));
  struct stat after {};
  ASSERT_EQ(::stat("/etc/shadow", &after), 0);
  // The mask 07777 keeps the permission bits and drops the file type. A file rewritten under a new
  // inode would not keep its mode and owner by itself, so they are checked against the earlier
  // values.
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);

  // The password is nowhere in the panel's files (its log, its audit log).
  for (const auto& entry : fs::recursive_directory_iterator(panel.root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::readAll(entry.path()).find(password), std::string::npos) << entry.path();
  }
  EXPECT_EQ(res.body.find(password), std::string::npos);
  // Nothing ran a command for it.
  EXPECT_EQ(tools.takeCalls(), "");
}

TEST(HostPassword, AnUnknownAccountIsRefusedWithTheSystemsWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read the shadow file";
  test::PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  const std::string original = test::readAll("/etc/shadow");
  // No account is created under this name. The administrator password is the right one, so the
  // refusal comes from the account lookup and arrives as 500 and not 400.
  const std::string ghost = "vqnone" + vq::config::newId().substr(0, 8);
  auto res = panel.client().post("/api/system/password",
                                 json::write({{"adminPassword", test::PanelBinary::kAdminPassword},
                                              {"user", ghost},
                                              {"password", "pw"}}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"], "修改主机密码失败：user '" + ghost + "' does not exist");
  EXPECT_EQ(test::readAll("/etc/shadow"), original);
}

}  // namespace
}  // namespace vq::features::host
