// The Tomcat base: folders, the one-time conf copy, ROOT and the port.

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <regex>
#include <thread>

#include "gen/gen.h"
#include "gen_test_util.h"

namespace vq::gen {
namespace {

using testing::readAll;
using testing::TempDir;
using testing::writeAll;

// Each instance has its own temporary folder. The paths are worked out from cfg on each call, and
// neither home nor base exists until a test writes there.
struct TomcatFixture {
  TempDir dir;
  config::Config cfg = config::defaultConfig();
  fs::path home() const { return cfg.serviceDir(dir.path()) / "tomcat"; }
  fs::path base() const { return cfg.javaDir(dir.path()); }
  fs::path serverXml() const { return base() / "conf/server.xml"; }
};

TEST(EnsureTomcatBase, PreparesAnEmptyBase) {
  TomcatFixture f;
  f.cfg.tomcat.port = 9090;
  // Port -1 is how Tomcat's server.xml turns the shutdown listener off.
  const std::string xml =
      "<Server port=\"-1\">\n  <Connector port=\"8080\" protocol=\"HTTP/1.1\"/>\n";
  writeAll(f.home() / "conf/server.xml", xml);
  writeAll(f.home() / "conf/logging.properties", "x=1\n");
  // Two folders deep, so the conf copy has to descend into subfolders.
  writeAll(f.home() / "conf/Catalina/localhost/a.xml", "<a/>");
  writeAll(f.home() / "webapps/ROOT/index.html", "hi");
  writeAll(f.home() / "webapps/docs/index.html", "docs");

  ASSERT_TRUE(ensureTomcatBase(f.dir.path(), f.cfg));
  for (auto sub : {"conf", "webapps", "temp", "work", "logs"}) {
    EXPECT_TRUE(fs::is_directory(f.base() / sub)) << sub;
  }
  // The switched-off shutdown port gets a real one, which Tomcat's stop needs.
  const std::string made = readAll(f.serverXml());
  // regex_match covers the whole text: apart from the two port numbers every byte must be as in
  // the source. The shutdown port is picked at run time, so any number without a leading zero
  // passes.
  EXPECT_TRUE(
      std::regex_match(made, std::regex("<Server port=\"[1-9][0-9]*\">\n  <Connector port=\"9090\" "
                                        "protocol=\"HTTP/1.1\"/>\n")))
      << made;
  // The port changes go into the base's copy; the file in home stays as it was.
  EXPECT_EQ(readAll(f.home() / "conf/server.xml"), xml);
  EXPECT_EQ(readAll(f.base() / "conf/Catalina/localhost/a.xml"), "<a/>");
  EXPECT_EQ(readAll(f.base() / "webapps/ROOT/index.html"), "hi");
  // Of the webapps in home, only ROOT is taken over.
  EXPECT_FALSE(fs::exists(f.base() / "webapps/docs"));

  // The base's conf belongs to the administrator from now on.
  fs::remove(f.base() / "conf/logging.properties");
  // Differs from the "hi" in home, so a second copy of ROOT would show.
  writeAll(f.base() / "webapps/ROOT/index.html", "mine");
  ASSERT_TRUE(ensureTomcatBase(f.dir.path(), f.cfg));
  EXPECT_EQ(readAll(f.serverXml()), made) << "the shutdown port chosen is kept";
  // The file is still in home, so its absence here proves that conf is not filled in again once it
  // exists.
  EXPECT_FALSE(fs::exists(f.base() / "conf/logging.properties"));
  EXPECT_EQ(readAll(f.base() / "webapps/ROOT/index.html"), "mine");

  // A deleted ROOT comes back.
  fs::remove_all(f.base() / "webapps/ROOT");
  ASSERT_TRUE(ensureTomcatBase(f.dir.path(), f.cfg));
  EXPECT_EQ(readAll(f.base() / "webapps/ROOT/index.html"), "hi");
}

TEST(CopyDir, FollowsOnlyTheTopLink) {
  VQ_REQUIRE_SYMLINKS();
  TempDir dir;
  writeAll(dir.path() / "real/a.txt", "a");
  writeAll(dir.path() / "real/sub/b.txt", "b");
  writeAll(dir.path() / "elsewhere/c.txt", "c");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The source itself is a link and is followed; the copy must be a real folder, not another link.
  ASSERT_TRUE(copyDir(dir.path() / "link", dir.path() / "copy"));
  EXPECT_EQ(readAll(dir.path() / "copy/sub/b.txt"), "b");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "copy"));
  // A link to a folder inside the tree is not walked: copying it fails.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "real/zlink");
  EXPECT_FALSE(copyDir(dir.path() / "real", dir.path() / "copy2"));
  EXPECT_EQ(readAll(dir.path() / "copy2/sub/b.txt"), "b");  // what came before stays
}

TEST(EnsureTomcatBase, NoConfAnywhereFails) {
  TomcatFixture f;
  EXPECT_FALSE(ensureTomcatBase(f.dir.path(), f.cfg));
  // The folders are made before the conf step fails, and they stay.
  EXPECT_TRUE(fs::is_directory(f.base() / "logs"));
}

// The cases leave cfg untouched, so the 8080 they expect is the default port.
TEST(ApplyTomcatPort, PatternCases) {
  struct Case {
    std::string name, before, after;
  } cases[] = {
      {"lower-case tag, two blanks, upper-case attribute", "<connector  PORT=\"80\" x/>",
       "<connector  PORT=\"8080\" x/>"},
      {"line break before the attribute", "<Connector\r\n\tport=\"1\"/>",
       "<Connector\r\n\tport=\"8080\"/>"},
      {"protocol first is skipped for a later one",
       "<Connector protocol=\"AJP\" port=\"8009\"/><Connector port=\"81\"/>",
       "<Connector protocol=\"AJP\" port=\"8009\"/><Connector port=\"8080\"/>"},
      {"only the first of two", "<Connector port=\"81\"/><Connector port=\"82\"/>",
       "<Connector port=\"8080\"/><Connector port=\"82\"/>"},
      {"no match", "<Connector protocol=\"x\" port=\"81\"/>",
       "<Connector protocol=\"x\" port=\"81\"/>"},
      {"no digits", "<Connector port=\"\"/>", "<Connector port=\"\"/>"},
      {"a shutdown port of its own is kept", "<Server port=\"8005\" shutdown=\"S\">",
       "<Server port=\"8005\" shutdown=\"S\">"},
      {"only the Server element's", "<Servers port=\"-1\"/><Service port=\"-1\"/>",
       "<Servers port=\"-1\"/><Service port=\"-1\"/>"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so no server.xml is left over from the one before.
    TomcatFixture f;
    writeAll(f.serverXml(), c.before);
    // Success is expected even where nothing matches and the text stays the same.
    ASSERT_TRUE(applyTomcatPort(f.dir.path(), f.cfg)) << c.name;
    EXPECT_EQ(readAll(f.serverXml()), c.after) << c.name;
  }
}

TEST(ApplyTomcatPort, SamePortIsNotWritten) {
  TomcatFixture f;
  writeAll(f.serverXml(), "<Connector port=\"8080\"/>");
  const auto before = fs::last_write_time(f.serverXml());
  // Lets the clock move on, so that a rewrite would give the file a different time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(applyTomcatPort(f.dir.path(), f.cfg));
  EXPECT_EQ(fs::last_write_time(f.serverXml()), before);
}

// The shutdown port at a start: one that a listener or a client's socket
// holds, or that lies in the ephemeral range (where any outgoing connection
// may take it), is moved below that range to a free one; a free one in the
// range is kept.
TEST(PrepareTomcatStart, MovesATakenOrEphemeralShutdownPort) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // Never run: the socket calls below are all synchronous.
  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Below the ephemeral range, as the panel chooses: a listener on one,
  // and a client's socket bound to another and connected to the first.
  tcp::acceptor listener(io);
  // 0 means no port found yet and ends up in the assertion below if all of 21000 to 21999 are
  // taken.
  int held = 0;
  for (int p = 21000; p < 22000 && held == 0; ++p) {
    boost::system::error_code ec;
    listener.open(tcp::v4());
    listener.bind({loopback, static_cast<unsigned short>(p)}, ec);
    // The client below connects to this port, so it must listen and not just be bound. No accept
    // is needed: the system completes the connection in the backlog.
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // Without the close, the next round's open would throw, because the acceptor is already
      // open.
      listener.close();
      continue;
    }
    held = p;
  }
  ASSERT_GT(held, 0);
  tcp::socket client(io);
  int clientPort = 0;
  // Starts above held so that the two ports differ: with 21000 held, 21001 is tried first.
  for (int p = held + 1; p < 23000 && clientPort == 0; ++p) {
    boost::system::error_code ec;
    client.open(tcp::v4());
    client.bind({loopback, static_cast<unsigned short>(p)}, ec);
    // Nothing listens on the client's own port, so a trial connection to it would be refused
    // although the port is in use. This case needs a check that notices bound sockets too.
    if (!ec) client.connect({loopback, static_cast<unsigned short>(held)}, ec);
    if (ec) {
      client.close();
      continue;
    }
    clientPort = p;
  }
  ASSERT_GT(clientPort, 0);

  // The minus sign is in the class so that -1 is read as a number; 0 stands for no Server port
  // found.
  auto shutdownPort = [](const std::string& xml) {
    std::smatch m;
    return std::regex_search(xml, m, std::regex("<Server port=\"([0-9-]+)\"")) ? std::stoi(m[1])
                                                                               : 0;
  };
  // In order: a listener's port, a client's port, one inside Linux's default ephemeral range
  // (32768 to 60999), and the switched-off port.
  for (int before : {held, clientPort, 40000, -1}) {
    SCOPED_TRACE(before);
    TomcatFixture f;
    f.cfg.tomcat.port = 9090;
    writeAll(f.serverXml(), fmt::format("<Server port=\"{}\" shutdown=\"S\"><Connector "
                                        "port=\"8080\"/></Server>",
                                        before));
    ASSERT_TRUE(prepareTomcatStart(f.dir.path(), f.cfg));
    const std::string xml = readAll(f.serverXml());
    const int now = shutdownPort(xml);
    EXPECT_NE(now, before) << xml;
    EXPECT_GE(now, kTomcatShutdownPortFirst);
    EXPECT_LT(now, kTomcatShutdownPortEnd);
    // The reader used elsewhere must agree with what the file says.
    EXPECT_EQ(tomcatShutdownPort(f.dir.path(), f.cfg), now);
    // Preparing a start also sets the connector port, here from 8080 to 9090.
    EXPECT_NE(xml.find("<Connector port=\"9090\"/>"), std::string::npos) << xml;
    // Free and in the range: kept at the next start.
    ASSERT_TRUE(prepareTomcatStart(f.dir.path(), f.cfg));
    // The whole text is compared, so neither port may change on the second call.
    EXPECT_EQ(readAll(f.serverXml()), xml);
  }
}

TEST(CopyFile, WritesMode0644AndCreatesFolders) {
  TempDir dir;
  writeAll(dir.path() / "a", "data");
  // Narrower than 0644, so a copy that took over the source's mode would fail the check below.
  fs::permissions(dir.path() / "a", fs::perms(0600));
  ASSERT_TRUE(copyFile(dir.path() / "a", dir.path() / "x/y/b"));
  EXPECT_EQ(readAll(dir.path() / "x/y/b"), "data");
  EXPECT_TRUE(test::hasMode(dir.path() / "x/y/b", fs::perms(0644)));
  EXPECT_FALSE(copyFile(dir.path() / "missing", dir.path() / "c"));
  EXPECT_TRUE(fileExists(dir.path() / "a"));
  // A folder exists at this path but does not count as a file.
  EXPECT_FALSE(fileExists(dir.path() / "x"));
  EXPECT_FALSE(fileExists(dir.path() / "missing"));
}

}  // namespace
}  // namespace vq::gen
