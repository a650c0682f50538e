#include <gtest/gtest.h>

#include "archive/extract.h"
#include "archive/zip_pack.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "support.h"

namespace vq::server {
namespace {

// Packing and unpacking on Windows: wide names with Chinese letters and
// blanks, the archive written through the platform's new-file call.
TEST(ArchiveWin, ZipRoundTripWithChineseNames) {
  wintest::TempDir dir;
  const fs::path src = dir.path() / pathFromUtf8("中文目录 1");
  ASSERT_TRUE(makeDirs(src / pathFromUtf8("子目录")));
  ASSERT_TRUE(writeFileAtomic(src / pathFromUtf8("说明.txt"), "你好", fs::perms(0644)));
  const std::string big(600 * 1024, 'x');
  ASSERT_TRUE(writeFileAtomic(src / pathFromUtf8("子目录") / "big.bin", big, fs::perms(0644)));

  const fs::path zip = dir.path() / pathFromUtf8("包.zip");
  auto packer = ZipPacker::create(zip);
  ASSERT_TRUE(packer) << packer.error().message;
  ASSERT_TRUE(packer->addTree(src));
  ASSERT_TRUE(packer->finish());
  EXPECT_FALSE(ZipPacker::create(zip));  // never over an existing file

  for (int round = 0; round < 2; ++round) {  // the second over the first
    const fs::path out = dir.path() / pathFromUtf8("解压 目标");
    ASSERT_TRUE(makeDirs(out));
    auto n = extractArchive(ArchiveKind::kZip, zip, out);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 2);
    const fs::path back = out / pathFromUtf8("中文目录 1");
    EXPECT_EQ(*readFile(back / pathFromUtf8("说明.txt")), "你好");
    EXPECT_EQ(*readFile(back / pathFromUtf8("子目录") / "big.bin"), big);
  }
}

}  // namespace
}  // namespace vq::server
