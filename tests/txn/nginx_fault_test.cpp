// Where Nginx's test output says the configuration broke, and which files
// a snapshot saw change: together they decide whether a change is to blame.

#include "txn/nginx_fault.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/files.h"
#include "support/temp_dir.h"
#include "txn/snapshot.h"

namespace vq::txn {
namespace {

using vq::test::writeAll;

TEST(NginxFault, NamesTheFileOfTheFirstError) {
  const struct {
    const char* output;
    const char* file;  // nullptr: none named
  } cases[] = {
      {"nginx: [emerg] unknown directive \"oops\" in /r/vhost/hand.conf:12\n"
       "nginx: configuration file /r/nginx.conf test failed\n",
       "/r/vhost/hand.conf"},
      {"nginx: [warn] the \"ssl\" directive is deprecated in "
       "/r/vhost/a.conf:3\n"
       "nginx: [emerg] unexpected \"}\" in /r/vhost/b c.conf:7\r\n",
       "/r/vhost/b c.conf"},
      {"nginx: [emerg] cannot load certificate \"/r/ssl/a.pem\": "
       "BIO_new_file() failed "
       "(SSL: error:80000002:system library::No such file or directory)\n",
       "/r/ssl/a.pem"},
      {"nginx: [emerg] cannot load certificate key \"/r/ssl/a.key\": "
       "PEM_read_bio() failed\n",
       "/r/ssl/a.key"},
      {"nginx: [emerg] unknown directive \"x\" in C:/vq/nginx/vhost/w.conf:2\n",
       "C:/vq/nginx/vhost/w.conf"},
      {"nginx: [emerg] could not build server_names_hash, you should increase "
       "server_names_hash_bucket_size: 128\n",
       nullptr},
      {"nginx: [warn] conflicting server name \"a\" on 0.0.0.0:80, ignored\n", nullptr},
      {"2026/12/17 08:23:25 [emerg] 24702#24702: unknown directive \"x\" in "
       "/r/v/h.conf:5\n",
       "/r/v/h.conf"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto fault = txn::nginxFault(c.output);
    // An [emerg] line that names no file, as the server_names_hash one, gives no fault at all
    // rather than one with an empty file.
    if (!c.file) {
      EXPECT_FALSE(fault.has_value()) << c.output;
      continue;
    }
    ASSERT_TRUE(fault.has_value()) << c.output;
    EXPECT_EQ(fault->file, c.file) << c.output;
    EXPECT_NE(std::string(c.output).find(fault->line), std::string::npos) << fault->line;
    EXPECT_EQ(fault->line.find('\n'), std::string::npos);
    // The kept line starts at its level: what stands before it is dropped, be it "nginx: " or a
    // date and process number. Searching backwards from position 0 tests the start alone.
    EXPECT_EQ(fault->line.rfind("[emerg] ", 0), 0u) << fault->line;
  }
}

TEST(NginxFault, PathsCompareAsTheSystemNamesThem) {
  const std::vector<std::filesystem::path> files = {"/r/vhost/a.conf", "/r/nginx.conf"};
  EXPECT_TRUE(txn::namesOneOf("/r/vhost/a.conf", files));
  EXPECT_TRUE(txn::namesOneOf("/r/vhost/./a.conf", files));
  EXPECT_FALSE(txn::namesOneOf("/r/vhost/b.conf", files));
  // Whole paths are compared, so the folder of a listed file does not count as listed.
  EXPECT_FALSE(txn::namesOneOf("/r/vhost", files));
}

TEST(NginxFault, ASnapshotTellsWhichFilesChanged) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "vhost";
  std::filesystem::create_directories(folder);
  writeAll(folder / "same.conf", "same");
  writeAll(folder / "edited.conf", "before");
  writeAll(folder / "gone.conf", "gone");
  writeAll(dir.path() / "main.conf", "main");
  const auto files = txn::takeSnapshot({folder, txn::Keep::kFolderFiles});
  const auto main = txn::takeSnapshot(dir.path() / "main.conf");
  // Nothing stands at this path yet. The snapshot holds that absence, so the file written below
  // counts as a change.
  const auto absent = txn::takeSnapshot(dir.path() / "absent.conf");

  writeAll(folder / "edited.conf", "after");
  writeAll(folder / "new.conf", "new");
  std::filesystem::remove(folder / "gone.conf");
  writeAll(dir.path() / "absent.conf", "now here");

  auto changed = txn::changedSince(files);
  // Sorted so that the comparison does not depend on the order in which changedSince lists the
  // files.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (std::vector<std::filesystem::path>{
                         folder / "edited.conf", folder / "gone.conf", folder / "new.conf"}));
  EXPECT_TRUE(txn::changedSince(main).empty());
  EXPECT_EQ(txn::changedSince(absent),
            (std::vector<std::filesystem::path>{dir.path() / "absent.conf"}));
}

}  // namespace
}  // namespace vq::txn
