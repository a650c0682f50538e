// The Linux firewall for real: rules added, listed and deleted through the
// HTTP API go into nftables and block traffic. All of it runs in a network
// namespace of its own that the outer test makes with `unshare --net`, so
// the machine's own firewall is never touched; where no namespace can be
// made, the test is skipped.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/os.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"
#include "util/text.h"

namespace vq::features::firewall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set, to the outer namespace's identity, only in the process that the
// outer test started inside the new namespace.
constexpr const char* kNamespaceVar = "VQ_FIREWALL_TEST_NETNS";

std::string namespaceOf(const std::string& proc) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + proc + "/ns/net", ec);
  return ec ? std::string() : target.string();
}

using vq::test::runOrFail;

// ---- the outer test: makes the namespace and runs the inner tests there.

TEST(FirewallNft, RulesWorkInsideAFreshNetworkNamespace) {
  if (platform::environmentValue(kNamespaceVar)) GTEST_SKIP() << "already inside";
  for (const char* tool : {"unshare", "nft", "ip"}) {
    if (!test::findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto probe = runOrFail({"unshare", "--net", "--", "nft", "list", "ruleset"});
  if (!probe.success())
    GTEST_SKIP() << "no network namespace with nftables can be made here "
                    "(unshare --net: "
                 << probe.output << ")";
  const std::string outer = namespaceOf("self");
  ASSERT_FALSE(outer.empty());
  auto inner =
      runOrFail({"unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                 std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_filter=FirewallNftInside.*"},
                {{kNamespaceVar, outer}}, 300s);
  EXPECT_TRUE(inner.success()) << inner.output;
  EXPECT_NE(inner.output.find("[       OK ] FirewallNftInside.AddsListsBlocksAndDeletes"),
            std::string::npos)
      << inner.output;
  EXPECT_EQ(inner.output.find("SKIPPED"), std::string::npos) << inner.output;
}

// ---- the inner tests.

// A listening socket on every address of the namespace (loopback and the
// link to the other side), on a port the system picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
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

// True when a TCP connection to address:port completes within the limit
// (a dropped handshake otherwise waits for minutes).
bool connectsTo(const char* address, int port, std::chrono::milliseconds limit = 1500ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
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

// Over loopback, as the panel reaches its own components.
bool connects(int port) {
  return connectsTo("127.0.0.1", port);
}

std::string nft(std::vector<std::string> args) {
  args.insert(args.begin(), "nft");
  return runOrFail(std::move(args)).output;
}

// The addresses of the link between the two namespaces: loopback-range
// addresses on a veth pair (route_localnet lets them off lo), so that no
// address outside 127.0.0.0/8 is used, and the traffic still arrives on an
// interface other than lo, as from another machine.
constexpr const char* kHereAddress = "127.2.0.1";
constexpr const char* kRemoteAddress = "127.2.0.2";

// Another machine: a network namespace of its own that only this test's
// threads enter, joined to the test's namespace by a veth pair.
class RemoteSide {
 public:
  RemoteSide() = default;
  // The link goes at once (a namespace's end would remove it only later)
  // and loopback gets the whole of 127/8 back, so the next test finds the
  // namespace as it was made.
  ~RemoteSide() {
    if (fd_ < 0) return;
    (void)runOrFail({"ip", "link", "del", "vq-a"});
    (void)runOrFail({"ip", "route", "del", "local", "127.0.0.0/16", "dev", "lo", "table", "local"});
    (void)runOrFail({"ip", "route", "add", "local", "127.0.0.0/8", "dev", "lo", "table", "local"});
    ::close(fd_);
  }
  RemoteSide(const RemoteSide&) = delete;
  RemoteSide& operator=(const RemoteSide&) = delete;

  // The failed step's output, or nothing.
  std::optional<std::string> setUp() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY);
    }).join();
    if (fd_ < 0) return "unshare(CLONE_NEWNET) failed";
    const std::string there = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
    // Loopback keeps 127.0.0.0/16 here; the rest of 127/8 goes over the link.
    const std::vector<std::vector<std::string>> here = {
        {"ip", "link", "add", "vq-a", "type", "veth", "peer", "name", "vq-b", "netns", there},
        {"ip", "route", "del", "local", "127.0.0.0/8", "dev", "lo", "table", "local"},
        {"ip", "route", "add", "local", "127.0.0.0/16", "dev", "lo", "table", "local"},
        {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/vq-a/route_localnet"},
        {"ip", "addr", "add", std::string(kHereAddress) + "/24", "dev", "vq-a"},
        {"ip", "link", "set", "vq-a", "up"},
    };
    for (const auto& argv : here) {
      auto out = runOrFail(argv);
      if (!out.success()) return fmt::format("{}: {}", fmt::join(argv, " "), out.output);
    }
    const std::vector<std::vector<std::string>> remote = {
        {"sh", "-c", "echo 1 > /proc/sys/net/ipv4/conf/vq-b/route_localnet"},
        {"ip", "addr", "add", std::string(kRemoteAddress) + "/24", "dev", "vq-b"},
        {"ip", "link", "set", "vq-b", "up"},
    };
    for (const auto& argv : remote) {
      auto out = inside([&] { return runOrFail(argv); });
      if (!out.success()) return fmt::format("{}: {}", fmt::join(argv, " "), out.output);
    }
    return std::nullopt;
  }

  // Runs fn on a thread inside the other namespace: its sockets and the
  // processes it starts are there.
  template <class Fn>
  std::invoke_result_t<Fn> inside(Fn fn) {
    std::invoke_result_t<Fn> result{};
    std::thread([&] {
      if (::setns(fd_, CLONE_NEWNET) == 0) result = fn();
    }).join();
    return result;
  }

  // From the other side to this namespace: inbound traffic here.
  bool connects(int port) {
    return inside([&] { return connectsTo(kHereAddress, port); });
  }

 private:
  int fd_ = -1;
};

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
    auto failed = remote_.setUp();
    ASSERT_FALSE(failed.has_value()) << *failed;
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

  json::Value addRefused(json::Value body) {
    auto res = c_->post("/api/firewall", json::write(body));
    EXPECT_EQ(res.status, 400) << res.body;
    return res.json();
  }

  bool inside_ = false;
  RemoteSide remote_;
  std::unique_ptr<test::TestServer> ts_;
  std::unique_ptr<test::HttpClient> c_;
};

TEST_F(FirewallNftInside, AddsListsBlocksAndDeletes) {
  Listener blocked, open;
  ASSERT_TRUE(blocked.port() && open.port());
  // The outbound rule is seen on the way to the other side.
  auto outbound = std::unique_ptr<Listener>(remote_.inside([] { return new Listener(); }));
  ASSERT_TRUE(outbound && outbound->port());
  ASSERT_TRUE(remote_.connects(blocked.port()));
  ASSERT_TRUE(connectsTo(kRemoteAddress, outbound->port()));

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

  EXPECT_FALSE(remote_.connects(blocked.port()));
  EXPECT_TRUE(remote_.connects(open.port()));
  // Loopback is never filtered.
  EXPECT_TRUE(connects(blocked.port()));

  // An outbound list with a backward range.
  auto out = add({{"name", "出站"},
                  {"direction", "out"},
                  {"action", "block"},
                  {"protocol", "TCP"},
                  {"port", std::to_string(outbound->port()) + ", 9000-8000"}});
  const std::string outId = out["rule"]["id"];
  EXPECT_NE(table().find("tcp dport { 8000-9000, " + std::to_string(outbound->port()) +
                         " } drop comment \"Varnoke-" + outId + "\""),
            std::string::npos)
      << table();
  EXPECT_FALSE(connectsTo(kRemoteAddress, outbound->port()));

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
  EXPECT_TRUE(remote_.connects(blocked.port()));
  EXPECT_FALSE(connectsTo(kRemoteAddress, outbound->port()));

  // Removed by hand: it lists as inactive, and deleting it only drops the
  // record, since nothing is left in the firewall.
  nft({"flush", "chain", "inet", "varnoke", "output"});
  j = list();
  ASSERT_EQ(j["rules"].size(), 1u);
  EXPECT_EQ(j["rules"][0]["active"], false);
  EXPECT_EQ(c_->del("/api/firewall/" + outId).status, 200);
  EXPECT_EQ(list()["rules"].size(), 0u);
  EXPECT_TRUE(connectsTo(kRemoteAddress, outbound->port()));
}

// As on the Windows firewall, a block wins over an allow on the same port,
// whichever came first; both list as active, and the port is closed.
TEST_F(FirewallNftInside, BlockWinsOverAnEarlierAllow) {
  Listener port;
  ASSERT_TRUE(remote_.connects(port.port()));
  const std::string p = std::to_string(port.port());
  auto allow = add({{"name", "放行"},
                    {"direction", "in"},
                    {"action", "allow"},
                    {"protocol", "TCP"},
                    {"port", p}});
  auto block = add({{"name", "挡住"},
                    {"direction", "in"},
                    {"action", "block"},
                    {"protocol", "TCP"},
                    {"port", p}});
  auto later = add({{"name", "再放行"},
                    {"direction", "in"},
                    {"action", "allow"},
                    {"protocol", "TCP"},
                    {"port", p}});
  for (const auto& r : list()["rules"]) EXPECT_EQ(r["active"], true) << r;
  EXPECT_FALSE(remote_.connects(port.port())) << table();
  EXPECT_TRUE(connects(port.port()));
  EXPECT_EQ(c_->del("/api/firewall/" + std::string(block["rule"]["id"])).status, 200);
  EXPECT_TRUE(remote_.connects(port.port())) << table();
}

// Rules an earlier version wrote (appended in the order they came, loopback
// included) are put into today's shape when the rules are listed: the
// block wins, loopback passes, and both still list as active.
TEST_F(FirewallNftInside, RulesOfAnEarlierShapeAreMadeAgain) {
  Listener port;
  const std::string p = std::to_string(port.port());
  auto allow = add({{"name", "放行"},
                    {"direction", "in"},
                    {"action", "allow"},
                    {"protocol", "TCP"},
                    {"port", p}});
  auto block = add({{"name", "挡住"},
                    {"direction", "in"},
                    {"action", "block"},
                    {"protocol", "TCP"},
                    {"port", p}});
  nft({"flush", "chain", "inet", "varnoke", "input"});
  for (const auto& [rule, verdict] : {std::pair{allow, "accept"}, std::pair{block, "drop"}}) {
    nft({"add", "rule", "inet", "varnoke", "input", "tcp", "dport", p, verdict, "comment",
         "\"Varnoke-" + std::string(rule["rule"]["id"]) + "\""});
  }
  ASSERT_TRUE(remote_.connects(port.port())) << table();
  for (const auto& r : list()["rules"]) EXPECT_EQ(r["active"], true) << r;
  EXPECT_FALSE(remote_.connects(port.port())) << table();
  EXPECT_TRUE(connects(port.port()));
  const std::string text = table();
  EXPECT_LT(text.find("drop comment"), text.find("accept comment")) << text;
  // Listing again changes nothing more.
  list();
  EXPECT_EQ(table(), text);
}

// A rule matches a connection's first packet only, as the Windows firewall
// does: an outbound block of every port leaves the answers to connections
// the other side opened (a browser's to the panel) alone, and an inbound
// block of a range leaves the answers to the host's own connections whose
// local port falls in it.
TEST_F(FirewallNftInside, RulesLeaveTheAnswersOfOpenedConnectionsAlone) {
  Listener served;
  auto remote = std::unique_ptr<Listener>(remote_.inside([] { return new Listener(); }));
  ASSERT_TRUE(served.port() && remote && remote->port());
  auto out = add({{"name", "出站全封"},
                  {"direction", "out"},
                  {"action", "block"},
                  {"protocol", "TCP"},
                  {"port", "1-65535"}});
  EXPECT_TRUE(remote_.connects(served.port())) << table();
  EXPECT_FALSE(connectsTo(kRemoteAddress, remote->port())) << table();
  auto del = c_->del("/api/firewall/" + std::string(out["rule"]["id"]));
  ASSERT_EQ(del.status, 200) << del.body;

  // The host's own connections take their local ports from a range of this
  // namespace's own, which the inbound block covers (the panel's port lies
  // outside it).
  const char* range = "/proc/sys/net/ipv4/ip_local_port_range";
  const std::string before = test::readAll(range);
  test::writeAll(range, "20000 20100\n");
  struct PutBack {
    const char* path;
    std::string text;
    ~PutBack() { test::writeAll(path, text); }
  } putBack{range, before};
  add({{"name", "入站本机端口段"},
       {"direction", "in"},
       {"action", "block"},
       {"protocol", "TCP"},
       {"port", "20000-20100"}});
  EXPECT_TRUE(connectsTo(kRemoteAddress, remote->port())) << table();
}

// On a host whose own table drops inbound connections by default (as ufw,
// firewalld or a hand-written nftables.conf leave it), an accept in the
// panel's table opens nothing: the answer and the list say so.
TEST_F(FirewallNftInside, AnAllowUnderTheHostsOwnDefaultDropIsSaidToOpenNothing) {
  Listener port;
  struct HostTable {
    ~HostTable() { nft({"delete", "table", "inet", "hostfw"}); }
  } removedAtTheEnd;
  nft({"add", "table", "inet", "hostfw"});
  nft({"add", "chain", "inet", "hostfw", "input", "{", "type", "filter", "hook", "input",
       "priority", "0", ";", "policy", "drop", ";", "}"});
  nft({"add", "rule", "inet", "hostfw", "input", "iifname", "lo", "accept"});
  nft({"add", "rule", "inet", "hostfw", "input", "ct", "state", "established,related", "accept"});
  auto allow = add({{"name", "放行"},
                    {"direction", "in"},
                    {"action", "allow"},
                    {"protocol", "TCP"},
                    {"port", std::to_string(port.port())}});
  EXPECT_NE(allow["message"].get<std::string>().find("但未生效"), std::string::npos) << allow;
  EXPECT_FALSE(remote_.connects(port.port())) << table();
  auto rules = list()["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["active"], false) << rules[0];
  // An outbound allow is not concerned: the host's output chain accepts.
  auto out = add({{"name", "出站放行"},
                  {"direction", "out"},
                  {"action", "allow"},
                  {"protocol", "TCP"},
                  {"port", "443"}});
  EXPECT_EQ(out["message"], "防火墙规则“出站放行”已添加（nftables）");
  nft({"delete", "table", "inet", "hostfw"});
  EXPECT_TRUE(remote_.connects(port.port())) << table();
  for (const auto& r : list()["rules"]) EXPECT_EQ(r["active"], true) << r;
}

// A panel started after an upgrade puts the rules an earlier version wrote
// into today's shape before it serves, without waiting for a listing.
TEST_F(FirewallNftInside, RulesOfAnEarlierShapeAreMadeAgainAtStart) {
  Listener port;
  const std::string p = std::to_string(port.port());
  std::vector<json::Value> made;
  for (auto [name, action] : {std::pair{"放行", "allow"}, std::pair{"挡住", "block"}}) {
    made.push_back(add({{"name", name},
                        {"direction", "in"},
                        {"action", action},
                        {"protocol", "TCP"},
                        {"port", p}}));
  }
  nft({"flush", "chain", "inet", "varnoke", "input"});
  for (const auto& [rule, verdict] : {std::pair{made[0], "accept"}, std::pair{made[1], "drop"}}) {
    nft({"add", "rule", "inet", "varnoke", "input", "tcp", "dport", p, verdict, "comment",
         "\"Varnoke-" + std::string(rule["rule"]["id"]) + "\""});
  }
  ASSERT_TRUE(remote_.connects(port.port())) << table();
  config::List<config::FirewallRule> stored;
  {
    std::lock_guard lock(ts_->shared().mu);
    stored = ts_->shared().cfg.firewall;
  }
  test::TestServer::Options upgrade;
  upgrade.configure = [&](config::Config& c) { c.firewall = stored; };
  test::TestServer upgraded(upgrade);
  EXPECT_FALSE(remote_.connects(port.port())) << table();
  EXPECT_TRUE(connects(port.port()));
  const std::string text = table();
  EXPECT_LT(text.find("drop comment"), text.find("accept comment")) << text;
}

// Loopback traffic passes a block of every port: the panel keeps its own
// components (MySQL, Redis, PHP) and its own page.
TEST_F(FirewallNftInside, LoopbackSurvivesAnInboundBlock) {
  Listener component;
  add({{"name", "全部端口"},
       {"direction", "in"},
       {"action", "block"},
       {"protocol", "UDP"},
       {"port", "1-65535"}});
  add({{"name", "组件"},
       {"direction", "in"},
       {"action", "block"},
       {"protocol", "TCP"},
       {"port", std::to_string(component.port())}});
  add({{"name", "出站"},
       {"direction", "out"},
       {"action", "block"},
       {"protocol", "TCP"},
       {"port", std::to_string(component.port())}});
  EXPECT_TRUE(connects(component.port()));
  EXPECT_FALSE(remote_.connects(component.port()));
  EXPECT_EQ(list()["rules"].size(), 3u);
}

// A block that would take in the panel's own port is refused and leaves
// nothing behind; UDP and outbound rules on it are not refused.
TEST_F(FirewallNftInside, BlockOfThePanelsPortIsRefused) {
  const int panel = ts_->port();
  const std::string want =
      "不能阻止面板自身的端口 " + std::to_string(panel) + "，否则将无法访问面板";
  for (const std::string& ports :
       {std::to_string(panel), std::string("1-65535"),
        "80," + std::to_string(panel + 1) + "-" + std::to_string(panel - 1)}) {
    auto refused = addRefused({{"name", "x"},
                               {"direction", "in"},
                               {"action", "block"},
                               {"protocol", "tcp"},
                               {"port", ports}});
    EXPECT_EQ(refused["error"], want) << ports;
  }
  EXPECT_EQ(list()["rules"].size(), 0u);
  EXPECT_EQ(table().find("Varnoke-"), std::string::npos) << table();
  add({{"name", "udp"},
       {"direction", "in"},
       {"action", "block"},
       {"protocol", "udp"},
       {"port", std::to_string(panel)}});
  add({{"name", "out"},
       {"direction", "out"},
       {"action", "block"},
       {"protocol", "tcp"},
       {"port", std::to_string(panel)}});
  EXPECT_EQ(list()["rules"].size(), 2u);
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
  EXPECT_FALSE(remote_.connects(port.port()));
}

}  // namespace
}  // namespace vq::features::firewall
