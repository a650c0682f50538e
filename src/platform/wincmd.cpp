/*
 * Builds argument lists and command-line strings by string work alone; nothing is started here.
 * quoteArg and splitCommandLine apply the same backslash and quote rules in opposite directions,
 * so a change to one needs its match in the other. The lines for cmd.exe and for PowerShell's
 * -Command text follow those programs' own quoting instead.
 */
#include "platform/wincmd.h"

namespace vq::platform::wincmd {

std::string quoteArg(std::string_view arg, bool force) {
  // An empty argument needs quotes too: bare, it would vanish between its neighbours' blanks.
  if (!force && !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back until the next character shows how many to write: a\"b becomes
    // "a\\\"b", with one backslash turned into three.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a double quote: there each one is
    // doubled, and the quote itself gets one more.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    // The line is empty only before the first argument, since quoteArg gives at least "" for an
    // empty one.
    if (!line.empty()) line.push_back(' ');
    line += quoteArg(arg);
  }
  return line;
}

std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; };
  while (true) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes; with no closing quote the argument runs to
    // the end of the line.
    while (i < n && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t count = 0;
        while (i < n && line[i] == '\\') ++count, ++i;
        // Three backslashes and a quote give one backslash and a literal quote. Two and a quote
        // give one backslash, and the quote is left for the branch below to open or close quoting.
        // Before anything else backslashes stand for themselves.
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        // Inside quotes a doubled quote stands for one literal quote.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        // A quote switches the mode without ending the argument, so a"b c"d is read as the single
        // argument ab cd.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    // Added even when empty, so that "" on the line yields an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

std::vector<std::string> taskkillTreeArgs(int pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

std::vector<std::string> taskkillForceTreeArgs(int pid) {
  return {"/F", "/T", "/PID", std::to_string(pid)};
}

std::string autostartCommandLine(std::string_view exe, std::string_view root) {
  return quoteArg(exe, true) + " -root " + quoteArg(root, true) + " -boot";
}

std::vector<std::string> regAddRunArgs(std::string_view name, std::string_view data) {
  // Without /F, reg.exe asks before it overwrites an existing value.
  return {"ADD", std::string(kRunKey), "/V", std::string(name), "/T", "REG_SZ",
          "/D",  std::string(data),    "/F"};
}

std::vector<std::string> regDeleteRunArgs(std::string_view name) {
  return {"DELETE", std::string(kRunKey), "/V", std::string(name), "/F"};
}

std::vector<std::string> regQueryRunArgs(std::string_view name) {
  return {"QUERY", std::string(kRunKey), "/V", std::string(name)};
}

std::string interpreterCommandLine(std::string_view command) {
  return "cmd.exe /s /c \"" + std::string(command) + "\"";
}

std::vector<std::string> terminalShellArgs() {
  return {"-NoLogo", "-NoProfile", "-NoExit", "-Command",
          "chcp 65001 > $null; [Console]::OutputEncoding=[Text.Encoding]::UTF8; "
          "$OutputEncoding=[Text.Encoding]::UTF8"};
}

std::vector<std::string> powershellScriptArgs(std::string_view scriptPath) {
  std::string quoted;
  for (char c : scriptPath) {
    // A folder named it's is written as it''s, which PowerShell reads back as one quote.
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return {"-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          "chcp 65001 | Out-Null; [Console]::OutputEncoding = [System.Text.Encoding]::UTF8; & '" +
              quoted + "'"};
}

}  // namespace vq::platform::wincmd
