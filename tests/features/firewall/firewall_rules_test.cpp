// The port text, the error texts of failed commands and the command line
// of every firewall tool, argument by argument.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "features/firewall/firewall_commands.h"
#include "features/firewall/firewall_rules.h"

namespace vq::features::firewall {
namespace {

// A count of zero or less gives an empty string. The port table uses it to hit the length limit
// exactly: "1," repeated 59 times is 118 bytes, so "10" makes 120 and "100" makes 121.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The rows pin several separate rules. Leading zeros count toward a limit of six digits, while the
// value itself must lie in 1 to 65535, so "000080" passes and "0000080" fails although both mean
// 80. Blanks may stand around a comma but not around the dash of a range. An empty item anywhere
// in the list makes the whole text invalid.
TEST(FirewallPorts, AcceptsPortsRangesAndLists) {
  // The text is a std::string so that lengths built by repeat() can stand in the same table as
  // literals.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"80", true},
      {"1", true},
      {"65535", true},
      {"000080", true},  // six digits
      {"8080-8090", true},
      {"9000-8000", true},  // the order of a range is not checked
      {"80,443", true},
      {"80, 443", true},
      {" 80 , 8080-8090 ", true},
      {repeat("1,", 59) + "10", true},    // 120 bytes
      {repeat("1,", 59) + "100", false},  // 121 bytes
      {"", false},
      {"0", false},
      {"65536", false},
      {"0000080", false},  // seven digits
      {"80,", false},
      {",80", false},
      {"80,,443", false},
      {"8080-", false},
      {"-80", false},
      {"1-2-3", false},
      {"80 - 90", false},
      {"80 443", false},
      {"http", false},
      {"+80", false},
      {"８０", false},  // full-width digits
  };
  // The quotes in the message make an empty text or a blank at either end visible when a row
  // fails.
  for (const auto& c : cases)
    EXPECT_EQ(features::firewall::validPorts(c.text), c.valid) << "'" << c.text << "'";
}

// The splitter is more lenient than validPorts: it drops the empty items that validPorts refuses,
// so a result from it does not prove that the text was valid. " 80 ,, 8080-8090 ," breaks into "
// 80 ", "", " 8080-8090 " and "", and after trimming and dropping two items are left. A range
// stays one item, and its ends are not separated here.
TEST(FirewallPorts, SplitsTrimsAndDropsEmptyItems) {
  const struct {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"80", {"80"}},
      {"80, 443", {"80", "443"}},
      {" 80 ,, 8080-8090 ,", {"80", "8080-8090"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(features::firewall::splitPorts(c.text), c.items) << c.text;
}

// The expected text is chosen in a fixed order: the administrator hint if the output holds a
// Windows refusal, then the root hint for a Unix one, then the output as it stands, and the error
// only when the output is empty. "ACCESS IS DENIED" with "exit status 5" therefore gives back its
// own words and not the exit status.
TEST(FirewallFriendly, NamesMissingRightsElseTheOutputElseTheError) {
  // Both hints are compared byte for byte, so a change to the wording shown to users has to be
  // made here as well.
  const std::string admin = "需要管理员权限：请右键以管理员身份运行 varnoke.exe 后再操作防火墙";
  const std::string root =
      "需要 root 权限：请用 sudo 运行面板（例如 sudo "
      "./start.sh）后再管理防火墙";
  // The output is what the tool printed and the error is how the run ended. The last two rows have
  // no output because the program was not found or ran out of time, which leaves the error as the
  // one thing to show.
  const struct {
    std::string output;
    std::string error;
    std::string text;
  } cases[] = {
      {"请求的操作需要提升(作为管理员运行)。", "exit status 1", admin},
      {"The requested operation requires elevation (Run as administrator).", "exit status 1",
       admin},
      {"Access is denied.", "exit status 5", admin},
      {"拒绝访问。", "exit status 5", admin},
      {"iptables v1.8.9: Permission denied (you must be root)", "exit status 4", root},
      {"open /etc/x: permission denied", "exit status 1", root},
      {"ERROR: You need to be root to run this script", "exit status 1",
       "ERROR: You need to be root to run this script"},
      {"Are you root?", "exit status 1", root},
      {"Error: Operation not permitted", "exit status 1", root},
      // Exact and case-sensitive.
      {"ACCESS IS DENIED", "exit status 5", "ACCESS IS DENIED"},
      {"PERMISSION DENIED", "exit status 1", "PERMISSION DENIED"},
      // The administrator's row comes first.
      {"Permission denied; Access is denied", "exit status 1", admin},
      {"没有与指定标准相匹配的规则。", "exit status 1", "没有与指定标准相匹配的规则。"},
      {"", "exec: \"netsh\": executable file not found",
       "exec: \"netsh\": executable file not found"},
      {"", "命令执行超时(10s): netsh", "命令执行超时(10s): netsh"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(features::firewall::firewallFriendly(c.output, c.error), c.text) << c.output;
}

// Builds a rule with a fixed id, which is why the same "Varnoke-0123456789ab" tag turns up in the
// expected commands. The label appears in none of them, so renaming a rule's label does not affect
// finding it again.
vq::config::FirewallRule rule(std::string direction, std::string action, std::string protocol,
                              std::string port, std::string backend = "") {
  // The values are matched to members by position, so the order here must follow the order of the
  // members in FirewallRule. Two swapped strings would still compile.
  return vq::config::FirewallRule{
      "0123456789ab",      "label",         std::move(direction), std::move(action),
      std::move(protocol), std::move(port), std::move(backend)};
}

using Cmd = features::firewall::Command;

// Direction decides which port keyword is used: an inbound rule filters on localport, an outbound
// one on remoteport. The port text goes through unchanged, blank included, as part of a single
// argument. Delete and show select by name alone, so they keep working when the ports or the
// action of the rule are different.
TEST(FirewallCommands, NetshArguments) {
  const struct {
    Cmd got;
    Cmd want;
  } cases[] = {
      {features::firewall::netshAddCommand(rule("in", "allow", "TCP", "80, 443")),
       {"netsh",
        {"advfirewall", "firewall", "add", "rule", "name=Varnoke-0123456789ab", "dir=in",
         "action=allow", "protocol=TCP", "localport=80, 443", "profile=any"}}},
      {features::firewall::netshAddCommand(rule("out", "block", "UDP", "8080-8090")),
       {"netsh",
        {"advfirewall", "firewall", "add", "rule", "name=Varnoke-0123456789ab", "dir=out",
         "action=block", "protocol=UDP", "remoteport=8080-8090", "profile=any"}}},
      {features::firewall::netshDeleteCommand(rule("in", "allow", "TCP", "80")),
       {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=Varnoke-0123456789ab"}}},
      {features::firewall::netshShowCommand(rule("in", "allow", "TCP", "80")),
       {"netsh", {"advfirewall", "firewall", "show", "rule", "name=Varnoke-0123456789ab"}}},
  };
  // args[2] is the verb (add, delete or show), enough to tell which kind of command a failing row
  // belongs to.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want.args[2];
}

// A block is inserted at position 1 and an allow is appended, because iptables stops at the first
// rule that decides a packet; a block added later must still come before the allows. Check and
// delete repeat the full rule text, and iptables finds a rule only if every part of it agrees, so
// the add, check and delete forms have to change together.
TEST(FirewallCommands, IptablesFirewalldAndUfwArguments) {
  // No quotes are added here, unlike in the nft test, since iptables takes the argument itself as
  // the comment.
  const std::string comment = "Varnoke-0123456789ab";
  // One port uses --dport, while a list needs the multiport match and --dports. Ranges change
  // their dash to a colon for iptables, direct rules and ufw, so "80, 8080-8090" becomes
  // "80,8080:8090", but keep it in firewalld's own port and rich rules. For an outbound block on
  // "80,90-91" each item yields two remove commands, so indexes 2 and 3 are the two forms of
  // 90:91. A remake adds today's form before removing the earlier one, so stopping between them
  // leaves both and not neither.
  const struct {
    Cmd got;
    Cmd want;
  } cases[] = {
      // Today's form: loopback skipped, a connection's first packet only.
      {features::firewall::iptablesCheckCommand(rule("in", "block", "TCP", "80")),
       {"iptables",
        {"-C", "INPUT", "!", "-i", "lo", "-p", "tcp", "--dport", "80", "-m", "conntrack",
         "--ctstate", "NEW", "-m", "comment", "--comment", comment, "-j", "DROP"}}},
      {features::firewall::iptablesDeleteCommand(rule("out", "allow", "UDP", "80, 8080-8090")),
       {"iptables",
        {"-D",  "OUTPUT",    "!",        "-o",           "lo",    "-p",        "udp",
         "-m",  "multiport", "--dports", "80,8080:8090", "-m",    "conntrack", "--ctstate",
         "NEW", "-m",        "comment",  "--comment",    comment, "-j",        "ACCEPT"}}},
      {features::firewall::iptablesAddCommand(rule("in", "block", "TCP", "80")),
       {"iptables", {"-I",  "INPUT",   "1",         "!",     "-i",        "lo",        "-p",
                     "tcp", "--dport", "80",        "-m",    "conntrack", "--ctstate", "NEW",
                     "-m",  "comment", "--comment", comment, "-j",        "DROP"}}},
      {features::firewall::iptablesAddCommand(rule("out", "allow", "TCP", "80")),
       {"iptables",
        {"-A", "OUTPUT", "!", "-o", "lo", "-p", "tcp", "--dport", "80", "-m", "conntrack",
         "--ctstate", "NEW", "-m", "comment", "--comment", comment, "-j", "ACCEPT"}}},
      // The form an earlier version wrote, which is removed and made again.
      {features::firewall::iptablesCheckCommand(rule("in", "block", "TCP", "80"),
                                                features::firewall::IptablesForm::kEarlier),
       {"iptables",
        {"-C", "INPUT", "-p", "tcp", "--dport", "80", "-m", "comment", "--comment", comment, "-j",
         "DROP"}}},
      {features::firewall::iptablesDeleteCommand(rule("out", "allow", "UDP", "80, 8080-8090"),
                                                 features::firewall::IptablesForm::kEarlier),
       {"iptables",
        {"-D", "OUTPUT", "-p", "udp", "-m", "multiport", "--dports", "80,8080:8090", "-m",
         "comment", "--comment", comment, "-j", "ACCEPT"}}},
      // An outbound direct rule goes in both forms, item by item.
      {features::firewall::firewalldRemoveCommands(rule("out", "block", "TCP", "80,90-91"))[2],
       {"firewall-cmd", {"--permanent", "--direct",  "--remove-rule",
                         "ipv4",        "filter",    "OUTPUT",
                         "0",           "!",         "-o",
                         "lo",          "-p",        "tcp",
                         "--dport",     "90:91",     "-m",
                         "conntrack",   "--ctstate", "NEW",
                         "-j",          "DROP"}}},
      {features::firewall::firewalldRemoveCommands(rule("out", "block", "TCP", "80,90-91"))[3],
       {"firewall-cmd",
        {"--permanent", "--direct", "--remove-rule", "ipv4", "filter", "OUTPUT", "0", "-p", "tcp",
         "--dport", "90:91", "-j", "DROP"}}},
      {features::firewall::firewalldDirectRemakeCommands(rule("out", "block", "TCP", "22"))[0],
       {"firewall-cmd",
        {"--permanent", "--direct",  "--add-rule", "ipv4", "filter", "OUTPUT",  "0",
         "!",           "-o",        "lo",         "-p",   "tcp",    "--dport", "22",
         "-m",          "conntrack", "--ctstate",  "NEW",  "-j",     "DROP"}}},
      {features::firewall::firewalldDirectRemakeCommands(rule("out", "block", "TCP", "22"))[1],
       {"firewall-cmd",
        {"--permanent", "--direct", "--remove-rule", "ipv4", "filter", "OUTPUT", "0", "-p", "tcp",
         "--dport", "22", "-j", "DROP"}}},
      {features::firewall::firewalldRemoveCommands(rule("in", "allow", "UDP", "53"))[0],
       {"firewall-cmd", {"--permanent", "--remove-port=53/udp"}}},
      {features::firewall::firewalldRemoveCommands(rule("in", "block", "TCP", "90-91"))[0],
       {"firewall-cmd",
        {"--permanent",
         "--remove-rich-rule=rule family=ipv4 port port=90-91 "
         "protocol=tcp reject"}}},
      {features::firewall::firewalldReloadCommand(), {"firewall-cmd", {"--reload"}}},
      {features::firewall::ufwDeleteCommands(rule("in", "block", "TCP", "22, 8080-8090"))[1],
       {"ufw", {"delete", "deny", "in", "8080:8090/tcp"}}},
      {features::firewall::ufwDeleteCommands(rule("out", "allow", "UDP", "53"))[0],
       {"ufw", {"delete", "allow", "out", "53/udp"}}},
      {features::firewall::ufwStatusCommand(), {"ufw", {"status"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want.args[1];

  // An inbound rule has one remove command per item, so two ports give two. Only outbound direct
  // rules exist in two forms and double the count.
  EXPECT_EQ(
      features::firewall::firewalldRemoveCommands(rule("in", "allow", "TCP", "80, 443")).size(),
      2u);
  // Each row ties a rule to the list it would show up in and to the text that proves it is active
  // there. Outbound rules are direct rules whatever their action; an inbound block is a rich rule
  // and an inbound allow a plain port.
  const struct {
    vq::config::FirewallRule r;
    std::size_t list;  // ports, rich rules, direct rules
    // This must match what firewall-cmd prints, not what it was given. Rich rules are listed with
    // quoted values, so the needle has port="90-91" where the remove command above writes
    // port=90-91.
    std::string needle;
  } needles[] = {
      {rule("out", "block", "TCP", "90-91"), 2,
       "ipv4 filter OUTPUT 0 ! -o lo -p tcp --dport 90:91 -m conntrack --ctstate NEW -j DROP"},
      {rule("out", "allow", "UDP", "53"), 2,
       "ipv4 filter OUTPUT 0 ! -o lo -p udp --dport 53 -m conntrack --ctstate NEW -j ACCEPT"},
      {rule("in", "block", "TCP", "90-91"), 1, "port port=\"90-91\" protocol=\"tcp\""},
      {rule("in", "allow", "TCP", "90-91"), 0, "90-91/tcp"},
  };
  // Every row holds a single item, so looking at the first one after splitting covers the whole
  // rule.
  for (const auto& n : needles) {
    EXPECT_EQ(features::firewall::firewalldListIndex(n.r), n.list) << n.needle;
    EXPECT_EQ(
        features::firewall::firewalldActiveNeedle(n.r, features::firewall::splitPorts(n.r.port)[0]),
        n.needle);
  }
  // The order is part of the contract, since firewalldListIndex returns a position in this list.
  // None of the three has --permanent, so they report the running rules, while the changes above
  // are permanent and take effect at the reload.
  EXPECT_EQ(features::firewall::firewalldListCommands(),
            (std::vector<Cmd>{{"firewall-cmd", {"--list-ports"}},
                              {"firewall-cmd", {"--list-rich-rules"}},
                              {"firewall-cmd", {"--direct", "--get-all-rules"}}}));
  // ufw writes ranges with a colon, so the range is converted before it is searched for in the
  // status output.
  EXPECT_EQ(features::firewall::ufwActiveNeedle(rule("in", "allow", "TCP", "1-2"), "1-2"),
            "1:2/tcp");
}

// nft reads its arguments as text in its own rule language. That is why braces, commas and
// semicolons appear as arguments of their own, and why a block uses insert, which puts it at the
// head of the chain, while an allow uses add, which puts it at the end.
TEST(FirewallCommands, NftArguments) {
  // The quotes belong to the argument: nft's grammar expects a quoted string after the word
  // comment, as it does for the interface name "lo".
  const std::string comment = "\"Varnoke-0123456789ab\"";
  // In the list row, "443, 9000-8000,000080,7-7" turns into { 443 , 8000-9000 , 80 , 7 }. The swap
  // matters because validPorts lets a backward range through and nft does not accept one. Deleting
  // takes a chain and a handle and not the rule's text, so the handle has to be looked up in a
  // listing first.
  const struct {
    Cmd got;
    Cmd want;
  } cases[] = {
      // A block goes first in its chain; loopback is never matched.
      {features::firewall::nftAddRuleCommand(rule("in", "block", "TCP", "80")),
       {"nft",
        {"insert", "rule", "inet", "varnoke", "input", "iifname", "!=", "\"lo\"", "ct", "state",
         "new", "tcp", "dport", "80", "drop", "comment", comment}}},
      {features::firewall::nftAddRuleCommand(rule("out", "block", "UDP", "53")),
       {"nft",
        {"insert", "rule", "inet", "varnoke", "output", "oifname", "!=", "\"lo\"", "ct", "state",
         "new", "udp", "dport", "53", "drop", "comment", comment}}},
      // A list becomes a set; backward ranges, one-port ranges and leading
      // zeros are written the way nft reads them.
      {features::firewall::nftAddRuleCommand(
           rule("out", "allow", "UDP", "443, 9000-8000,000080,7-7")),
       {"nft", {"add",   "rule", "inet", "varnoke", "output", "oifname", "!=",   "\"lo\"",    "ct",
                "state", "new",  "udp",  "dport",   "{",      "443",     ",",    "8000-9000", ",",
                "80",    ",",    "7",    "}",       "accept", "comment", comment}}},
      {features::firewall::nftAddRuleCommand(rule("in", "allow", "TCP", "8080-8090")),
       {"nft",
        {"add", "rule", "inet", "varnoke", "input", "iifname", "!=", "\"lo\"", "ct", "state", "new",
         "tcp", "dport", "8080-8090", "accept", "comment", comment}}},
      {features::firewall::nftDeleteRuleCommand("output", 42),
       {"nft", {"delete", "rule", "inet", "varnoke", "output", "handle", "42"}}},
      {features::firewall::nftListTablesCommand(), {"nft", {"-j", "list", "tables"}}},
      {features::firewall::nftListTableCommand(),
       {"nft", {"-j", "list", "table", "inet", "varnoke"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.want.args[4];

  // The order matters: a chain can only be added to a table that exists. Adding a table or chain
  // that is already there with the same settings is no error for nft, so the sequence can be run
  // again.
  auto setup = features::firewall::nftSetupCommands();
  // A fatal check, because the lines below index into the list.
  ASSERT_EQ(setup.size(), 3u);
  EXPECT_EQ(setup[0], (Cmd{"nft", {"add", "table", "inet", "varnoke"}}));
  // The type, hook and priority make this a base chain that receives packets; a chain without a
  // hook would see none unless another jumped to it. The accept policy lets through whatever no
  // rule in the chain matches, so creating it blocks nothing by itself.
  EXPECT_EQ(setup[1], (Cmd{"nft",
                           {"add", "chain", "inet", "varnoke", "input", "{", "type", "filter",
                            "hook", "input", "priority", "0", ";", "policy", "accept", ";", "}"}}));
  EXPECT_EQ(setup[2],
            (Cmd{"nft",
                 {"add", "chain", "inet", "varnoke", "output", "{", "type", "filter", "hook",
                  "output", "priority", "0", ";", "policy", "accept", ";", "}"}}));
}

}  // namespace
}  // namespace vq::features::firewall
