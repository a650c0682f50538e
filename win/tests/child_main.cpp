// A small program the Windows tests start as a child, grandchild and
// component stand-in. The first argument names what it does.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/win32/wide.h"

namespace {

using vq::platform::win::fromWide;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Bytes out as they are: the tests compare them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(fromWide(wargv[i]));
  if (args.empty()) return 2;
  const std::string& mode = args[0];

  if (mode == "sleep") {  // sleep MS
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args.at(1).c_str())));
    return 0;
  }
  if (mode == "exit") return std::atoi(args.at(1).c_str());  // exit CODE
  if (mode == "args") {                                      // one line per argument
    for (std::size_t i = 1; i < args.size(); ++i) say(args[i]);
    return 0;
  }
  if (mode == "env") {  // env NAME: its value, or <unset>
    const wchar_t* v = _wgetenv(vq::platform::win::toWide(args.at(1)).c_str());
    say(v ? fromWide(v) : "<unset>");
    return 0;
  }
  if (mode == "cwd") {
    say(vq::platform::pathToUtf8(std::filesystem::current_path()));
    return 0;
  }
  if (mode == "both") {  // a line on each standard stream
    std::fputs("to-stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("to-stderr\n", stderr);
    std::fflush(stderr);
    return 0;
  }
  if (mode == "cat") {  // copies standard input to standard output
    int c;
    while ((c = std::getchar()) != EOF) std::putchar(c);
    return 0;
  }
  if (mode == "window") {  // what the start-up information asked for
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ::GetStartupInfoW(&si);
    say(std::string("show=") +
        ((si.dwFlags & STARTF_USESHOWWINDOW) ? std::to_string(si.wShowWindow) : "none"));
    return 0;
  }
  if (mode == "write-handle") {  // write-handle VALUE: writes through a handle value
    auto h = reinterpret_cast<HANDLE>(std::strtoull(args.at(1).c_str(), nullptr, 10));
    DWORD n = 0;
    bool wrote = ::WriteFile(h, "leak", 4, &n, nullptr) && n == 4;
    say(wrote ? "wrote" : "closed");
    return 0;
  }
  if (mode == "tree") {  // tree MS: starts a grandchild that sleeps, prints its pid, sleeps
    auto self = vq::platform::executablePath();
    vq::platform::LaunchSpec spec;
    spec.program = *self;
    spec.args = {"sleep", args.at(1)};
    auto child = vq::platform::launch(spec);
    if (!child) {
      say("launch failed: " + child.error().message);
      return 3;
    }
    say(std::to_string(child->pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args.at(1).c_str())));
    return 0;
  }
  if (mode == "tick") {  // tick: a line every 100 ms until ended
    for (int i = 0;; ++i) {
      say("tick " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (mode == "-root") {  // the panel's stand-in: -root ROOT [stop]
    const std::wstring root = vq::platform::win::toWide(args.at(1));
    if (args.size() > 2 && args[2] == "stop") {
      FILE* f = _wfopen((root + L"\\stopped.txt").c_str(), L"ab");
      if (!f) return 4;
      std::fputs("stop ran\n", f);
      std::fclose(f);
      say("全部业务服务已停止。");
      return 0;
    }
    FILE* f = _wfopen((root + L"\\child.pid").c_str(), L"wb");
    if (f) {
      std::fprintf(f, "%lu", ::GetCurrentProcessId());
      std::fclose(f);
    }
    for (int i = 0;; ++i) {
      say("panel tick " + std::to_string(i));
      std::fputs("panel stderr\n", stderr);
      std::fflush(stderr);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (mode == "busy") {  // busy FILE: rewrites 64 KiB of FILE over and over until ended
    HANDLE h = ::CreateFileW(vq::platform::win::toWide(args.at(1)).c_str(), GENERIC_WRITE, 0,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 4;
    std::string block(64 * 1024, 'x');
    for (;;) {
      DWORD written = 0;
      ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
      ::WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr);
    }
  }
  if (mode == "touch") {  // touch FILE TEXT: appends TEXT and a line end to FILE
    FILE* f = _wfopen(vq::platform::win::toWide(args.at(1)).c_str(), L"ab");
    if (!f) return 4;
    std::fprintf(f, "%s\n", args.size() > 2 ? args[2].c_str() : "");
    std::fclose(f);
    return 0;
  }
  return 2;
}
