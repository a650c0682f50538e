#pragma once
// Keys and certificates made for a test by the openssl program, in a
// folder of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace vq::server::certtest {

namespace fs = std::filesystem;

struct Pem {
  std::string cert;
  std::string key;
};

class OpenSSL {
 public:
  explicit OpenSSL(fs::path dir) : dir_(std::move(dir)) {}

  // Runs openssl with the arguments (a shell line) in the folder.
  bool run(const std::string& args) const {
    const std::string line =
        "cd '" + dir_.string() + "' && openssl " + args + " >>openssl.log 2>&1";
    return std::system(line.c_str()) == 0;
  }

  std::string read(const std::string& name) const { return test::readAll(dir_ / name); }

  // A self-signed certificate for cn with the key spec of -newkey
  // ("rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256", "ed25519"); the
  // key in PKCS#8.
  Pem selfSigned(const std::string& name, const std::string& newkey, const std::string& cn,
                 int days = 365) const {
    EXPECT_TRUE(run("req -x509 -newkey " + newkey + " -nodes -keyout " + name + ".key -out " +
                    name + ".pem -days " + std::to_string(days) + " -subj /CN=" + cn +
                    " -addext subjectAltName=DNS:" + cn))
        << read("openssl.log");
    return {read(name + ".pem"), read(name + ".key")};
  }

  // The key of name in its algorithm's own form (PKCS#1 or SEC 1).
  std::string traditionalKey(const std::string& name) const {
    EXPECT_TRUE(run("pkey -in " + name + ".key -traditional -out " + name + ".trad.key"))
        << read("openssl.log");
    return read(name + ".trad.key");
  }

  // A certificate authority, and a certificate for cn that it signed.
  Pem signedBy(const std::string& ca, const std::string& name, const std::string& cn) const {
    EXPECT_TRUE(run("req -x509 -newkey rsa:2048 -nodes -keyout " + ca + ".key -out " + ca +
                    ".pem -days 30 -subj /CN=" + ca + "-root"))
        << read("openssl.log");
    EXPECT_TRUE(run("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                    ".key -out " + name + ".csr -subj /CN=" + cn))
        << read("openssl.log");
    test::writeAll(dir_ / (name + ".ext"), "subjectAltName=DNS:" + cn + "\n");
    EXPECT_TRUE(run("x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                    ".key -CAcreateserial -days 30 -extfile " + name + ".ext -out " + name +
                    ".pem"))
        << read("openssl.log");
    return {read(name + ".pem"), read(name + ".key")};
  }

  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
};

}  // namespace vq::server::certtest
