#pragma once
// The terminal's line editor. The shell reads a pipe, not a terminal, so it
// neither echoes nor edits: the panel collects what is typed into a line,
// echoes it, handles backspace, Ctrl+C and Tab completion of names against
// a model of the shell's current folder, and hands the shell one whole line
// on Enter. Keys arrive as UTF-8 in arbitrary pieces.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::features::terminal {

namespace fs = std::filesystem;

// Cells a code point takes on the screen: 2 for the wide East Asian
// ranges, 1 for everything else (controls and combining marks included).
int runeDisplayWidth(char32_t cp);
int runesWidth(const std::u32string& line);

// The leading code points of a up to the first difference from b, both
// compared in lower case; the letter case is a's.
std::u32string commonPrefixFold(const std::u32string& a, const std::u32string& b);

// How the keys the editor does not handle itself reach the shell.
struct ShellKeys {
  std::string lineEnd = "\r\n";  // follows every submitted line
  // Ctrl+C: when set, called in place of writing the byte 3.
  std::function<void()> interrupt;
  // Whether the other control bytes (Ctrl+D, Esc) go to the shell's input.
  bool rawControlBytes = true;
  // Whether the shell echoes the lines it is given: then Enter wipes the
  // typed line, which the shell prints again; else it stays on the screen
  // and Enter ends it.
  bool shellEchoesLines = true;
};

class LineEditor {
 public:
  using Sink = std::function<void(std::string_view)>;

  // toShell receives the bytes for the shell's input; cwd is the folder the
  // shell starts in.
  LineEditor(Sink toShell, fs::path cwd, ShellKeys keys = {});

  // Where the echo goes (the session's output); nothing is echoed until set.
  void setEcho(Sink echo) { echo_ = std::move(echo); }

  // Typed bytes; an unfinished UTF-8 sequence at the end waits for the next
  // call.
  void input(std::string_view bytes);

  const fs::path& cwd() const { return cwd_; }
  std::string line() const;

 private:
  void rune(char32_t cp);
  void submit();
  void backspace();
  void trackCwd(std::string_view text);
  void tabComplete();
  void replaceLine(const std::string& text);
  void emit(std::string_view text);
  void wipe(int cells);

  Sink toShell_;
  Sink echo_;
  std::u32string line_;
  fs::path cwd_;
  const ShellKeys keys_;
  std::string pend_;
};

}  // namespace vq::features::terminal
