#pragma once
// Debian's ACME test server for a test binary: pebble-challtestsrv as the
// name server (every name is 127.0.0.1), one pebble standing for the
// letsencrypt authority (short-lived certificates, so each check renews
// them) and one that requires an external account binding standing for
// zerossl. Their TLS certificate is made per run by openssl; the panel
// trusts its authority through VQ_ACME_CA_FILE. Started on first use and
// ended with the process.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "features/certs/openssl_cli.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace vq::server::certtest {

// The MAC key the binding pebble knows, in the URL-safe alphabet without
// padding, and the same bytes in the standard alphabet with padding.
inline constexpr std::string_view kEabKid = "kid-varnoke";
inline constexpr std::string_view kEabKeyUrl =
    "Vq2j2f9M-8iBrTQ3xSI5Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB_LKxs";
inline constexpr std::string_view kEabKeyStd =
    "Vq2j2f9M+8iBrTQ3xSI5Fdx8jnhz2bUZbs3tgt4tKpTUynoKKRqPifJDWB/LKxs=";

class PebbleWorld {
 public:
  // Where pebble fetches HTTP-01 challenges: the sites listen here.
  int httpPort = 0;
  std::string directory;     // letsencrypt's stand-in
  std::string eabDirectory;  // zerossl's stand-in
  fs::path caFile;           // the authority of both pebbles' own certificate

  static PebbleWorld& get() {
    static std::unique_ptr<PebbleWorld> world = [] {
      auto w = std::make_unique<PebbleWorld>();
      w->start();
      return w;
    }();
    return *world;
  }
  bool ok() const { return ok_; }
  const std::string& problem() const { return problem_; }

  // The root that signs what the pebble at mgmt issues (new at each start).
  std::string issuingRoot(bool eab) const {
    const fs::path out = dir_.path() / (eab ? "root-eab.pem" : "root.pem");
    const std::string line =
        "curl -sS --max-time 10 --cacert '" + caFile.string() + "' -o '" + out.string() +
        "' https://127.0.0.1:" + std::to_string(eab ? eabMgmt_ : mgmt_) + "/roots/0";
    if (std::system(line.c_str()) != 0) return {};
    return out.string();
  }

 private:
  void start() {
    if (!test::findProgram("pebble") || !test::findProgram("pebble-challtestsrv")) {
      problem_ = "pebble missing";
      return;
    }
    OpenSSL ssl(dir_.path());
    const bool made =
        ssl.run(
            "req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=pebble-test-ca") &&
        ssl.run("req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost");
    test::writeAll(dir_.path() / "srv.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    if (!made || !ssl.run("x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                          "-extfile srv.ext -out srv.pem")) {
      problem_ = "openssl: " + ssl.read("openssl.log");
      return;
    }
    caFile = dir_.path() / "ca.pem";
    const int dns = test::freeLoopbackPort();
    httpPort = test::freeLoopbackPort();
    dnsServer_ = std::make_unique<test::ChildProcess>(
        *test::findProgram("pebble-challtestsrv"),
        std::vector<std::string>{"-dns01", "127.0.0.1:" + std::to_string(dns), "-http01", "",
                                 "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(test::freeLoopbackPort()),
                                 "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
        dir_.path() / "challtestsrv.log");
    int listen = 0;
    plain_ = startPebble("plain", dns, false, listen, mgmt_);
    directory = "https://127.0.0.1:" + std::to_string(listen) + "/dir";
    eab_ = startPebble("eab", dns, true, listen, eabMgmt_);
    eabDirectory = "https://127.0.0.1:" + std::to_string(listen) + "/dir";
    if (!plain_ || !eab_) return;
    setenv("VQ_ACME_LETSENCRYPT_DIRECTORY", directory.c_str(), 1);
    setenv("VQ_ACME_ZEROSSL_DIRECTORY", eabDirectory.c_str(), 1);
    setenv("VQ_ACME_CA_FILE", caFile.c_str(), 1);
    ok_ = true;
  }

  std::unique_ptr<test::ChildProcess> startPebble(const std::string& name, int dns, bool eab,
                                                  int& listen, int& mgmt) {
    listen = test::freeLoopbackPort();
    mgmt = test::freeLoopbackPort();
    const std::string macs = eab ? "\"externalAccountMACKeys\":{\"" + std::string(kEabKid) +
                                       "\":\"" + std::string(kEabKeyUrl) + "\"},"
                                 : "";
    const fs::path cfg = dir_.path() / (name + ".json");
    test::writeAll(cfg, "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(listen) +
                            "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmt) +
                            "\",\"certificate\":\"" + (dir_.path() / "srv.pem").string() +
                            "\",\"privateKey\":\"" + (dir_.path() / "srv.key").string() +
                            "\",\"httpPort\":" + std::to_string(httpPort) +
                            ",\"tlsPort\":" + std::to_string(test::freeLoopbackPort()) +
                            ",\"ocspResponderURL\":\"\"," + macs +
                            "\"externalAccountBindingRequired\":" + (eab ? "true" : "false") +
                            ",\"certificateValidityPeriod\":864000}}");
    auto p = std::make_unique<test::ChildProcess>(
        *test::findProgram("pebble"),
        std::vector<std::string>{"-config", cfg.string(), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns)},
        dir_.path() / (name + ".log"),
        std::vector<std::pair<std::string, std::string>>{{"PEBBLE_VA_NOSLEEP", "1"}});
    if (!p->started() || !p->waitPort(listen)) {
      problem_ = "pebble " + name + " did not start: " + p->log();
      return nullptr;
    }
    return p;
  }

  test::TempDir dir_{"vq-pebble"};
  std::unique_ptr<test::ChildProcess> dnsServer_;
  std::unique_ptr<test::ChildProcess> plain_;
  std::unique_ptr<test::ChildProcess> eab_;
  int mgmt_ = 0;
  int eabMgmt_ = 0;
  bool ok_ = false;
  std::string problem_;
};

}  // namespace vq::server::certtest
