// Which Accept-Encoding values let an answer go out in gzip.

#include <gtest/gtest.h>

#include "http/gzip_body.h"

namespace vq::http {
namespace {

TEST(GzipBody, AcceptEncodingValues) {
  struct Case {
    const char* value;
    bool gzip;
  };
  const Case cases[] = {
      {"gzip, deflate, br, zstd", true},  // Chromium's
      {"GZIP", true},
      {"deflate, x-gzip", true},
      {"*", true},
      {"gzip;q=0.5", true},
      {"gzip ; q=1.0, br", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"br, deflate", false},
      {"gzipped", false},
      {"identity", false},
      {"", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(acceptsGzip(tc.value), tc.gzip) << tc.value;
}

}  // namespace
}  // namespace vq::http
