/*
 * Decodes typed bytes into code points and applies each to line_, so that the shell gets whole
 * lines and a few control bytes. input() feeds rune(), which appends a character or hands the key
 * to submit(), backspace() or tabComplete(). Text is echoed as it enters line_, and backspace()
 * wipes by width in cells, which relies on the cursor standing at the line's end. submit() also
 * shows the line to trackCwd(), and the folder that keeps in cwd_ is where tabComplete() looks up
 * names. Nothing here locks, so callers must take turns, as TermSession::write does with editMu_.
 */
#include "features/terminal/line_editor.h"

#include <algorithm>
#include <cwctype>
#include <system_error>

#include "fileops/files_paths.h"
#include "platform/path_text.h"
#include "util/text.h"

namespace vq::features::terminal {

namespace {

struct WideRange {
  char32_t first, last;
};
// Both ends belong to a range: U+115F is wide, U+1160 is not.
constexpr WideRange kWideRanges[] = {
    {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Caps the printed list only; the common prefix is still worked out over all candidates.
constexpr std::size_t kMaxListed = 100;

std::string toUTF8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) appendUTF8(out, cp);
  return out;
}

std::u32string toRunes(std::string_view s) {
  std::u32string out;
  // decodeUTF8 moves i past what it read, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(decodeUTF8(s, i));
  return out;
}

char32_t lowerRune(char32_t cp) {
  // wint_t is 16 bits wide on Windows; no letter with a lower case lies
  // beyond U+FFFF that matters for file names here.
  if (cp > 0xFFFF) return cp;
  return static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp)));
}

std::string lowerText(std::string_view s) {
  std::u32string r = toRunes(s);
  for (auto& cp : r) cp = lowerRune(cp);
  return toUTF8(r);
}

// True when bytes are the start of a UTF-8 sequence that more bytes could
// still complete.
bool unfinishedSequence(std::string_view bytes) {
  // bytes must not be empty; input() asks only while some remain.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  // E4 BD needs 3 bytes and has 2, so it can wait for more. A lead of 0xF5 or above also comes out
  // of this chain as 3, so the next line has to rule it out separately.
  std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (lead >= 0xF5 || need == 0 || bytes.size() >= need) return false;
  // Every byte present must be a continuation, and the second within the
  // lead's range (no overlong form, no surrogate, nothing past U+10FFFF).
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return false;
  }
  if (bytes.size() >= 2) {
    const auto b = static_cast<unsigned char>(bytes[1]);
    if ((lead == 0xE0 && b < 0xA0) || (lead == 0xED && b > 0x9F) || (lead == 0xF0 && b < 0x90) ||
        (lead == 0xF4 && b > 0x8F))
      return false;
  }
  return true;
}

bool isAbsoluteArg(std::string_view arg) {
  return platform::pathFromUtf8(arg).is_absolute() || (arg.size() >= 2 && arg[1] == ':');
}

std::string afterPrefix(std::string_view s, std::size_t n) {
  // Clamped because substr throws when the start lies past the end.
  return std::string(trimSpace(s.substr(std::min(n, s.size()))));
}

}  // namespace

int runeDisplayWidth(char32_t cp) {
  for (const auto& r : kWideRanges) {
    if (cp >= r.first && cp <= r.last) return 2;
  }
  return 1;
}

int runesWidth(const std::u32string& line) {
  int w = 0;
  for (char32_t cp : line) w += runeDisplayWidth(cp);
  return w;
}

std::u32string commonPrefixFold(const std::u32string& a, const std::u32string& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && lowerRune(a[n]) == lowerRune(b[n])) ++n;
  return a.substr(0, n);
}

LineEditor::LineEditor(Sink toShell, std::filesystem::path cwd, ShellKeys keys)
    : toShell_(std::move(toShell)), cwd_(std::move(cwd)), keys_(std::move(keys)) {}

std::string LineEditor::line() const {
  return toUTF8(line_);
}

void LineEditor::emit(std::string_view text) {
  if (echo_ && !text.empty()) echo_(text);
}

void LineEditor::wipe(int cells) {
  if (cells <= 0) return;
  const auto n = static_cast<std::size_t>(cells);
  // A backspace character only moves the cursor, so the cells are stepped over, overwritten with
  // spaces and stepped over again; a wide character takes two of each.
  emit(std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b'));
}

void LineEditor::input(std::string_view bytes) {
  pend_.append(bytes);
  std::size_t i = 0;
  while (i < pend_.size()) {
    std::string_view rest(pend_.data() + i, pend_.size() - i);
    // Stops only for a sequence that more bytes could complete; a malformed one goes on to
    // decodeUTF8 and does not hold up the keys behind it.
    if (utf8SequenceLength(rest, 0) == 0 && unfinishedSequence(rest)) break;
    rune(decodeUTF8(pend_, i));
  }
  // At most 3 bytes stay, the start of one character, and the next call appends to them.
  pend_.erase(0, i);
}

void LineEditor::rune(char32_t cp) {
  switch (cp) {
    case '\r':
      return submit();
    // Enter is the carriage return, so a pasted CR LF submits once.
    case '\n':
      return;
    case 8:
    case 127:
      return backspace();
    case '\t':
      return tabComplete();
    case 3:
      line_.clear();
      if (keys_.interrupt) return keys_.interrupt();
      toShell_(std::string_view("\x03", 1));
      return;
    default:
      break;
  }
  if (cp < 32) {
    if (!keys_.rawControlBytes) return;
    const char c = static_cast<char>(cp);
    toShell_(std::string_view(&c, 1));
    return;
  }
  line_.push_back(cp);
  std::string echo;
  appendUTF8(echo, cp);
  emit(echo);
}

// The line is measured and copied before it is cleared. Text and line end go to the sink in one
// call, and an empty line still sends the line end.
void LineEditor::submit() {
  if (keys_.shellEchoesLines) {
    wipe(runesWidth(line_));
  } else {
    emit("\r\n");
  }
  std::string text = toUTF8(line_);
  trackCwd(text);
  line_.clear();
  toShell_(text + keys_.lineEnd);
}

void LineEditor::backspace() {
  if (line_.empty()) return;
  const int w = runeDisplayWidth(line_.back());
  line_.pop_back();
  wipe(w);
}

// Predicts the folder from the text alone, before the shell has run it; a line in none of the
// forms below leaves cwd_ as it was.
void LineEditor::trackCwd(std::string_view text) {
  const std::string s(trimSpace(text));
  const std::string l = lowerAscii(s);
  std::string arg;
  if (l.size() > 2 && l.starts_with("cd ")) {
    arg = afterPrefix(s, 3);
  } else if (l.size() > 2 && l.starts_with("cd") && (l[2] == '\\' || l[2] == '/' || l[2] == '.')) {
    // `cd..` has no space, so the argument starts at offset 2 and is `..`.
    arg = afterPrefix(s, 2);
  } else if (l.size() >= 13 && l.starts_with("set-location ")) {
    arg = afterPrefix(s, 13);
  } else {
    return;
  }
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!arg.empty() && quote(arg.front())) arg.erase(0, 1);
  while (!arg.empty() && quote(arg.back())) arg.pop_back();
  if (arg.empty() || arg == "~") return;
  std::filesystem::path next;
  if (arg == "\\" || arg == "/") {
    next = cwd_.root_path();
  } else if (isAbsoluteArg(arg)) {
    next = platform::pathFromUtf8(arg);
  } else {
    next = fileops::cleanPath(cwd_ / platform::pathFromUtf8(arg));
  }
  std::error_code ec;
  // With ec, a path that cannot be examined gives false instead of throwing, so cwd_ moves only to
  // an existing folder.
  if (std::filesystem::is_directory(next, ec)) cwd_ = next;
}

void LineEditor::tabComplete() {
  const std::string t = toUTF8(line_);
  const auto space = t.rfind(' ');
  // `cd src/ma` splits into head `cd `, folderPart `src/` and namePart `ma`. Each separator stays
  // with the left piece, so the three joined give the typed line again.
  const std::string head = space == std::string::npos ? "" : t.substr(0, space + 1);
  const std::string word = space == std::string::npos ? t : t.substr(space + 1);
  const auto sep = word.find_last_of("/\\");
  const std::string folderPart = sep == std::string::npos ? "" : word.substr(0, sep + 1);
  const std::string namePart = sep == std::string::npos ? word : word.substr(sep + 1);

  std::filesystem::path folder = cwd_;
  if (!folderPart.empty()) {
    folder = isAbsoluteArg(folderPart) ? platform::pathFromUtf8(folderPart)
                                       : cwd_ / platform::pathFromUtf8(folderPart);
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return emit("\a");
  struct Entry {
    std::string name;
    bool dir;
  };
  std::vector<Entry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dirEc;
    // A separate error code, so that an entry whose type cannot be read counts as a plain file and
    // does not end the walk.
    entries.push_back({platform::pathToUtf8(it->path().filename()), it->is_directory(dirEc)});
  }
  // Directory order is unspecified; sorting fixes the listing and which candidate lends the prefix
  // its letter case.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  const std::string command = lowerText(trimSpace(head));
  const bool foldersOnly = command == "cd" || command == "set-location";
  const std::string wanted = lowerText(namePart);
  const std::string dirMark(1, static_cast<char>(std::filesystem::path::preferred_separator));
  std::vector<std::string> candidates;
  for (const auto& e : entries) {
    if (foldersOnly && !e.dir) continue;
    if (!lowerText(e.name).starts_with(wanted)) continue;
    // The trailing separator lets the next Tab look inside the completed folder.
    candidates.push_back(e.dir ? e.name + dirMark : e.name);
  }
  if (candidates.empty()) return emit("\a");
  if (candidates.size() == 1) return replaceLine(head + folderPart + candidates[0]);

  std::u32string prefix = toRunes(candidates[0]);
  for (std::size_t i = 1; i < candidates.size() && !prefix.empty(); ++i) {
    prefix = commonPrefixFold(prefix, toRunes(candidates[i]));
  }
  // Counted in code points. With main.cpp and main.h, `ma` grows to `main.`; a further Tab adds
  // nothing and falls through to the listing.
  if (prefix.size() > toRunes(namePart).size()) {
    return replaceLine(head + folderPart + toUTF8(prefix));
  }
  std::string listing = "\r\n";
  for (std::size_t i = 0; i < candidates.size() && i < kMaxListed; ++i) {
    if (i > 0) listing += "  ";
    listing += candidates[i];
  }
  listing += "\r\n";
  emit(listing);
  // The listing has left the typed line above it, so a prompt and the unchanged line are printed
  // anew.
  emit("PS " + platform::pathToUtf8(cwd_) + "> " + t);
}

// Can only extend the line: just the added bytes are echoed, so text must begin with the current
// line byte for byte, or nothing changes.
void LineEditor::replaceLine(const std::string& text) {
  const std::string current = toUTF8(line_);
  if (!text.starts_with(current)) return;
  line_ = toRunes(text);
  emit(std::string_view(text).substr(current.size()));
}

}  // namespace vq::features::terminal
