// Every route that changes Nginx, run against what a busy host does to it
// meanwhile, against Debian's nginx: a port another program holds, a bad
// directive in the change, a worker killed by the kernel while Nginx
// reloads, another site's file broken in a shell, a certificate gone from
// disk. After each change the list, the answer and what every site serves
// agree: a change answered as done is served at once; a refused one names
// its cause and leaves the files, the last good copies and the list as
// they were. A restart of Nginx then keeps every site whose own file is
// sound serving.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/certs/openssl_cli.h"
#include "features/sites/sites_on_port.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace vq::server::stacktest {
namespace {

enum class Fault { kHeldPort, kBadDirective, kWorkerKilled, kOtherFileBroken, kMissingCert };

constexpr std::string_view kBogus = "bogus_fault_directive on;";

// A port another program listens on.
class HeldPort {
 public:
  HeldPort() {
    for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
      const int p = test::freeLoopbackPort();
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0) {
        fd_ = fd;
        port_ = p;
      } else {
        ::close(fd);
      }
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the test expects of a site, following the answers it got.
struct Expected {
  std::string id;
  std::string name;
  std::string host;
  int64_t port = 0;
  bool closed = false;
  std::string hand;        // the text at /hand of a hand edit; a generated page otherwise
  bool ownBroken = false;  // its own file fails Nginx: it serves no promise
};

// What a route asks of the panel for one fault, and what the site list
// becomes when it is done.
struct Change {
  std::string method, target, body;
  // The change itself carries the fault: it must be refused, naming this.
  std::optional<std::string> refusedFor;
  std::function<void(std::map<std::string, Expected>&)> done;
};

class SitesNginxFaults : public SitesOnPort, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(setUpWithNginx());
    if (!haveProgram("nginx")) return;
    test::HttpResponse res;
    for (const char* name : {"alpha", "beta", "victim", "shut", "tls"}) {
      ASSERT_NO_FATAL_FAILURE(createSite(name));
    }
    for (const char* name : {"beta", "victim", "shut"}) {
      ASSERT_NO_FATAL_FAILURE(handSave(name, std::string(name) + " by hand"));
    }
    res = c->put("/api/sites/" + sites["shut"].id + "/closed", R"({"closed":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    sites["shut"].closed = true;
    sslPort = otherFreePort();
    pem = ssl.selfSigned("tls", "rsa:2048", "tls.test");
    res = c->put("/api/certs/domain",
                 json::write({{"domain", "tls.test"}, {"cert", pem.cert}, {"key", pem.key}}));
    ASSERT_EQ(res.status, 200) << res.body;
    res = c->post("/api/certs/deploy", json::write({{"domain", "tls.test"}, {"sslPort", sslPort}}));
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_NO_FATAL_FAILURE(expectServing("set-up"));

    switch (GetParam()) {
      case Fault::kOtherFileBroken: {
        const fs::path f = siteConf("victim");
        std::string text = readAll(f);
        text.insert(text.rfind('}'), std::string(kBogus) + "\n");
        writeAll(f, text);
        sites["victim"].ownBroken = true;
        break;
      }
      case Fault::kMissingCert: {
        const auto cfg = configCopy();
        const fs::path cert = cfg.dir(root, cfg.findSite(sites["tls"].id)->ssl.certFile);
        ASSERT_TRUE(fs::remove(cert)) << cert;
        sites["tls"].ownBroken = true;
        break;
      }
      default:
        break;
    }
  }

  void createSite(const std::string& name) {
    auto res =
        c->post("/api/sites",
                json::write({{"name", name}, {"domain", name + ".test"}, {"port", sitePort}}));
    ASSERT_EQ(res.status, 200) << res.body;
    sites[name] = {res.json()["site"]["id"].get<std::string>(),
                   name,
                   name + ".test",
                   sitePort,
                   false,
                   "",
                   false};
  }

  std::string handFile(const std::string& name, const std::string& text,
                       const std::string& more = "") {
    return "server {\n    listen " + std::to_string(sitePort) + ";\n" + more + "    server_name " +
           name + ".test;\n    location = /hand { return 200 \"" + text + "\"; }\n}\n";
  }

  void handSave(const std::string& name, const std::string& text) {
    auto res = c->put("/api/sites/" + sites[name].id + "/nginx",
                      json::write({{"content", handFile(name, text)}}));
    ASSERT_EQ(res.status, 200) << res.body;
    sites[name].hand = text;
  }

  fs::path siteConf(const std::string& name) {
    return configCopy().nginxVhostDir(root) / (name + ".conf");
  }

  test::HttpResponse fetchAt(int64_t p, const std::string& host, const std::string& path) {
    test::HttpRequest req;
    req.target = path;
    req.headers = {{"Host", host}};
    req.timeout = 10s;
    return test::sendRequest(static_cast<uint16_t>(p), req);
  }

  // The list agrees with what the answers said, and every site serves
  // what the list says, now: not a moment later.
  void expectServing(const std::string& when) {
    SCOPED_TRACE(when);
    auto res = c->get("/api/sites");
    ASSERT_EQ(res.status, 200) << res.body;
    std::map<std::string, json::Value> listed;
    const json::Value list = res.json();
    for (const auto& s : list["sites"]) listed[s["id"].get<std::string>()] = s;
    EXPECT_EQ(listed.size(), sites.size()) << res.body;
    for (const auto& [name, want] : sites) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(listed.count(want.id)) << res.body;
      const json::Value& got = listed[want.id];
      EXPECT_EQ(got["port"], want.port);
      EXPECT_EQ(got["closed"], want.closed);
      EXPECT_NE(got["domain"].get<std::string>().find(want.host), std::string::npos);
      const auto page = fetchAt(want.port, want.host, want.hand.empty() ? "/" : "/hand");
      if (want.ownBroken) {
        // Its last good configuration or its maintenance page, never
        // another site's.
        for (const auto& [other, _] : sites) {
          if (other != name) {
            EXPECT_EQ(page.body.find("<h1>" + other + "</h1>"), std::string::npos) << page.body;
          }
        }
      } else if (want.closed) {
        EXPECT_EQ(page.status, 503) << page.body << errorLog();
      } else if (want.hand.empty()) {
        EXPECT_EQ(page.status, 200) << errorLog();
        EXPECT_NE(page.body.find("<h1>" + name + "</h1>"), std::string::npos) << page.body;
      } else {
        EXPECT_EQ(page.status, 200) << errorLog();
        EXPECT_EQ(page.body, want.hand);
      }
    }
  }

  // Every file of the Nginx set and the last good copies, byte for byte.
  std::map<std::string, std::string> nginxFilesNow() {
    std::map<std::string, std::string> out;
    const fs::path dir = configCopy().nginxVhostDir(root).parent_path();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      if (e.path().parent_path().filename() == "vhost-standin") continue;
      out[e.path().string()] = readAll(e.path());
    }
    out["config sites"] = json::write(configCopy().sites.size());
    return out;
  }

  // Kills one worker as soon as the master has taken a reload signal, as
  // the kernel would end one that runs out of memory.
  class WorkerKiller {
   public:
    WorkerKiller(SitesNginxFaults& t, bool on) {
      if (!on) return;
      const fs::path log = t.configCopy().logsDir(t.root) / "nginx-error.log";
      const size_t from = readAll(log).size();
      const int master = t.mgr->pidOf("nginx");
      thread_ = std::thread([this, log, from, master] {
        while (!stop_) {
          const std::string text = readAll(log);
          if (text.size() > from && text.find("reconfiguring", from) != std::string::npos) {
            const auto workers = platform::processChildren(master);
            if (!workers.empty()) ::kill(workers.front(), SIGKILL);
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    WorkerKiller(const WorkerKiller&) = delete;
    WorkerKiller& operator=(const WorkerKiller&) = delete;
    ~WorkerKiller() {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }

   private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
  };

  // The routes in an order that leaves each later one something to change.
  std::vector<std::pair<std::string, Change>> routes(Fault f, int held) {
    const bool heldPort = f == Fault::kHeldPort;
    const bool bad = f == Fault::kBadDirective || f == Fault::kWorkerKilled;
    const std::optional<std::string> cause =
        heldPort ? std::optional<std::string>("Address already in use")
        : bad    ? std::optional<std::string>("bogus_fault_directive")
                 : std::nullopt;
    const int64_t newPort = heldPort ? held : sitePort;
    std::vector<std::pair<std::string, Change>> out;
    out.push_back({"create",
                   {"POST", "/api/sites",
                    json::write({{"name", "fresh"}, {"domain", "fresh.test"}, {"port", newPort}}),
                    heldPort ? cause : std::nullopt, [this, newPort](auto& s) {
                      const json::Value list = c->get("/api/sites").json();
                      for (const auto& site : list["sites"]) {
                        if (site["name"] == "fresh") {
                          s["fresh"] = {site["id"].get<std::string>(),
                                        "fresh",
                                        "fresh.test",
                                        newPort,
                                        false,
                                        "",
                                        false};
                        }
                      }
                    }}});
    out.push_back({"update",
                   {"PUT", "/api/sites/" + sites["alpha"].id,
                    json::write({{"domain", "alpha.test moved.test"},
                                 {"port", newPort},
                                 {"extra", bad ? std::string(kBogus) : ""}}),
                    cause, [newPort](auto& s) {
                      s["alpha"].host = "moved.test";
                      s["alpha"].port = newPort;
                    }}});
    const std::string more = heldPort ? "    listen " + std::to_string(held) + ";\n"
                             : bad    ? "    " + std::string(kBogus) + "\n"
                                      : "";
    out.push_back({"hand save",
                   {"PUT", "/api/sites/" + sites["beta"].id + "/nginx",
                    json::write({{"content", handFile("beta", "beta saved", more)}}), cause,
                    [](auto& s) { s["beta"].hand = "beta saved"; }}});
    const int64_t mainPort = configCopy().nginx.port;
    out.push_back({"section",
                   {"PUT", "/api/config/nginx",
                    json::write({{"port", heldPort ? int64_t{held} : mainPort},
                                 {"clientMaxBodySize", "2m"},
                                 {"gzip", true},
                                 {"extra", bad ? std::string(kBogus) : ""}}),
                    cause, [](auto&) {}}});
    out.push_back(
        {"waf",
         {"PUT", "/api/waf/defend", json::write({{"id", sites["beta"].id}, {"defend", true}}),
          std::nullopt, [](auto&) {}}});
    out.push_back({"waf section",
                   {"PUT", "/api/config/waf",
                    json::write({{"enabled", true},
                                 {"sqlInjection", true},
                                 {"xss", true},
                                 {"defendSites", json::Value::array({sites["beta"].id})},
                                 {"extra", bad ? std::string(kBogus) : ""}}),
                    bad ? cause : std::nullopt, [](auto&) {}}});
    out.push_back({"ban",
                   {"POST", "/api/waf/bans", R"({"ip":"127.0.0.9","reason":"测试","duration":600})",
                    std::nullopt, [](auto&) {}}});
    // The pair pasted again mends the one gone from disk.
    if (f == Fault::kMissingCert) {
      out.push_back({"certificate",
                     {"PUT", "/api/certs/domain",
                      json::write({{"domain", "tls.test"}, {"cert", pem.cert}, {"key", pem.key}}),
                      std::nullopt, [](auto& s) { s["tls"].ownBroken = false; }}});
    } else {
      out.push_back({"certificate",
                     {"POST", "/api/certs/deploy",
                      json::write({{"domain", "tls.test"}, {"sslPort", heldPort ? held : sslPort}}),
                      heldPort ? cause : std::nullopt, [](auto&) {}}});
    }
    out.push_back({"close",
                   {"PUT", "/api/sites/" + sites["victim"].id + "/closed", R"({"closed":true})",
                    std::nullopt, [](auto& s) {
                      s["victim"].closed = true;
                      s["victim"].ownBroken = false;
                    }}});
    // The closed site's editor shows its own text: saved back unchanged, it
    // stays what the reopen brings back.
    const json::Value shown = c->get("/api/sites/" + sites["shut"].id + "/nginx").json();
    out.push_back({"closed hand save",
                   {"PUT", "/api/sites/" + sites["shut"].id + "/nginx",
                    json::write({{"content", shown["content"]}, {"version", shown["version"]}}),
                    std::nullopt, [](auto&) {}}});
    out.push_back(
        {"reopen",
         {"PUT", "/api/sites/" + sites["shut"].id + "/closed", R"({"closed":false})",
          (heldPort || bad) ? cause : std::nullopt, [](auto& s) { s["shut"].closed = false; }}});
    out.push_back(
        {"reload", {"POST", "/api/services/nginx/reload", "", std::nullopt, [](auto&) {}}});
    out.push_back({"delete",
                   {"DELETE", "/api/sites/" + sites["tls"].id, "", std::nullopt,
                    [](auto& s) { s.erase("tls"); }}});
    return out;
  }

  // Before the reopen: the closed site's own text carries the fault.
  void breakClosedSite(Fault f, int held) {
    const fs::path backup = fs::path(siteConf("shut").string() + ".bak");
    if (f == Fault::kHeldPort) {
      writeAll(backup,
               handFile("shut", "shut by hand", "    listen " + std::to_string(held) + ";\n"));
    } else if (f == Fault::kBadDirective || f == Fault::kWorkerKilled) {
      writeAll(backup, handFile("shut", "shut by hand", "    " + std::string(kBogus) + "\n"));
    }
  }

  std::map<std::string, Expected> sites;
  int64_t sslPort = 0;
  certtest::Pem pem;
  test::TempDir sslDir{"vq-faultssl"};
  certtest::OpenSSL ssl{sslDir.path()};
};

std::string faultName(const ::testing::TestParamInfo<Fault>& info) {
  constexpr const char* kNames[] = {"HeldPort", "BadDirective", "WorkerKilled", "OtherFileBroken",
                                    "MissingCert"};
  return kNames[static_cast<int>(info.param)];
}

TEST_P(SitesNginxFaults, TheListTheAnswerAndWhatNginxServesAgree) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  const Fault fault = GetParam();
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  for (auto& [name, change] : routes(fault, held.port())) {
    SCOPED_TRACE(name);
    if (name == "reopen") breakClosedSite(fault, held.port());
    const auto filesBefore = nginxFilesNow();
    test::HttpResponse res;
    {
      WorkerKiller killer(*this, fault == Fault::kWorkerKilled);
      if (change.method == "POST") {
        res = c->post(change.target, change.body);
      } else if (change.method == "PUT") {
        res = c->put(change.target, change.body);
      } else {
        res = c->del(change.target);
      }
    }
    if (change.refusedFor) {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_NE(res.body.find(*change.refusedFor), std::string::npos) << res.body;
      const auto filesAfter = nginxFilesNow();
      for (const auto& [path, text] : filesBefore) {
        EXPECT_TRUE(filesAfter.count(path) && filesAfter.at(path) == text) << "changed: " << path;
      }
      for (const auto& [path, _] : filesAfter) {
        EXPECT_TRUE(filesBefore.count(path)) << "left behind: " << path;
      }
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      const std::string message = res.json().value("message", "");
      EXPECT_EQ(message.find("失败"), std::string::npos) << message;
      if (res.status == 200) change.done(sites);
      // Done, but not as asked of every file: the answer names each one
      // Nginx does not load as it is.
      for (const auto& [site, want] : sites) {
        if (want.ownBroken && !want.closed) {
          EXPECT_NE(message.find(siteConf(site).string()), std::string::npos) << message;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(expectServing("after the change"));
    res = c->post("/api/services/nginx/restart", "");
    ASSERT_EQ(res.status, 200) << res.body << "\n" << errorLog();
    ASSERT_NO_FATAL_FAILURE(expectServing("after a restart"));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, SitesNginxFaults,
                         ::testing::Values(Fault::kHeldPort, Fault::kBadDirective,
                                           Fault::kWorkerKilled, Fault::kOtherFileBroken,
                                           Fault::kMissingCert),
                         faultName);

// A master that does not answer (stopped here, as a host out of memory or
// a debugger would hold it) costs a change one wait, whose length the
// answer states; the change is kept, tested, and served once the master
// answers, and one refused meanwhile is not.
class SitesNginxHungMaster : public SitesOnPort {
 protected:
  void SetUp() override { setUpWithNginx(); }
};

TEST_F(SitesNginxHungMaster, AChangeWaitsOnceAndSaysForHowLong) {
  if (!haveProgram("nginx")) GTEST_SKIP() << "nginx missing";
  auto res = c->post("/api/sites",
                     json::write({{"name", "slow"}, {"domain", "slow.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string id = res.json()["site"]["id"];
  ASSERT_TRUE(answers("slow.test", "/", 200, "<h1>slow</h1>")) << errorLog();

  services::Timing timing = fastTiming();
  timing.nginxTestLimit = 2s;
  timing.commandLimit = 3s;
  mgr->setTimingForTest(timing);
  const int master = mgr->pidOf("nginx");
  ASSERT_EQ(::kill(master, SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{master};

  res = c->put("/api/sites/" + id,
               json::write({{"domain", "slow.test later.test"}, {"port", sitePort}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string message = res.json()["message"];
  EXPECT_NE(message.find("Nginx 在 2 秒内没有响应重载，新配置在其响应后生效"), std::string::npos)
      << message;
  res = c->put("/api/sites/" + id, json::write({{"domain", "slow.test later.test"},
                                                {"port", sitePort},
                                                {"extra", std::string(kBogus)}}));
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_EQ(configCopy().findSite(id)->domain, "slow.test later.test");
  EXPECT_EQ(configCopy().findSite(id)->extra, "");

  ASSERT_EQ(::kill(master, SIGCONT), 0);
  EXPECT_TRUE(answers("later.test", "/", 200, "<h1>slow</h1>")) << errorLog();
  EXPECT_EQ(errorLog().find("bogus_fault_directive"), std::string::npos) << errorLog();
  EXPECT_EQ(mgr->pidOf("nginx"), master);
}

}  // namespace
}  // namespace vq::server::stacktest
