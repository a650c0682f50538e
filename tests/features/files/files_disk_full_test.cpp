// Extractions and uploads on a full disk and for a client that has gone:
// the first failed write ends the work at once, what was staged is gone by
// the time the answer comes, and the error names the entry, never the
// staging file. A small file system of its own (tmpfs) stands for the full
// disk; without the right to mount one the tests are skipped.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include "support/archives.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/small_disk.h"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

// A tmpfs of a few mebibytes, in the test process's own mount namespace,
// entered before the server's threads start.
using SmallFileSystem = SmallDisk;

// Staging files below dir (".vq-<hex>.part").
std::vector<std::string> stagingFiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".vq-") && name.ends_with(".part")) out.push_back(it->path().string());
  }
  return out;
}

TEST(FilesDiskFull, AnArchiveBombEndsAtTheFirstFailedWriteAndFreesWhatItStaged) {
  enterPrivateMounts();
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  SmallFileSystem small(ts.root() / "small", "4m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
  const std::string huge(64 << 20, '\0');  // sixteen times the file system
  const std::vector<ArchiveItem> items = {fileItem("first.txt", "first"),
                                          fileItem("big/huge.bin", huge),
                                          fileItem("after.txt", "after")};
  struct Case {
    std::string name;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"bomb.tar.gz", ArchiveFormat::kTgz},
      {"bomb.tar.bz2", ArchiveFormat::kTbz2},
      {"bomb.zip", ArchiveFormat::kZip},
      {"huge.bin.gz", ArchiveFormat::kGz},
  };
  const std::uint64_t before = small.used();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const bool single = tc.format == ArchiveFormat::kGz;
    writeAll(ts.root() / "bombs" / tc.name,
             makeArchive(tc.format, single ? std::vector{fileItem("x", huge)} : items));
    json::Value body = {{"path", "bombs/" + tc.name}, {"target", "small/" + tc.name}};
    auto res = c.post("/api/files/extract", json::write(body));
    ASSERT_EQ(res.status, 500) << res.body;
    const std::string error = res.json()["error"];
    EXPECT_TRUE(error.starts_with("解压失败: ")) << error;
    EXPECT_NE(error.find(single ? "small/" + tc.name + "/huge.bin" : "big/huge.bin"),
              std::string::npos)
        << "names the entry: " << error;
    EXPECT_EQ(error.find(".vq-"), std::string::npos) << error;
    // Freed by the time of the answer: nothing staged, the room back.
    EXPECT_EQ(stagingFiles(ts.root() / "small"), std::vector<std::string>{});
    EXPECT_LT(small.used() - before, 256u * 1024) << "bytes still in use";
    const fs::path out = ts.root() / "small" / tc.name;
    if (!single) {
      EXPECT_EQ(readAll(out / "first.txt"), "first") << "placed before the failure: stays";
      EXPECT_FALSE(fs::exists(out / "after.txt"));
    }
    fs::remove_all(out);
  }
}

TEST(FilesDiskFull, AnUploadOnAFullDiskNamesItsFileAndLeavesNothingStaged) {
  enterPrivateMounts();
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  SmallFileSystem small(ts.root() / "small", "2m");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
  const std::string big(8 << 20, 'x');
  auto res = c.request("POST", "/api/files/upload?path=small", formBody({{"file", "up.bin", big}}),
                       {{"Content-Type", kFormType}});
  ASSERT_EQ(res.status, 500) << res.body;
  const std::string error = res.json()["error"];
  EXPECT_TRUE(error.starts_with("写入失败: ")) << error;
  EXPECT_NE(error.find("small/up.bin"), std::string::npos) << error;
  EXPECT_EQ(error.find(".vq-"), std::string::npos) << error;
  EXPECT_EQ(stagingFiles(ts.root() / "small"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ts.root() / "small/up.bin"));
}

// A ustar header of one regular file.
std::string tarHeader(const std::string& name, std::uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), name.size());
  auto octal = [&](std::size_t at, std::size_t len, unsigned long long v) {
    std::snprintf(h.data() + at, len, "%0*llo", static_cast<int>(len - 1), v);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  std::memset(h.data() + 148, ' ', 8);
  h[156] = '0';
  std::memcpy(h.data() + 257,
              "ustar\0"
              "00",
              8);
  unsigned sum = 0;
  for (unsigned char ch : h) sum += ch;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// The archive is a pipe that this test feeds: an entry of a gibibyte that
// would take the panel a while. Once the panel has begun on it, the client
// goes; the panel stops reading (the feeder's writes fail) and removes its
// staging file, long before the entry's end.
TEST(FilesExtractStop, AnExtractionWhoseClientHasGoneStops) {
  std::signal(SIGPIPE, SIG_IGN);
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  const fs::path fifo = ts.root() / "slow.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::uint64_t size = std::uint64_t(1) << 30;
  std::atomic<std::uint64_t> fed{0};
  std::atomic<int> feedError{0};
  std::atomic<bool> feedDone{false};
  std::atomic<bool> quit{false};
  std::thread feeder([&] {
    int fd = -1;
    // Opened once the panel has it open for reading (never blocking here).
    while (!quit && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(5ms);
    }
    if (fd >= 0) {
      std::string piece = tarHeader("big.bin", size);
      const std::string zeros(64 * 1024, '\0');
      std::size_t at = 0;
      while (!quit && fed < size + 512) {
        const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
            continue;
          }
          feedError = errno;
          break;
        }
        fed += static_cast<std::uint64_t>(n);
        at += static_cast<std::size_t>(n);
        if (at == piece.size()) {
          piece = zeros;
          at = 0;
        }
      }
      ::close(fd);
    }
    feedDone = true;
  });

  RawConnection conn(ts.port());
  ASSERT_TRUE(conn.connected());
  const std::string body = R"({"path":"slow.tar","target":"out"})";
  ASSERT_TRUE(conn.send(
      "POST /api/files/extract HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Cookie: vq_sid=" +
      c.sid() + "\r\nX-CSRF-Token: " + c.csrf() +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body));
  const bool begun = eventually([&] { return fed > (8u << 20); }, 30s);
  conn.close();
  EXPECT_TRUE(begun) << "the panel did not read the archive";
  EXPECT_TRUE(eventually([&] { return feedDone.load(); }, 30s))
      << "still reading after the client left";
  quit = true;
  feeder.join();
  EXPECT_EQ(feedError.load(), EPIPE) << "the panel stopped reading";
  EXPECT_LT(fed.load(), size);
  EXPECT_TRUE(eventually([&] { return stagingFiles(ts.root()).empty(); }))
      << stagingFiles(ts.root()).size() << " staging files left";
  EXPECT_FALSE(fs::exists(ts.root() / "out/big.bin"));
}

}  // namespace
}  // namespace vq::test
