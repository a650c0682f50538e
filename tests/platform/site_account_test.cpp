// The account site code runs as and the hand-over of the folders it writes.
#include "platform/site_account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeAll;

constexpr uid_t kNobody = 65534;

uid_t ownerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

TEST(SiteAccount, TheWantedAccountElseNobody) {
  if (::geteuid() != 0) {
    EXPECT_EQ(siteCodeAccount("nobody"), "") << "a panel not run as root changes no account";
    return;
  }
  EXPECT_EQ(siteCodeAccount("nobody"), "nobody");
  EXPECT_EQ(siteCodeAccount("vq-no-such-account"), "nobody");
  EXPECT_EQ(siteCodeAccount(""), "nobody");
  EXPECT_EQ(siteCodeAccount("root"), "root");
}

// Everything below the folder becomes the account's; nothing a link leads
// to, and no file that has another name elsewhere.
TEST(SiteAccount, HandOverFollowsNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand files over";
  VQ_REQUIRE_SYMLINKS();
  TempDir tmp, outside;
  const fs::path top = tmp.path() / "work";
  writeAll(top / "a" / "b" / "page.class", "x");
  writeAll(top / "log.txt", "x");
  writeAll(outside.path() / "file", "x");
  writeAll(outside.path() / "dir" / "inner", "x");
  fs::create_symlink(outside.path() / "file", top / "to-file");
  fs::create_symlink(outside.path() / "dir", top / "a" / "to-dir");
  fs::create_hard_link(outside.path() / "file", top / "hard");

  // The file with another name is named, and all else handed over.
  auto handed = handOverFolder(top, "nobody");
  ASSERT_FALSE(handed);
  EXPECT_NE(handed.error().message.find("未移交: " + (top / "hard").string()), std::string::npos)
      << handed.error().message;
  struct Case {
    fs::path path;
    uid_t owner;
  } cases[] = {
      {top, kNobody},
      {top / "a", kNobody},
      {top / "a" / "b", kNobody},
      {top / "a" / "b" / "page.class", kNobody},
      {top / "log.txt", kNobody},
      {top / "to-file", kNobody},  // the link itself
      {top / "a" / "to-dir", kNobody},
      {outside.path() / "file", 0},  // also named "hard" inside
      {outside.path() / "dir", 0},
      {outside.path() / "dir" / "inner", 0},
      {outside.path(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerOf(c.path), c.owner) << c.path;

  EXPECT_TRUE(handOverFolder(tmp.path() / "missing", "nobody"));
  fs::create_symlink(outside.path(), tmp.path() / "linked");
  EXPECT_FALSE(handOverFolder(tmp.path() / "linked", "nobody"));
  EXPECT_EQ(ownerOf(outside.path()), 0u);
  EXPECT_FALSE(handOverFolder(top, "vq-no-such-account"));
}

}  // namespace
}  // namespace vq::platform
