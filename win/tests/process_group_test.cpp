// The Windows side of telling a component's processes apart: the image, the
// descendants of a leader that has ended, and the owners of a listener.
#include "platform/process_group.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "platform/process.h"
#include "support.h"

namespace vq::platform {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using wintest::childProgram;
using wintest::eventually;

// Wine's ntdll.dll exports wine_get_version and that of Windows does not, so finding the name is
// enough.
bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The child sleeps 400 ms. A wait of 20 ms that runs out is no error: the result holds an empty
// optional. The same process can then be waited for again, and the second wait gives the exit
// status.
TEST(ProcessGroup, WaitForGivesUpAndThenSeesTheEnd) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"sleep", "400"};
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  auto early = proc->waitFor(20ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  auto late = proc->waitFor(10s);
  ASSERT_TRUE(late && *late);
  EXPECT_TRUE((*late)->success());
}

TEST(ProcessGroup, ImageNamesTheProgramWhateverItsCase) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"sleep", "5000"};
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_TRUE(processRunsProgram(proc->pid(), childProgram()));
  // Windows paths ignore letter case, so the same image spelled in capitals must still match.
  std::wstring upper = childProgram().wstring();
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_TRUE(processRunsProgram(proc->pid(), fs::path(upper)));
  wchar_t sys[MAX_PATH];
  ::GetSystemDirectoryW(sys, MAX_PATH);
  // The control: another program that exists must not match.
  EXPECT_FALSE(processRunsProgram(proc->pid(), fs::path(sys) / "cmd.exe"));
  auto image = processImage(proc->pid());
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->filename(), childProgram().filename());
  // A child started on its own counts as the leader of its own group.
  EXPECT_EQ(processGroupLeader(proc->pid()), proc->pid());
  ASSERT_TRUE(killProcessTree(proc->pid()));
  (void)proc->wait();
  EXPECT_FALSE(processRunsProgram(proc->pid(), childProgram()));
}

TEST(ProcessGroup, DescendantsOfALeaderThatEnded) {
  LaunchSpec spec;
  spec.program = childProgram();
  spec.args = {"tree", "60000"};
  spec.output = StreamMode::kPipe;
  auto proc = launch(spec);
  ASSERT_TRUE(proc) << proc.error().message;
  // The child prints the pid of the worker it started, so once this line has arrived the worker
  // exists and can be asked about.
  const std::string line = wintest::readLine(proc->output());
  ASSERT_FALSE(line.empty());
  const int worker = std::stoi(line);
  // Both stamps are taken while both processes run. The leader's is needed after its end, when
  // only its pid and start time still tell which processes descend from it.
  const auto leaderStart = processStartTime(proc->pid());
  const auto workerStart = processStartTime(worker);
  ASSERT_TRUE(leaderStart && workerStart);
  EXPECT_TRUE(contains(processGroupMembers(proc->pid(), *leaderStart), proc->pid()));

  // The leader alone ends, as a master killed by hand: its worker lives on.
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(proc->pid()));
  ASSERT_TRUE(h);
  ::TerminateProcess(h, 9);
  ::CloseHandle(h);
  (void)proc->wait();
  // Wine gives console programs a conhost child of their own, which counts too.
  const auto members = processGroupMembers(proc->pid(), *leaderStart);
  EXPECT_TRUE(contains(members, worker)) << worker;
  EXPECT_FALSE(contains(members, proc->pid()));
  // A leader said to have started after the worker: the id was reused.
  EXPECT_FALSE(contains(processGroupMembers(proc->pid(), *workerStart + 1), worker));
  // The worker outlived its leader and would otherwise sleep on for the rest of its 60 seconds.
  ASSERT_TRUE(killProcessTree(worker));
  EXPECT_TRUE(eventually([&] { return !processAlive(worker); }));
}

TEST(ProcessGroup, ListenersOfAPort) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one; getsockname then reads it back.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ::ntohs(addr.sin_port);
  const auto holders = processesListeningOn(port);
  // An empty answer is excused under Wine only; on Windows it goes on and fails the comparison
  // below.
  if (holders.empty() && underWine()) {
    ::closesocket(s);
    ::WSACleanup();
    GTEST_SKIP() << "Wine's table of listeners names no owning process";
  }
  // The whole list is compared, so the owner must appear once and no other process beside it.
  EXPECT_EQ(holders, std::vector<int>{static_cast<int>(::GetCurrentProcessId())});
  ::closesocket(s);
  // The table of listeners may lag a little behind closesocket, so the check is repeated for up to
  // 3 seconds.
  EXPECT_TRUE(eventually([&] { return processesListeningOn(port).empty(); }, 3s));
  // Port 0 is no real port and must match nothing.
  EXPECT_TRUE(processesListeningOn(0).empty());
  ::WSACleanup();
}

}  // namespace
}  // namespace vq::platform
