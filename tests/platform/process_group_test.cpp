// Telling a component's processes apart: program, group and port.
#include "platform/process_group.h"

#include <signal.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::TempDir;

// A started child that is always ended and reaped.
struct Child {
  Process proc;
  ~Child() {
    // A child that has already ended needs no kill, but it still has to be waited for, or it stays
    // a zombie.
    if (processAlive(proc.pid())) (void)killProcessTree(proc.pid());
    (void)proc.wait();
  }
};

Child start(const fs::path& program, std::vector<std::string> args, bool group = false) {
  LaunchSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.newProcessGroup = group;
  auto proc = launch(spec);
  EXPECT_TRUE(proc) << proc.error().message;
  // Child declares a destructor and so has no implicit move. Returning a temporary builds it
  // directly in the caller, and the destructor runs once. After a failed launch it holds an empty
  // Process.
  return Child{proc ? std::move(*proc) : Process()};
}

TEST(ProcessGroup, WaitForGivesUpAndThenSeesTheEnd) {
  Child c = start("/bin/sleep", {"0.3"});
  // The result has two layers: an error if waiting failed, otherwise a status that is empty while
  // the child still runs. 20 ms is well short of the 0.3 s sleep, and 5 s well past it.
  auto early = c.proc.waitFor(20ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early) << "still running";
  auto late = c.proc.waitFor(5s);
  ASSERT_TRUE(late && *late);
  EXPECT_TRUE((*late)->success());
}

TEST(ProcessGroup, ProgramThroughLinksAndScripts) {
  TempDir tmp;
  // Components are often links to the installed program.
  const fs::path link = tmp.path() / "redis-server";
  fs::create_symlink("/bin/sleep", link);
  Child linked = start(link, {"60"});
  EXPECT_TRUE(processRunsProgram(linked.proc.pid(), link));
  // The link and the program it leads to must both match. canonical is needed because /bin, or
  // sleep itself, may be a link on this system.
  EXPECT_TRUE(processRunsProgram(linked.proc.pid(), fs::canonical("/bin/sleep")));
  EXPECT_FALSE(processRunsProgram(linked.proc.pid(), "/bin/cat"));
  EXPECT_EQ(*processImage(linked.proc.pid()), fs::canonical("/bin/sleep"));

  // A script runs as its interpreter, which names the script.
  const fs::path script = tmp.path() / "php-cgi";
  ASSERT_TRUE(writeFileAtomic(script, "#!/bin/sh\nsleep 60\n", fs::perms(0755)));
  Child wrapped = start(script, {});
  ASSERT_TRUE(eventually([&] { return processRunsProgram(wrapped.proc.pid(), script); }));
  EXPECT_FALSE(processRunsProgram(wrapped.proc.pid(), link));
  // A file without "#!" counts only as the image, whoever names it.
  const fs::path plain = tmp.path() / "plain";
  ASSERT_TRUE(writeFileAtomic(plain, "sleep 60\n", fs::perms(0755)));
  Child reader = start("/bin/sh", {plain.string()});
  // Once the shell has a descendant it has read the file and started its sleep, so the refusal
  // below is not merely a check made too early.
  ASSERT_TRUE(eventually([&] { return !processDescendants(reader.proc.pid()).empty(); }));
  EXPECT_FALSE(processRunsProgram(reader.proc.pid(), plain));

  // Pid 0, an empty program path and a negative pid match nothing.
  EXPECT_FALSE(processRunsProgram(0, link));
  EXPECT_FALSE(processRunsProgram(linked.proc.pid(), ""));
  EXPECT_FALSE(processImage(-1));
}

TEST(ProcessGroup, WorkersStayFindableAfterTheMasterEnded) {
  // A master of its own session with two workers, as php-cgi forks them.
  Child master = start("/bin/sh", {"-c", "sleep 60 & sleep 60 & wait"}, true);
  const int leader = master.proc.pid();
  std::vector<int> members;
  ASSERT_TRUE(eventually([&] {
    // Three members are the shell and its two sleeps. The leader's start time goes along while it
    // can still be read.
    members = processGroupMembers(leader, processStartTime(leader).value_or(0));
    return members.size() == 3;
  }));
  EXPECT_EQ(members.front(), leader);
  const int worker = members.back();
  EXPECT_EQ(processGroupLeader(worker), leader);

  ::kill(leader, SIGKILL);
  (void)master.proc.wait();
  // The master is reaped by now and has no start time to give, hence nullopt. Its number still
  // names the group as long as a worker lives in it.
  members = processGroupMembers(leader, std::nullopt);
  EXPECT_EQ(members.size(), 2u) << "the workers live on without their master";
  EXPECT_EQ(processGroupLeader(worker), leader);
  // The master's Child can no longer reach the workers through the process tree, so they are ended
  // one by one here.
  for (int pid : members) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return processGroupMembers(leader, std::nullopt).empty(); }));
  EXPECT_TRUE(processGroupMembers(1, std::nullopt).empty()) << "init's group is never asked";
}

TEST(ProcessGroup, ListenersOfAPort) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free one. The test process itself listens, so its own pid is
  // the expected answer.
  boost::asio::ip::tcp::acceptor v4(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int port = v4.local_endpoint().port();
  EXPECT_EQ(processesListeningOn(port), std::vector<int>{::getpid()});
  // A connection is not a listener.
  boost::asio::ip::tcp::socket client(io);
  client.connect(v4.local_endpoint());
  // The client's local port is in use by a connection, but nothing listens on it.
  EXPECT_EQ(processesListeningOn(client.local_endpoint().port()), std::vector<int>{});

  boost::asio::ip::tcp::acceptor v6(io);
  boost::system::error_code ec;
  v6.open(boost::asio::ip::tcp::v6(), ec);
  // Each step runs only if the one before succeeded, so a machine without IPv6 skips this part and
  // does not fail.
  if (!ec) v6.bind({boost::asio::ip::make_address("::1"), 0}, ec);
  if (!ec) v6.listen(8, ec);
  if (!ec) {
    EXPECT_EQ(processesListeningOn(v6.local_endpoint().port()), std::vector<int>{::getpid()});
  }
  EXPECT_TRUE(processesListeningOn(test::freeLoopbackPort()).empty());
  EXPECT_TRUE(processesListeningOn(0).empty());
}

}  // namespace
}  // namespace vq::platform
