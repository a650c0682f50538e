// Section and port saves that must either take effect or change nothing:
// bodies without the size keys, a php.ini that cannot be written, and a new
// port or listen address the next copy of the panel could not bind.
#include <atomic>
#include <cstdlib>
#include <string>

#include <boost/asio.hpp>

#include "config/config_json.h"
#include "gen/gen.h"
#include "server/restart.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

// Restarts of the panel are counted instead of carried out, so a test can save a new port and
// still inspect the same server afterwards.
class ConfigSaveChecks : public ServiceStack {
 protected:
  // The counter is installed before the stack starts, so no request can reach the real restart
  // action.
  void SetUp() override {
    setRestartActionForTest([this](Server&) { restarts++; });
    ServiceStack::SetUp();
  }
  // Pending restarts are waited for first, because the action uses this fixture's counter; only
  // then is it removed and the stack taken down.
  void TearDown() override {
    waitPendingRestartsForTest();
    setRestartActionForTest(nullptr);
    ServiceStack::TearDown();
  }
  std::string configFile() { return readAll(vq::config::configFile(root)); }
  // Reads the file back over the defaults, so the tests see what was written and not what memory
  // holds.
  vq::config::Config stored() {
    auto v = json::parse(configFile());
    EXPECT_TRUE(v.has_value());
    vq::config::Config c = vq::config::defaultConfig();
    EXPECT_TRUE(vq::config::decodeConfig(*v, c).has_value());
    return c;
  }
  // Atomic because the action may run on another thread than the test.
  std::atomic<int> restarts{0};
};

TEST_F(ConfigSaveChecks, SectionsWithoutSizeKeysSaveAndLeaveTheLinesOut) {
  auto c = client();
  // The two gaps are treated differently: a maxConnections of 0 is corrected to 200, while the
  // missing bufferPool is stored empty and gets no line in the ini.
  auto res = c.put("/api/config/mysql", R"({"port":3306,"maxConnections":0})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(stored().mysql.maxConnections, 200);
  EXPECT_EQ(stored().mysql.bufferPool, "");
  const std::string ini = readAll(configCopy().mySqlIni(root));
  EXPECT_NE(ini.find("max_connections=200\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("innodb_buffer_pool_size"), std::string::npos) << ini;

  res = c.put("/api/config/nginx", R"({"port":8089})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(stored().nginx.clientMaxBodySize, "");
  const std::string conf = readAll(configCopy().nginxConf(root));
  // Finding sendfile shows that the file was generated, so the missing size line below is not just
  // an empty file.
  EXPECT_NE(conf.find("sendfile"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("client_max_body_size"), std::string::npos) << conf;
}

// Root ignores modes; an immutable folder stops even root from creating
// the temporary file next to php.ini.
struct Immutable {
  fs::path dir;
  bool set = false;
  explicit Immutable(fs::path d) : dir(std::move(d)) {
    // Exit status 0 is the only sign that the flag was set; it stays false where chattr is missing
    // or the file system refuses.
    set = std::system(("chattr +i '" + dir.string() + "' 2>/dev/null").c_str()) == 0;
  }
  // The flag must come off even when the test skips or fails, or the folder could not be cleaned
  // up.
  ~Immutable() {
    if (set) (void)std::system(("chattr -i '" + dir.string() + "'").c_str());
  }
};

TEST_F(ConfigSaveChecks, PHPSaveThatCannotWritePhpIniChangesNothing) {
  const fs::path ini = configCopy().phpIni(root);
  // php.ini has to exist first, so that there is a text to compare with after the failed save.
  ASSERT_TRUE(gen::ensurePhpIni(root, configCopy()).has_value());
  const std::string iniBefore = readAll(ini);
  const std::string before = configFile();
  auto c = client();
  {
    // The folder is locked, not the file, and only for this block; the comparisons follow once it
    // is released.
    Immutable lock(ini.parent_path());
    if (!lock.set) GTEST_SKIP() << "chattr +i is not supported here";
    auto res = c.put("/api/config/php", R"({"port":9002,"memoryLimit":"512M"})");
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("写入 php.ini 失败: "))
        << res.body;
  }
  EXPECT_EQ(configFile(), before);
  EXPECT_NE(configCopy().php.memoryLimit, "512M");
  EXPECT_EQ(readAll(ini), iniBefore);
}

TEST_F(ConfigSaveChecks, APortOrAddressTheNextCopyCannotBindChangesNothing) {
  namespace net = boost::asio;
  net::io_context ioc;
  // Port 0 lets the system choose a free port, which this socket then holds.
  net::ip::tcp::acceptor held(ioc, {net::ip::make_address("127.0.0.1"), 0});
  const uint16_t taken = held.local_endpoint().port();
  const std::string before = configFile();

  auto c = client();
  auto res = c.post("/api/admin/port", fmt::format(R"({{"port":{}}})", taken));
  EXPECT_EQ(res.status, 400) << res.body;
  const std::string error = res.json()["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with(fmt::format("端口 {} 无法监听: ", taken))) << error;
  EXPECT_GT(error.size(), fmt::format("端口 {} 无法监听: ", taken).size()) << "with the cause";
  EXPECT_EQ(configFile(), before);
  EXPECT_EQ(configCopy().port, 0);

  // The same port is accepted once released, so the refusal came from the bind and not from the
  // number.
  held.close();
  res = c.post("/api/admin/port", fmt::format(R"({{"port":{}}})", taken));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(stored().port, taken);
  // The restart comes after the reply, so it must finish before the count is read. One means that
  // the refused save asked for none.
  waitPendingRestartsForTest();
  EXPECT_EQ(restarts, 1);
}

}  // namespace
}  // namespace vq::server::stacktest
