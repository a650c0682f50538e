// The recycle bin on a real temporary root: moving in, listing, restoring,
// purging and clearing.

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fileops/files_paths.h"
#include "fileops/recycle.h"
#include "fileops/recycle_index.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/http_client.h"

namespace vq::fileops {
namespace {

// Declared ahead of its definition because the fixture's expectRestoreFails takes it by reference,
// which needs no complete type.
struct FailedRestoreCase;

using vq::test::writeAll;

// A failed read, for whatever reason, yields "<missing>" instead of an error, so comparing the
// text with the expected content also checks that the file is there.
std::string readText(const std::filesystem::path& p) {
  auto r = platform::readFile(p);
  return r ? *r : "<missing>";
}

// Fixture that gives each test a temporary root of its own. It does not create the bin: tests that
// begin with moveToRecycle leave that to the call, and several that plant entries by hand create
// the folder first. The helpers take root-relative names, so a test can name the same object on
// disk and in a record.
class Recycle : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both switches take no root and so hold for the whole process. Resetting them here, and not
    // at the end of a test, also covers a test that an ASSERT or a skip ended early; otherwise the
    // next test would run with failing renames or a kept order.
    fileops::setRenameFailsForTest(false);
    fileops::keepRecentListingsForTest(false);
  }
  std::filesystem::path at(std::string_view rel) const { return root() / rel; }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bin() const { return fileops::recycleDir(root()); }

  // Recycles root-relative rel and answers the identifier.
  std::string recycle(std::string_view rel, std::string_view source = "files") {
    // The path to move and the origin to record are separate arguments; this helper derives both
    // from rel. On failure the test is marked failed and goes on with an empty identifier.
    auto id = fileops::moveToRecycle(root(), at(rel), rel, source);
    EXPECT_TRUE(id) << rel << ": " << id.error().message;
    return id ? *id : "";
  }

  // Writes an entry under the n-th identifier whose restore must fail, and
  // checks that it does and leaves the entry as it was.
  void expectRestoreFails(const FailedRestoreCase& c, int n);

  fileops::RecycleItem record(const std::string& id) {
    fileops::RecycleItem item;
    // A missing or damaged record fails the expectation but still returns a default item, so the
    // caller's own checks run on empty fields and fail as well.
    auto v = json::parse(readText(fileops::recycleMetaPath(root(), id)));
    EXPECT_TRUE(v && json::decode(*v, item)) << id;
    return item;
  }

  test::TempDir dir_;
};

TEST_F(Recycle, MovingAFileWritesItsRecord) {
  writeAll(at("www/a.txt"), "hello");
  std::string id = recycle("www/a.txt");
  // The identifier is a run of digits, an underscore and six lower-case hex digits. Listings order
  // entries by it, so its shape matters beyond being unique.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+_[0-9a-f]{6}"))) << id;
  EXPECT_FALSE(std::filesystem::exists(at("www/a.txt")));
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), id)), "hello");

  std::string text = readText(fileops::recycleMetaPath(root(), id));
  EXPECT_EQ(text.back(), '}') << "no final line feed";
  // The comparison is on raw text, so it fixes the key order and the absence of blanks too. Only
  // the time varies: the prefix stops at the opening quote of deletedAt, and the suffix below
  // starts at its closing quote.
  EXPECT_TRUE(text.starts_with(R"({"id":")" + id +
                               R"(","name":"a.txt","originalPath":"www/a.txt",)"
                               R"("isDir":false,"size":5,"deletedAt":")"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(","source":"files"})")) << text;
  auto item = record(id);
  // Whole seconds only, followed by either Z or a numeric offset, so the pattern holds whatever
  // the time zone of the machine.
  EXPECT_TRUE(std::regex_match(item.deletedAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << item.deletedAt;
  EXPECT_TRUE(test::hasMode(fileops::recycleMetaPath(root(), id), std::filesystem::perms(0644)));
}

TEST_F(Recycle, FolderSizeSumsItsFilesAndOriginIsNormalised) {
  writeAll(at("www/site/index.php"), "12345");
  writeAll(at("www/site/css/a.css"), "123");
  // The origin is given with a leading separator and backslashes while the path to move is the
  // real one. The record must hold "www/site", and a name taken from its last part.
  auto id = fileops::moveToRecycle(root(), at("www/site"), "\\www\\site", "site");
  ASSERT_TRUE(id);
  auto item = record(*id);
  EXPECT_TRUE(item.isDir);
  // 5 bytes of index.php and 3 of css/a.css, so files in subfolders count as well.
  EXPECT_EQ(item.size, 8);
  EXPECT_EQ(item.originalPath, "www/site");
  EXPECT_EQ(item.name, "site");
  EXPECT_EQ(item.source, "site");
  writeAll(at("www/b.txt"), "b");
  // The source is a free label: a text that is none of the usual words is stored unchanged.
  auto id2 = fileops::moveToRecycle(root(), at("www/b.txt"), "/www/b.txt", "自定义标签");
  ASSERT_TRUE(id2);
  EXPECT_EQ(record(*id2).originalPath, "www/b.txt");
  EXPECT_EQ(record(*id2).source, "自定义标签");
}

TEST_F(Recycle, FolderSizeLeavesLinksOut) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("www/site/index.php"), "12345");
  std::filesystem::create_symlink("/etc/passwd", at("www/site/link"));  // not counted, not followed
  const std::string id = recycle("www/site");
  EXPECT_EQ(record(id).size, 5);
  // symlink_status looks at the link itself. A check that follows links would describe the target
  // and could not show that the link was moved as a link.
  EXPECT_TRUE(std::filesystem::is_symlink(
      std::filesystem::symlink_status(fileops::recycleItemPath(root(), id) / "link")));
}

TEST_F(Recycle, RefusesTheBinAndEverythingAroundOrInsideIt) {
  writeAll(at("panel/config/config.json"), "{}");
  writeAll(at("www/a.txt"), "a");
  std::string inside = recycle("www/a.txt");
  // An ordinary name that merely begins with two dots. A check that looks for a leading ".." in
  // the relative path, and not for a whole ".." part, would take it for something outside the bin.
  writeAll(at("panel/recycle/..cache"), "c");

  // The root and the panel folder are refused because they contain the bin, which would have to
  // move into itself. The list also spells them with a trailing separator and by way of "www/..",
  // so the test must be on the resolved place and not on the text.
  const std::filesystem::path refused[] = {
      root(),
      root() / "",
      at("panel"),
      at("panel/"),
      at("panel/recycle"),
      at("www/../panel"),
      fileops::recycleItemPath(root(), inside),
      fileops::recycleMetaPath(root(), inside),
      at("panel/recycle/..cache"),
  };
  for (const auto& p : refused) {
    EXPECT_FALSE(fileops::moveToRecycle(root(), p, "x", "files")) << p;
  }
  EXPECT_TRUE(std::filesystem::exists(at("panel/config/config.json")));
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleItemPath(root(), inside)));
  // One entry remains, the one made at the start: the refused moves wrote no records, and the
  // stray "..cache" is not counted.
  auto page = fileops::listRecycle(root(), 1, 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 1);
}

TEST_F(Recycle, TheBinReachedThroughALinkIsStillTheBin) {
  VQ_REQUIRE_SYMLINKS();
  writeAll(at("panel/config/config.json"), "{}");
  writeAll(at("www/a.txt"), "a");
  std::string inside = recycle("www/a.txt");
  // One link leads to the folder above the bin and one to the bin itself, so the loop below enters
  // the bin both through a parent and directly, the second time down to an existing item.
  std::filesystem::create_symlink(at("panel"), at("www/lp"));
  std::filesystem::create_symlink(at("panel/recycle"), at("www/lbin"));
  EXPECT_FALSE(fileops::isInRecycle(root(), at("www/lp")))
      << "the link itself lies outside the bin";
  for (const auto& p : {at("www/lp/recycle"), at("www/lbin/") / inside}) {
    EXPECT_TRUE(fileops::isInRecycle(root(), p)) << p;
    EXPECT_FALSE(fileops::moveToRecycle(root(), p, "x", "files")) << p;
  }
  EXPECT_TRUE(fileops::isInRecycle(root(), at("www/lp/recycle/x")));
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleItemPath(root(), inside)));

  // A link to the panel folder is an object of its own: it goes, its target
  // stays.
  std::string linkId = recycle("www/lp");
  EXPECT_TRUE(std::filesystem::is_symlink(
      std::filesystem::symlink_status(fileops::recycleItemPath(root(), linkId))));
  EXPECT_TRUE(std::filesystem::exists(at("panel/config/config.json")));
}

TEST_F(Recycle, IsInRecycle) {
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(at("www"));
  // The answers follow whole path parts after "." and ".." are worked out: "a/../b" stays inside,
  // "recycle/../config" leaves, and "recyclex" only shares the first letters. A relative path is
  // not taken as relative to the root, so the last case is false.
  struct Case {
    std::filesystem::path path;
    bool want;
  } cases[] = {
      {bin(), true},
      {bin() / "", true},
      {bin() / "x", true},
      {bin() / "..cache", true},
      {bin() / "a" / ".." / "b", true},
      {at("panel"), false},
      {root(), false},
      {at("panel/recyclex"), false},
      {at("panel/recycle/../config"), false},
      {"panel/recycle/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileops::isInRecycle(root(), c.path), c.want) << c.path;
}

// The number goes before the last extension: "archive.tar.gz" becomes "archive.tar(1).gz". A name
// that starts with its only dot has nothing before the extension, hence "(1).htaccess". Folders
// follow the same rule, so "my.data" becomes "my(1).data".
TEST_F(Recycle, RestoreNamesBesideATakenPlace) {
  struct Case {
    const char* rel;
    bool folder;
    const char* first;
    const char* second;
  } cases[] = {
      {"www/index.php", false, "www/index(1).php", "www/index(2).php"},
      {"www/.htaccess", false, "www/(1).htaccess", "www/(2).htaccess"},
      {"www/site", true, "www/site(1)", "www/site(2)"},
      {"www/my.data", true, "www/my(1).data", "www/my(2).data"},
      {"www/archive.tar.gz", false, "www/archive.tar(1).gz", "www/archive.tar(2).gz"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    // Rounds 0 and 1 are written and recycled, round 2 is written and left in place. The content
    // is the round number, which shows later which copy ended up under which name.
    for (int i = 0; i < 3; ++i) {
      if (c.folder) {
        writeAll(at(c.rel) / "f", std::to_string(i));
      } else {
        writeAll(at(c.rel), std::to_string(i));
      }
      if (i < 2) ids.push_back(recycle(c.rel));
    }
    // The place is taken by the third copy: each restore goes beside it.
    auto out = fileops::restoreRecycle(root(), ids);
    EXPECT_EQ(out.done, 2) << c.rel << " " << out.failureText();
    auto content = [&](const char* rel) { return readText(c.folder ? at(rel) / "f" : at(rel)); };
    EXPECT_EQ(content(c.rel), "2") << c.rel;
    EXPECT_EQ(content(c.first), "0") << c.rel;
    EXPECT_EQ(content(c.second), "1") << c.rel;
    EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), ids[0])));
  }
}

TEST_F(Recycle, RestoreCreatesTheMissingParent) {
  writeAll(at("www/deep/er/a.txt"), "a");
  std::string id = recycle("www/deep/er/a.txt");
  // Removes two levels, "deep" and "er", so the restore has to create a chain of folders and not
  // just one.
  std::filesystem::remove_all(at("www/deep"));
  auto out = fileops::restoreRecycle(root(), {id});
  EXPECT_EQ(out.done, 1) << out.failureText();
  EXPECT_EQ(readText(at("www/deep/er/a.txt")), "a");
}

TEST_F(Recycle, RestoreReportsEachFailureAndGoesOn) {
  writeAll(at("www/a.txt"), "a");
  writeAll(at("www/b.txt"), "b");
  std::string a = recycle("www/a.txt");
  std::string b = recycle("www/b.txt");
  // Leaves a record without its item. The restore reports it and drops the useless record, then
  // still handles b, which comes after it in the list.
  std::filesystem::remove(fileops::recycleItemPath(root(), a));
  auto out = fileops::restoreRecycle(root(), {a, b});
  EXPECT_EQ(out.done, 1);
  EXPECT_EQ(out.failureText(), a + ": 回收站实体不存在; ");
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), a)));
  EXPECT_EQ(readText(at("www/b.txt")), "b");

  // Malformed identifiers get the same answer as a well-formed one that does not exist, "nosuch".
  // None may be skipped silently: seven in, seven failures out.
  auto bad = fileops::restoreRecycle(root(), {"..", "a/b", "a\\b", "", ".", "x ", "nosuch"});
  EXPECT_EQ(bad.done, 0);
  ASSERT_EQ(bad.failures.size(), 7u);
  for (const auto& f : bad.failures) EXPECT_EQ(f.reason, "元数据不存在") << f.id;
}

// A failing entry stays in the bin exactly as it was.
struct FailedRestoreCase {
  const char* record;  // the record's text; "{id}" is replaced
  const char* reason;  // "": any
};

void Recycle::expectRestoreFails(const FailedRestoreCase& c, int n) {
  // The number n becomes the hex part, so 0 gives "1000_000000". Entries planted by one test must
  // differ in n, or a later one would overwrite an earlier one.
  std::string id = fmt::format("1000_{:06x}", n);
  std::string rec = std::regex_replace(c.record, std::regex(R"(\{id\})"), id);
  writeAll(fileops::recycleMetaPath(root(), id), rec);
  writeAll(fileops::recycleItemPath(root(), id), "item");
  auto out = fileops::restoreRecycle(root(), {id});
  EXPECT_EQ(out.done, 0) << rec;
  ASSERT_EQ(out.failures.size(), 1u) << rec;
  if (*c.reason) {
    EXPECT_EQ(out.failures[0].reason, c.reason) << rec;
  }
  // Both the item and the record are compared by content, so a restore that moved the item and put
  // something else back would be noticed too.
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), id)), "item") << rec;
  EXPECT_EQ(readText(fileops::recycleMetaPath(root(), id)), rec) << rec;
}

TEST_F(Recycle, FailedRestoreLeavesTheEntryInTheBin) {
  std::filesystem::create_directories(bin());
  // The origin is checked again at restore time because the record is a file that can hold
  // anything. Refused are paths that leave the root, the root itself (empty or "/"), and the bin.
  // The last case passes those checks and fails only on disk, so its reason is left open.
  const FailedRestoreCase cases[] = {
      {"not json", "元数据损坏"},
      {R"({"id":"{id}","originalPath":"../escape.txt"})", "原始路径不合法"},
      {R"({"id":"{id}","originalPath":"www/../../escape.txt"})", "原始路径不合法"},
      {R"({"id":"{id}","originalPath":""})", "原始路径不合法"},
      {R"({"id":"{id}","originalPath":"/"})", "原始路径不合法"},
      {R"({"id":"{id}","originalPath":"panel/recycle/x"})", "原始路径不合法"},
      {R"({"id":"{id}","originalPath":"www/file.txt/x.txt"})", ""},  // parent is a file
  };
  writeAll(at("www/file.txt"), "f");
  int n = 0;
  for (const auto& c : cases) expectRestoreFails(c, n++);
  EXPECT_FALSE(std::filesystem::exists(root().parent_path() / "escape.txt"));
}

TEST_F(Recycle, FailedRestoreThroughALinkOutOfTheRootLeavesTheEntryInTheBin) {
  VQ_REQUIRE_SYMLINKS();
  test::TempDir outside;
  std::filesystem::create_directories(bin());
  std::filesystem::create_directories(at("www"));
  std::filesystem::create_symlink(outside.path(), at("www/out"));
  // As text this origin lies inside the root; only following the link "out" shows that it ends
  // elsewhere. The check therefore has to resolve the parent on disk.
  expectRestoreFails({R"({"id":"{id}","originalPath":"www/out/x.txt"})", "原始路径不合法"}, 0);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(Recycle, TakingBackPutsTheItemWhereItWasAndDropsTheRecord) {
  writeAll(at("www/site/index.html"), "page");
  const std::string id = recycle("www/site", "site");
  // Here the caller names the destination, and the origin in the record is not what the test
  // relies on. Unlike restoreRecycle, a taken place is a failure and leads to no numbered name
  // beside it.
  ASSERT_TRUE(fileops::takeBackFromRecycle(root(), id, at("www/site")));
  EXPECT_EQ(readText(at("www/site/index.html")), "page");
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleItemPath(root(), id)));
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), id)));

  // Something new in the place is neither merged into nor replaced.
  const std::string again = recycle("www/site", "site");
  writeAll(at("www/site/new.txt"), "new");
  EXPECT_FALSE(fileops::takeBackFromRecycle(root(), again, at("www/site")));
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), again) / "index.html"), "page");
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleMetaPath(root(), again)));
  EXPECT_FALSE(std::filesystem::exists(at("www/site/index.html")));
  EXPECT_FALSE(fileops::takeBackFromRecycle(root(), "../x", at("www/x")));
}

TEST_F(Recycle, PurgeCountsWhatWentAndSkipsInvalidIdentifiers) {
  writeAll(at("www/a.txt"), "a");
  writeAll(at("www/d/x"), "x");
  std::string a = recycle("www/a.txt");
  std::string d = recycle("www/d");
  writeAll(at("panel/keep"), "keep");
  writeAll(root().parent_path() / (root().filename().string() + "-sibling"), "s");
  // The third identifier is well formed but has no entry and counts as done, since nothing of it
  // is left: 2 + 1 = 3. The remaining six are malformed and appear neither in done nor in
  // failures.
  auto out =
      fileops::purgeRecycle(root(), {a, d, "1_000000", "..", ".", "", "a/b", "..\\keep", "x "});
  EXPECT_EQ(out.done, 3) << "two entries and one already gone";
  EXPECT_TRUE(out.failures.empty());
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleItemPath(root(), a)));
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), d)));
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleItemPath(root(), d)));
  EXPECT_EQ(readText(at("panel/keep")), "keep");
  EXPECT_TRUE(std::filesystem::exists(bin()));
  // The file lies beside the temporary root and not in it, so the test removes it itself.
  std::filesystem::remove(root().parent_path() / (root().filename().string() + "-sibling"));
}

TEST_F(Recycle, ListingPagesSortsAndTidies) {
  // Asks before the bin folder exists: that is an empty listing, not an error. Page 0 and size 0
  // are answered as page 1 and size 20.
  auto empty = fileops::listRecycle(root(), 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_EQ(empty->page, 1);
  EXPECT_EQ(empty->size, 20);
  EXPECT_TRUE(empty->items.empty());

  std::filesystem::create_directories(bin());
  for (int i = 0; i < 5; ++i) {
    // Yields 100_000000 to 104_000004, with dates rising in step, so ordering by identifier and by
    // date agree and newest first begins with 104.
    std::string id = fmt::format("{}_00000{}", 100 + i, i);
    writeAll(fileops::recycleItemPath(root(), id), "x");
    writeAll(fileops::recycleMetaPath(root(), id),
             fmt::format(R"({{"id":"{}","deletedAt":"2026-01-0{}T10:00:00Z"}})", id, i + 1));
  }
  // Four things that must not count: text that is no JSON, a record whose identifier is malformed,
  // a record whose item is missing, and a folder with a record's name. Only the third is deleted
  // by the listing; the two records that cannot be understood stay.
  writeAll(fileops::recycleMetaPath(root(), "broken"), "{not json");
  writeAll(fileops::recycleMetaPath(root(), "badid"), R"({"id":"../x"})");
  writeAll(fileops::recycleMetaPath(root(), "999_ffffff"),
           R"({"id":"999_ffffff"})");  // no item
  std::filesystem::create_directories(bin() / "dir.json");

  // With five entries in pages of two, page 3 skips four and shows the last, and page 4 is empty.
  // A negative page reads as the first. For the largest values, (page - 1) * size does not fit in
  // 64 bits, so the offset must not be formed by plain multiplication.
  struct Case {
    int64_t page, size;
    std::vector<std::string> ids;
  } cases[] = {
      {1, 20, {"104_000004", "103_000003", "102_000002", "101_000001", "100_000000"}},
      {1, 2, {"104_000004", "103_000003"}},
      {3, 2, {"100_000000"}},
      {4, 2, {}},
      {-1, 1000, {"104_000004", "103_000003", "102_000002", "101_000001", "100_000000"}},
      {INT64_MAX, INT64_MAX, {}},
  };
  for (const auto& c : cases) {
    auto got = fileops::listRecycle(root(), c.page, c.size);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->total, 5);
    std::vector<std::string> ids;
    for (const auto& item : got->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids) << c.page << "/" << c.size;
  }
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), "999_ffffff")))
      << "stale record deleted";
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleMetaPath(root(), "broken")))
      << "undecodable record kept";
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleMetaPath(root(), "badid")));
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytesRead() {
  // The file is a list of "name: value" pairs. The rchar counter also includes reads served from
  // the cache, so repeated runs measure alike. Without the file the answer is 0.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A page of a large bin is told and ordered by the entries' names: it reads
// the records it shows, whatever the number of entries.
TEST_F(Recycle, APageOfAManyEntryBinReadsOnlyItsOwnRecords) {
  std::filesystem::create_directories(bin());
  // Fewer under Wine, whose file calls are slow: still many pages.
  const int kEntries = platform::isWindows() ? 2500 : 20000;
  const std::string filler(200, 'f');  // a record of the usual size
  for (int i = 0; i < kEntries; ++i) {
    // The digits grow with i, so the newest entry has index kEntries - 1 and an entry's expected
    // place can be computed.
    const std::string id = fmt::format("{}_{:06x}", 1700000000000000000LL + i, i);
    writeAll(fileops::recycleItemPath(root(), id), "");
    writeAll(fileops::recycleMetaPath(root(), id),
             fmt::format(R"({{"id":"{}","name":"{}","source":"files"}})", id, filler));
  }
  // With 20000 entries, page 500 of 20 starts at index 19999 - 499 * 20 = 10019, and page 1001 is
  // one past the end. The last case asks for 3000 but pages are capped at 1000, so its second page
  // starts 1000 below the newest.
  struct Case {
    int64_t page, size;
    int first;  // the index of the newest entry shown
    std::size_t shown;
  } cases[] = {{1, 20, kEntries - 1, 20},
               {kEntries / 40, 20, kEntries - 1 - (kEntries / 40 - 1) * 20, 20},
               {kEntries / 20 + 1, 20, -1, 0},
               {2, 3000, kEntries - 1 - 1000, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::uint64_t before = bytesRead();
    auto got = fileops::listRecycle(root(), c.page, c.size);
    const std::uint64_t read = bytesRead() - before;
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->total, kEntries);
    ASSERT_EQ(got->items.size(), c.shown);
    if (c.shown > 0) {
      EXPECT_EQ(got->items.front().id,
                fmt::format("{}_{:06x}", 1700000000000000000LL + c.first, c.first));
    }
    // Windows counts the folder's listing among the bytes read as well.
    if (!platform::isWindows()) {
      // A record here is about 260 bytes, so a page of 20 needs some 5 KB against a limit of 25 *
      // 512 = 12800. Reading all 20000 records would take about 5 MB. The five extra leave an
      // allowance for the empty page.
      EXPECT_LT(read, (c.shown + 5) * 512) << "bytes of records read for a page";
    }
  }
}

TEST_F(Recycle, ClearingCountsRecordsAndKeepsTheFolder) {
  // An error of the call and any single failure both become -1, so one comparison checks the
  // outcome and the count together.
  auto done = [&] {
    auto out = fileops::clearRecycle(root());
    return out && out->failures.empty() ? out->done : -1;
  };
  EXPECT_EQ(done(), 0);
  writeAll(at("www/a"), "a");
  writeAll(at("www/b/c"), "c");
  writeAll(at("www/d"), "d");
  recycle("www/a");
  recycle("www/b");
  recycle("www/d");
  // An item without a record: clearing removes it, but the count is of records and stays at 3.
  writeAll(bin() / "123_abcdef", "stray item");
  EXPECT_EQ(done(), 3);
  EXPECT_TRUE(std::filesystem::is_directory(bin()));
  EXPECT_TRUE(std::filesystem::is_empty(bin()));
}

TEST_F(Recycle, MovingInByCopyWhenRenameFails) {
  // A real rename fails between file systems, and the switch brings that about on one. It stays on
  // for the restore below, so both directions go by copying.
  fileops::setRenameFailsForTest(true);
  writeAll(at("www/site/a.txt"), "a");
  std::string id = recycle("www/site", "site");
  EXPECT_FALSE(std::filesystem::exists(at("www/site")));
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), id) / "a.txt"), "a");
  EXPECT_EQ(fileops::restoreRecycle(root(), {id}).done, 1);
  EXPECT_EQ(readText(at("www/site/a.txt")), "a");
}

// Every entry with its item and record, newest first, as the folder holds
// them: what a listing must answer however it knows the order.
std::vector<std::string> entriesOnDisk(const std::filesystem::path& bin) {
  std::vector<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator(bin)) {
    const std::string name = e.path().filename().string();
    // Starts from the records and keeps those with an item, so neither a lone record nor a lone
    // item appears, as in a listing. The 5 cut off below is the length of ".json".
    if (!name.ends_with(".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (std::filesystem::exists(bin / id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end(), fileops::newerRecycleID);
  return ids;
}

// Waits until the file system's clock has moved past the folder's change
// time, so that a change made now shows as a new one.
void waitForTheFolderClockToMoveOn(const std::filesystem::path& folder) {
  const auto before = fileops::binStamp(folder);
  // The probe lies beside the folder and not in it, since creating it inside would change the very
  // time being compared.
  const std::filesystem::path probe = folder.parent_path() / "clock-probe";
  for (;;) {
    writeAll(probe, "");
    auto info = platform::entryInfo(probe);
    ASSERT_TRUE(info && before);
    if (info->changeTime > *before) break;
    std::this_thread::yield();
  }
  std::filesystem::remove(probe);
}

// The order kept between looks follows every change the panel makes and
// is given up for a listing when anything else changed the folder.
TEST_F(Recycle, TheKeptOrderFollowsThePanelAndSeesChangesMadeBesideIt) {
  fileops::keepRecentListingsForTest(true);
  std::filesystem::create_directories(bin());
  for (int i = 0; i < 30; ++i) {
    const std::string id = fmt::format("{}_{:06x}", 1700000000000000000LL + i, i);
    writeAll(fileops::recycleItemPath(root(), id), "");
    writeAll(fileops::recycleMetaPath(root(), id),
             fmt::format(R"({{"id":"{}","originalPath":"www/r-{}.txt"}})", id, i));
  }
  // The wait comes before the change. File times advance in ticks, and a change in the same tick
  // as the last one seen would leave the folder's stamp equal and the kept order apparently still
  // valid.
  auto tamper = [&](const std::function<void()>& change) {
    waitForTheFolderClockToMoveOn(bin());
    change();
  };
  // The steps build on one another: each ends with listings that set up the kept order, and the
  // next step either carries that order along or makes it unusable. Moving, adding or dropping a
  // step changes what the following ones start from.
  struct Step {
    std::string what;
    std::function<void()> change;
    bool kept;  // the next page comes from the kept order
  } steps[] = {
      {"first look", [] {}, false},
      {"moved in",
       [&] {
         writeAll(at("www/new.txt"), "n");
         recycle("www/new.txt");
       },
       true},
      {"restored",
       [&] { EXPECT_EQ(fileops::restoreRecycle(root(), {entriesOnDisk(bin())[3]}).done, 1); },
       true},
      {"purged",
       [&] {
         // "1_x" is a valid identifier without an entry, so it counts as gone and the total is 2.
         EXPECT_EQ(fileops::purgeRecycle(root(), {entriesOnDisk(bin())[0], "1_x"}).done, 2);
       },
       true},
      {"taken back",
       [&] {
         writeAll(at("www/back.txt"), "b");
         const std::string id = recycle("www/back.txt");
         // Lists between the two changes, so that taking back is tried on an order that already
         // holds the new entry.
         EXPECT_TRUE(fileops::listRecycle(root(), 1, 1));
         EXPECT_TRUE(fileops::takeBackFromRecycle(root(), id, at("www/back.txt")));
       },
       true},
      {"record removed by hand",
       [&] {
         tamper([&] {
           std::filesystem::remove(fileops::recycleMetaPath(root(), entriesOnDisk(bin())[5]));
         });
       },
       false},
      {"entry added by hand",
       [&] {
         tamper([&] {
           const std::string id = "1800000000000000000_000001";
           writeAll(fileops::recycleItemPath(root(), id), "");
           writeAll(fileops::recycleMetaPath(root(), id), fmt::format(R"({{"id":"{}"}})", id));
         });
       },
       false},
      {"item removed by hand",
       [&] {
         tamper([&] {
           std::filesystem::remove(fileops::recycleItemPath(root(), "1800000000000000000_000001"));
         });
       },
       false},
      {"cleared", [&] { EXPECT_TRUE(fileops::clearRecycle(root())); }, false},
  };
  for (const auto& step : steps) {
    step.change();
    // Must be asked before the listings below, because they build the order anew and would hide
    // whether it had survived the step.
    EXPECT_EQ(fileops::indexedPage(bin(), 0, 1).has_value(), step.kept) << step.what;
    const std::vector<std::string> want = entriesOnDisk(bin());
    for (int64_t page = 1; page <= 5; ++page) {
      auto got = fileops::listRecycle(root(), page, 7);
      ASSERT_TRUE(got) << step.what;
      EXPECT_EQ(got->total, static_cast<int64_t>(want.size())) << step.what;
      std::vector<std::string> shown;
      for (const auto& item : got->items) shown.push_back(item.id);
      // Both ends are clamped to the number of entries: with 28 entries page 5 starts at 28 and is
      // an empty range, and after clearing every page is.
      const auto first = std::min(want.size(), static_cast<std::size_t>((page - 1) * 7));
      const auto last = std::min(want.size(), first + 7);
      EXPECT_EQ(shown, std::vector<std::string>(want.begin() + first, want.begin() + last))
          << step.what << ", page " << page;
    }
  }
  fileops::keepRecentListingsForTest(false);
}

TEST_F(Recycle, ConcurrentMovesAndListingsKeepEveryEntry) {
  constexpr int kThreads = 6, kEach = 15;
  // All files exist before the threads start, and each thread works in a folder of its own, so the
  // bin is the only thing they compete for.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) writeAll(at(fmt::format("www/{}/{}.txt", t, i)), "x");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string rel = fmt::format("www/{}/{}.txt", t, i);
        if (!moveToRecycle(root(), at(rel), rel, "files")) ++failures;
        // A listing deletes records whose item is missing, so one that runs during another
        // thread's move must not take a half-made entry for a stale one. A lost record would show
        // in the total of 6 * 15 = 90, which fits in one page.
        auto page = listRecycle(root(), 1, 1000);
        if (!page) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto page = fileops::listRecycle(root(), 1, 1000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, kThreads * kEach);
}

// Marks a file immutable (so that not even root can remove it) for the life
// of the object; false when the file system cannot.
class Immutable {
 public:
  // The flag is set in the body, after path_ has its value, because chattr reads it.
  explicit Immutable(std::filesystem::path p) : path_(std::move(p)) { set_ = chattr("+i"); }
  ~Immutable() {
    // The flag has to go before the temporary root is deleted. A local object in a test is
    // destroyed before the fixture's dir_, which gives that order.
    if (set_) chattr("-i");
  }
  bool set() const { return set_; }

 private:
  bool chattr(const char* flag) {
    platform::CommandSpec spec;
    spec.program = "chattr";
    spec.args = {flag, path_.string()};
    auto out = platform::runCommand(spec);
    // A command that cannot be started and one that exits with an error both give false; tests
    // then skip instead of failing.
    return out && out->success();
  }
  std::filesystem::path path_;
  bool set_ = false;
};

// Folders nested deeper than a copy goes: copied after a.txt, and failing.
std::filesystem::path makeTooDeep(const std::filesystem::path& top) {
  std::filesystem::path p = top;
  // 140 levels of one-letter names: enough to stop the recursive copy, while the path stays short
  // enough to be created in one call.
  for (int i = 0; i < 140; ++i) p /= "d";
  std::filesystem::create_directories(p);
  return p;
}

TEST_F(Recycle, FailedCopyIntoTheBinLeavesNothingBehind) {
  fileops::setRenameFailsForTest(true);
  writeAll(at("www/d/a.txt"), "a");
  const auto deep = makeTooDeep(at("www/d/z-deep"));
  // The copy breaks off partway, so the original must still be whole and whatever had reached the
  // bin must be removed again.
  EXPECT_FALSE(fileops::moveToRecycle(root(), at("www/d"), "www/d", "files"));
  EXPECT_EQ(readText(at("www/d/a.txt")), "a");
  EXPECT_TRUE(std::filesystem::exists(deep));
  EXPECT_TRUE(std::filesystem::is_empty(bin())) << "no partial copy, no record";
}

TEST_F(Recycle, CompleteCopyWhoseOriginalCannotGoKeepsTheEntry) {
  fileops::setRenameFailsForTest(true);
  writeAll(at("www/d/a.txt"), "a");
  writeAll(at("www/d/stuck.txt"), "s");
  // The copy succeeds, but deleting the original then fails on this file. Other files of the
  // folder may be gone by that time, so undoing the copy could lose them; the call reports failure
  // and yet the entry stays listed.
  Immutable stuck(at("www/d/stuck.txt"));
  if (!stuck.set()) GTEST_SKIP() << "no immutable files here";
  EXPECT_FALSE(fileops::moveToRecycle(root(), at("www/d"), "www/d", "files"));
  auto page = fileops::listRecycle(root(), 1, 20);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 1) << "the only whole copy stays restorable";
  EXPECT_EQ(page->items[0].originalPath, "www/d");
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), page->items[0].id) / "stuck.txt"), "s");
}

TEST_F(Recycle, FailedRestoreByCopyLeavesTheEntryWhole) {
  writeAll(at("www/d/a.txt"), "a");
  makeTooDeep(at("www/d/z-deep"));
  std::string id = recycle("www/d");
  std::string record = readText(fileops::recycleMetaPath(root(), id));
  // Switched only after recycling, so the deep folder enters the bin by a plain rename and the
  // copy limit is met on the way out.
  fileops::setRenameFailsForTest(true);
  auto out = fileops::restoreRecycle(root(), {id});
  EXPECT_EQ(out.done, 0);
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(at("www/d"))) << "the partial copy is taken back";
  EXPECT_EQ(readText(fileops::recycleItemPath(root(), id) / "a.txt"), "a");
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleItemPath(root(), id) / "z-deep"));
  EXPECT_EQ(readText(fileops::recycleMetaPath(root(), id)), record);
}

TEST_F(Recycle, PurgeReportsWhatCouldNotBeRemoved) {
  writeAll(at("www/d/stuck.txt"), "s");
  writeAll(at("www/e.txt"), "e");
  std::string d = recycle("www/d");
  std::string e = recycle("www/e.txt");
  Immutable stuck(fileops::recycleItemPath(root(), d) / "stuck.txt");
  if (!stuck.set()) GTEST_SKIP() << "no immutable files here";
  // The entry that fails comes first, so the count of 1 shows that purging goes on to the next
  // one.
  auto out = fileops::purgeRecycle(root(), {d, e});
  EXPECT_EQ(out.done, 1);
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_EQ(out.failures[0].id, d);
  EXPECT_TRUE(std::filesystem::exists(fileops::recycleMetaPath(root(), d)))
      << "the entry stays listed";
  EXPECT_FALSE(std::filesystem::exists(fileops::recycleMetaPath(root(), e)));
}

// An identifier is used as a file name, so separators of both kinds and the names "." and ".." are
// refused. A trailing dot or blank is refused as well, since Windows drops it and "x." would name
// the same file as "x". Dots at the start or in the middle are allowed.
TEST(RecycleIds, Validity) {
  for (auto id : {"1_000000", "1734272400000000000_0a1b2c", ".x", "a..b"}) {
    EXPECT_TRUE(fileops::validRecycleID(id)) << id;
  }
  for (auto id : {"", ".", "..", "a/b", "a\\b", "x.", "x ", "/"}) {
    EXPECT_FALSE(fileops::validRecycleID(id)) << id;
  }
  // The length is given explicitly, because a view made from the bare literal would end at the NUL
  // and see only "a".
  EXPECT_FALSE(fileops::validRecycleID(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vq::fileops
