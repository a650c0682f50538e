// A site's code swapping folders of its own for links to folders it may not
// touch while the administrator pastes its files: whatever the timing, a
// copy reads nothing through such a link and writes nothing through one,
// and a move across file systems removes nothing outside what it moved.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fileops/files_paths.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/swap_loop.h"

namespace vq::features::files {
namespace {

namespace fs = std::filesystem;
using vq::test::writeAll;

constexpr int kPairs = 8;
constexpr int kRounds = 30;

// The names of the regular files anywhere below folder, links not followed.
std::set<std::string> fileNamesBelow(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file() && !e.is_symlink()) out.insert(e.path().filename().string());
  }
  return out;
}

// Folders d<i>/sub with a file beside links l<i> to target.
void plantPairs(const fs::path& folder, const fs::path& target) {
  for (int i = 0; i < kPairs; ++i) {
    writeAll(folder / ("d" + std::to_string(i)) / "sub" / ("x" + std::to_string(i)), "x");
    fs::create_directory_symlink(target, folder / ("l" + std::to_string(i)));
  }
}

class FilesSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    // secret/sub holds what the site may not read; its look-alike layout
    // is what a walk led through a link would take for its own.
    for (int i = 0; i < 20; ++i)
      writeAll(secret / "sub" / ("secret-file-" + std::to_string(i)), "secret");
    fs::permissions(secret, fs::perms::owner_all);
    secretNames = fileNamesBelow(secret);
  }
  void TearDown() override { fileops::setRenameFailsForTest(false); }

  test::HttpResponse paste(std::string_view op, const std::string& from, std::string_view to) {
    json::Value body = json::Value::object();
    body["op"] = op;
    body["paths"] = std::vector<std::string>{from};
    body["dest"] = to;
    return c.post("/api/files/paste", json::write(body));
  }

  test::TempDir outside;
  const fs::path secret = outside.path() / "secret";
  std::set<std::string> secretNames;
  test::TestServer ts;
  test::HttpClient c = ts.loggedInClient();
};

TEST_F(FilesSwap, ACopyOrAMoveReadsAndRemovesNothingThroughASwappedLink) {
  fileops::setRenameFailsForTest(true);  // a cut takes the copy-and-remove road
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "src" + std::to_string(round);
    plantPairs(ts.root() / "www/a" / name, secret);
    const std::string op = round % 2 == 0 ? "copy" : "cut";
    test::HttpResponse res;
    {
      test::SwapLoop swap(ts.root() / "www/a" / name, test::folderLinkPairs(kPairs));
      ASSERT_TRUE(swap.holding());
      fs::create_directories(ts.root() / "www/b");
      res = paste(op, "www/a/" + name, "www/b");
    }
    EXPECT_TRUE(res.status == 200 || res.status == 500) << res.body;
    ASSERT_EQ(fileNamesBelow(secret), secretNames) << op << ": " << res.body;
    for (const auto& file : fileNamesBelow(ts.root() / "www/b" / name)) {
      EXPECT_EQ(secretNames.count(file), 0u) << op << " read " << file << " through a link";
    }
  }
}

TEST_F(FilesSwap, ACopyOntoAFolderWritesNothingThroughASwappedLink) {
  const fs::path target = outside.path() / "target";
  fs::create_directories(target / "sub");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "site" + std::to_string(round);
    for (int i = 0; i < kPairs; ++i)
      writeAll(ts.root() / "www/a" / name / ("d" + std::to_string(i)) / "sub/new.txt", "new");
    plantPairs(ts.root() / "www/b" / name, target);
    test::HttpResponse res;
    {
      test::SwapLoop swap(ts.root() / "www/b" / name, test::folderLinkPairs(kPairs));
      ASSERT_TRUE(swap.holding());
      res = paste("copy", "www/a/" + name, "www/b");
    }
    EXPECT_TRUE(res.status == 200 || res.status == 500) << res.body;
    ASSERT_TRUE(fs::is_empty(target / "sub")) << res.body;
    ASSERT_EQ(fs::symlink_status(target / "sub").type(), fs::file_type::directory);
  }
}

TEST_F(FilesSwap, AZipReadsNothingThroughASwappedLink) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "packed" + std::to_string(round);
    plantPairs(ts.root() / "www/a" / name, secret);
    test::HttpResponse res;
    {
      test::SwapLoop swap(ts.root() / "www/a" / name, test::folderLinkPairs(kPairs));
      ASSERT_TRUE(swap.holding());
      json::Value body = json::Value::object();
      body["dir"] = "www/a";
      body["paths"] = std::vector<std::string>{"www/a/" + name};
      body["name"] = name;
      res = c.post("/api/files/zip", json::write(body));
    }
    ASSERT_EQ(res.status, 200) << res.body;
    // Names stand in the zip's headers as they are.
    const std::string zip = test::readAll(ts.root() / "www/a" / (name + ".zip"));
    EXPECT_EQ(zip.find("secret-file-"), std::string::npos) << "packed through a link";
  }
}

}  // namespace
}  // namespace vq::features::files
