// The line editor against its table of inputs: echo, display widths,
// Ctrl+C, control keys, UTF-8 in pieces, folder tracking and completion.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "features/terminal/line_editor.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::features::terminal {
namespace {

// Drives the line editor with no shell behind it: one callback collects the bytes meant for the
// shell, another the text meant for the screen, and the tests compare both with the line still
// being typed. Keys go in through input(), which has done its work by the time it returns, so the
// results are read straight after it. The table tests build a fresh editor for each case, because
// the pending line and the tracked folder carry over from one input() call to the next.
struct Recorder {
  std::string shell;
  std::vector<std::string> echo;
  std::string echoed() const {
    std::string all;
    for (const auto& e : echo) all += e;
    return all;
  }
};

// Both callbacks hold this, so an Editor has to stay where it was built. rec is declared before ed
// so that it exists first and is destroyed last.
struct Editor {
  Recorder rec;
  features::terminal::LineEditor ed;
  explicit Editor(std::filesystem::path cwd)
      : ed([this](std::string_view b) { rec.shell.append(b); }, std::move(cwd)) {
    ed.setEcho([this](std::string_view t) { rec.echo.emplace_back(t); });
  }
};

TEST(LineEditor, KeysTable) {
  // A wipe steps back over the columns, blanks them and steps back again. It counts columns, not
  // characters: wipe2 removes one 中 as well as the two letters of "ls".
  const std::string wipe1 = "\b \b", wipe2 = "\b\b  \b\b";
  // On Enter the typed text is wiped in one piece before the line goes to the shell: 中文 takes four
  // columns, so four backspaces, four spaces, four backspaces. The line feed in "a\r\n" is no
  // second Enter. Ctrl+C empties the pending line, while Ctrl+D is passed on and leaves it.
  const struct {
    std::vector<std::string> inputs;  // one input() call each
    std::vector<std::string> echo;    // every echo chunk, in order
    std::string shell;
    std::string line;
  } cases[] = {
      {{"ab"}, {"a", "b"}, "", "ab"},
      // A character in two requests is echoed once, whole.
      {{"\xE4\xB8", "\xAD"}, {"中"}, "", "中"},
      {{"\xFF"}, {"\xEF\xBF\xBD"}, "", "\xEF\xBF\xBD"},
      {{"中\x7F"}, {"中", wipe2}, "", ""},
      {{"a\b"}, {"a", wipe1}, "", ""},
      {{"\x7F"}, {}, "", ""},
      {{"ls\r"}, {"l", "s", wipe2}, "ls\r\n", ""},
      {{"a\r\nb\r\n"}, {"a", wipe1, "b", wipe1}, "a\r\nb\r\n", ""},
      {{"\r"}, {}, "\r\n", ""},
      {{"ab\x03"}, {"a", "b"}, "\x03", ""},
      {{"x\x04"}, {"x"}, "\x04", "x"},
      {{"\x1B[A"}, {"[", "A"}, "\x1B", "[A"},
      {{"中文\r"}, {"中", "文", "\b\b\b\b    \b\b\b\b"}, "中文\r\n", ""},
  };
  for (const auto& k : cases) {
    Editor e(std::filesystem::temp_directory_path());
    for (const auto& in : k.inputs) e.ed.input(in);
    // Compared chunk by chunk, so "ab" echoed as one piece would fail.
    EXPECT_EQ(e.rec.echo, k.echo) << k.inputs[0];
    EXPECT_EQ(e.rec.shell, k.shell) << k.inputs[0];
    EXPECT_EQ(e.ed.line(), k.line) << k.inputs[0];
  }
}

TEST(LineEditor, KeysOfAShellThatReadsAPipe) {
  // Ctrl+C interrupts instead of writing the byte 3; the other control
  // bytes never reach the shell, where they would begin its next line. The
  // shell does not echo what it reads: Enter leaves the typed line on the
  // screen and ends it.
  const struct {
    std::string input;
    std::string shell;
    std::string line;
    // Each Ctrl+C counts, even with nothing typed: two in a row give 2.
    int interrupts;
    std::string echo;
  } cases[] = {
      {"ab\x03", "", "", 1, "ab"},       {"\x03\x03", "", "", 2, ""},
      {"x\x04", "", "x", 0, "x"},        {"\x1B[A", "", "[A", 0, "[A"},
      {"ls\r", "ls\n", "", 0, "ls\r\n"}, {"中\r\r", "中\n\n", "", 0, "中\r\n\r\n"},
  };
  for (const auto& k : cases) {
    std::string shell, echo;
    int interrupts = 0;
    features::terminal::LineEditor ed([&](std::string_view b) { shell.append(b); },
                                      std::filesystem::temp_directory_path(),
                                      {.lineEnd = "\n",
                                       .interrupt = [&] { ++interrupts; },
                                       .rawControlBytes = false,
                                       .shellEchoesLines = false});
    ed.setEcho([&](std::string_view t) { echo.append(t); });
    ed.input(k.input);
    EXPECT_EQ(shell, k.shell) << k.input;
    EXPECT_EQ(ed.line(), k.line) << k.input;
    EXPECT_EQ(interrupts, k.interrupts) << k.input;
    EXPECT_EQ(echo, k.echo) << k.input;
  }
}

// The pairs sit on the edges of the wide ranges: 0x115F takes two columns, 0x1160 one. Combining
// marks and control characters count as one.
TEST(LineEditor, Widths) {
  const struct {
    char32_t cp;
    int width;
  } cases[] = {{U'a', 1},   {0x1100, 2}, {0x115F, 2},  {0x1160, 1},  {U'中', 2},  {0xAC00, 2},
               {0xFF01, 2}, {0xFF61, 1}, {0x20000, 2}, {0x3FFFD, 2}, {0x0301, 1}, {7, 1}};
  for (const auto& k : cases)
    EXPECT_EQ(features::terminal::runeDisplayWidth(k.cp), k.width) << int(k.cp);
  EXPECT_EQ(features::terminal::runesWidth(U"a中b"), 4);
  // Case is ignored in the comparison, but the result keeps the first argument's spelling: "Alp",
  // not "alP".
  EXPECT_EQ(features::terminal::commonPrefixFold(U"Alpha", U"alPine"), U"Alp");
  EXPECT_EQ(features::terminal::commonPrefixFold(U"abc", U"x"), U"");
}

TEST(LineEditor, TracksTheFolder) {
  test::TempDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "sub/deep");
  std::filesystem::create_directories(root / "other");
  const std::string r = root.string();
  // A missing folder, or a cd followed by another command as in "cd deep; ls", leaves the folder
  // as it was.
  const struct {
    std::string line;
    std::filesystem::path want;
  } cases[] = {
      {"cd ..", root},
      {"cd", root / "sub"},
      {"cd ~", root / "sub"},
      {"cd missing", root / "sub"},
      {"cd deep; ls", root / "sub"},
      {"cd deep", root / "sub/deep"},
      {"cd deep/../..", root},
      {"cd.", root / "sub"},
      {"cd..", root},
      {"cd 'deep'", root / "sub/deep"},
      {"Set-Location " + r + "/other", root / "other"},
      {"SET-LOCATION " + r + "/other", root / "other"},
      {"cd \"" + r + "/other\"", root / "other"},
      {"cd /", root.root_path()},
      {"cd\\", root.root_path()},
  };
  for (const auto& k : cases) {
    Editor e(root / "sub");
    // The folder is taken from the typed line on Enter; no shell runs here to report it.
    e.ed.input(k.line + "\r");
    EXPECT_EQ(e.ed.cwd(), k.want) << k.line;
  }
}

TEST(LineEditor, CompletesNames) {
  test::TempDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "alpha");
  std::filesystem::create_directories(root / "beta/inner");
  test::writeAll(root / "alpine.txt", "x");
  test::writeAll(root / "Almond", "x");
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  // After cd only folders are offered, so "al" completes to alpha although alpine.txt matches too.
  // For "cat alp" the two names share nothing beyond "alp", so they are listed and the prompt and
  // line are printed again. No match rings the bell.
  const struct {
    std::string typed;
    std::string echoAfter;  // what the Tab press echoed
    std::string line;
  } cases[] = {
      {"cd al", "pha" + sep, "cd alpha" + sep},
      {"cat alp", "\r\nalpha" + sep + "  alpine.txt\r\nPS " + root.string() + "> cat alp",
       "cat alp"},
      {"cat alpi", "ne.txt", "cat alpine.txt"},
      {"cat be", "ta" + sep, "cat beta" + sep},
      {"cat beta/in", "ner" + sep, "cat beta/inner" + sep},
      {"cat zz", "\a", "cat zz"},
      {"cat nothere/x", "\a", "cat nothere/x"},
      // The candidate's case differs from what was typed: nothing happens.
      {"cat alm", "", "cat alm"},
  };
  for (const auto& k : cases) {
    Editor e(root);
    e.ed.input(k.typed);
    // Drops the echo of the typed keys, leaving only what Tab prints.
    e.rec.echo.clear();
    e.ed.input("\t");
    EXPECT_EQ(e.rec.echoed(), k.echoAfter) << k.typed;
    EXPECT_EQ(e.ed.line(), k.line) << k.typed;
    EXPECT_EQ(e.rec.shell, "") << k.typed;
  }
}

TEST(LineEditor, ListsAtMostAHundredNames) {
  test::TempDir dir;
  // Zero padding makes name order match number order, so the first hundred of the 120 are f000 to
  // f099. Their common prefix is just the "f" already typed, which is why Tab lists them.
  for (int i = 0; i < 120; ++i) test::writeAll(dir.path() / fmt::format("f{:03}", i), "");
  Editor e(dir.path());
  e.ed.input("cat f");
  e.rec.echo.clear();
  e.ed.input("\t");
  const std::string all = e.rec.echoed();
  EXPECT_NE(all.find("f099"), std::string::npos);
  EXPECT_EQ(all.find("f100"), std::string::npos);
  EXPECT_TRUE(all.starts_with("\r\nf000  f001  ")) << all.substr(0, 40);
}

}  // namespace
}  // namespace vq::features::terminal
