// A component whose pid record cannot be written: on a full file system
// under the root (a small tmpfs over panel/run, in a mount namespace of the
// test's own) its start fails and the process it started is ended again,
// so nothing runs that the next panel run could not find.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "support/mount_namespace.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

class FullRunFolder : public WithComponents {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    // Before the panel's threads: they share the namespace of the thread
    // that creates them.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(WithComponents::SetUp());
    run = configCopy().runDir(root);
    fs::create_directories(run);
    const std::string privateMounts = test::privateMountsAt(run);
    ASSERT_EQ(privateMounts, "");
    ASSERT_EQ(::mount("tmpfs", run.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0)
        << std::strerror(errno);
    mounted = true;
  }

  void TearDown() override {
    if (mounted) {
      stopServices();
      fs::remove(run / "filler");
      // The tmpfs, and the bind mount below it where `/` is no mount point.
      while (::umount2(run.c_str(), MNT_DETACH) == 0) {
      }
    }
    WithComponents::TearDown();
  }

  // Fills the file system to its last byte.
  void fill() {
    std::ofstream out(run / "filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  void makeRoom() { fs::remove(run / "filler"); }

  fs::path run;
  bool mounted = false;
};

TEST_F(FullRunFolder, AStartOrRestartWithoutItsRecordFailsAndEndsTheProcess) {
  if (!haveProgram("redis")) GTEST_SKIP() << "redis is not installed";
  const int port = static_cast<int>(configCopy().redis.port);
  auto c = client();
  auto refused = [&](const std::string& path) {
    SCOPED_TRACE(path);
    // A restart's stop removes the record it replaces; held open, the
    // record's space stays taken.
    std::ifstream held(mgr->pidFile("redis"));
    fill();
    auto res = c.post(path, "");
    held.close();
    EXPECT_EQ(res.status, 400) << res.body;
    const std::string error = res.json()["error"].get<std::string>();
    EXPECT_EQ(error.rfind("无法写入 pid 文件: ", 0), 0u) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
    EXPECT_TRUE(error.ends_with("，已结束刚启动的进程")) << error;
    EXPECT_FALSE(fs::exists(mgr->pidFile("redis")));
    EXPECT_FALSE(mgr->statusOf("redis").running);
    EXPECT_TRUE(eventually([&] { return !test::portOpen(port); })) << "no Redis runs unrecorded";
    makeRoom();
  };

  refused("/api/services/redis/start");
  auto res = c.post("/api/services/redis/start", "");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(test::waitPortOpen(port));
  const int first = mgr->pidOf("redis");
  EXPECT_GT(first, 0);
  EXPECT_NE(readAll(mgr->pidFile("redis")).find(std::to_string(first)), std::string::npos);

  refused("/api/services/redis/restart");
  EXPECT_FALSE(platform::processAlive(first));
  res = c.post("/api/services/redis/restart", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Redis 已重启");
  EXPECT_TRUE(mgr->statusOf("redis").running);
}

}  // namespace
}  // namespace vq::server::stacktest
