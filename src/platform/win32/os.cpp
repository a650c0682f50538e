#include "platform/os.h"
#include "platform/environment.h"

#include <clocale>
#include <cstdlib>
#include <iterator>

#include "platform/win32/wide.h"

#include <shellapi.h>

namespace vq::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) args.push_back(win::fromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::optional<std::string> environmentValue(const char* name) {
  const std::wstring wname = win::toWide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // Too small a buffer gets the size needed, its NUL counted.
    if (n < buf.size()) {
      buf.resize(n);
      return win::fromWide(buf);
    }
    buf.resize(n);
  }
}

void setEnvironmentValue(const char* name, const std::optional<std::string>& value) {
  const std::wstring wname = win::toWide(name);
  if (value) {
    ::SetEnvironmentVariableW(wname.c_str(), win::toWide(*value).c_str());
  } else {
    ::SetEnvironmentVariableW(wname.c_str(), nullptr);
  }
}

std::string hostName() {
  wchar_t name[256];
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return win::fromWide(std::wstring_view(name, size));
}

std::string currentUserName() {
  return environmentValue("USERNAME").value_or("");
}

Result<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(win::errorText("GetModuleFileName", "", ::GetLastError()));
    // A full buffer means the path was cut off: try again with more room.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return fail("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
  // Long paths come back with the \\?\ prefix, which the rest of the panel
  // (and the programs it hands the path to) does not expect.
  if (buf.starts_with(L"\\\\?\\") && !buf.starts_with(L"\\\\?\\UNC\\")) buf.erase(0, 4);
  return fs::path(buf);
}

void prepareProcess() {
  // A component that lacks a DLL must fail with an exit code, not wait for
  // someone to close an error box on a hidden window; children inherit this.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // The banner and the log lines are UTF-8. The console's code page is the
  // console's, not the process's: the one found is put back at exit, so the
  // window that started the panel is left as it was.
  static const UINT previous = ::GetConsoleOutputCP();
  if (previous != 0 && previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { ::SetConsoleOutputCP(previous); });
  }
  // Only the C runtimes that know a UTF-8 locale (UCRT) get one. The user's
  // ANSI code page (936 on a Chinese system) is never set instead: the C
  // library's narrow-to-wide conversions, which std::filesystem's narrow
  // paths go through, would then read the panel's UTF-8 texts as GBK.
  std::setlocale(LC_CTYPE, ".UTF-8");
}

std::chrono::nanoseconds timeSinceBoot() {
  // Counts the time the machine slept, as the POSIX side's boot-time clock.
  return std::chrono::milliseconds(::GetTickCount64());
}

}  // namespace vq::platform
