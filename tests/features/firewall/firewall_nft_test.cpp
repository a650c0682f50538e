// The Linux firewall for real: rules added, listed and deleted through the
// HTTP API go into nftables and block traffic. All of it runs in a network
// namespace of its own that the outer test makes with `unshare --net`, so
// the machine's own firewall is never touched; where no namespace can be
// made, the test is skipped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "util/text.h"

namespace vq::firewall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set, to the outer namespace's identity, only in the process that the
// outer test started inside the new namespace.
constexpr const char* kNamespaceVar = "VQ_FIREWALL_TEST_NETNS";

std::string namespaceOf(const std::string& proc) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + proc + "/ns/net", ec);
  return ec ? std::string() : target.string();
}

platform::CommandOutput runOrFail(std::vector<std::string> argv,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  std::chrono::milliseconds limit = 30s) {
  platform::CommandSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.envOverrides = std::move(env);
  spec.timeout = limit;
  auto res = platform::runCommand(spec);
  if (!res) {
    platform::CommandOutput out;
    out.output = res.error().message;
    out.status.code = 127;
    return out;
  }
  return *res;
}

// ---- the outer test: makes the namespace and runs the inner tests there.

TEST(FirewallNft, RulesWorkInsideAFreshNetworkNamespace) {
  if (platform::environmentValue(kNamespaceVar)) GTEST_SKIP() << "already inside";
  for (const char* tool : {"unshare", "nft", "ip"}) {
    if (!test::findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto probe = runOrFail({"unshare", "--net", "--", "nft", "list", "ruleset"});
  if (!probe.success())
    GTEST_SKIP() << "no network namespace with nftables can be made here (unshare --net: "
                 << probe.output << ")";
  const std::string outer = namespaceOf("self");
  ASSERT_FALSE(outer.empty());
  auto inner =
      runOrFail({"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                 fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=FirewallNftInside.*"},
                {{kNamespaceVar, outer}}, 300s);
  EXPECT_TRUE(inner.success()) << inner.output;
  EXPECT_NE(inner.output.find("[       OK ] FirewallNftInside.AddsListsBlocksAndDeletes"),
            std::string::npos)
      << inner.output;
  EXPECT_EQ(inner.output.find("SKIPPED"), std::string::npos) << inner.output;
}

// ---- the inner tests.

// A listening socket on a loopback port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port completes within the limit
// (a dropped handshake otherwise waits for minutes).
bool connects(int port, std::chrono::milliseconds limit = 1500ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
         ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

std::string nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  return runOrFail(std::move(args)).output;
}

class FirewallNftInside : public ::testing::Test {
 protected:
  void SetUp() override {
    auto outer = platform::environmentValue(kNamespaceVar);
    if (!outer)
      GTEST_SKIP() << "runs only inside the namespace that "
                      "FirewallNft.RulesWorkInsideAFreshNetworkNamespace makes";
    // Never a namespace that is not this test's own: not the one the outer
    // test (the parent) runs in, not the machine's (or the container's),
    // and a fresh one, with loopback alone and no firewall rules yet.
    const std::string here = namespaceOf("self");
    const std::string parent = namespaceOf(std::to_string(::getppid()));
    ASSERT_FALSE(here.empty());
    ASSERT_FALSE(parent.empty());
    ASSERT_EQ(parent, *outer);
    ASSERT_NE(here, parent);
    ASSERT_NE(here, namespaceOf("1"));  // where it can be read
    std::vector<std::string> interfaces;
    const std::string devices = test::readAll("/proc/self/net/dev");
    for (auto line : splitFileLines(devices)) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        interfaces.emplace_back(trimSpace(line.substr(0, colon)));
    }
    ASSERT_EQ(interfaces, std::vector<std::string>{"lo"});
    inside_ = true;
    ASSERT_EQ(nft({"list", "ruleset"}), "");
    ts_ = std::make_unique<test::TestServer>();
    c_ = std::make_unique<test::HttpClient>(ts_->loggedInClient());
  }
  void TearDown() override {
    if (inside_) nft({"delete", "table", "inet", "varnoke"});
  }

  json::Value add(json::Value body) {
    auto res = c_->post("/api/firewall", json::write(body));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  json::Value list() {
    auto res = c_->get("/api/firewall");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  std::string table() { return nft({"list", "table", "inet", "varnoke"}); }

  bool inside_ = false;
  std::unique_ptr<test::TestServer> ts_;
  std::unique_ptr<test::HttpClient> c_;
};

TEST_F(FirewallNftInside, AddsListsBlocksAndDeletes) {
  Listener blocked, open, outbound;
  ASSERT_TRUE(blocked.port() && open.port() && outbound.port());
  ASSERT_TRUE(connects(blocked.port()));
  ASSERT_TRUE(connects(outbound.port()));

  auto in = add({{"name", "挡住"},
                 {"direction", "in"},
                 {"action", "block"},
                 {"protocol", "tcp"},
                 {"port", std::to_string(blocked.port())}});
  EXPECT_EQ(in["backend"], "nftables");
  EXPECT_EQ(in["message"], "防火墙规则“挡住”已添加（nftables）");
  EXPECT_EQ(in["rule"]["backend"], "nftables");
  const std::string inId = in["rule"]["id"];
  const std::string text = table();
  EXPECT_NE(text.find("type filter hook input priority filter; policy accept;"), std::string::npos)
      << text;
  EXPECT_NE(text.find("type filter hook output priority filter; policy accept;"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tcp dport " + std::to_string(blocked.port()) + " drop comment \"Varnoke-" +
                      inId + "\""),
            std::string::npos)
      << text;

  EXPECT_FALSE(connects(blocked.port()));
  EXPECT_TRUE(connects(open.port()));

  // An outbound list with a backward range.
  auto out = add({{"name", "出站"},
                  {"direction", "out"},
                  {"action", "block"},
                  {"protocol", "TCP"},
                  {"port", std::to_string(outbound.port()) + ", 9000-8000"}});
  const std::string outId = out["rule"]["id"];
  EXPECT_NE(table().find("tcp dport { 8000-9000, " + std::to_string(outbound.port()) +
                         " } drop comment \"Varnoke-" + outId + "\""),
            std::string::npos)
      << table();
  EXPECT_FALSE(connects(outbound.port()));

  auto j = list();
  EXPECT_EQ(j["backend"], "nftables");
  EXPECT_EQ(j["os"], "linux");
  ASSERT_EQ(j["rules"].size(), 2u);
  for (const auto& r : j["rules"]) {
    EXPECT_EQ(r["active"], true) << r;
    EXPECT_EQ(r["backend"], "nftables");
    EXPECT_EQ(r["ruleName"], "Varnoke-" + std::string(r["id"]));
  }

  auto del = c_->del("/api/firewall/" + inId);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(table().find("Varnoke-" + inId), std::string::npos) << table();
  EXPECT_NE(table().find("Varnoke-" + outId), std::string::npos) << table();
  EXPECT_TRUE(connects(blocked.port()));
  EXPECT_FALSE(connects(outbound.port()));

  // Removed by hand: it lists as inactive, and deleting it only drops the
  // record, since nothing is left in the firewall.
  nft({"flush", "chain", "inet", "varnoke", "output"});
  j = list();
  ASSERT_EQ(j["rules"].size(), 1u);
  EXPECT_EQ(j["rules"][0]["active"], false);
  EXPECT_EQ(c_->del("/api/firewall/" + outId).status, 200);
  EXPECT_EQ(list()["rules"].size(), 0u);
  EXPECT_TRUE(connects(outbound.port()));
}

TEST_F(FirewallNftInside, MakesTheTableAgainWhenItWasRemoved) {
  Listener port;
  auto first = add({{"name", "a"},
                    {"direction", "in"},
                    {"action", "allow"},
                    {"protocol", "UDP"},
                    {"port", "53"}});
  nft({"delete", "table", "inet", "varnoke"});
  // The table is gone: the rule is inactive and deletes cleanly.
  EXPECT_EQ(list()["rules"][0]["active"], false);
  EXPECT_EQ(c_->del("/api/firewall/" + std::string(first["rule"]["id"])).status, 200);

  auto again = add({{"name", "b"},
                    {"direction", "in"},
                    {"action", "block"},
                    {"protocol", "TCP"},
                    {"port", std::to_string(port.port())}});
  EXPECT_EQ(list()["rules"][0]["active"], true);
  EXPECT_FALSE(connects(port.port()));
}

}  // namespace
}  // namespace vq::firewall
