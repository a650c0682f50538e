// Log-on autostart: the reg.exe argument lists through a fake runner, the
// data as Windows will split it, and the XDG entry in a temporary config
// home (never the real one).

#include <cstdlib>
#include <deque>
#include <optional>

#include <gtest/gtest.h>

#include "autostart/autostart.h"
#include "platform/file.h"
#include "platform/os.h"
#include "platform/wincmd.h"
#include "support/temp_dir.h"

namespace vq::autostart {
namespace {

namespace wincmd = platform::wincmd;

// Records every reg.exe call and answers from a script (success with the
// output "Varnoke    REG_SZ ..." when the script has run out).
class FakeRunner : public CommandRunner {
 public:
  // Answers are used up from the front, so a test lists them in the order of the calls it expects.
  // With none left, the call succeeds with empty output.
  CommandResult run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    if (answers.empty()) return {"", std::nullopt};
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<std::vector<std::string>> calls;
  std::deque<CommandResult> answers;
};

// A call that ran and reported failure: the output is what reg.exe printed, and the error is the
// reason used when nothing was printed.
CommandResult failed(std::string output) {
  return {std::move(output), Error("exit status 1")};
}

// The per-user Run key: Windows starts the commands stored under it when this user logs on.
const std::string kRun = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const std::vector<std::string> kQuery = {"QUERY", kRun, "/V", "Varnoke"};
// /F makes reg.exe delete without asking; a question would wait for an answer on a console nobody
// watches.
const std::vector<std::string> kDelete = {"DELETE", kRun, "/V", "Varnoke", "/F"};

// The data is a single list element here, with the quotes that belong in the registry value.
// Quoting it for reg.exe's own command line is a separate, later step.
std::vector<std::string> addArgs(const std::string& data) {
  return {"ADD", kRun, "/V", "Varnoke", "/T", "REG_SZ", "/D", data, "/F"};
}

TEST(RegistryAutostart, SwitchOnWritesTheRunValue) {
  struct Case {
    const char* exe;
    const char* root;
    const char* data;
  } cases[] = {
      {R"(C:\Varnoke\varnoke.exe)", R"(C:\Varnoke)",
       R"("C:\Varnoke\varnoke.exe" -root "C:\Varnoke" -boot)"},
      {R"(C:\Program Files\Varnoke\varnoke.exe)", R"(D:\My Panel)",
       R"("C:\Program Files\Varnoke\varnoke.exe" -root "D:\My Panel" -boot)"},
      // A trailing backslash would escape the closing quote: it is doubled.
      {R"(D:\varnoke.exe)", R"(D:\)", R"("D:\varnoke.exe" -root "D:\\" -boot)"},
      {R"(E:\p\varnoke.exe)", R"(E:\srv\panel\)",
       R"("E:\p\varnoke.exe" -root "E:\srv\panel\\" -boot)"},
      {R"(\\host\share\varnoke.exe)", R"(\\host\share\)",
       R"("\\host\share\varnoke.exe" -root "\\host\share\\" -boot)"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    RegistryAutostart a(runner);
    ASSERT_TRUE(a.set(true, c.exe, c.root)) << c.root;
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], addArgs(c.data)) << c.root;
    // What Windows makes of the value at log-on: the program and its flags.
    EXPECT_EQ(wincmd::splitCommandLine(c.data),
              (std::vector<std::string>{c.exe, "-root", c.root, "-boot"}))
        << c.data;
    // And reg.exe receives the data whole through its own command line.
    std::vector<std::string> argv{"reg.exe"};
    for (const auto& arg : runner.calls[0]) argv.push_back(arg);
    // The data already contains quotes and backslashes, so they have to be escaped once more here.
    // Splitting must give back the same list, with the whole value as one argument after /D.
    auto back = wincmd::splitCommandLine(wincmd::commandLine(argv));
    EXPECT_EQ(back, argv) << c.root;
  }
}

TEST(RegistryAutostart, SwitchOnTwiceReplacesTheValue) {
  FakeRunner runner;
  RegistryAutostart a(runner);
  ASSERT_TRUE(a.set(true, R"(C:\a\varnoke.exe)", R"(C:\a)"));
  ASSERT_TRUE(a.set(true, R"(C:\b\varnoke.exe)", R"(C:\b)"));
  // One call for each switch: ADD is sent without a QUERY or DELETE before it, even when a value
  // exists.
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[1], addArgs(R"("C:\b\varnoke.exe" -root "C:\b" -boot)"));
  EXPECT_EQ(runner.calls[1].back(), "/F") << "replaces without asking";
}

// Switching off asks first and deletes only what the query found, so it also succeeds when
// autostart was never on. The paths are not needed and may be empty.
TEST(RegistryAutostart, SwitchOff) {
  {
    FakeRunner runner;  // the value is present: QUERY finds it, DELETE follows
    runner.answers = {{"HKEY_CURRENT_USER\\...\\Run\n    Varnoke    REG_SZ    \"C:\\v.exe\"", {}}};
    RegistryAutostart a(runner);
    ASSERT_TRUE(a.set(false, "", ""));
    EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{kQuery, kDelete}));
  }
  {
    FakeRunner runner;  // absent: nothing is deleted and nothing fails
    // One scripted answer is enough: after a failed QUERY no DELETE is sent, and the switch-off
    // still counts as done.
    runner.answers = {failed("错误: 系统找不到指定的注册表项或值。")};
    RegistryAutostart a(runner);
    ASSERT_TRUE(a.set(false, "", ""));
    EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{kQuery}));
  }
}

// A message is made of a prefix for the operation, then reg.exe's output, or the error's own text
// if there was no output.
TEST(RegistryAutostart, FailuresCarryRegOutput) {
  {
    FakeRunner runner;
    runner.answers = {failed("错误: 拒绝访问。")};
    RegistryAutostart a(runner);
    auto st = a.set(true, R"(C:\v.exe)", R"(C:\)");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "写入开机启动失败: 错误: 拒绝访问。");
  }
  {
    FakeRunner runner;
    // The first answer lets the QUERY succeed, so that the failure comes from the DELETE and
    // carries the switch-off prefix.
    runner.answers = {{"Varnoke    REG_SZ    x", {}}, failed("错误: 拒绝访问。")};
    RegistryAutostart a(runner);
    auto st = a.set(false, "", "");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "取消开机启动失败: 错误: 拒绝访问。");
  }
  {
    FakeRunner runner;  // reg.exe missing: no output, the reason instead
    runner.answers = {{"", Error("exec: reg.exe: not found")}};
    RegistryAutostart a(runner);
    auto st = a.set(true, R"(C:\v.exe)", R"(C:\)");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "写入开机启动失败: exec: reg.exe: not found");
  }
}

// Success of the QUERY alone is not enough: the second case succeeds with empty output and still
// counts as off.
TEST(RegistryAutostart, Enabled) {
  struct Case {
    CommandResult answer;
    bool want;
  } cases[] = {
      {{"    Varnoke    REG_SZ    \"C:\\v.exe\" -root \"C:\\\\\" -boot", {}}, true},
      {{"", {}}, false},
      {failed("错误: 系统找不到指定的注册表项或值。"), false},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.answers = {c.answer};
    RegistryAutostart a(runner);
    EXPECT_EQ(a.enabled(), c.want) << c.answer.output;
    EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{kQuery}));
  }
}

// ---- the XDG entry ----

// Points XDG_CONFIG_HOME (and HOME) at a temporary folder for one test.
class XdgHome : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so both variables are saved before they are
  // changed and TearDown puts them back for later tests.
  void SetUp() override {
    // Only the config folder is created. The home folder is left out on purpose, so its existence
    // later shows that something wrote there.
    fs::create_directories(dir_ / "config");
    save("XDG_CONFIG_HOME", savedXdg_);
    save("HOME", savedHome_);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    restore("XDG_CONFIG_HOME", savedXdg_);
    restore("HOME", savedHome_);
  }
  // An unset variable leaves out without a value, and restore() then unsets it again. A variable
  // set to an empty text stays distinct from that.
  static void save(const char* name, std::optional<std::string>& out) {
    if (const char* v = std::getenv(name)) out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fs::path entry() const { return dir_ / "config" / "autostart" / "varnoke.desktop"; }

  // Has to stay declared before dir_, which is initialised from it; members are initialised in the
  // order of declaration.
  test::TempDir tmp_{"vq-autostart"};
  const fs::path dir_ = tmp_.path();
  std::optional<std::string> savedXdg_, savedHome_;
};

TEST_F(XdgHome, SwitchOnWritesTheEntryAndOffRemovesIt) {
  if (platform::isWindows()) GTEST_SKIP();
  EXPECT_FALSE(autostartEnabled());
  ASSERT_TRUE(setAutostart(true, "/opt/varnoke/varnoke", "/srv/old"));
  // Replaces the entry from the line before. The text compared below holds only these two paths,
  // whose spaces also show that the quoting works.
  ASSERT_TRUE(setAutostart(true, "/opt/var noke/varnoke", "/srv/my panel"));
  EXPECT_TRUE(autostartEnabled());
  auto text = platform::readFile(entry());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Varnoke\n"
            "Comment=登录时启动面板\n"
            "Exec=\"/opt/var noke/varnoke\" -root \"/srv/my panel\" -boot\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Compares all permission bits: the owner may write, everybody may read, and an executable bit
  // would fail the test.
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::mask, fs::perms(0644));
  // A default-constructed iterator marks the end, so the distance is the number of entries in the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), {}), 1)
      << "one entry, no temporary files";

  ASSERT_TRUE(setAutostart(false, "", ""));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(autostartEnabled());
  EXPECT_TRUE(setAutostart(false, "", "")) << "switching off twice is fine";
  EXPECT_FALSE(fs::exists(dir_ / "home")) << "the home folder is never touched";
}

// The folder is worked out anew on each call, so changes to the variable within one process take
// effect. Without a usable value it is .config under HOME.
TEST_F(XdgHome, ConfigHomeFallsBackToHome) {
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(xdgConfigHome(), dir_ / "home" / ".config");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(xdgConfigHome(), dir_ / "home" / ".config");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  EXPECT_EQ(xdgConfigHome(), dir_ / "config");
}

TEST_F(XdgHome, PathsThatAnEntryCannotCarryAreRefused) {
  // Built directly on a folder, so neither the environment nor the choice of system plays a part.
  XdgAutostart a(dir_ / "config");
  // The line break would end the Exec line and let the rest of the path become a key of its own.
  // The path has to be refused before anything is written.
  auto st = a.set(true, "/opt/v\nExec=/bin/evil", "/srv");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("写入开机启动失败: ")) << st.error().message;
  EXPECT_FALSE(fs::exists(entry()));
}

// Two layers of escaping apply. Quoting an Exec argument puts a backslash before a dollar sign,
// backquote, double quote or backslash, and the entry's string format then doubles each backslash.
// So a$b becomes a\$b and then a\\$b, and a single backslash ends up as four. A percent sign would
// start a field code and is doubled instead.
TEST(DesktopExecArg, QuotesAndEscapes) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/opt/varnoke", R"("/opt/varnoke")"}, {"/opt/my panel", R"("/opt/my panel")"},
      {"/opt/a$b", R"("/opt/a\\$b")"},       {"/opt/a`b`", R"("/opt/a\\`b\\`")"},
      {"/opt/a\"b", R"("/opt/a\\"b")"},      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%", R"("/opt/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.arg), c.want) << c.arg;
}

}  // namespace
}  // namespace vq::autostart
