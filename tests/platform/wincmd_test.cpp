/*
 * Checks the string functions that build Windows command lines, without starting a process.
 * quoteArg handles one argument and commandLine a whole vector, while splitCommandLine serves as
 * their inverse, so most results are compared both as exact text and by a round trip. The
 * interpreter line follows another rule, since its command is wrapped and not escaped.
 */
#include "platform/wincmd.h"

#include <gtest/gtest.h>

namespace vq::platform::wincmd {
namespace {

struct QuoteCase {
  std::string arg;
  std::string quoted;
};

TEST(WinCmd, QuoteArgTable) {
  const QuoteCase cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {R"(C:\path\no-blank)", R"(C:\path\no-blank)"},  // backslashes alone need nothing
      {R"(D:\)", R"(D:\)"},
      {R"(D:\my root\)", R"("D:\my root\\")"},  // trailing backslash before the closing quote
      {R"(a\\b c)", R"("a\\b c")"},             // inner backslashes stay single
      {R"(a\"b)", R"("a\\\"b")"},               // backslash before a quote is doubled
      {R"(end\\ x\\)", R"("end\\ x\\\\")"},
      {"中文 路径", "\"中文 路径\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
    auto back = splitCommandLine(c.quoted);
    ASSERT_EQ(back.size(), 1u) << c.quoted;
    EXPECT_EQ(back[0], c.arg) << c.quoted;
  }
}

TEST(WinCmd, ForcedQuotesKeepTrailingBackslash) {
  EXPECT_EQ(quoteArg(R"(D:\)", true), R"("D:\\")");
  EXPECT_EQ(quoteArg(R"(C:\Varnoke\varnoke.exe)", true), R"("C:\Varnoke\varnoke.exe")");
  EXPECT_EQ(splitCommandLine(R"("D:\\")"), std::vector<std::string>{R"(D:\)"});
}

// Empty arguments survive only as a quoted pair, and the reg.exe row carries a value that already
// holds quotes and doubled backslashes.
TEST(WinCmd, CommandLineRoundTrip) {
  const std::vector<std::vector<std::string>> vectors = {
      {"prog.exe"},
      {R"(C:\Program Files\x.exe)", "-root", R"(D:\a b\)", "stop"},
      {"x", "", "", "y"},
      {"x", "\"", "\\", "\\\\\"", "a\\ b"},
      {"reg.exe", "ADD", "K", "/D", "\"C:\\v.exe\" -root \"D:\\\\\" -boot", "/F"},
  };
  for (const auto& argv : vectors) {
    EXPECT_EQ(splitCommandLine(commandLine(argv)), argv) << commandLine(argv);
  }
  EXPECT_EQ(commandLine({"taskkill", "/PID", "42", "/T", "/F"}), "taskkill /PID 42 /T /F");
}

TEST(WinCmd, SplitFollowsTheRuntimeRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // Backslashes count in pairs only before a quote. Three and a quote give one backslash and a
  // literal quote; four and a quote give two, and the quote then opens a section that keeps the
  // blank in "b c". Elsewhere a backslash stands for itself.
  const Case cases[] = {
      {"a b  c", {"a", "b", "c"}}, {R"("a b" c)", {"a b", "c"}},
      {R"(a\\\"b)", {R"(a\"b)"}},  {R"(a\\\\"b c")", {R"(a\\b c)"}},
      {R"(a\b)", {R"(a\b)"}},      {R"("")", {""}},
      {R"(ab"c d"e)", {"abc de"}}, {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

TEST(WinCmd, Builders) {
  using V = std::vector<std::string>;
  EXPECT_EQ(taskkillTreeArgs(1234), (V{"/PID", "1234", "/T", "/F"}));
  EXPECT_EQ(taskkillForceTreeArgs(1234), (V{"/F", "/T", "/PID", "1234"}));

  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
  const std::string data = autostartCommandLine(R"(C:\vq\varnoke.exe)", R"(D:\)");
  EXPECT_EQ(data, R"("C:\vq\varnoke.exe" -root "D:\\" -boot)");
  EXPECT_EQ(splitCommandLine(data), (V{R"(C:\vq\varnoke.exe)", "-root", R"(D:\)", "-boot"}));
  EXPECT_EQ(autostartCommandLine(R"(C:\my apps\varnoke.exe)", R"(D:\web root)"),
            R"("C:\my apps\varnoke.exe" -root "D:\web root" -boot)");

  EXPECT_EQ(regAddRunArgs("Varnoke", data),
            (V{"ADD", key, "/V", "Varnoke", "/T", "REG_SZ", "/D", data, "/F"}));
  EXPECT_EQ(regDeleteRunArgs("Varnoke"), (V{"DELETE", key, "/V", "Varnoke", "/F"}));
  EXPECT_EQ(regQueryRunArgs("Varnoke"), (V{"QUERY", key, "/V", "Varnoke"}));

  // reg.exe receives the data as one argument, quotes included.
  V regArgv{std::string(kRegProgram)};
  for (auto& a : regAddRunArgs("Varnoke", data)) regArgv.push_back(a);
  EXPECT_EQ(splitCommandLine(commandLine(regArgv)), regArgv);
}

// The interpreter runs what lies between the outer quotes as typed, so a
// command with quotes, backslashes and redirections reaches it unchanged.
TEST(WinCmd, InterpreterLineKeepsTheCommandAsTyped) {
  const struct {
    std::string command, line;
  } cases[] = {
      {"dir", R"(cmd.exe /s /c "dir")"},
      {R"(echo "a b" > "C:\x y\out.txt")", R"(cmd.exe /s /c "echo "a b" > "C:\x y\out.txt"")"},
      {R"(findstr "x\" y" f)", R"(cmd.exe /s /c "findstr "x\" y" f")"},
      {R"(dir C:\)", R"(cmd.exe /s /c "dir C:\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(interpreterCommandLine(c.command), c.line) << c.command;
}

TEST(WinCmd, TerminalShellArguments) {
  using V = std::vector<std::string>;
  // Code page 65001 is UTF-8, and -NoExit keeps the shell open once the setup command has run.
  EXPECT_EQ(terminalShellArgs(),
            (V{"-NoLogo", "-NoProfile", "-NoExit", "-Command",
               "chcp 65001 > $null; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
               "$OutputEncoding=[Text.Encoding]::UTF8"}));
}

}  // namespace
}  // namespace vq::platform::wincmd
