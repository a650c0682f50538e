// Outbound HTTPS of the Windows program against a TLS server that the test
// script runs on the build machine's loopback (VQ_TEST_HTTPS_PORT), whose
// certificate comes from a CA of the script's own (VQ_TEST_HTTPS_CA, a
// Windows path). That CA is in no trusted store, so the certificate is
// refused against the system's roots and accepted with the extra CA file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fetch/http_fetch.h"
#include "platform/path_text.h"
#include "support.h"

namespace vq::server {
namespace {

TEST(FetchWin, VerifiesAgainstTheStoreAndTheExtraCAFile) {
  const char* port = std::getenv("VQ_TEST_HTTPS_PORT");
  const char* ca = std::getenv("VQ_TEST_HTTPS_CA");
  if (!port || !*port || !ca || !*ca) GTEST_SKIP() << "VQ_TEST_HTTPS_PORT/CA not set";
  const std::string url = std::string("https://127.0.0.1:") + port + "/";

  fetch::FetchSettings plain;
  plain.transferLimit = std::chrono::seconds(30);
  auto refused = fetch::fetchText(url, 1 << 20, plain);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("certificate"), std::string::npos)
      << refused.error().message;

  fetch::FetchSettings trusted = plain;
  trusted.extraCAFile = platform::pathFromUtf8(ca);
  auto fetched = fetch::fetchText(url, 1 << 20, trusted);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);

  // A missing extra CA file fails the request instead of trusting less.
  fetch::FetchSettings missing = plain;
  missing.extraCAFile = platform::pathFromUtf8(std::string(ca) + ".missing");
  EXPECT_FALSE(fetch::fetchText(url, 1 << 20, missing));
}

}  // namespace
}  // namespace vq::server
