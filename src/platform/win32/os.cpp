#include "platform/os.h"

#include <clocale>

#include "platform/win32/wide.h"

namespace vq::platform {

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
  // The banner and the log lines are UTF-8.
  ::SetConsoleOutputCP(CP_UTF8);
  if (!std::setlocale(LC_CTYPE, ".UTF-8")) std::setlocale(LC_CTYPE, "");
}

}  // namespace vq::platform
