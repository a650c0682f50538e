#include <gtest/gtest.h>

#include "archive/extract.h"
#include "archive/zip_pack.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "support.h"
#include "support/archives.h"

namespace vq::server {

namespace fs = std::filesystem;
namespace {

// Packing and unpacking on Windows: wide names with Chinese letters and
// blanks, the archive written through the platform's new-file call.
TEST(ArchiveWin, ZipRoundTripWithChineseNames) {
  wintest::TempDir dir;
  const fs::path src = dir.path() / platform::pathFromUtf8("中文目录 1");
  ASSERT_TRUE(platform::makeDirs(src / platform::pathFromUtf8("子目录")));
  ASSERT_TRUE(
      platform::writeFileAtomic(src / platform::pathFromUtf8("说明.txt"), "你好", fs::perms(0644)));
  const std::string big(600 * 1024, 'x');
  ASSERT_TRUE(platform::writeFileAtomic(src / platform::pathFromUtf8("子目录") / "big.bin", big,
                                        fs::perms(0644)));

  const fs::path zip = dir.path() / platform::pathFromUtf8("包.zip");
  auto packer = archive::ZipPacker::create(zip);
  ASSERT_TRUE(packer) << packer.error().message;
  ASSERT_TRUE(packer->addTree(src));
  ASSERT_TRUE(packer->finish());
  EXPECT_FALSE(archive::ZipPacker::create(zip));  // never over an existing file

  for (int round = 0; round < 2; ++round) {  // the second over the first
    const fs::path out = dir.path() / platform::pathFromUtf8("解压 目标");
    ASSERT_TRUE(platform::makeDirs(out));
    auto n = archive::extractArchive(archive::ArchiveKind::kZip, zip, out);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2);
    const fs::path back = out / platform::pathFromUtf8("中文目录 1");
    EXPECT_EQ(*platform::readFile(back / platform::pathFromUtf8("说明.txt")), "你好");
    EXPECT_EQ(*platform::readFile(back / platform::pathFromUtf8("子目录") / "big.bin"), big);
  }
}

// A tar.gz goes through the reader, the CRC thread and the writer lanes,
// which hand the reader's blocks back and forth and end with each
// extraction: a few rounds of it on Windows's threads.
TEST(ArchiveWin, TarGzThroughTheLanesManyTimes) {
  wintest::TempDir dir;
  std::vector<test::ArchiveItem> items;
  std::string chunk;
  for (int i = 0; chunk.size() < 300 * 1024; ++i) chunk += std::to_string(i * 7919 % 100003) + " ";
  for (int i = 0; i < 12; ++i) {
    items.push_back(test::fileItem("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
                                   chunk.substr(static_cast<std::size_t>(i) * 1000)));
  }
  const fs::path tgz = dir.path() / "many.tar.gz";
  ASSERT_TRUE(platform::writeFileAtomic(tgz, test::makeArchive(test::ArchiveFormat::kTgz, items),
                                        fs::perms(0644)));
  for (int round = 0; round < 10; ++round) {
    const fs::path out = dir.path() / ("out" + std::to_string(round));
    ASSERT_TRUE(platform::makeDirs(out));
    auto n = archive::extractArchive(archive::ArchiveKind::kTgz, tgz, out);
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(*n, 12);
    EXPECT_EQ(*platform::readFile(out / "d2" / "f11.txt"), chunk.substr(11000));
  }
}

}  // namespace
}  // namespace vq::server
