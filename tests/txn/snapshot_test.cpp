// Snapshots put a path back as they saw it: a file's bytes and mode or its
// absence, a folder's own files, a folder's existence.

#include "txn/snapshot.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::txn {
namespace {

using vq::test::readAll;
using vq::test::writeAll;

TEST(Snapshot, FilesComeBackAsTheyWere) {
  test::TempDir dir;
  const std::filesystem::path kept = dir.path() / "kept.conf";
  const std::filesystem::path absent = dir.path() / "absent.conf";
  writeAll(kept, "before");
  std::filesystem::permissions(kept, std::filesystem::perms(0600));
  const auto a = txn::takeSnapshot(kept);
  const auto b = txn::takeSnapshot(absent);
  EXPECT_TRUE(a.taken && a.existed);
  EXPECT_TRUE(b.taken && !b.existed);
  writeAll(kept, "after");
  std::filesystem::permissions(kept, std::filesystem::perms(0644));
  writeAll(absent, "new");
  ASSERT_TRUE(txn::restoreSnapshot(a));
  ASSERT_TRUE(txn::restoreSnapshot(b));
  EXPECT_EQ(readAll(kept), "before");
  EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0600));
  EXPECT_FALSE(std::filesystem::exists(absent));

  // A folder where a file was expected cannot be kept, nor is it touched.
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_FALSE(txn::takeSnapshot(dir.path() / "folder").taken);
}

TEST(Snapshot, AFolderGetsItsOwnFilesBackAndLosesNewOnes) {
  test::TempDir dir;
  const std::filesystem::path vhost = dir.path() / "vhost";
  writeAll(vhost / "a.conf", "a");
  writeAll(vhost / "b.conf.bak", "b");
  writeAll(vhost / "extra" / "a.conf", "inner");
  const auto snap = txn::takeSnapshot({vhost, txn::Keep::kFolderFiles});
  ASSERT_TRUE(snap.taken);
  writeAll(vhost / "a.conf", "changed");
  std::filesystem::remove(vhost / "b.conf.bak");
  writeAll(vhost / "c.conf", "new");
  writeAll(vhost / "extra" / "c.conf", "inner new");
  ASSERT_TRUE(txn::restoreSnapshot(snap));
  EXPECT_EQ(readAll(vhost / "a.conf"), "a");
  EXPECT_EQ(readAll(vhost / "b.conf.bak"), "b");
  EXPECT_FALSE(std::filesystem::exists(vhost / "c.conf"));
  // Subfolders are theirs to keep.
  EXPECT_EQ(readAll(vhost / "extra" / "c.conf"), "inner new");

  // A folder that was not there goes again once empty.
  const std::filesystem::path fresh = dir.path() / "fresh";
  const auto files = txn::takeSnapshot({fresh, txn::Keep::kFolderFiles});
  const auto folder = txn::takeSnapshot({fresh / "sub", txn::Keep::kFolder});
  writeAll(fresh / "sub" / "x", "x");
  std::filesystem::remove(fresh / "sub" / "x");
  writeAll(fresh / "y.conf", "y");
  ASSERT_TRUE(txn::restoreSnapshot(folder));
  ASSERT_TRUE(txn::restoreSnapshot(files));
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A folder that existed stays, whatever it holds now.
  std::filesystem::create_directories(dir.path() / "www");
  const auto www = txn::takeSnapshot({dir.path() / "www", txn::Keep::kFolder});
  writeAll(dir.path() / "www" / "index.html", "x");
  ASSERT_TRUE(txn::restoreSnapshot(www));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "www" / "index.html"));
}

}  // namespace
}  // namespace vq::txn
