// Snapshots put a path back as they saw it: a file's bytes and mode or its
// absence, a folder's own files, a folder's existence.

#include "txn/snapshot.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::server {
namespace {

using test::readAll;
using test::writeAll;

TEST(Snapshot, FilesComeBackAsTheyWere) {
  test::TempDir dir;
  const fs::path kept = dir.path() / "kept.conf";
  const fs::path absent = dir.path() / "absent.conf";
  writeAll(kept, "before");
  fs::permissions(kept, fs::perms(0600));
  const auto a = takeSnapshot(kept);
  const auto b = takeSnapshot(absent);
  EXPECT_TRUE(a.taken && a.existed);
  EXPECT_TRUE(b.taken && !b.existed);
  writeAll(kept, "after");
  fs::permissions(kept, fs::perms(0644));
  writeAll(absent, "new");
  ASSERT_TRUE(restoreSnapshot(a));
  ASSERT_TRUE(restoreSnapshot(b));
  EXPECT_EQ(readAll(kept), "before");
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_FALSE(fs::exists(absent));

  // A folder where a file was expected cannot be kept, nor is it touched.
  fs::create_directories(dir.path() / "folder");
  EXPECT_FALSE(takeSnapshot(dir.path() / "folder").taken);
}

TEST(Snapshot, AFolderGetsItsOwnFilesBackAndLosesNewOnes) {
  test::TempDir dir;
  const fs::path vhost = dir.path() / "vhost";
  writeAll(vhost / "a.conf", "a");
  writeAll(vhost / "b.conf.bak", "b");
  writeAll(vhost / "extra" / "a.conf", "inner");
  const auto snap = takeSnapshot({vhost, Keep::kFolderFiles});
  ASSERT_TRUE(snap.taken);
  writeAll(vhost / "a.conf", "changed");
  fs::remove(vhost / "b.conf.bak");
  writeAll(vhost / "c.conf", "new");
  writeAll(vhost / "extra" / "c.conf", "inner new");
  ASSERT_TRUE(restoreSnapshot(snap));
  EXPECT_EQ(readAll(vhost / "a.conf"), "a");
  EXPECT_EQ(readAll(vhost / "b.conf.bak"), "b");
  EXPECT_FALSE(fs::exists(vhost / "c.conf"));
  // Subfolders are theirs to keep.
  EXPECT_EQ(readAll(vhost / "extra" / "c.conf"), "inner new");

  // A folder that was not there goes again once empty.
  const fs::path fresh = dir.path() / "fresh";
  const auto files = takeSnapshot({fresh, Keep::kFolderFiles});
  const auto folder = takeSnapshot({fresh / "sub", Keep::kFolder});
  writeAll(fresh / "sub" / "x", "x");
  fs::remove(fresh / "sub" / "x");
  writeAll(fresh / "y.conf", "y");
  ASSERT_TRUE(restoreSnapshot(folder));
  ASSERT_TRUE(restoreSnapshot(files));
  EXPECT_FALSE(fs::exists(fresh));

  // A folder that existed stays, whatever it holds now.
  fs::create_directories(dir.path() / "www");
  const auto www = takeSnapshot({dir.path() / "www", Keep::kFolder});
  writeAll(dir.path() / "www" / "index.html", "x");
  ASSERT_TRUE(restoreSnapshot(www));
  EXPECT_TRUE(fs::exists(dir.path() / "www" / "index.html"));
}

}  // namespace
}  // namespace vq::server
