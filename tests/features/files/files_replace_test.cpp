// A write that fails keeps the file it was to replace: every route that
// writes over an existing file (a paste copy or cut, also from another
// disk, a folder merge, a save, an upload, an extraction) is driven onto a
// full small disk, and afterwards the old file is byte-equal and no part
// of the new one is left. A sparse file is copied sparse, pipes and
// sockets inside a copied or moved folder are passed over and named, and
// a save over a file changed since it was read is refused.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/archives.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"
#include "support/small_disk.h"

namespace vq::test {
namespace {

// Entries below dir that a write stages (".vq-<hex>.part"), or that an
// older save staged ("<name>.tmp-<hex>").
std::vector<std::string> leftParts(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".vq-") || name.find(".tmp-") != std::string::npos)
      out.push_back(it->path().string());
  }
  return out;
}

std::string jsonBody(const json::Value& v) {
  return json::write(v);
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enterPrivateMounts().entered) GTEST_SKIP() << enterPrivateMounts().error;
    ts.emplace();
    small.emplace(ts->root() / "small", "4m");
    if (!small->mounted()) GTEST_SKIP() << small->error();
    c.emplace(ts->loggedInClient());
  }
  void TearDown() override {
    c.reset();
    small.reset();
    ts.reset();
  }
  fs::path at(std::string_view rel) const { return ts->root() / rel; }

  std::optional<TestServer> ts;
  std::optional<SmallDisk> small;
  std::optional<HttpClient> c;
};

TEST_F(FullDisk, EveryWriteOverAnExistingFileFailsWithTheOldFileAsItWasAndNoPartLeft) {
  const std::string old = "the file that must survive\n";
  const std::string big(1 << 20, 'n');  // ten times the room left
  writeAll(at("src/important.txt"), big);
  writeAll(at("src/tree/important.txt"), big);
  writeAll(at("src/tree/new.txt"), "new");
  writeAll(at("bombs/one.tar"), makeArchive(ArchiveFormat::kTar, {fileItem("important.txt", big)}));
  fs::create_directories(at("small/a/tree"));
  // A file with a second name is written in place (both names keep showing
  // one file), so it must fail before a byte of it changes too.
  fs::create_directories(at("small/b"));
  small->fillLeaving("filler", 96 * 1024);

  struct Case {
    std::string name;
    std::string target;  // the old file, root-relative
    std::function<HttpResponse()> write;
  };
  auto paste = [&](std::string op, std::string path, std::string dest) {
    return c->post("/api/files/paste",
                   jsonBody({{"op", op}, {"paths", json::Value::array({path})}, {"dest", dest}}));
  };
  const Case cases[] = {
      {"paste copy", "small/a/important.txt",
       [&] { return paste("copy", "src/important.txt", "small/a"); }},
      {"paste cut from another disk", "small/a/important.txt",
       [&] { return paste("cut", "src/important.txt", "small/a"); }},
      {"folder merge by copy", "small/a/tree/important.txt",
       [&] { return paste("copy", "src/tree", "small/a"); }},
      {"folder merge by cut", "small/a/tree/important.txt",
       [&] { return paste("cut", "src/tree", "small/a"); }},
      {"paste copy onto a file with two names", "small/b/important.txt",
       [&] { return paste("copy", "src/important.txt", "small/b"); }},
      {"save", "small/a/important.txt",
       [&] {
         return c->put("/api/files?path=small/a/important.txt",
                       jsonBody({{"content", big}, {"encoding", "utf-8"}}));
       }},
      {"save onto a file with two names", "small/b/important.txt",
       [&] {
         return c->put("/api/files?path=small/b/important.txt",
                       jsonBody({{"content", big}, {"encoding", "utf-8"}}));
       }},
      {"upload", "small/a/important.txt",
       [&] {
         return c->request("POST", "/api/files/upload?path=small/a",
                           formBody({{"file", "important.txt", big}}),
                           {{"Content-Type", kFormType}});
       }},
      {"extraction", "small/a/important.txt",
       [&] {
         return c->post("/api/files/extract",
                        jsonBody({{"path", "bombs/one.tar"}, {"target", "small/a"}}));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeAll(at("small/a/important.txt"), old);
    writeAll(at("small/a/tree/important.txt"), old);
    writeAll(at("small/b/important.txt"), old);
    fs::remove(at("small/b/second-name"));
    fs::create_hard_link(at("small/b/important.txt"), at("small/b/second-name"));
    const std::uint64_t before = small->used();
    auto res = tc.write();
    EXPECT_EQ(res.status, 500) << res.body;
    EXPECT_NE(res.json()["error"].get<std::string>().find("No space left"), std::string::npos)
        << res.body;
    EXPECT_EQ(readAll(at(tc.target)), old);
    EXPECT_EQ(leftParts(at("small")), std::vector<std::string>{});
    EXPECT_LE(small->used(), before + 16 * 1024) << "what the failed write made is gone";
    // Nothing was taken from where a cut came from.
    EXPECT_EQ(readAll(at("src/important.txt")), big);
    EXPECT_EQ(readAll(at("src/tree/important.txt")), big);
  }
}

TEST_F(FullDisk, ASparseFileIsCopiedSparseAndAFailedCopyOfANewFileLeavesNothing) {
  // 64 MiB long, 8 KiB of it data: sixteen times the disk it goes to.
  const fs::path sparse = at("src/sparse.img");
  fs::create_directories(sparse.parent_path());
  {
    std::ofstream out(sparse, std::ios::binary);
    out << "head";
    out.seekp(32 << 20);
    out << "middle";
    out.seekp((64 << 20) - 4);
    out << "tail";
  }
  ASSERT_EQ(fs::file_size(sparse), 64u << 20);
  const std::uint64_t before = small->used();
  struct Case {
    std::string op, dest;
  };
  for (const auto& tc : {Case{"copy", "small"}, Case{"copy", "small/again"}}) {
    SCOPED_TRACE(tc.dest);
    fs::create_directories(at(tc.dest));
    if (tc.dest == "small/again") writeAll(at("small/again/sparse.img"), "an older copy");
    auto res = c->post(
        "/api/files/paste",
        jsonBody(
            {{"op", tc.op}, {"paths", json::Value::array({"src/sparse.img"})}, {"dest", tc.dest}}));
    ASSERT_EQ(res.status, 200) << res.body;
    const fs::path copied = at(tc.dest) / "sparse.img";
    EXPECT_EQ(fs::file_size(copied), 64u << 20);
    struct stat st {};
    ASSERT_EQ(::stat(copied.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "holes written out";
    std::ifstream in(copied, std::ios::binary);
    std::string head(4, '\0'), middle(6, '\0');
    in.read(head.data(), 4);
    in.seekg(32 << 20);
    in.read(middle.data(), 6);
    EXPECT_EQ(head, "head");
    EXPECT_EQ(middle, "middle");
  }
  EXPECT_LT(small->used() - before, 1u << 20);

  // A file with no holes that does not fit: the part of it goes again.
  writeAll(at("src/dense.bin"), std::string(8 << 20, 'd'));
  auto res = c->post("/api/files/paste", jsonBody({{"op", "copy"},
                                                   {"paths", json::Value::array({"src/dense.bin"})},
                                                   {"dest", "small"}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_FALSE(fs::exists(at("small/dense.bin")));
  EXPECT_EQ(leftParts(at("small")), std::vector<std::string>{});
  // The same inside a copied folder.
  fs::create_directories(at("src/dense"));
  fs::rename(at("src/dense.bin"), at("src/dense/dense.bin"));
  res = c->post(
      "/api/files/paste",
      jsonBody({{"op", "copy"}, {"paths", json::Value::array({"src/dense"})}, {"dest", "small"}}));
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_FALSE(fs::exists(at("small/dense/dense.bin")));
  EXPECT_EQ(leftParts(at("small")), std::vector<std::string>{});
}

// A socket bound at path while the object lives.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~BoundSocket() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

TEST_F(FullDisk, PipesAndSocketsInAFolderArePassedOverAndNamedByCopyMoveDeleteAndPacking) {
  // The same folder for every route: files, a pipe and a socket.
  auto make = [&](const std::string& rel) {
    writeAll(at(rel + "/a.txt"), "a");
    writeAll(at(rel + "/run/b.txt"), "b");
    EXPECT_EQ(::mkfifo(at(rel + "/run/queue").c_str(), 0644), 0);
  };
  make("work/site");
  // A socket path must be short: bound in a folder of its own near the root.
  BoundSocket sock(at("work/site/run/php.sock"));
  if (!sock.bound()) GTEST_SKIP() << "the socket path is too long for this root";
  const std::string named = "site/run/php.sock";

  struct Case {
    std::string name;
    std::function<HttpResponse()> act;
    std::string expectText;   // in the answer's message
    std::string copiedTo;     // root-relative folder now holding the files
    bool specialsStayAtWork;  // a move leaves them where they were
  };
  auto paste = [&](std::string op, std::string dest) {
    return c->post(
        "/api/files/paste",
        jsonBody({{"op", op}, {"paths", json::Value::array({"work/site"})}, {"dest", dest}}));
  };
  fs::create_directories(at("copies"));
  const Case cases[] = {
      {"copy on one disk", [&] { return paste("copy", "copies"); }, "跳过 2 个特殊文件",
       "copies/site", false},
      {"copy to another disk", [&] { return paste("copy", "small"); }, "跳过 2 个特殊文件",
       "small/site", false},
      {"pack",
       [&] {
         return c->post("/api/files/zip", jsonBody({{"dir", "work"},
                                                    {"paths", json::Value::array({"work/site"})},
                                                    {"name", "site.zip"}}));
       },
       "未打包 2 个符号链接或特殊文件", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = tc.act();
    ASSERT_EQ(res.status, 200) << res.body;
    const std::string message = res.json()["message"];
    EXPECT_NE(message.find(tc.expectText), std::string::npos) << message;
    EXPECT_NE(message.find("site/run/queue"), std::string::npos) << message;
    EXPECT_NE(message.find(named), std::string::npos) << message;
    if (!tc.copiedTo.empty()) {
      EXPECT_EQ(readAll(at(tc.copiedTo + "/a.txt")), "a");
      EXPECT_EQ(readAll(at(tc.copiedTo + "/run/b.txt")), "b");
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(tc.copiedTo + "/run/queue"))));
    }
  }

  // A cut to another disk moves the files; the pipe and the socket stay
  // where they were, with the folders that hold them, and are named.
  fs::remove_all(at("small/site"));
  auto res = paste("cut", "small");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string message = res.json()["message"];
  EXPECT_NE(message.find("跳过 2 个特殊文件"), std::string::npos) << message;
  EXPECT_EQ(readAll(at("small/site/run/b.txt")), "b");
  EXPECT_FALSE(fs::exists(at("work/site/a.txt")));
  EXPECT_FALSE(fs::exists(at("work/site/run/b.txt")));
  EXPECT_TRUE(fs::is_fifo(at("work/site/run/queue")));
  EXPECT_TRUE(fs::is_socket(at("work/site/run/php.sock")));

  // A deletion into a bin on another disk: the same.
  make("small/site2");
  ASSERT_EQ(::mkfifo(at("small/site2/run/other").c_str(), 0644), 0);
  res = c->del("/api/files?path=small/site2");
  ASSERT_EQ(res.status, 200) << res.body;
  message = res.json()["message"];
  EXPECT_TRUE(message.starts_with("已移入回收站；2 个特殊文件")) << message;
  EXPECT_NE(message.find("site2/run/other"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(at("small/site2/a.txt")));
  EXPECT_TRUE(fs::is_fifo(at("small/site2/run/queue")));
}

TEST(FilesReplace, ANameOfTheLongestLengthIsSavedAndUploadedOverAnExistingFile) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  fs::create_directories(ts.root() / "long");
  for (std::size_t length : {235u, 250u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".txt";
    const fs::path file = ts.root() / "long" / name;
    SCOPED_TRACE(length);
    writeAll(file, "old");
    auto saved = c.put("/api/files?path=long/" + name,
                       jsonBody({{"content", "saved"}, {"encoding", "utf-8"}}));
    EXPECT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(readAll(file), "saved");
    auto up = c.request("POST", "/api/files/upload?path=long",
                        formBody({{"file", name, "uploaded"}}), {{"Content-Type", kFormType}});
    EXPECT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(readAll(file), "uploaded");
    EXPECT_EQ(leftParts(ts.root() / "long"), std::vector<std::string>{});
  }
}

// Two editors of one file, or an editor and the site's own code: a save
// names the state its read answered, and one made over a newer file is
// refused with 409, the newer file kept.
TEST(FilesReplace, ASaveOverAFileChangedSinceItWasReadIsRefused) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  const fs::path file = ts.root() / "www/page.php";
  struct Case {
    std::string name;
    std::function<void()> meanwhile;  // after the read, before the save
    std::vector<std::string> sent;    // which of the read's fields the save names
    int status;
  };
  const Case cases[] = {
      {"unchanged, by version", [] {}, {"version"}, 200},
      {"unchanged, by time and size", [] {}, {"modTime", "size"}, 200},
      {"another editor saved",
       [&] {
         ASSERT_EQ(c.put("/api/files?path=www/page.php",
                         jsonBody({{"content", "other editor"}, {"encoding", "utf-8"}}))
                       .status,
                   200);
       },
       {"version"},
       409},
      // Same length, written in place within the same second: only the
      // version tells.
      {"site code wrote it in place",
       [&] {
         std::ofstream out(file, std::ios::binary | std::ios::in);
         out << "SITE";
       },
       {"version"},
       409},
      {"site code replaced it",
       [&] { writeAll(file, "replaced by the site, longer"); },
       {"modTime", "size"},
       409},
      {"deleted meanwhile", [&] { fs::remove(file); }, {"version"}, 409},
      {"no state named: no check", [&] { writeAll(file, "anything"); }, {}, 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeAll(file, "read by the editor");
    auto read = c.get("/api/files/read?path=www/page.php");
    ASSERT_EQ(read.status, 200) << read.body;
    const json::Value asRead = read.json();
    tc.meanwhile();
    const std::string before = fs::exists(file) ? readAll(file) : "";
    json::Value body = {{"content", "my edit"}, {"encoding", "utf-8"}};
    for (const auto& key : tc.sent) body[key] = asRead[key];
    auto res = c.put("/api/files?path=www/page.php", jsonBody(body));
    ASSERT_EQ(res.status, tc.status) << res.body;
    if (tc.status == 409) {
      EXPECT_EQ(res.json()["error"], "文件在打开后已被修改或删除，未保存");
      EXPECT_EQ(fs::exists(file) ? readAll(file) : "", before);
      continue;
    }
    EXPECT_EQ(readAll(file), "my edit");
    // The answer names the new state: the next save from it passes.
    json::Value next = {
        {"content", "second edit"}, {"encoding", "utf-8"}, {"version", res.json()["version"]}};
    EXPECT_EQ(c.put("/api/files?path=www/page.php", jsonBody(next)).status, 200);
  }
}

// An upload whose folder is deleted (moved into the bin) while its file is
// still coming, and which then breaks off: its part is removed from where
// the folder now is, so the bin's item holds what was deleted and nothing
// more.
TEST(FilesReplace, AnUploadCutOffAfterItsFolderWentToTheBinLeavesNoPartThere) {
  TestServer ts;
  HttpClient c = ts.loggedInClient();
  writeAll(ts.root() / "www/up/kept.txt", "kept");
  const std::string head = "--" + kFormBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"big.bin\"\r\n\r\n";
  {
    RawConnection conn(ts.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(
        conn.send("POST /api/files/upload?path=www/up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Cookie: vq_sid=" +
                  c.sid() + "\r\nX-CSRF-Token: " + c.csrf() + "\r\nContent-Type: " + kFormType +
                  "\r\nContent-Length: 100000000\r\n\r\n" + head + std::string(1 << 20, 'u')));
    ASSERT_TRUE(eventually([&] { return !leftParts(ts.root() / "www/up").empty(); }))
        << "the upload is staging";
    auto res = c.del("/api/files?path=www/up");
    ASSERT_EQ(res.status, 200) << res.body;
  }  // and the client goes
  const fs::path bin = ts.root() / "panel/recycle";
  ASSERT_TRUE(eventually([&] { return leftParts(bin).empty(); })) << leftParts(bin).front();
  auto items = c.get("/api/recycle");
  ASSERT_EQ(items.status, 200) << items.body;
  const std::string id = items.json()["items"][0]["id"];
  EXPECT_EQ(readAll(bin / id / "kept.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(bin / id), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vq::test
