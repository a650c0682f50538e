// The firewall routes through the real HTTP API with a fake host: the exact
// netsh command lines, the answers, error mapping, and what is stored when
// a command or the save fails. Nothing here reaches the machine's firewall.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "features/firewall/fake_host.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace vq::features::firewall {
namespace {

using vq::test::HttpClient;
using vq::test::TestServer;

// The tail of an expected answer when a command's output says it needs elevation: the panel gives
// this hint in place of netsh's own words. Every other failure text is passed on as it came.
const std::string kAdminHint = "需要管理员权限：请右键以管理员身份运行 varnoke.exe 后再操作防火墙";

// Values go into the request exactly as given, so a test can send blanks, stray spaces or the
// wrong case and see what the panel makes of them.
json::Value body(std::string name, std::string direction, std::string action, std::string protocol,
                 std::string port) {
  return {{"name", name},
          {"direction", direction},
          {"action", action},
          {"protocol", protocol},
          {"port", port}};
}

// Reads the configuration again from the files under root, so it shows what was saved and not what
// the running server holds in memory. A configuration that does not load gives an empty list, the
// same as one without rules.
std::vector<vq::config::FirewallRule> storedOnDisk(const std::filesystem::path& root) {
  auto cfg = vq::config::load(root);
  if (!cfg) return {};
  return {cfg->firewall.begin(), cfg->firewall.end()};
}

// Drives a panel on a fake Windows host with a logged-in client. Tests send requests through add,
// list or c, then compare fake.takeCalls(), which hands over the commands run since the last take.
// A test that wants the commands of one step alone must therefore take the earlier ones first.
class FirewallNetsh : public ::testing::Test {
 protected:
  // Returns the answer unchecked, because several tests expect a refusal or a failed command here.
  test::HttpResponse add(const json::Value& b) { return c.post("/api/firewall", json::write(b)); }
  json::Value list() {
    auto res = c.get("/api/firewall");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }

  // The order of these three members matters: the server is built from the fake's panel options
  // and the client logs in to the server. They are destroyed the other way round, so the fake
  // outlives the server that calls it.
  FakeHost fake{"windows", "netsh"};
  TestServer ts{fake.panel()};
  HttpClient c = ts.loggedInClient();
};

TEST_F(FirewallNetsh, AddsListsAndDeletesWithNetshCommands) {
  auto in = add(body("网站 80", "in", "allow", "tcp", " 80, 443 "));
  ASSERT_EQ(in.status, 200) << in.body;
  const auto inRule = in.json()["rule"];
  // The panel makes the identifier, so the test reads it from the answer and builds the expected
  // commands from it.
  const std::string inId = inRule["id"];
  EXPECT_EQ(in.json()["message"], "防火墙规则“网站 80”已添加（netsh）");
  EXPECT_EQ(in.json()["backend"], "netsh");
  // The stored rule is the tidied one: "tcp" became "TCP", and " 80, 443 " lost its outer spaces
  // but kept the one after the comma.
  EXPECT_EQ(inRule, (json::Value{{"id", inId},
                                 {"name", "网站 80"},
                                 {"direction", "in"},
                                 {"action", "allow"},
                                 {"protocol", "TCP"},
                                 {"port", "80, 443"},
                                 {"backend", "netsh"}}));
  EXPECT_EQ(inId.size(), 12u);
  // The system rule is named after the identifier and not the label, which is what lets two rules
  // share a label. An inbound rule filters on localport; the outbound one below uses remoteport.
  EXPECT_EQ(fake.takeCalls(),
            (std::vector<features::firewall::Command>{
                {"netsh",
                 {"advfirewall", "firewall", "add", "rule", "name=Varnoke-" + inId, "dir=in",
                  "action=allow", "protocol=TCP", "localport=80, 443", "profile=any"}}}));

  // The same label again is a rule of its own.
  auto out = add(body("网站 80", "out", "block", "UDP", "8080-8090"));
  ASSERT_EQ(out.status, 200) << out.body;
  const std::string outId = out.json()["rule"]["id"];
  EXPECT_NE(outId, inId);
  EXPECT_EQ(fake.takeCalls(),
            (std::vector<features::firewall::Command>{
                {"netsh",
                 {"advfirewall", "firewall", "add", "rule", "name=Varnoke-" + outId, "dir=out",
                  "action=block", "protocol=UDP", "remoteport=8080-8090", "profile=any"}}}));
  EXPECT_EQ(storedOnDisk(ts.root()).size(), 2u);

  // Only the first system rule is still there.
  fake.answer([&](const Command& cmd) {
    // A show command ends with its name= argument, so the last argument tells which rule is asked
    // about. The first rule lists as active although the output names Varnoke-x, so the listing
    // does not need the rule's own name there.
    return cmd.args.back() == "name=Varnoke-" + inId ? succeeded("规则名称: Varnoke-x")
                                                     : failed("没有与指定标准相匹配的规则。");
  });
  auto j = list();
  EXPECT_EQ(j["supported"], true);
  EXPECT_EQ(j["backend"], "netsh");
  EXPECT_EQ(j["os"], "windows");
  ASSERT_EQ(j["rules"].size(), 2u);
  // Rules list in the order they were added. Compared with the answer to the add, each entry gains
  // ruleName and active, the latter asked of the system at listing time.
  EXPECT_EQ(j["rules"][0], (json::Value{{"id", inId},
                                        {"name", "网站 80"},
                                        {"direction", "in"},
                                        {"action", "allow"},
                                        {"protocol", "TCP"},
                                        {"port", "80, 443"},
                                        {"ruleName", "Varnoke-" + inId},
                                        {"backend", "netsh"},
                                        {"active", true}}));
  EXPECT_EQ(j["rules"][1]["id"], outId);
  EXPECT_EQ(j["rules"][1]["active"], false);
  EXPECT_EQ(fake.takeCalls(),
            (std::vector<features::firewall::Command>{
                {"netsh", {"advfirewall", "firewall", "show", "rule", "name=Varnoke-" + inId}},
                {"netsh", {"advfirewall", "firewall", "show", "rule", "name=Varnoke-" + outId}}}));

  // Goes back to the fake's default, under which commands succeed; otherwise the delete below
  // would meet the scripted answers.
  fake.answer(nullptr);
  auto del = c.del("/api/firewall/" + inId);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.json()["message"], "防火墙规则已删除");
  EXPECT_EQ(fake.takeCalls(),
            (std::vector<features::firewall::Command>{
                {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Varnoke-" + inId}}}));
  // Checked on disk as well as through the list, so that a removal made only in memory would show.
  auto left = storedOnDisk(ts.root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, outId);
  EXPECT_EQ(list()["rules"].size(), 1u);
}

TEST_F(FirewallNetsh, RefusesBadRulesBeforeAnyCommand) {
  // Forty characters of three UTF-8 bytes each, 120 bytes in all. A limit that counted bytes would
  // refuse this name, which is accepted at the end of the test.
  const std::string name40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "规";
    return s;
  }();
  // Bodies are kept as raw text because the first is not JSON at all. The second is valid JSON
  // with a number where the name belongs, and gets the same answer. Direction is matched exactly,
  // so "IN" and " in" are both refused, while protocol ignores case and name and port have outer
  // spaces trimmed.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"not json", "请求格式错误"},
      {R"({"name":5})", "请求格式错误"},
      {json::write(body("", "in", "allow", "TCP", "80")), "规则名称不能为空，且最多 40 个字符"},
      {json::write(body(" \t ", "in", "allow", "TCP", "80")), "规则名称不能为空，且最多 40 个字符"},
      {json::write(body(name40 + "则", "in", "allow", "TCP", "80")),
       "规则名称不能为空，且最多 40 个字符"},
      {json::write(body("a", "IN", "allow", "TCP", "80")), "方向只能是入站(in)或出站(out)"},
      {json::write(body("a", " in", "allow", "TCP", "80")), "方向只能是入站(in)或出站(out)"},
      {json::write(body("a", "in", "deny", "TCP", "80")), "动作只能是允许(allow)或阻止(block)"},
      {json::write(body("a", "in", "allow", "icmp", "80")), "协议只支持 TCP 或 UDP"},
      {json::write(body("a", "in", "allow", "TCP", "")),
       "端口格式不正确，例如 80 或 8080-8090 或 80,443"},
      {json::write(body("a", "in", "allow", "TCP", "80; rm -rf /")),
       "端口格式不正确，例如 80 或 8080-8090 或 80,443"},
      {json::write(body("a", "in", "allow", "TCP", "80 - 90")),
       "端口格式不正确，例如 80 或 8080-8090 或 80,443"},
  };
  for (const auto& k : cases) {
    auto res = c.post("/api/firewall", k.body);
    EXPECT_EQ(res.status, 400) << k.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  // Validation has to come before both the command and the save: a refused rule leaves no trace in
  // the system or in the configuration.
  EXPECT_TRUE(fake.takeCalls().empty());
  EXPECT_TRUE(storedOnDisk(ts.root()).empty());

  // The accepted side of the limits: the name has 42 characters with its outer spaces and 40 once
  // trimmed, and 65535 is the highest port.
  auto longest = add(body(" " + name40 + " ", "out", "block", "udp", "65535"));
  ASSERT_EQ(longest.status, 200) << longest.body;
  EXPECT_EQ(longest.json()["rule"]["name"], name40);
  EXPECT_EQ(longest.json()["rule"]["protocol"], "UDP");
}

TEST_F(FirewallNetsh, FailedCommandsAreMappedAndKeepTheStoreAsItWas) {
  // The first argument of failed() is the command's output and the second its error. With empty
  // output the error text ends up in the answer; output that asks for elevation is replaced by the
  // administrator hint.
  const struct {
    hostcmd::CmdOutcome outcome;
    std::string error;
  } addFailures[] = {
      {failed("请求的操作需要提升(作为管理员运行)。"), "创建防火墙规则失败：" + kAdminHint},
      {failed("", "命令执行超时(10s): netsh"), "创建防火墙规则失败：命令执行超时(10s): netsh"},
      {failed("", "exec: not found"), "创建防火墙规则失败：exec: not found"},
  };
  for (const auto& k : addFailures) {
    fake.answer([&](const Command&) { return k.outcome; });
    auto res = add(body("a", "in", "allow", "TCP", "80"));
    EXPECT_EQ(res.status, 500) << k.error;
    EXPECT_EQ(res.json()["error"], k.error);
  }
  EXPECT_TRUE(storedOnDisk(ts.root()).empty());
  // The line above looked at the disk; this listing shows that the server's memory holds no rule
  // either.
  fake.answer(nullptr);
  EXPECT_EQ(list()["rules"].size(), 0u);

  ASSERT_EQ(add(body("kept", "in", "allow", "TCP", "80")).status, 200);
  const std::string id = list()["rules"][0]["id"];
  // Drops the commands of the add and the listing, so the check below sees only what the two
  // refused deletes ran, which must be nothing.
  fake.takeCalls();

  auto missing = c.del("/api/firewall/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "规则不存在");
  // The identifier must match exactly.
  EXPECT_EQ(c.del("/api/firewall/" + id.substr(1)).status, 404);
  EXPECT_TRUE(fake.takeCalls().empty());

  // A rule removed outside the panel: netsh says so and the record stays.
  fake.answer([](const Command&) { return failed("没有与指定标准相匹配的规则。"); });
  auto del = c.del("/api/firewall/" + id);
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.json()["error"], "删除系统防火墙规则失败：没有与指定标准相匹配的规则。");
  // The fake still answers that no rule matches, so the kept record lists as inactive. It must
  // survive both in memory and on disk.
  auto j = list();
  ASSERT_EQ(j["rules"].size(), 1u);
  EXPECT_EQ(j["rules"][0]["active"], false);
  EXPECT_EQ(storedOnDisk(ts.root()).size(), 1u);
}

// A save that fails leaves the host as it was: an added rule is removed from
// the system again, a deleted one made again, and the list says so.
TEST_F(FirewallNetsh, AFailedSaveLeavesTheSystemRulesAsTheyWere) {
  // This rule has to be saved while saving still works, since the second half of the test deletes
  // it.
  ASSERT_EQ(add(body("kept", "in", "allow", "TCP", "80")).status, 200);
  const std::string keptId = list()["rules"][0]["id"];
  // A folder where the configuration file goes makes every save fail.
  const std::filesystem::path file = ts.root() / "panel" / "config" / "config.json";
  // The file must go first, because a directory cannot be created where a regular file stands. The
  // folder inside keeps the new directory from being empty, so a plain remove or rename cannot
  // replace it either.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocked");
  fake.takeCalls();

  auto res = add(body("unsaved", "in", "allow", "TCP", "81"));
  EXPECT_EQ(res.status, 500);
  const std::string error = res.json()["error"];
  // Only the two ends are compared, because the system's own error text stands between them.
  EXPECT_TRUE(error.starts_with("保存配置失败: ")) << error;
  EXPECT_TRUE(error.ends_with("，系统防火墙规则已恢复原状")) << error;
  auto calls = fake.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The order shows the sequence: the rule is added to the system first, the save fails, and the
  // second command takes it out again.
  EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), "add"), calls[0].args.end());
  EXPECT_NE(std::find(calls[1].args.begin(), calls[1].args.end(), "delete"), calls[1].args.end());
  auto j = list();
  ASSERT_EQ(j["rules"].size(), 1u);
  EXPECT_EQ(j["rules"][0]["name"], "kept");
  // Drops the listing's show command, so that the next count covers the delete request alone.
  fake.takeCalls();

  auto del = c.del("/api/firewall/" + keptId);
  EXPECT_EQ(del.status, 500);
  EXPECT_TRUE(std::string(del.json()["error"]).ends_with("，系统防火墙规则已恢复原状")) << del.body;
  calls = fake.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The mirror of the case above: the system rule goes first, and the failed save brings it back
  // with an add.
  EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), "delete"), calls[0].args.end());
  EXPECT_NE(std::find(calls[1].args.begin(), calls[1].args.end(), "add"), calls[1].args.end());
  j = list();
  ASSERT_EQ(j["rules"].size(), 1u);
  EXPECT_EQ(j["rules"][0]["id"], keptId);
  // The record kept its identifier, and since system rules are named by it, the rule made again is
  // still found under it.
  EXPECT_EQ(j["rules"][0]["active"], true);

  // When the undo fails too, the answer says so.
  fake.answer([](const Command& cmd) {
    // Only deletes fail, so the add goes through, the save fails and the undo is the step that
    // breaks. The administrator hint then appears for the undo as it does for a first command.
    const bool removing = std::find(cmd.args.begin(), cmd.args.end(), "delete") != cmd.args.end();
    return removing ? failed("请求的操作需要提升(作为管理员运行)。") : succeeded();
  });
  res = add(body("stuck", "in", "allow", "TCP", "82"));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(
      std::string(res.json()["error"]).ends_with("，且恢复系统防火墙规则失败：" + kAdminHint))
      << res.body;
}

// iptables and firewalld as small stand-ins that keep their rules: -C, -I,
// -A and -D on a list of rules for iptables, --direct --add-rule,
// --remove-rule and --get-all-rules (after --reload) for firewalld.
struct RuleKeepingTools {
  std::vector<Args> iptables;  // each rule as its arguments after the operation
  // Two copies, as firewalld keeps them: --add-rule and --remove-rule change directSaved, and
  // --reload copies it to directRunning, the one that --get-all-rules reads. A change without a
  // reload therefore stays invisible.
  std::vector<std::string> directSaved, directRunning;

  hostcmd::CmdOutcome operator()(const Command& cmd) {
    const auto& a = cmd.args;
    if (cmd.program == "iptables" && !a.empty()) {
      // Everything after the operation is the rule. -I also carries a position as its second word,
      // so "-I INPUT 1 -p tcp" becomes "INPUT -p tcp" and compares equal to what -C and -D pass
      // for the same rule.
      Args rule(a.begin() + 1, a.end());
      if (a[0] == "-I" && rule.size() > 1) rule.erase(rule.begin() + 1);  // the position
      auto it = std::find(iptables.begin(), iptables.end(), rule);
      if (a[0] == "-C") return it != iptables.end() ? succeeded() : failed("iptables: Bad rule");
      if (a[0] == "-D") {
        if (it == iptables.end()) return failed("iptables: Bad rule");
        iptables.erase(it);
        return succeeded();
      }
      // An insert goes to the head whatever position was given, and an append to the end, so the
      // list's order is the order in which packets would meet the rules.
      iptables.insert(a[0] == "-I" ? iptables.begin() : iptables.end(), rule);
      return succeeded();
    }
    if (cmd.program == "iptables-save") return succeeded("*filter\nCOMMIT");
    // At least one word must follow the operation at a[2]. That also lets the two-word
    // --get-all-rules call fall through to its own branch below.
    if (cmd.program == "firewall-cmd" && a.size() > 3 && a[1] == "--direct") {
      const std::string rule = fmt::format("{}", fmt::join(a.begin() + 3, a.end(), " "));
      auto it = std::find(directSaved.begin(), directSaved.end(), rule);
      // Adding a rule twice keeps one copy and removing an absent one still succeeds. Since a[2]
      // is a single operation, the iterator is not used again after push_back.
      if (a[2] == "--add-rule" && it == directSaved.end()) directSaved.push_back(rule);
      if (a[2] == "--remove-rule" && it != directSaved.end()) directSaved.erase(it);
      return succeeded();
    }
    if (cmd.program == "firewall-cmd" && a == Args{"--reload"}) {
      directRunning = directSaved;
      return succeeded();
    }
    if (cmd.program == "firewall-cmd" && a == Args{"--direct", "--get-all-rules"})
      return succeeded(fmt::format("{}", fmt::join(directRunning, "\n")));
    return succeeded();
  }
};

// Rules that an earlier version wrote matched every packet, so that a block
// of a port range dropped the answers of connections the other side opened
// (a browser's to the panel, from a port in the range). Listed, they are
// made again to match a connection's first packet only, and outside
// loopback; removed, neither form is left.
TEST(FirewallOtherBackends, RulesOfAnEarlierFormAreMadeAgainForNewConnectionsOnly) {
  // The host's own tool is nftables, yet each rule below names another backend, and the panel must
  // handle it with that one.
  FakeHost fake("linux", "nftables");
  auto r = [](std::string id, std::string backend, std::string dir, std::string port) {
    return FirewallRule{std::move(id),     "n", std::move(dir), "block", "TCP", std::move(port),
                        std::move(backend)};
  };
  const std::vector<FirewallRule> rules = {r("ipt1", "iptables", "out", "32768-65535"),
                                           r("ipt2", "iptables", "in", "1-65535"),
                                           r("fwd1", "firewalld", "out", "1-65535, 80")};
  TestServer ts(fake.panel([&](vq::config::Config& c) {
    c.firewall = {rules[0], rules[1], rules[2]};
  }));
  auto c = ts.loggedInClient();
  // Shared, because the callback changes the rules while the test reads them; a copy held by the
  // callback would leave the test looking at the old lists.
  auto tools = std::make_shared<RuleKeepingTools>();
  using features::firewall::IptablesForm;
  for (const auto& rule : {rules[0], rules[1]})
    tools->iptables.push_back(features::firewall::iptablesRuleArgs(rule, IptablesForm::kEarlier));
  // The port list "1-65535, 80" stands in firewalld as two direct rules, one for each item.
  for (const auto& item : {"1-65535", "80"}) {
    auto needle = features::firewall::firewalldActiveNeedle(rules[2], item, IptablesForm::kEarlier);
    tools->directSaved.push_back(needle);
  }
  // Both copies start equal, as after a reload. With the running one empty, the listing would not
  // find the earlier rules.
  tools->directRunning = tools->directSaved;
  // The tools are attached only once the panel is running, so the change checked below is the work
  // of the listing and not of the start.
  fake.answer([tools](const Command& cmd) { return (*tools)(cmd); });

  auto res = c.get("/api/firewall");
  ASSERT_EQ(res.status, 200) << res.body;
  for (const auto& rule : res.json()["rules"]) EXPECT_EQ(rule["active"], true) << rule["id"];
  // The order is reversed because each block is inserted at the head: ipt1 goes in first, then
  // ipt2 lands above it. Equality also proves that the earlier forms are gone.
  const std::vector<Args> iptablesNow = {
      features::firewall::iptablesRuleArgs(rules[1]),
      features::firewall::iptablesRuleArgs(rules[0]),
  };
  EXPECT_EQ(tools->iptables, iptablesNow) << "blocks at the head, in today's form alone";
  // The expected list comes from the panel's own builder, so these words are looked for
  // separately.
  for (const auto& rule : tools->iptables) {
    EXPECT_NE(std::find(rule.begin(), rule.end(), "NEW"), rule.end());
    EXPECT_NE(std::find(rule.begin(), rule.end(), "lo"), rule.end());
  }
  // Spelled out in full, with the range 1-65535 written as 1:65535. The two rules stand in the
  // order of the items in the port list.
  EXPECT_EQ(tools->directRunning,
            (std::vector<std::string>{
                "ipv4 filter OUTPUT 0 ! -o lo -p tcp --dport 1:65535 -m conntrack --ctstate NEW "
                "-j DROP",
                "ipv4 filter OUTPUT 0 ! -o lo -p tcp --dport 80 -m conntrack --ctstate NEW -j "
                "DROP"}));
  // A second listing finds them in shape and changes nothing.
  fake.takeCalls();
  ASSERT_EQ(c.get("/api/firewall").status, 200);
  // Only queries may appear. A change would start with another word, such as -I or -D for iptables
  // or --reload for firewalld.
  for (const auto& call : fake.takeCalls()) {
    EXPECT_TRUE(call.args[0] == "-C" || call.args[0].starts_with("--list") ||
                call.args[0] == "--direct")
        << call.program << " " << call.args[0];
  }

  for (const auto& rule : rules) {
    auto del = c.del("/api/firewall/" + rule.id);
    EXPECT_EQ(del.status, 200) << rule.id << " " << del.body;
  }
  // An empty directRunning also shows that firewalld was reloaded after the removals.
  EXPECT_TRUE(tools->iptables.empty());
  EXPECT_TRUE(tools->directRunning.empty());
}

// Rules of tools the panel does not create with, as a configuration written
// elsewhere holds them, on a Linux host.
TEST(FirewallOtherBackends, ListsAndRemovesIptablesFirewalldAndUfwRules) {
  test::TempDir etc;
  std::filesystem::create_directories(etc.path() / "iptables");
  const std::filesystem::path saved = etc.path() / "iptables" / "rules.v4";
  // Two candidate places for the saved iptables rules. The folder of the first does not exist, so
  // the save checked at the end has to land in the second.
  FakeHost fake("linux", "nftables", {etc.path() / "missing" / "rules.v4", saved});
  auto r = [](std::string id, std::string backend, std::string dir, std::string action,
              std::string port) {
    return FirewallRule{std::move(id),     "n",   std::move(dir),
                        std::move(action), "TCP", std::move(port),
                        std::move(backend)};
  };
  TestServer ts(fake.panel([&](vq::config::Config& c) {
    c.firewall = {r("ipt1", "iptables", "in", "block", "80"),
                  r("ipt2", "iptables", "out", "allow", "81"),
                  r("fwd1", "firewalld", "in", "allow", "80, 443"),
                  r("fwd2", "firewalld", "in", "block", "90-91"),
                  r("fwd3", "firewalld", "out", "block", "22"),
                  r("ufw1", "ufw", "in", "allow", "8080-8090"),
                  r("ufw2", "ufw", "in", "allow", "9999"),
                  r("pf1", "pf", "in", "allow", "80")};
  }));
  auto c = ts.loggedInClient();
  fake.answer([](const Command& cmd) {
    const auto& a = cmd.args;
    // a[1] is the chain. Commands on INPUT succeed, so ipt1 is active and can be deleted; those on
    // OUTPUT fail, so ipt2 counts as absent.
    if (cmd.program == "iptables")
      return a[1] == "INPUT" ? succeeded() : failed("iptables: Bad rule");
    if (cmd.program == "firewall-cmd" && a[0] == "--list-ports") return succeeded("80/tcp 443/tcp");
    if (cmd.program == "firewall-cmd" && a[0] == "--list-rich-rules")
      return succeeded("rule family=\"ipv4\" port port=\"90-91\" protocol=\"tcp\" reject");
    // Port 23 is close to, but not, the 22 that fwd3 blocks, so fwd3 must list as inactive.
    if (cmd.program == "firewall-cmd" && a[0] == "--direct")
      return succeeded("ipv4 filter OUTPUT 0 -p tcp --dport 23 -j DROP");
    if (cmd.program == "firewall-cmd" && a[0] == "--reload")
      return failed("Error: Permission denied");
    // ufw writes a range with a colon, so the stored 8080-8090 has to be recognised as 8080:8090.
    // Port 9999 is missing, which makes ufw2 inactive.
    if (cmd.program == "ufw" && a[0] == "status")
      return succeeded("Status: active\n\nTo Action From\n8080:8090/tcp ALLOW Anywhere");
    if (cmd.program == "iptables-save") return succeeded("*filter\nCOMMIT");
    return succeeded();
  });
  auto res = c.get("/api/firewall");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.json();
  EXPECT_EQ(j["backend"], "nftables");
  EXPECT_EQ(j["os"], "linux");
  std::map<std::string, bool> active;
  for (const auto& rule : j["rules"]) active[rule["id"]] = rule["active"];
  EXPECT_EQ(active, (std::map<std::string, bool>{{"ipt1", true},
                                                 {"ipt2", false},
                                                 {"fwd1", true},
                                                 {"fwd2", true},
                                                 {"fwd3", false},
                                                 {"ufw1", true},
                                                 {"ufw2", false},
                                                 {"pf1", false}}));
  // A rule of a tool this host does not have keeps its backend in the list, and is merely
  // inactive.
  EXPECT_EQ(j["rules"][7]["backend"], "pf");
  // firewalld's three lists and ufw's status are read once per listing.
  auto calls = fake.takeCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const Command& x) { return x.program == "firewall-cmd"; }),
            3);

  // One removal for each outcome. For fwd1 the permanent change is made but the reload is refused,
  // and the permission error is turned into the hint about root; for pf1 there is no tool to ask.
  const struct {
    std::string id;
    int status;
    std::string error;
  } removals[] = {
      {"ipt1", 200, ""},
      {"ipt2", 200, ""},  // its check fails: nothing left to remove
      {"fwd1", 500,
       "删除系统防火墙规则失败：规则已写入但 reload 失败: "
       "需要 root 权限：请用 sudo 运行面板（例如 sudo "
       "./start.sh）后再管理防火墙"},
      {"ufw1", 200, ""},
      {"pf1", 500, "删除系统防火墙规则失败：当前系统未检测到可用防火墙"},
  };
  for (const auto& k : removals) {
    auto del = c.del("/api/firewall/" + k.id);
    EXPECT_EQ(del.status, k.status) << k.id << " " << del.body;
    if (k.status != 200) {
      EXPECT_EQ(del.json()["error"], k.error) << k.id;
    }
  }
  calls = fake.takeCalls();
  auto has = [&](const Command& want) {
    return std::find(calls.begin(), calls.end(), want) != calls.end();
  };
  vq::config::FirewallRule ipt1 = r("ipt1", "iptables", "in", "block", "80");
  EXPECT_TRUE(has(features::firewall::iptablesDeleteCommand(ipt1)));
  // Since the check found no such rule, no delete was sent, yet the request succeeded and the
  // record went.
  EXPECT_FALSE(
      has(features::firewall::iptablesDeleteCommand(r("ipt2", "iptables", "out", "allow", "81"))));
  // The list "80, 443" is removed port by port, one command each.
  EXPECT_TRUE(
      has(features::firewall::Command{"firewall-cmd", {"--permanent", "--remove-port=80/tcp"}}));
  EXPECT_TRUE(
      has(features::firewall::Command{"firewall-cmd", {"--permanent", "--remove-port=443/tcp"}}));
  EXPECT_TRUE(has(features::firewall::Command{"ufw", {"delete", "allow", "in", "8080:8090/tcp"}}));
  // The output of iptables-save is written with a final newline added, and the file can be read
  // and written by its owner alone.
  EXPECT_EQ(test::readAll(saved), "*filter\nCOMMIT\n");
  EXPECT_EQ(std::filesystem::status(saved).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // fwd1 and pf1 stay because their removal failed; fwd2, fwd3 and ufw2 were not asked to go. The
  // order of the stored rules is kept.
  std::vector<std::string> left;
  for (const auto& rule : storedOnDisk(ts.root())) left.push_back(rule.id);
  EXPECT_EQ(left, (std::vector<std::string>{"fwd1", "fwd2", "fwd3", "ufw2", "pf1"}));
}

// A rule stored without a backend belongs to the host's own tool.
TEST(FirewallOtherBackends, AnEmptyBackendIsTheHostsOwnTool) {
  FakeHost fake("windows", "netsh");
  TestServer ts(fake.panel([](vq::config::Config& c) {
    c.firewall = {FirewallRule{"old1", "n", "in", "allow", "TCP", "80", ""}};
  }));
  auto c = ts.loggedInClient();
  auto j = c.get("/api/firewall").json();
  // The list shows the tool that was resolved, not the empty string that is stored.
  EXPECT_EQ(j["rules"][0]["backend"], "netsh");
  EXPECT_EQ(j["rules"][0]["active"], true);
  EXPECT_EQ(c.del("/api/firewall/old1").status, 200);
  auto calls = fake.takeCalls();
  // One show for the listing and one delete. The expected delete is built from a rule with nothing
  // but an identifier, since the system rule's name needs no more.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], features::firewall::netshDeleteCommand(
                          vq::config::FirewallRule{"old1", "", "", "", "", "", ""}));
}

}  // namespace
}  // namespace vq::features::firewall
