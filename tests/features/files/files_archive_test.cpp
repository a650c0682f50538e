// Extraction and packing through the real HTTP API, with hostile archives
// made here: names that climb out, links, set-uid modes, corrupt data and
// archives of the wrong kind, and round trips through the packer.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "platform/file.h"
#include "support/archives.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/panel_binary.h"
#include "vq_test_paths.h"

namespace vq::test {
namespace {

using Item = ArchiveItem;

unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::all);
}

// Every item below dir: folders as "name/", files with their content,
// links as "-> target".
std::map<std::string, std::string> treeOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      // Large contents by size and hash, so that a failure stays readable.
      const std::string data = readAll(e.path());
      out[rel] = data.size() < 256 ? data
                                   : std::to_string(data.size()) + " bytes, hash " +
                                         std::to_string(std::hash<std::string>{}(data));
    }
  }
  return out;
}

struct ZipEntry {
  std::string name;
  bool stored = false;
  bool utf8Flag = false;
  std::string data;
};

// The zip's entries as libarchive reads them, with each local header's
// compression method and UTF-8 flag read from the bytes themselves.
std::vector<ZipEntry> zipEntries(const std::string& zip) {
  std::vector<ZipEntry> out;
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos;
       at = zip.find("PK\x03\x04", at + 4)) {
    auto u16 = [&](size_t off) {
      return static_cast<unsigned>(static_cast<unsigned char>(zip[at + off])) |
             static_cast<unsigned>(static_cast<unsigned char>(zip[at + off + 1])) << 8;
    };
    ZipEntry e;
    e.utf8Flag = (u16(6) & 0x800) != 0;
    e.stored = u16(8) == 0;
    e.name = zip.substr(at + 30, u16(26));
    out.push_back(e);
  }
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  archive_read_open_memory(a, zip.data(), zip.size());
  struct archive_entry* e;
  for (size_t i = 0; archive_read_next_header(a, &e) == ARCHIVE_OK && i < out.size(); ++i) {
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) {
      out[i].data.append(buf, static_cast<size_t>(n));
    }
  }
  archive_read_free(a);
  return out;
}

class FilesArchive : public ::testing::Test {
 protected:
  fs::path at(std::string_view rel) { return ts.root() / rel; }
  HttpResponse extract(std::string_view path, std::string_view target) {
    return c.post("/api/files/extract", json::Value{{"path", path}, {"target", target}}.dump());
  }
  HttpResponse pack(std::string_view dir, const std::vector<std::string>& paths,
                    std::string_view name) {
    return c.post("/api/files/zip",
                  json::Value{{"dir", dir}, {"paths", paths}, {"name", name}}.dump());
  }

  TestServer ts;
  HttpClient c = ts.loggedInClient();
};

TEST_F(FilesArchive, EntriesStayInsideTheTarget) {
  const Item link = linkItem("link", "/etc");
  struct Case {
    std::string label;
    ArchiveFormat format;
    std::vector<Item> items;
    std::string error;  // empty: succeeds
    std::map<std::string, std::string> tree;
  } cases[] = {
      {"climbing out",
       ArchiveFormat::kZip,
       {fileItem("../evil.txt", "x")},
       "解压失败: 压缩包内包含非法路径: ../evil.txt",
       {}},
      {"climbing out after a good entry",
       ArchiveFormat::kZip,
       {fileItem("ok.txt", "ok"), fileItem("a/../../evil.txt", "x")},
       "解压失败: 压缩包内包含非法路径: a/../../evil.txt",
       {{"ok.txt", "ok"}}},
      {"backslashes climbing out",
       ArchiveFormat::kZip,
       {fileItem("a\\..\\..\\evil.txt")},
       "解压失败: 压缩包内包含非法路径: a/../../evil.txt",
       {}},
      {"absolute names land inside",
       ArchiveFormat::kZip,
       {fileItem("/etc/passwd", "p"), fileItem("a\\b.txt", "b")},
       "",
       {{"etc/", ""}, {"etc/passwd", "p"}, {"a/", ""}, {"a/b.txt", "b"}}},
      {"a link is never made",
       ArchiveFormat::kTgz,
       {link, fileItem("link/x.txt", "x")},
       "",
       {{"link/", ""}, {"link/x.txt", "x"}}},
      {"a link that climbs out is refused",
       ArchiveFormat::kTar,
       {linkItem("../x", "/etc/passwd")},
       "解压失败: 压缩包内包含非法路径: ../x",
       {}},
      {"hard links are skipped",
       ArchiveFormat::kTar,
       {fileItem("f.txt", "f"), hardlinkItem("h", "/etc/passwd")},
       "",
       {{"f.txt", "f"}}},
      {"zip links are skipped",
       ArchiveFormat::kZip,
       {link, fileItem("y.txt", "y")},
       "",
       {{"y.txt", "y"}}},
      {"folders of tbz2",
       ArchiveFormat::kTbz2,
       {folderItem("d", 0700), fileItem("d/e/f.txt", "f")},
       "",
       {{"d/", ""}, {"d/e/", ""}, {"d/e/f.txt", "f"}}},
  };
  const std::map<ArchiveFormat, std::string> ext = {{ArchiveFormat::kZip, ".zip"},
                                                    {ArchiveFormat::kTar, ".tar"},
                                                    {ArchiveFormat::kTgz, ".tar.gz"},
                                                    {ArchiveFormat::kTbz2, ".tbz2"}};
  int n = 0;
  for (const auto& k : cases) {
    const std::string name = "in/a" + std::to_string(++n) + ext.at(k.format);
    writeAll(at(name), makeArchive(k.format, k.items));
    const std::string target = "out/" + std::to_string(n);
    auto res = extract(name, target);
    if (k.error.empty()) {
      EXPECT_EQ(res.status, 200) << k.label << res.body;
      EXPECT_EQ(res.json()["target"], target) << k.label;
    } else {
      EXPECT_EQ(res.status, 500) << k.label;
      EXPECT_EQ(res.json()["error"], k.error) << k.label << res.body;
    }
    EXPECT_EQ(treeOf(at(target)), k.tree) << k.label;
  }
  EXPECT_FALSE(fs::exists(at("evil.txt")));
  EXPECT_FALSE(fs::exists(at("out/evil.txt")));
  EXPECT_FALSE(fs::exists(at("x")));
  EXPECT_EQ(modeOf(at("out/9/d")), 0755u);
}

TEST_F(FilesArchive, LinksAlreadyOnDiskLeadNowhere) {
  writeAll(at("outside/victim.txt"), "untouched");
  fs::create_directories(at("dest"));
  fs::create_directory_symlink(at("outside"), at("dest/away"));
  fs::create_symlink(at("outside/victim.txt"), at("dest/victim.txt"));

  writeAll(at("through.zip"), makeZip({{"away/victim.txt", "overwritten"}}));
  auto res = extract("through.zip", "dest");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json()["error"], "解压失败: 压缩包内包含非法路径: away/victim.txt");

  // A link at the file's own place is never written through, wherever it
  // leads (files_staging_test: one that stays inside).
  writeAll(at("onto.zip"), makeZip({{"victim.txt", "new"}}));
  res = extract("onto.zip", "dest");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(res.json()["error"], "解压失败: victim.txt: 目标位置是符号链接，不会写入它指向的文件");
  EXPECT_TRUE(fs::is_symlink(at("dest/victim.txt")));
  EXPECT_EQ(readAll(at("outside/victim.txt")), "untouched");
}

TEST_F(FilesArchive, ModesAreKeptWithoutSpecialBits) {
  writeAll(at("m.tar"), makeArchive(ArchiveFormat::kTar,
                                    {fileItem("suid", "", 04755), fileItem("sgid", "", 02640),
                                     fileItem("none", "", 0), fileItem("exec", "", 0750)}));
  auto res = extract("m.tar", "");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "解压完成，共 4 个条目");
  EXPECT_EQ(res.json()["target"], ".");
  EXPECT_EQ(modeOf(at("suid")), 0755u);
  EXPECT_EQ(modeOf(at("sgid")), 0640u);
  EXPECT_EQ(modeOf(at("none")), 0644u);
  EXPECT_EQ(modeOf(at("exec")), 0750u);
}

// Zips from Chinese Windows tools: names in GBK without the UTF-8 flag, no
// Unix modes. The names come out as the Chinese they are, and the panel can
// list, read and delete what it wrote under them.
TEST_F(FilesArchive, NamesWithoutTheUTF8FlagReadAsGBKThenCP437) {
  // GBK bytes of 目录/, 目录/文件.txt and 中文测试.txt (octal escapes end
  // after three digits, so the names read on).
  const std::string gbkDir = "\304\277\302\274/";
  const std::string gbkFile = gbkDir + "\316\304\274\376.txt";
  const std::string gbkTop = "\326\320\316\304\262\342\312\324.txt";
  constexpr std::uint32_t kDosFolder = 0x10, kDosArchive = 0x20;
  writeAll(at("in/win.zip"), makeRawZip({
                                 {gbkDir, "", 0, 0, kDosFolder},
                                 {gbkFile, "inner", 0, 0, kDosArchive},
                                 {gbkTop, "top", 0, 0, kDosArchive},
                                 {"caf\202.txt", "dos", 0, 0, kDosArchive},     // not GBK: CP437
                                 {"\346\226\260.txt", "flagged", 0x800, 0, 0},  // 新.txt
                                 {"bad\377.txt", "x", 0x800, 0, 0},  // flagged, not UTF-8
                                 {"ctl\001.txt", "x", 0, 0, 0},
                                 {"unix.sh", "#!/bin/sh", 0, 3, 0100750u << 16},
                             }));
  auto res = extract("in/win.zip", "out");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "解压完成，共 7 个条目");
  EXPECT_EQ(treeOf(at("out")), (std::map<std::string, std::string>{
                                   {"目录/", ""},
                                   {"目录/文件.txt", "inner"},
                                   {"中文测试.txt", "top"},
                                   {"café.txt", "dos"},
                                   {"新.txt", "flagged"},
                                   {"bad?.txt", "x"},
                                   {"ctl?.txt", "x"},
                                   {"unix.sh", "#!/bin/sh"},
                               }));
  // Without Unix modes: 0644 for files, 0755 for folders; a Unix mode stays.
  EXPECT_EQ(modeOf(at("out/中文测试.txt")), 0644u);
  EXPECT_EQ(modeOf(at("out/目录/文件.txt")), 0644u);
  EXPECT_EQ(modeOf(at("out/目录")), 0755u);
  EXPECT_EQ(modeOf(at("out/café.txt")), 0644u);
  EXPECT_EQ(modeOf(at("out/unix.sh")), 0750u);

  std::set<std::string> listed;
  // Held in a variable: a range-for keeps no temporary but its last alive.
  const auto listing = c.get("/api/files?path=out").json();
  for (const auto& e : listing["entries"]) listed.insert(e["path"]);
  EXPECT_TRUE(listed.contains("out/中文测试.txt")) << c.get("/api/files?path=out").body;
  EXPECT_TRUE(listed.contains("out/目录"));
  for (const auto& [path, content] :
       {std::pair<std::string, std::string>{"out/中文测试.txt", "top"},
        {"out/目录/文件.txt", "inner"}}) {
    res = c.get("/api/files/read?path=" + queryEscape(path));
    ASSERT_EQ(res.status, 200) << path << " " << res.body;
    EXPECT_EQ(res.json()["content"], content);
    res = c.del("/api/files?path=" + queryEscape(path));
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    EXPECT_FALSE(fs::exists(at(path))) << path;
  }
}

TEST_F(FilesArchive, BrokenAndMisnamedArchivesFail) {
  // A stored entry with one byte of its content changed: only the CRC tells.
  std::string badCrc = makeArchive(ArchiveFormat::kZip,
                                   {fileItem("a.txt", "first"), fileItem("b.txt", "hello world")},
                                   {.storeZip = true});
  badCrc[badCrc.find("hello world")] = 'j';
  std::string badGzCrc = makeArchive(ArchiveFormat::kGz, {fileItem("data", "some text")});
  badGzCrc[badGzCrc.size() - 6] ^= 0x55;  // the trailer's CRC
  std::string badGzSize = makeArchive(ArchiveFormat::kGz, {fileItem("data", "some text")});
  badGzSize[badGzSize.size() - 2] ^= 0x01;  // the trailer's length
  std::string badGzData =
      makeArchive(ArchiveFormat::kGz, {fileItem("data", "some text")}, {.storeGzip = true});
  badGzData[badGzData.find("some text")] = 'S';
  struct Case {
    std::string name, content;
    int status;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"bad.zip", badCrc, 500, "解压失败: "},
      {"bad.txt.gz", badGzCrc, 500, "解压失败: gzip: incorrect data check"},
      {"bad-size.txt.gz", badGzSize, 500, "解压失败: gzip: incorrect length check"},
      {"bad-data.txt.gz", badGzData, 500, "解压失败: gzip: incorrect data check"},
      {"photo.rar", "Rar!", 400, "仅支持 zip / tar / tar.gz / tgz / tar.bz2 / gz / bz2"},
      {"plain.zip", "not a zip at all", 500, "解压失败: "},
      {"zip.tar", makeZip({{"z.txt", "z"}}), 500, "解压失败: "},
      {"notes.gz", "plain text, not gzip", 500, "解压失败: 压缩文件损坏"},
      {"data.bz2", "plain text, not bzip2", 500, "解压失败: "},
      {"site.tgz", makeArchive(ArchiveFormat::kTar, {fileItem("t.txt")}), 500, "解压失败: "},
      {"missing.zip", "", 404, "压缩包不存在"},
  };
  for (const auto& k : cases) {
    if (!k.content.empty()) writeAll(at("bad/" + k.name), k.content);
    auto res = extract("bad/" + k.name, "out");
    EXPECT_EQ(res.status, k.status) << k.name << res.body;
    EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with(k.error)) << k.name << res.body;
  }
  // The good entry before the corrupt one stays; the corrupt one is not left half-done.
  EXPECT_EQ(treeOf(at("out")), (std::map<std::string, std::string>{{"a.txt", "first"}}));
}

// A tar.gz that inflates over many blocks, in one member or two: each
// member's CRC and length are checked where it ends, wherever its trailer
// falls in the file, and a failure keeps the older file of the name being
// written whole (what came before it stays, as after any failure).
TEST_F(FilesArchive, GzipMembersAreCheckedWhereTheyEnd) {
  std::string big;
  for (int i = 0; big.size() < 1500000; ++i) {
    big += "line " + std::to_string(i * 7919 % 100003) + " of the big file\n";
  }
  const std::string tar =
      makeArchive(ArchiveFormat::kTar, {fileItem("a.txt", "new a"), fileItem("big", big)});
  auto gz = [](std::string bytes, bool store) {
    return makeArchive(ArchiveFormat::kGz, {fileItem("x", std::move(bytes))}, {.storeGzip = store});
  };
  // Two members, the first stored and size bytes long, so that its trailer
  // lies where the case wants it in the file.
  auto twoMembers = [&](std::size_t size) {
    long long head = static_cast<long long>(size);
    std::string first;
    for (int i = 0; i < 64; ++i) {
      first = gz(tar.substr(0, static_cast<std::size_t>(head)), true);
      if (first.size() == size) break;
      head += static_cast<long long>(size) - static_cast<long long>(first.size());
    }
    EXPECT_EQ(first.size(), size);
    return first + gz(tar.substr(static_cast<std::size_t>(head)), false);
  };
  auto flipped = [](std::string bytes, std::size_t at, char mask) {
    bytes[at] = static_cast<char>(bytes[at] ^ mask);
    return bytes;
  };
  writeAll(at("want/big"), big);
  const std::string bigShown = treeOf(at("want"))["big"];
  const std::string one = gz(tar, false);
  const std::string stored = gz(tar, true);
  const std::string two = twoMembers(600000);
  constexpr std::size_t kRead = 256 * 1024;  // one read of the file
  struct Case {
    std::string label, archive, error;  // no error: extracted whole
    bool bigWritten = false;            // the failure came after it
  } cases[] = {
      {"one member", one, ""},
      {"two members", two, ""},
      {"CRC flipped", flipped(one, one.size() - 6, 0x55), "gzip: incorrect data check"},
      {"length wrong", flipped(one, one.size() - 2, 0x01), "gzip: incorrect length check"},
      {"a data byte flipped", flipped(stored, stored.find("of the big", 900000), 0x20),
       "gzip: incorrect data check"},
      {"first member's CRC flipped", flipped(two, 600000 - 7, 0x55), "gzip: incorrect data check"},
      {"first member's length wrong", flipped(two, 600000 - 3, 0x01),
       "gzip: incorrect length check"},
      {"CRC flipped across reads", flipped(twoMembers(kRead + 6), kRead - 1, 0x04),
       "gzip: incorrect data check"},
      // All the data is there, only the check is not: found once the tar ends.
      {"cut short", one.substr(0, one.size() - 3), "gzip: unexpected end of data", true},
      {"zeros after the last member", one + std::string(kRead + 100, '\0'), ""},
      {"other bytes after the zeros", one + std::string(300, '\0') + "x",
       "gzip: incorrect header check", true},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (std::size_t k = 0; k <= 8; ++k) {  // the first trailer split at every byte
    all.push_back({"trailer ending at read + " + std::to_string(k), twoMembers(kRead + k), ""});
  }
  int n = 0;
  for (const auto& k : all) {
    const std::string dest = "out/" + std::to_string(++n);
    writeAll(at(dest + "/big"), "older");
    writeAll(at("in.tar.gz"), k.archive);
    auto res = extract("in.tar.gz", dest);
    std::map<std::string, std::string> want = {{"a.txt", "new a"}, {"big", "older"}};
    if (k.error.empty() || k.bigWritten) want["big"] = bigShown;
    if (k.error.empty()) {
      EXPECT_EQ(res.status, 200) << k.label << res.body;
    } else {
      EXPECT_EQ(res.status, 500) << k.label;
      EXPECT_EQ(res.json()["error"], "解压失败: " + k.error) << k.label << res.body;
    }
    EXPECT_EQ(treeOf(at(dest)), want) << k.label;
  }
}

// A file that cannot be written stops the extraction there: what came
// before stays, nothing after it is written.
TEST_F(FilesArchive, AWriteFailureStopsInTheArchivesOrder) {
  std::vector<Item> items = {fileItem("a.txt", "a"), fileItem("taken", "t")};
  for (int i = 0; i < 40; ++i)
    items.push_back(fileItem("later" + std::to_string(i), std::string(300000, 'l')));
  struct Case {
    std::string name;
    ArchiveFormat format;
  } cases[] = {{"w.zip", ArchiveFormat::kZip},
               {"w.tar.gz", ArchiveFormat::kTgz},
               {"w.tar", ArchiveFormat::kTar}};
  for (const auto& k : cases) {
    const std::string dest = "dest-" + k.name;
    fs::create_directories(at(dest + "/taken/inner"));
    writeAll(at(k.name), makeArchive(k.format, items));
    auto res = extract(k.name, dest);
    EXPECT_EQ(res.status, 500) << k.name;
    EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("解压失败: "))
        << k.name << res.body;
    EXPECT_EQ(treeOf(at(dest)), (std::map<std::string, std::string>{
                                    {"a.txt", "a"}, {"taken/", ""}, {"taken/inner/", ""}}))
        << k.name;
  }
}

// Many entries, a name given again later (the later one wins), files
// before the folder entry that holds them, and a name that climbs out far
// into the archive: both kinds end with the tree one reader in the
// archive's order would leave, and no staged file beside it.
TEST_F(FilesArchive, ManyEntriesComeOutAsInTheArchivesOrder) {
  std::vector<Item> items;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i % 20);
    const std::string data = std::string(20000 + i * 997, static_cast<char>('a' + i % 26));
    items.push_back(fileItem(name, data));
    want[name] = std::to_string(data.size()) + " bytes, hash " +
                 std::to_string(std::hash<std::string>{}(data));  // as treeOf shows it
  }
  items.push_back(folderItem("d1"));
  items.push_back(fileItem("../escape", "x"));
  items.push_back(fileItem("after", "never"));
  for (const auto& d : {"d0/", "d1/", "d2/"}) want[d] = "";
  struct Case {
    std::string name;
    ArchiveFormat format;
  } cases[] = {{"many.zip", ArchiveFormat::kZip}, {"many.tar.gz", ArchiveFormat::kTgz}};
  for (const auto& k : cases) {
    writeAll(at(k.name), makeArchive(k.format, items));
    const std::string dest = "out-" + k.name;
    auto res = extract(k.name, dest);
    EXPECT_EQ(res.status, 500) << k.name << res.body;
    EXPECT_EQ(res.json()["error"], "解压失败: 压缩包内包含非法路径: ../escape") << k.name;
    EXPECT_EQ(treeOf(at(dest)), want) << k.name;
  }
}

// Small files are made whole at their names where nothing stands there,
// and go the staged way where something does: an existing file keeps its
// mode, one of two hard links is written into, a folder in the way fails,
// in every archive kind's way of reading.
TEST_F(FilesArchive, SmallFilesOverWhatStandsThere) {
  const std::vector<Item> items = {fileItem("new", "n", 0640), fileItem("kept", "k2", 0755),
                                   fileItem("linked", "l2"), fileItem("empty", "")};
  struct Case {
    std::string name;
    ArchiveFormat format;
  } cases[] = {{"s.zip", ArchiveFormat::kZip},
               {"s.tar.gz", ArchiveFormat::kTgz},
               {"s.tar", ArchiveFormat::kTar}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string dest = "small-" + k.name;
    fs::create_directories(at(dest));
    writeAll(at(dest + "/kept"), "k1");
    fs::permissions(at(dest + "/kept"), fs::perms(0604));
    writeAll(at(dest + "/linked"), "l1");
    fs::create_hard_link(at(dest + "/linked"), at(dest + "/other"));
    writeAll(at(k.name), makeArchive(k.format, items));
    auto res = extract(k.name, dest);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(treeOf(at(dest)),
              (std::map<std::string, std::string>{
                  {"empty", ""}, {"kept", "k2"}, {"linked", "l2"}, {"new", "n"}, {"other", "l2"}}));
    EXPECT_EQ(modeOf(at(dest + "/new")), 0640u);
    EXPECT_EQ(modeOf(at(dest + "/kept")), 0604u);
  }
}

TEST_F(FilesArchive, SingleFilesAndTargets) {
  writeAll(at("n/notes.txt.gz"), makeArchive(ArchiveFormat::kGz, {fileItem("x", "notes")}));
  writeAll(at("n/DATA.BZ2"), makeArchive(ArchiveFormat::kBz2, {fileItem("x", "bz")}));
  writeAll(at("n/BACKUP.TAR.GZ"),
           makeArchive(ArchiveFormat::kTgz, {fileItem("site/i.html", "<p>")}));
  fs::create_directories(at("here"));
  struct Case {
    std::string path, target;
    int status;
    std::string reply;  // message, or error
    std::string file, content;
  } cases[] = {
      {"n/notes.txt.gz", "", 200, "解压完成，共 1 个条目", "n/notes.txt", "notes"},
      {"n/DATA.BZ2", "  new/deep  ", 200, "解压完成，共 1 个条目", "new/deep/DATA", "bz"},
      {"n/BACKUP.TAR.GZ", "here", 200, "解压完成，共 1 个条目", "here/site/i.html", "<p>"},
      {"n/notes.txt.gz", "../outside", 400, "解压目标目录不合法", "", ""},
      {"../n/notes.txt.gz", "", 400, "非法路径", "", ""},
      {"n", "", 404, "压缩包不存在", "", ""},
  };
  for (const auto& k : cases) {
    auto res = extract(k.path, k.target);
    EXPECT_EQ(res.status, k.status) << k.path << res.body;
    EXPECT_EQ(res.json()[k.status == 200 ? "message" : "error"], k.reply) << k.path << res.body;
    if (!k.file.empty()) {
      EXPECT_EQ(readAll(at(k.file)), k.content) << k.path;
    }
  }
  EXPECT_FALSE(fs::exists(ts.root().parent_path() / "outside"));
  auto res = c.post("/api/files/extract", "{bad");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "请求格式错误");
}

TEST_F(FilesArchive, PackedTreesComeBackWhole) {
  std::string binary(300000, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 256);
  writeAll(at("w/site/index.html"), "<h1>hi</h1>");
  writeAll(at("w/site/资料/说明.txt"), "中文内容");
  writeAll(at("w/site/b/data.bin"), binary);
  writeAll(at("w/site/a.txt"), "a");
  fs::create_directories(at("w/site/empty"));
  fs::create_symlink("/etc/passwd", at("w/site/passwd"));
  writeAll(at("w/note.txt"), "note");

  auto res = pack("w", {"w/site", "w/note.txt", "w/gone", "../x"}, "备份");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"],
            "已打包 2 项到 备份.zip；未打包 1 个符号链接或特殊文件: site/passwd");
  EXPECT_EQ(res.json()["name"], "备份.zip");
  EXPECT_EQ(res.json()["path"], "w/备份.zip");

  const auto entries = zipEntries(readAll(at("w/备份.zip")));
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.name);
    const bool ascii = std::all_of(e.name.begin(), e.name.end(),
                                   [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    EXPECT_EQ(e.utf8Flag, !ascii) << e.name;
    EXPECT_EQ(e.stored, e.name.ends_with("/")) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"site/", "site/a.txt", "site/b/", "site/b/data.bin",
                                             "site/empty/", "site/index.html", "site/资料/",
                                             "site/资料/说明.txt", "note.txt"}));

  res = extract("w/备份.zip", "back");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "解压完成，共 5 个条目");
  auto want = treeOf(at("w"));
  want.erase("site/passwd");
  want.erase("备份.zip");
  EXPECT_EQ(treeOf(at("back")), want);
}

TEST_F(FilesArchive, PackingNamesAndRefusals) {
  writeAll(at("p/a/x.txt"), "x");
  fs::create_directories(at("p/a/e"));
  fs::create_directory_symlink("a", at("p/la"));
  fs::create_symlink("a/x.txt", at("p/lx"));
  struct Case {
    std::string dir;
    std::vector<std::string> paths;
    std::string name;
    int status;
    std::string reply;  // name, or error
  } cases[] = {
      {"p", {"p/a"}, "backup", 200, "backup.zip"},
      {"p", {"p/a/x.txt"}, "Backup.ZIP", 200, "Backup.ZIP"},
      {"p", {"p/a"}, "backup", 400, "同名压缩包已存在，请换一个名称"},
      {"p", {"p/a"}, "a/b", 400, "压缩包名称不合法"},
      {"p", {"p/a"}, ".hidden", 400, "压缩包名称不合法"},
      {"p", {}, "x", 400, "未选择要打包的文件或目录"},
      {"p/none", {"p/a"}, "x", 400, "目标目录不存在"},
      {"../..", {"p/a"}, "x", 400, "非法路径"},
      {"p", {"p/gone", "p/missing"}, "empty", 400, "所选文件或目录都不存在"},
      // Links are never packed: an archive of nothing is refused.
      {"p", {"p/la", "p/lx", "p/gone"}, "links", 400, "所选项都是符号链接或特殊文件，未打包"},
      // The folder that receives the archive, packed into itself.
      {"p/a", {"p/a"}, "self", 200, "self.zip"},
  };
  for (const auto& k : cases) {
    auto res = pack(k.dir, k.paths, k.name);
    EXPECT_EQ(res.status, k.status) << k.name << res.body;
    EXPECT_EQ(res.json()[k.status == 200 ? "name" : "error"], k.reply) << k.name << res.body;
  }
  EXPECT_FALSE(fs::exists(at("p/empty.zip")));
  EXPECT_FALSE(fs::exists(at("p/links.zip")));
  auto names = [&](std::string_view zip) {
    std::vector<std::string> out;
    for (const auto& e : zipEntries(readAll(at(zip)))) out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names("p/backup.zip"), (std::vector<std::string>{"a/", "a/e/", "a/x.txt"}));
  EXPECT_EQ(names("p/Backup.ZIP"), (std::vector<std::string>{"x.txt"}));
  EXPECT_EQ(names("p/a/self.zip"), (std::vector<std::string>{"a/", "a/e/", "a/x.txt"}));

  auto res = pack("", {"p/a/x.txt"}, "");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string name = res.json()["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(archive_\d{8}_\d{6}\.zip)"))) << name;
  EXPECT_EQ(res.json()["path"], name);
  EXPECT_TRUE(fs::exists(at(name)));
}

// A zip holding one entry of size bytes (a pattern marked every mebibyte),
// streamed to the file so that the test itself holds none of it.
void writeBigZip(const fs::path& file, const std::string& name, uint64_t size) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, file.c_str());
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_write_header(a, e);
  std::string chunk(1 << 20, 'z');
  for (uint64_t i = 0; i < size / chunk.size(); ++i) {
    chunk[0] = static_cast<char>('a' + i % 26);
    archive_write_data(a, chunk.data(), chunk.size());
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// The real program (VQ_BINARY): a gigabyte unpacked from a small zip and
// packed again, while the panel's peak resident size stays where it was.
TEST(FilesArchiveBinary, AGigabyteStreamsThroughBothWays) {
  PanelBinary panel;
  ASSERT_EQ(panel.problem(), "");
  HttpClient& c = panel.client();
  // A gigabyte may take a while on a busy machine.
  auto slowPost = [&](std::string target, std::string body) {
    HttpRequest q;
    q.method = "POST";
    q.target = std::move(target);
    q.body = std::move(body);
    q.headers = {{"Cookie", "vq_sid=" + c.sid()},
                 {"X-CSRF-Token", c.csrf()},
                 {"Content-Type", "application/json"}};
    q.timeout = std::chrono::seconds(300);
    return sendRequest(panel.port(), q);
  };
  const uint64_t size = uint64_t(1) << 30;
  writeBigZip(panel.root() / "big.zip", "huge.bin", size);
  // A small round first, so that everything both need is loaded.
  writeAll(panel.root() / "warm/w.txt", "w");
  ASSERT_EQ(c.post("/api/files/zip", R"({"dir":"warm","paths":["warm/w.txt"],"name":"w"})").status,
            200);
  ASSERT_EQ(c.post("/api/files/extract", R"({"path":"warm/w.zip","target":"warm/x"})").status, 200);
  const long baseline = panel.peakKiB();
  ASSERT_GT(baseline, 0);

  auto res = slowPost("/api/files/extract", R"({"path":"big.zip","target":"out"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(fs::file_size(panel.root() / "out/huge.bin"), size);
  res = slowPost("/api/files/zip", R"({"dir":"","paths":["out/huge.bin"],"name":"again"})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_LT(panel.peakKiB() - baseline, 64 * 1024) << "KiB of peak resident size grown";

  fs::remove(panel.root() / "out/huge.bin");
  res = slowPost("/api/files/extract", R"({"path":"again.zip","target":"back"})");
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path back = panel.root() / "back/huge.bin";
  ASSERT_EQ(fs::file_size(back), size);
  std::ifstream in(back, std::ios::binary);
  for (uint64_t i : {uint64_t(0), uint64_t(1), uint64_t(511), uint64_t(1023)}) {
    in.seekg(static_cast<std::streamoff>(i << 20));
    char mark = 0;
    in.read(&mark, 1);
    EXPECT_EQ(mark, static_cast<char>('a' + i % 26)) << "mebibyte " << i;
  }
  in.close();
  fs::remove(back);
}

}  // namespace
}  // namespace vq::test
