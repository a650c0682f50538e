// The certificate endpoints through real HTTP on a temporary root, without
// an Nginx program: the domain list and its pages, pasted certificates
// and keys of every kind openssl makes, deployment into a site, the
// history with its cap, the settings, and a damaged store.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "features/certs/cert_store.h"
#include "features/certs/openssl_cli.h"
#include "support/service_fixture.h"

namespace vq::server::stacktest {
namespace {

using certtest::OpenSSL;
using certtest::Pem;
using json::Value;

class Certs : public ServiceStack {
 protected:
  void SetUp() override {
    ServiceStack::SetUp();
    c = std::make_unique<test::HttpClient>(client());
  }

  std::string createSite(const std::string& name, const std::string& domain) {
    auto res = c->post("/api/sites", json::write({{"name", name}, {"domain", domain}}));
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["site"]["id"];
  }

  test::HttpResponse save(const std::string& domain, const std::string& cert,
                          const std::string& key) {
    return c->put("/api/certs/domain",
                  json::write({{"domain", domain}, {"cert", cert}, {"key", key}}));
  }

  fs::path store() const { return root / "panel/config/certs.json"; }
  fs::perms mode(const fs::path& p) const { return fs::status(p).permissions() & fs::perms::mask; }

  // Every answer of the test, checked at the end for secrets.
  std::string everything;
  test::HttpResponse get(const std::string& target) {
    auto res = c->get(target);
    everything += res.body;
    return res;
  }

  // A page case: the query, the page and size as applied, the rows it
  // holds and a field of its first row.
  struct PageCase {
    std::string query;
    int64_t page, size;
    size_t rows;
    std::string first;
  };
  void checkPages(const std::string& route, int64_t total, const std::string& field,
                  const std::vector<PageCase>& cases) {
    for (const auto& k : cases) {
      const Value page = get(route + k.query).json();
      EXPECT_EQ(page["total"], total) << k.query;
      EXPECT_EQ(page["page"], k.page) << k.query;
      EXPECT_EQ(page["size"], k.size) << k.query;
      ASSERT_EQ(page["items"].size(), k.rows) << k.query;
      if (k.rows) {
        EXPECT_EQ(page["items"][0][field], k.first) << k.query;
      }
    }
  }

  test::TempDir keys{"vq-certkeys"};
  OpenSSL ssl{keys.path()};
  std::unique_ptr<test::HttpClient> c;
};

TEST_F(Certs, ListsEveryDomainOnceInPages) {
  createSite("beta", "A.ALPHA.test c.beta.test");
  const std::string alpha = createSite("alpha", "b.alpha.test");
  // A name two sites share is refused now; a configuration from before
  // may still hold one.
  {
    std::lock_guard lock(shared.mu);
    shared.cfg.findSite(alpha)->domain = "b.alpha.test, a.alpha.test";
  }
  std::string many;
  for (int i = 0; i < 25; ++i) many += "d" + std::to_string(100 + i) + ".many.test ";
  createSite("many", many);

  auto res = get("/api/certs?size=200");
  ASSERT_EQ(res.status, 200) << res.body;
  Value list = res.json();
  EXPECT_EQ(list["total"], 28);
  std::vector<std::string> order;
  for (const auto& row : list["items"]) order.push_back(row["domain"]);
  ASSERT_GE(order.size(), 4u);
  // Sorted by site name; a.alpha.test belongs to beta, which named it
  // first, spelled as beta spells it.
  EXPECT_EQ(
      std::vector<std::string>(order.begin(), order.begin() + 4),
      (std::vector<std::string>{"b.alpha.test", "A.ALPHA.test", "c.beta.test", "d100.many.test"}));
  const Value row = list["items"][0];
  EXPECT_EQ(row["siteName"], "alpha");
  EXPECT_EQ(row["status"], "none");
  EXPECT_EQ(row["hasCert"], false);
  EXPECT_EQ(row["daysLeft"], 0);
  EXPECT_EQ(row["certFile"], "panel/certs/b.alpha.test.pem");
  EXPECT_EQ(row["keyFile"], "panel/certs/b.alpha.test.key");
  EXPECT_EQ(row["certPath"], (root / "panel/certs/b.alpha.test.pem").string());
  EXPECT_EQ(row["providerCn"], "—");
  EXPECT_EQ(row["deployed"], false);
  EXPECT_EQ(row["sslPort"], 443);
  EXPECT_EQ(list["settings"]["provider"], "letsencrypt");
  EXPECT_EQ(list["settings"]["daysBefore"], 30);
  EXPECT_EQ(list["providers"],
            Value::parse(R"([{"value":"letsencrypt","label":"Let's Encrypt","requiresEab":false},
                             {"value":"zerossl","label":"ZeroSSL","requiresEab":true}])"));
  EXPECT_FALSE(list.contains("storeWarning"));

  checkPages("/api/certs", 28, "domain",
             {
                 {"", 1, 20, 20, "b.alpha.test"},
                 {"?size=0", 1, 20, 20, "b.alpha.test"},
                 {"?size=201", 1, 20, 20, "b.alpha.test"},
                 {"?size=ten", 1, 20, 20, "b.alpha.test"},
                 {"?page=0&size=5", 1, 5, 5, "b.alpha.test"},
                 {"?page=2", 2, 20, 8, order[20]},
                 {"?page=3&size=10", 3, 10, 8, order[20]},
                 {"?page=4&size=10", 4, 10, 0, ""},
                 {"?page=9223372036854775807&size=200", 9223372036854775807, 200, 0, ""},
             });
  // Reading writes nothing.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Certs, RefusesWhatDoesNotFormAPairAndWritesNothing) {
  createSite("alpha", "a.alpha.test");
  const Pem rsa = ssl.selfSigned("rsa", "rsa:2048", "a.alpha.test");
  const Pem other = ssl.selfSigned("other", "rsa:2048", "a.alpha.test");
  ASSERT_TRUE(ssl.run("genpkey -algorithm X25519 -out x.key"));
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const auto body = [](const std::string& d, const std::string& cert, const std::string& key) {
    return json::write({{"domain", d}, {"cert", cert}, {"key", key}});
  };
  const Case cases[] = {
      {"not json", 400, "请求格式错误"},
      {R"({"cert":7})", 400, "请求格式错误"},
      {body("a.alpha.test", " \n", rsa.key), 400, "证书内容与私钥内容都不能为空"},
      {body("a.alpha.test", rsa.cert, ""), 400, "证书内容与私钥内容都不能为空"},
      {body("a.alpha.test", "hello", rsa.key), 400, "未找到 CERTIFICATE 内容，请粘贴 PEM 格式证书"},
      {body("a.alpha.test", rsa.cert, ssl.read("x.key")), 400,
       "私钥内容解析失败: 无法解析私钥内容（支持 PKCS#1 / PKCS#8 / EC 格式）"},
      {body("a.alpha.test", rsa.cert, other.key), 400,
       "证书与私钥不匹配，请检查是否粘贴了对应的密钥"},
      {body("nobody.test", rsa.cert, rsa.key), 404, "该域名未绑定到任何站点"},
      {body(" ", rsa.cert, rsa.key), 404, "该域名未绑定到任何站点"},
  };
  for (const auto& k : cases) {
    auto res = c->put("/api/certs/domain", k.body);
    EXPECT_EQ(res.status, k.status) << k.body << " -> " << res.body;
    EXPECT_EQ(res.json()["error"], k.error) << k.body;
  }
  EXPECT_FALSE(fs::exists(root / "panel/certs"));
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(Certs, SavesPastedPairsAndShowsNoKey) {
  createSite("alpha", "a.alpha.test *.Wild.test");
  const Pem rsa = ssl.selfSigned("rsa", "rsa:2048", "a.alpha.test");
  const Pem ec = ssl.selfSigned("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "wild.test");
  const Pem ed = ssl.selfSigned("ed", "ed25519", "a.alpha.test", 10);
  const std::string sec1 = ssl.traditionalKey("ec");

  auto res = save(" A.alpha.test ", rsa.cert, ssl.traditionalKey("rsa"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已保存到 panel/certs/a.alpha.test.pem");
  EXPECT_EQ(res.json()["info"]["subject"], "a.alpha.test");
  res = save("*.wild.test", ec.cert, sec1);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已保存到 panel/certs/_wildcard_.wild.test.pem");

  // A key file left readable by others is replaced by one that is not.
  const fs::path key = root / "panel/certs/a.alpha.test.key";
  fs::permissions(key, fs::perms(0644));
  res = save("a.alpha.test", ed.cert + "\r\n\r\n", ed.key);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(mode(key), fs::perms(0600));
  EXPECT_EQ(mode(root / "panel/certs/_wildcard_.wild.test.key"), fs::perms(0600));
  EXPECT_EQ(mode(root / "panel/certs/a.alpha.test.pem"), fs::perms(0644));
  EXPECT_EQ(mode(store()), fs::perms(0600));
  EXPECT_EQ(readAll(root / "panel/certs/a.alpha.test.pem"), ed.cert);

  res = get("/api/certs/domain?domain=A.ALPHA.TEST");
  ASSERT_EQ(res.status, 200) << res.body;
  Value d = res.json();
  EXPECT_EQ(d["domain"], "a.alpha.test");
  EXPECT_EQ(d["cert"], ed.cert);
  EXPECT_EQ(d["info"]["daysLeft"], 9);
  EXPECT_EQ(d["provider"], "manual");
  EXPECT_EQ(d["providerCn"], "手动上传");
  EXPECT_EQ(d["sslEnabled"], false);

  Value rows = get("/api/certs").json()["items"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["domain"], "*.Wild.test");
  EXPECT_EQ(rows[0]["status"], "valid");
  EXPECT_EQ(rows[1]["status"], "expiring");
  EXPECT_EQ(rows[1]["hasCert"], true);
  EXPECT_EQ(rows[1]["expiresAt"], d["info"]["notAfter"]);

  // A file that is no longer a certificate lists as invalid with the
  // stored validity.
  writeAll(root / "panel/certs/a.alpha.test.pem", "garbage");
  rows = get("/api/certs").json()["items"];
  EXPECT_EQ(rows[1]["status"], "invalid");
  EXPECT_EQ(rows[1]["hasCert"], false);
  EXPECT_EQ(rows[1]["expiresAt"], d["info"]["notAfter"]);
  EXPECT_EQ(get("/api/certs/domain?domain=a.alpha.test").json()["info"], nullptr);

  const Value history = get("/api/certs/records").json();
  EXPECT_EQ(history["total"], 3);
  EXPECT_EQ(history["items"][0]["action"], "manual");
  EXPECT_EQ(history["items"][0]["message"], "手动保存证书内容");

  res = get("/api/certs/domain?domain=%20");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "缺少域名参数");
  res = get("/api/certs/domain?domain=none.test");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json()["error"], "该域名未绑定到任何站点");

  for (const std::string& secret : {rsa.key, ec.key, sec1, ed.key}) {
    const std::string body = secret.substr(secret.find('\n') + 1, 40);
    EXPECT_EQ(everything.find(body), std::string::npos);
  }
}

TEST_F(Certs, AKeyPastedWithTheCertificateStaysInTheKeyFile) {
  createSite("alpha", "a.alpha.test");
  const Pem leaf = ssl.selfSigned("leaf", "rsa:2048", "a.alpha.test");
  const Pem other = ssl.selfSigned("other", "ec -pkeyopt ec_paramgen_curve:P-256", "b.test");
  const fs::path pem = root / "panel/certs/a.alpha.test.pem";
  const fs::path key = root / "panel/certs/a.alpha.test.key";

  // A combined file (key first, then the chain) in the certificate field,
  // with CR LF line ends and text between the blocks.
  std::string combined = leaf.key + "subject=a.alpha.test\n" + leaf.cert + other.cert;
  std::string crlf;
  for (char ch : combined) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (const std::string& text : {combined, crlf}) {
    auto res = save("a.alpha.test", text, leaf.key);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["info"]["subject"], "a.alpha.test");
    EXPECT_EQ(readAll(pem), leaf.cert + other.cert);
    EXPECT_EQ(mode(pem), fs::perms(0644));
    EXPECT_EQ(readAll(key), leaf.key);
    EXPECT_EQ(mode(key), fs::perms(0600));
    EXPECT_EQ(get("/api/certs/domain?domain=a.alpha.test").json()["cert"], leaf.cert + other.cert);
  }

  // A certificate file written with its key before: the answer shows only
  // the certificates; a file holding a key and nothing else shows nothing.
  const struct {
    std::string file, shown;
  } stored[] = {
      {leaf.key + leaf.cert, leaf.cert},
      {leaf.cert + leaf.key + other.cert, leaf.cert + other.cert},
      {leaf.key, ""},
      {"garbage", "garbage"},
  };
  for (const auto& k : stored) {
    writeAll(pem, k.file);
    EXPECT_EQ(get("/api/certs/domain?domain=a.alpha.test").json()["cert"], k.shown) << k.file;
  }
  const std::string body = leaf.key.substr(leaf.key.find('\n') + 1, 40);
  EXPECT_EQ(everything.find(body), std::string::npos);
  EXPECT_EQ(everything.find("PRIVATE KEY"), std::string::npos);
}

// A certificate block left open before a key, or a certificate whose END
// line is missing, cannot carry the key into the certificate file: only
// blocks that decode as certificates are written, each anew from its DER.
TEST_F(Certs, OpenBlocksCarryNoKeyIntoTheCertificateFile) {
  createSite("alpha", "a.alpha.test");
  const Pem leaf = ssl.selfSigned("leaf", "rsa:2048", "a.alpha.test");
  const Pem other = ssl.selfSigned("other", "ec -pkeyopt ec_paramgen_curve:P-256", "b.test");
  const fs::path pem = root / "panel/certs/a.alpha.test.pem";
  const std::string begin = "-----BEGIN CERTIFICATE-----\n";
  const std::string leafOpen = leaf.cert.substr(0, leaf.cert.find("-----END"));
  const struct {
    std::string name, paste;
  } cases[] = {
      {"a BEGIN line left open before the key", leaf.cert + begin + leaf.key + other.cert},
      {"the END line of a certificate missing", leaf.cert + leafOpen + leaf.key + other.cert},
  };
  const std::string keyBody = leaf.key.substr(leaf.key.find('\n') + 1, 40);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    fs::remove(pem, ec);
    auto res = save("a.alpha.test", k.paste, leaf.key);
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string written = readAll(pem);
    EXPECT_EQ(written, leaf.cert + other.cert);
    EXPECT_EQ(written.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(written.find(keyBody), std::string::npos);
    EXPECT_EQ(get("/api/certs/domain?domain=a.alpha.test").json()["cert"], leaf.cert + other.cert);
  }
  EXPECT_EQ(everything.find(keyBody), std::string::npos);
}

TEST_F(Certs, DeploysIntoTheSiteThroughTheTransactionalSave) {
  const std::string id = createSite("alpha", "a.alpha.test");
  auto res = c->post("/api/certs/deploy", R"({"domain":"a.alpha.test"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "证书文件不存在，请先上传或申请证书");
  res = c->post("/api/certs/deploy", R"({"domain":"b.alpha.test"})");
  EXPECT_EQ(res.status, 404);
  res = c->post("/api/certs/deploy", "[");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "请求格式错误");

  const Pem pem = ssl.selfSigned("a", "ec -pkeyopt ec_paramgen_curve:P-256", "a.alpha.test");
  ASSERT_EQ(save("a.alpha.test", pem.cert, pem.key).status, 200);
  const fs::path key = root / "panel/certs/a.alpha.test.key";
  fs::rename(key, keys.path() / "moved.key");
  res = c->post("/api/certs/deploy", R"({"domain":"a.alpha.test"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "私钥文件不存在，请先上传或申请证书");
  fs::rename(keys.path() / "moved.key", key);

  const std::string before = readAll(vq::config::configFile(root));
  res = c->post("/api/certs/deploy", R"({"domain":"a.alpha.test","sslPort":65536})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "SSL 端口不合法");
  EXPECT_EQ(readAll(vq::config::configFile(root)), before);

  res = c->post("/api/certs/deploy", R"({"domain":"A.alpha.test","sslPort":0,"forceHttps":true})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "证书已部署到站点 alpha，Nginx 未运行，配置已更新");
  const vq::config::Site site = *configCopy().findSite(id);
  EXPECT_TRUE(site.ssl.enabled);
  EXPECT_TRUE(site.ssl.forceHttps);
  EXPECT_EQ(site.ssl.port, 443);
  EXPECT_EQ(site.ssl.certFile, "panel/certs/a.alpha.test.pem");
  EXPECT_NE(readAll(vq::config::configFile(root)), before);
  const std::string conf = readAll(configCopy().nginxVhostDir(root) / "alpha.conf");
  EXPECT_NE(conf.find((root / "panel/certs/a.alpha.test.key").string()), std::string::npos) << conf;

  Value row = get("/api/certs").json()["items"][0];
  EXPECT_EQ(row["deployed"], true);
  EXPECT_EQ(row["sslEnabled"], true);
  Value last = get("/api/certs/records").json()["items"][0];
  EXPECT_EQ(last["action"], "deploy");
  EXPECT_EQ(last["message"], "已部署到站点 alpha（端口 443）");

  // With TLS on, a new pasted pair is pointed at and Nginx regenerated.
  res = save("a.alpha.test", pem.cert, pem.key);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "证书已保存到 panel/certs/a.alpha.test.pem，Nginx 未运行，配置已更新");
}

TEST_F(Certs, SettingsAreClampedAndTheEabKeyNeverLeaves) {
  struct Case {
    std::string body;
    int status;
    std::string provider;
    int64_t days;
  };
  const Case cases[] = {
      {R"({"daysBefore":500,"provider":" ZeroSSL ","eabHmac":"c2VjcmV0LWhtYWM"})", 200, "zerossl",
       120},
      {R"({"daysBefore":0,"provider":""})", 200, "", 30},
      {R"({"daysBefore":-4,"provider":"letsencrypt","eabHmac":"  "})", 200, "letsencrypt", 30},
      {R"({"daysBefore":1,"autoRenew":true,"lastCheck":"2001-01-01 00:00:00"})", 200, "letsencrypt",
       1},
      {R"({"provider":"Acme-X"})", 400, "", 0},
      {R"({"daysBefore":"ten"})", 400, "", 0},
  };
  for (const auto& k : cases) {
    auto res = c->put("/api/certs/settings", k.body);
    everything += res.body;
    ASSERT_EQ(res.status, k.status) << k.body << " -> " << res.body;
    if (k.status != 200) continue;
    const Value s = res.json()["settings"];
    EXPECT_EQ(s["provider"], k.provider) << k.body;
    EXPECT_EQ(s["daysBefore"], k.days) << k.body;
    EXPECT_EQ(s["lastCheck"], "") << k.body;
    EXPECT_FALSE(s.contains("eabHmac")) << k.body;
  }
  auto res = c->put("/api/certs/settings", R"({"provider":"Acme-X"})");
  EXPECT_EQ(res.json()["error"], "不支持的证书机构: Acme-X");
  res = c->put("/api/certs/settings", R"({"autoRenew":false})");
  EXPECT_EQ(res.json()["message"], "证书设置已保存，定时续期已关闭");
  res = c->put("/api/certs/settings", R"({"autoRenew":true})");
  EXPECT_EQ(res.json()["message"], "证书设置已保存，定时续期已开启");
  everything += res.body;
  get("/api/certs");

  // Kept through every save that sent none, in a file only the panel reads.
  const std::string stored = readAll(store());
  EXPECT_NE(stored.find("c2VjcmV0LWhtYWM"), std::string::npos) << stored;
  EXPECT_EQ(mode(store()), fs::perms(0600));
  EXPECT_EQ(everything.find("c2VjcmV0LWhtYWM"), std::string::npos);
}

TEST_F(Certs, HistoryKeepsTheNewest500AndClears) {
  createSite("alpha", "a.alpha.test");
  // 499 old lines, the oldest last; the store is read on first use.
  Value records = Value::array();
  for (int i = 0; i < 499; ++i) {
    records.push_back({{"time", "2020-01-01 00:00:00"},
                       {"domain", "old.test"},
                       {"provider", "letsencrypt"},
                       {"action", "renew"},
                       {"status", "success"},
                       {"message", "old " + std::to_string(i)}});
  }
  writeAll(store(), json::write({{"records", records}}));
  const Pem pem = ssl.selfSigned("a", "ed25519", "a.alpha.test");
  ASSERT_EQ(save("a.alpha.test", pem.cert, pem.key).status, 200);
  ASSERT_EQ(save("a.alpha.test", pem.cert, pem.key).status, 200);

  checkPages("/api/certs/records", 500, "message",
             {
                 {"", 1, 15, 15, "手动保存证书内容"},
                 {"?size=0&page=0", 1, 15, 15, "手动保存证书内容"},
                 {"?size=201", 1, 15, 15, "手动保存证书内容"},
                 {"?size=200&page=3", 3, 200, 100, "old 398"},
                 {"?size=200&page=4", 4, 200, 0, ""},
             });
  const Value last = get("/api/certs/records?size=200&page=3").json()["items"].back();
  EXPECT_EQ(last["message"], "old 497");  // old 498, the oldest, was dropped
  EXPECT_EQ(last["providerCn"], "Let's Encrypt");

  auto res = c->del("/api/certs/records");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "已清空 500 条申请记录");
  EXPECT_EQ(res.json()["removed"], 500);
  EXPECT_EQ(json::parse(readAll(store())).value()["records"], nullptr);
  res = c->del("/api/certs/records");
  EXPECT_EQ(res.json()["message"], "已清空 0 条申请记录");
  EXPECT_EQ(res.json()["removed"], 0);
}

TEST_F(Certs, ADamagedStoreIsKeptAsideAndReported) {
  struct Case {
    const char* what;
    std::string text;
    int64_t days;  // what the settings read afterwards
  };
  const Case cases[] = {
      {"not JSON", "{\"settings\": {\"daysBefore\": 45", 30},
      {"a list", "[1, 2]", 30},
      {"a member of the wrong kind",
       R"({"settings":{"daysBefore":45,"email":7},"records":"lost?"})", 45},
  };
  for (const auto& k : cases) {
    // A panel of its own for each case: the store is read once per process.
    TearDown();
    SetUp();
    writeAll(store(), k.text);
    const Value list = get("/api/certs").json();
    ASSERT_TRUE(list.contains("storeWarning")) << k.what;
    EXPECT_EQ(list["settings"]["daysBefore"], k.days) << k.what;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(store().parent_path())) {
      if (e.path().filename().string().starts_with("certs.json.bad-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << k.what;
    EXPECT_EQ(readAll(aside[0]), k.text) << k.what;
    const std::string warning = list["storeWarning"];
    EXPECT_NE(warning.find(aside[0].string()), std::string::npos) << warning;
    // The next change writes a fresh store beside the kept one.
    ASSERT_EQ(c->put("/api/certs/settings", R"({"daysBefore":50})").status, 200) << k.what;
    EXPECT_EQ(readAll(aside[0]), k.text) << k.what;
    EXPECT_EQ(json::parse(readAll(store())).value()["settings"]["daysBefore"], 50) << k.what;
  }
}

// An authority that takes the connection and says nothing until the test
// lets it go: an ACME run against it is in flight for as long as the test
// wants.
class SilentAuthority {
 public:
  SilentAuthority() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
        accepted_ = held_.size();
      }
    });
  }
  ~SilentAuthority() { release(); }

  int port() const { return port_; }
  size_t accepted() const { return accepted_; }
  // Closes every connection and the listener: runs against it fail.
  void release() {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> held_;
  std::atomic<size_t> accepted_{0};
};

TEST_F(Certs, ASecondIssuanceForADomainInFlightIsRefused) {
  createSite("alpha", "a.alpha.test b.alpha.test");
  SilentAuthority ca;
  const std::string directory = "https://127.0.0.1:" + std::to_string(ca.port()) + "/dir";
  setenv("VQ_ACME_LETSENCRYPT_DIRECTORY", directory.c_str(), 1);
  const auto issue = [this](const std::string& domain) {
    return client().post("/api/certs/issue", json::write({{"domain", domain}}));
  };

  auto first = std::async(std::launch::async, [&] { return issue("a.alpha.test"); });
  ASSERT_TRUE(eventually([&] { return ca.accepted() >= 1; }, 30s));
  // The same domain in another letter case, while the first run waits.
  for (std::string same : {"a.alpha.test", " A.Alpha.TEST "}) {
    auto res = issue(same);
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_EQ(res.json()["error"], "该域名的证书正在申请中，请稍候");
  }
  // Another domain of the same site is not held up.
  auto second = std::async(std::launch::async, [&] { return issue("b.alpha.test"); });
  ASSERT_TRUE(eventually([&] { return ca.accepted() >= 2; }, 30s));

  ca.release();
  EXPECT_EQ(first.get().status, 502);
  EXPECT_EQ(second.get().status, 502);
  // The domain is free again once its run has ended.
  auto again = issue("a.alpha.test");
  EXPECT_EQ(again.status, 502) << again.body;
  unsetenv("VQ_ACME_LETSENCRYPT_DIRECTORY");
}

TEST(CertStore, DaysBeforeOutsideItsRangeLoadsAsTheDefault) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 30}, {121, 30}, {1, 1}, {120, 120}};
  for (const auto& [stored, loaded] : cases) {
    test::TempDir root("vq-certstore");
    writeAll(root.path() / "panel/config/certs.json",
             json::write({{"settings", {{"daysBefore", stored}, {"provider", ""}}}}));
    features::certs::CertManager m(root.path());
    const features::certs::CertSettings s =
        m.withStore([](features::certs::CertManager& x) { return x.dataLocked().settings; });
    EXPECT_EQ(s.daysBefore, loaded) << stored;
    EXPECT_EQ(s.provider, "letsencrypt");
    EXPECT_TRUE(m.withStore(
        [](features::certs::CertManager& x) { return x.storeProblemLocked().empty(); }));
  }
}

}  // namespace
}  // namespace vq::server::stacktest
