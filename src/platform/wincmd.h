#pragma once
// Command lines for Windows programs, built as pure functions so that every
// system can test them. A Windows child receives one command-line string,
// which its C runtime splits back into arguments (the CommandLineToArgvW
// rules); the quoting here is the exact inverse of that split.

#include <string>
#include <string_view>
#include <vector>

namespace vq::platform::wincmd {

// One argument quoted for the Windows split: unchanged when it is not empty
// and holds no blank, tab, line end or double quote (unless force is set),
// else wrapped in double quotes with every double quote and every run of
// backslashes before a double quote or the closing quote escaped.
std::string quoteArg(std::string_view arg, bool force = false);

// The command line for an argument vector (program first): the quoted
// arguments joined by single blanks.
std::string commandLine(const std::vector<std::string>& argv);

// The Windows split of a command line into arguments (the rules of the C
// runtime for every argument), the inverse of commandLine.
std::vector<std::string> splitCommandLine(std::string_view line);

// taskkill, found on the search path.
inline constexpr std::string_view kTaskkill = "taskkill";

// Arguments that end a process and all its descendants by force, in the
// supervisor's order: /PID n /T /F.
std::vector<std::string> taskkillTreeArgs(int pid);

// The same in the service host's order: /F /T /PID n.
std::vector<std::string> taskkillForceTreeArgs(int pid);

// The log-on autostart: a value under the current user's Run key.
inline constexpr std::string_view kRegProgram = "reg.exe";
inline constexpr std::string_view kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

// The autostart value's data: the quoted executable path, -root, the quoted
// root folder and -boot. Both paths are quoted by the standard rules, so a
// root such as D:\ keeps its trailing backslash.
std::string autostartCommandLine(std::string_view exe, std::string_view root);

// reg.exe ADD <key> /V <name> /T REG_SZ /D <data> /F
std::vector<std::string> regAddRunArgs(std::string_view name, std::string_view data);
// reg.exe DELETE <key> /V <name> /F
std::vector<std::string> regDeleteRunArgs(std::string_view name);
// reg.exe QUERY <key> /V <name>
std::vector<std::string> regQueryRunArgs(std::string_view name);

// PowerShell, found on the search path: the terminal's shell and the
// scheduled tasks' script runner.
inline constexpr std::string_view kPowerShell = "powershell.exe";

// One command line for the command interpreter: `cmd.exe /s /c "<line>"`.
// cmd.exe does not split its command line by the runtime rules: after /s
// /c it drops the first and the last double quote and runs what lies
// between exactly as typed. Quoting the line as an ordinary argument would
// put backslashes before its own double quotes, which cmd.exe keeps, and so
// change any command that holds quotes.
std::string interpreterCommandLine(std::string_view command);

// PowerShell for a terminal behind pipes: no logo, no profile, kept open
// after the start-up command, which switches the console code page and both
// output encodings to UTF-8 (the panel passes the output on undecoded).
std::vector<std::string> terminalShellArgs();

// -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command and the
// command that switches the console to UTF-8 and calls the script. The path
// sits in a single-quoted PowerShell string, in which a quote is written
// twice, so no path can end the string early.
std::vector<std::string> powershellScriptArgs(std::string_view scriptPath);

}  // namespace vq::platform::wincmd
