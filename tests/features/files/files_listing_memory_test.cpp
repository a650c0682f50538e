// The real program (VQ_BINARY) lists a folder of 200,000 items, alone and
// four at once: its resident size grows by a few megabytes per 10,000
// items at most, and what it took is given back afterwards. The answer is
// the same in gzip, for a client that accepts it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "support/eventually.h"
#include "support/http_client.h"
#include "support/panel_binary.h"

namespace vq::test {
namespace {

std::string gunzip(const std::string& in) {
  z_stream z{};
  std::string out;
  if (inflateInit2(&z, 15 + 16) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

long residentKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(FilesListingMemory, A200000ItemFolderCostsAFewMegabytesPer10000AndGivesThemBack) {
  PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  HttpClient& c = panel.client();
  constexpr int kItems = 200000;
  const fs::path dir = panel.root() / "many";
  fs::create_directories(dir);
  for (int i = 0; i < kItems; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%06d.txt", i);
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
  // A small listing first, so that everything a listing needs is loaded.
  ASSERT_EQ(c.get("/api/files?path=").status, 200);
  const long baseline = residentKiB(panel.pid());
  const long peakBefore = panel.peakKiB();
  ASSERT_GT(baseline, 0);

  auto res = c.get("/api/files?path=many");
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
  const json::Value j = res.json();
  ASSERT_EQ(j["entries"].size(), static_cast<size_t>(kItems));
  EXPECT_EQ(j["entries"][kItems - 1]["path"], "many/entry-199999.txt");
  // Up to 3 MB per 10,000 items.
  EXPECT_LT(panel.peakKiB() - peakBefore, 60 * 1024) << "KiB of peak resident size grown";

  // Four at once, compressed for a client that asks so.
  std::vector<std::thread> clients;
  std::vector<HttpResponse> answers(4);
  for (auto& a : answers) {
    clients.emplace_back([&] {
      a = c.request("GET", "/api/files?path=many", {}, {{"Accept-Encoding", "gzip"}});
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Encoding"), "gzip");
    EXPECT_LT(a.body.size(), res.body.size() / 5) << "compressed";
    EXPECT_EQ(gunzip(a.body), res.body);
  }
  EXPECT_LT(panel.peakKiB() - peakBefore, 4 * 60 * 1024) << "KiB of peak resident size grown";
  // Given back, not kept by the allocator.
  EXPECT_TRUE(eventually([&] { return residentKiB(panel.pid()) - baseline < 16 * 1024; }))
      << residentKiB(panel.pid()) - baseline << " KiB kept after the listings";
}

}  // namespace
}  // namespace vq::test
