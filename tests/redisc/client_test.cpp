/*
 * Exercises the Redis client from two sides. FakeServer plays a scripted peer on loopback, which
 * allows checks of the exact bytes sent and of broken, late or absent replies; the RealRedis tests
 * start a redis-server and check real reply kinds, batching, login and shutdown. With the fake,
 * the client side has to close before the recorded bytes can be read, because the server thread
 * ends only when its read fails.
 */
#include "redisc/client.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <thread>

#include "redisc/reader.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace vq::redisc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one connection, answers the first bytes it receives with a canned
// answer (if any) and records everything the client sent until it closes.
class FakeServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor body runs, so addr() is valid at once and a client may connect before the thread
  // reaches accept.
  explicit FakeServer(std::string answer)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      char buf[4096];
      bool answered = false;
      for (;;) {
        boost::system::error_code ec;
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        received_.append(buf, n);
        // The whole canned answer goes out after the first read, even when it holds replies to
        // several commands. Later bytes are recorded but get no answer.
        if (!answered && !answer_.empty()) {
          asio::write(s, asio::buffer(answer_), ec);
          answered = true;
        }
      }
    });
  }
  // Waits for the peer to close, so a client declared after the server is destroyed first. A
  // server nobody connects to would stay in accept and block here.
  ~FakeServer() { thread_.join(); }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Valid after the client closed its side.
  std::string received() {
    // The join also makes received_ readable without a lock. A finished thread cannot be joined
    // twice, so an empty one takes its place for the destructor or a further call.
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string answer_;
  std::string received_;
  std::thread thread_;
};

Reply t(std::string s) {
  return Reply::ofText(std::move(s));
}

TEST(RedisClient, FakeServerSeesExactlyTheExchange) {
  {
    FakeServer fake("");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    ASSERT_TRUE(c->close().has_value());
    EXPECT_EQ(fake.received(), "") << "empty password and database 0 send nothing";
  }
  {
    FakeServer fake("");
    auto c = Client::dial(fake.addr(), "", -1, 3s);
    ASSERT_TRUE(c.has_value());
    (void)c->close();
    EXPECT_EQ(fake.received(), "");
  }
  {
    // Dialling with database 3 waits for a reply to SELECT, hence the canned OK. On the wire the
    // command is an array of two strings, with lengths 6 and 1.
    FakeServer fake("+OK\r\n");
    auto c = Client::dial(fake.addr(), "", 3, 3s);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    (void)c->close();
    EXPECT_EQ(fake.received(), "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n");
  }
  {
    FakeServer fake("");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    // An empty command fails before anything is written, as the empty record below confirms.
    auto r = c->call({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "空命令");
    (void)c->close();
    EXPECT_EQ(fake.received(), "");
  }
}

TEST(RedisClient, UnknownTypeByteAndSilentServer) {
  {
    FakeServer fake("%3\r\n");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    auto r = c->call({"HELLO", "3"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "未知响应: %3");
  }
  {
    FakeServer fake("");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    // Shortens the wait after a normal dial, so the silent server costs 300 ms.
    c->setDeadlineForTest(300ms);
    auto r = c->call({"PING"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is("timeout")) << r.error().message;
    EXPECT_NE(r.error().message.find("timeout"), std::string::npos);
  }
}

TEST(RedisClient, AFailedStreamClosesTheConnectionAnErrorReplyDoesNot) {
  {
    // A reply that breaks the protocol in the middle of a pipeline: the
    // answers before it stand, it and everything after it fail, and the
    // connection is closed rather than read out of step.
    FakeServer fake("+A\r\n-ERR refused\r\n%bad\r\n:4\r\n");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    // Five commands give five results, but only four go on the wire. The empty one fills slot 2
    // itself, so the third reply, %bad, belongs to slot 3, and :4 is not accepted as the answer
    // for slot 4.
    auto rs = c->pipeline({{"ONE"}, {"TWO"}, {}, {"THREE"}, {"FOUR"}});
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(*rs[0], t("A"));
    ASSERT_FALSE(rs[1].has_value());
    EXPECT_EQ(rs[1].error().message, "ERR refused");
    EXPECT_TRUE(rs[1].error().is(kErrorReply));
    EXPECT_EQ(rs[2].error().message, "空命令");
    EXPECT_EQ(rs[3].error().message, "未知响应: %bad");
    EXPECT_FALSE(rs[3].error().is(kErrorReply));
    EXPECT_EQ(rs[4].error().message, "未知响应: %bad");
    auto after = c->call({"PING"});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "use of closed network connection");
    // No close() is needed first: the failed stream has already closed the connection, which lets
    // received() return.
    EXPECT_EQ(fake.received(), encodeCommand({"ONE"}) + encodeCommand({"TWO"}) +
                                   encodeCommand({"THREE"}) + encodeCommand({"FOUR"}))
        << "one write for the batch, the empty command left out";
  }
  {
    // A reply that comes after its deadline must not be taken for the next
    // command's.
    FakeServer fake("");
    auto c = Client::dial(fake.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    c->setDeadlineForTest(200ms);
    auto first = c->call({"PING"});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().is("timeout"));
    auto second = c->call({"PING"});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "use of closed network connection");
    auto rs = c->pipeline({{"A"}, {"B"}});
    EXPECT_EQ(rs[1].error().message, "use of closed network connection");
  }
}

TEST(RedisClient, DialFailuresComeBackFromTheNetwork) {
  int port = test::freeLoopbackPort();
  auto c = Client::dial("127.0.0.1:" + std::to_string(port), "", 0, 3s);
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().message.find("refused"), std::string::npos) << c.error().message;
  EXPECT_FALSE(Client::dial("127.0.0.1", "", 0, 1s).has_value());
  // A client that never dialled can still be closed without an error.
  Client never;
  EXPECT_TRUE(never.close().has_value());
}

class RealRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running.
    if (!test::findProgram("redis-server")) GTEST_SKIP() << "no redis-server";
  }
};

TEST_F(RealRedis, RepliesOfEveryKind) {
  test::RedisServer srv;
  ASSERT_TRUE(srv.start());
  auto c = Client::dial(srv.addr(), "", 0, 3s);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(*c->call({"PING"}), t("PONG"));
  // A missing key gives nil, while a stored empty string gives empty text; the two must stay
  // distinct.
  EXPECT_TRUE(c->call({"GET", "missing"})->isNil());
  EXPECT_EQ(*c->call({"SET", "empty", ""}), t("OK"));
  EXPECT_EQ(*c->call({"GET", "empty"}), t(""));
  // Redis answers -2 for a key that does not exist and -1 for one without an expiry.
  EXPECT_EQ(c->call({"TTL", "missing"})->integer, -2);
  EXPECT_EQ(c->call({"TTL", "empty"})->integer, -1);
  std::string big(100000, 'z');
  ASSERT_TRUE(c->call({"SET", "big", big}).has_value());
  EXPECT_EQ(*c->call({"GET", "big"}), t(big));

  // SCAN replies with a nested list: the next cursor, then the keys. Cursor 0 means the scan is
  // complete, and the two keys are "empty" and "big", so this has to run before more keys are
  // added.
  auto scan = c->call({"SCAN", "0", "COUNT", "100"});
  ASSERT_TRUE(scan.has_value());
  ASSERT_TRUE(scan->isList());
  ASSERT_EQ(scan->list.size(), 2u);
  EXPECT_EQ(scan->list[0], t("0"));
  EXPECT_EQ(scan->list[1].list.size(), 2u);

  ASSERT_TRUE(c->call({"RPUSH", "l", "a", "b"}).has_value());
  EXPECT_EQ(*c->call({"LRANGE", "l", "0", "-1"}), Reply::ofList({t("a"), t("b")}));
  EXPECT_EQ(*c->call({"LRANGE", "nolist", "0", "-1"}), Reply::ofList({}));
  ASSERT_TRUE(c->call({"ZADD", "z", "1.5", "m"}).has_value());
  EXPECT_EQ(*c->call({"ZRANGE", "z", "0", "-1", "WITHSCORES"}), Reply::ofList({t("m"), t("1.5")}));

  auto bad = c->call({"NOSUCHCOMMAND"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("ERR unknown command", 0), 0u) << bad.error().message;
  EXPECT_EQ(*c->call({"PING"}), t("PONG")) << "the connection stays usable after an error reply";
}

TEST_F(RealRedis, PipelineAnswersInOrderAcrossBatches) {
  test::RedisServer srv;
  ASSERT_TRUE(srv.start());
  auto c = Client::dial(srv.addr(), "", 0, 3s);
  ASSERT_TRUE(c.has_value());
  std::vector<std::vector<std::string>> cmds;
  // Three full batches and five commands more, so the results cross batch borders and end in a
  // partial batch.
  const size_t n = kPipelineBatch * 3 + 5;
  for (size_t i = 0; i < n; ++i)
    cmds.push_back({"SET", "k" + std::to_string(i), std::to_string(i)});
  for (const auto& r : c->pipeline(cmds)) ASSERT_TRUE(r.has_value()) << r.error().message;

  cmds.clear();
  for (size_t i = 0; i < n; ++i) cmds.push_back({"GET", "k" + std::to_string(i)});
  // k0 holds a string, so LPUSH fails in slot n. It adds no key, and DBSIZE in slot n + 1 still
  // counts n.
  cmds.push_back({"LPUSH", "k0", "x"});
  cmds.push_back({"DBSIZE"});
  auto rs = c->pipeline(cmds);
  ASSERT_EQ(rs.size(), n + 2);
  // Each value equals its index, so a reply shifted by one slot would show.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(*rs[i], t(std::to_string(i)));
  ASSERT_FALSE(rs[n].has_value());
  EXPECT_EQ(rs[n].error().message.rfind("WRONGTYPE", 0), 0u);
  EXPECT_EQ(rs[n + 1]->integer, static_cast<int64_t>(n)) << "an error reply keeps the stream";
  EXPECT_TRUE(c->pipeline({}).empty());
}

TEST_F(RealRedis, SelectAndOutOfRangeDatabase) {
  test::RedisServer srv;
  ASSERT_TRUE(srv.start());
  auto c3 = Client::dial(srv.addr(), "", 3, 3s);
  ASSERT_TRUE(c3.has_value());
  auto info = c3->call({"CLIENT", "INFO"});
  ASSERT_TRUE(info.has_value());
  EXPECT_NE(info->text.find(" db=3 "), std::string::npos) << info->text;

  // The refused SELECT makes the dial itself fail, with the server's own message.
  auto bad = Client::dial(srv.addr(), "", 99, 3s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("DB index is out of range"), std::string::npos);
}

TEST_F(RealRedis, PasswordRulesOfDialAndShutdown) {
  test::RedisServer srv;
  ASSERT_TRUE(srv.start({"--requirepass", "s3cret"}));

  auto wrong = Client::dial(srv.addr(), "nope", 0, 3s);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message.rfind("WRONGPASS", 0), 0u) << wrong.error().message;

  // Wrong password: the dial fails and nothing reaches SHUTDOWN.
  EXPECT_FALSE(shutdown(srv.addr(), "nope").has_value());
  // No password: SHUTDOWN is sent, refused (NOAUTH), and still answers success.
  EXPECT_TRUE(shutdown(srv.addr(), "").has_value());
  // Still running after 300 ms, the server did not act on either shutdown.
  EXPECT_FALSE(srv.child().waitExit(300ms));

  auto good = Client::dial(srv.addr(), "s3cret", 0, 3s);
  ASSERT_TRUE(good.has_value()) << good.error().message;
  auto clients = good->call({"CLIENT", "LIST"});
  ASSERT_TRUE(clients.has_value());
  EXPECT_EQ(std::count(clients->text.begin(), clients->text.end(), '\n'), 1)
      << "failed dials left no connection open:\n"
      << clients->text;
  (void)good->close();

  EXPECT_TRUE(shutdown(srv.addr(), "s3cret").has_value());
  EXPECT_TRUE(srv.child().waitExit(10s));
}

TEST_F(RealRedis, ShutdownSavesTheDataSet) {
  test::TempDir tmp("vq-redisc");
  const std::filesystem::path dir = tmp.path();
  test::RedisServer srv;
  // The save point needs 900 seconds to fire by itself, so a dump found at the end comes from the
  // shutdown.
  ASSERT_TRUE(srv.start({"--save", "900 1", "--dir", dir.string(), "--dbfilename", "d.rdb"}));
  {
    auto c = Client::dial(srv.addr(), "", 0, 3s);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->call({"SET", "kept", "yes"}).has_value());
  }
  EXPECT_TRUE(shutdown(srv.addr(), "").has_value());
  EXPECT_TRUE(srv.child().waitExit(10s));
  EXPECT_TRUE(std::filesystem::exists(dir / "d.rdb"));
}

}  // namespace
}  // namespace vq::redisc
