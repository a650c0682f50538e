// Site code, in a process of its own and as an unprivileged account when
// the tests run as root, exchanging every folder on the way down to a
// target with a link to a folder only root may enter, over and over with
// renameat2(RENAME_EXCHANGE), while the administrator works on the target
// through every file route. Whatever the timing, the outside folder stays
// byte for byte as it was, and nothing a route reads or lists comes from
// it: no route reads, writes, moves or deletes anything through a link on
// its way down.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/archives.h"
#include "support/files.h"
#include "support/forms.h"
#include "support/http_client.h"

namespace vq::features::files {
namespace {

namespace fs = std::filesystem;
using test::readAll;
using test::writeAll;

constexpr int kRounds = 200;
// Debian's nobody: what site code runs as when no site account is set.
constexpr uid_t kNobody = 65534;

// Everything below folder, links not followed: each entry's kind, mode,
// owner and (for a file) bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string facts = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) facts += ":" + readAll(e.path());
    out[fs::relative(e.path(), folder).string()] = facts;
  }
  return out;
}

// A child process that exchanges each folder with its link twin in the
// folder that holds it, through descriptors of those folders, until it is
// killed. It reports through a pipe once it has made its first exchange.
class SwapperProcess {
 public:
  // pairs: (the folder holding both, folder name, link name)
  struct Pair {
    fs::path holder;
    std::string folder, link;
  };
  explicit SwapperProcess(const std::vector<Pair>& pairs) {
    std::vector<int> fds;
    for (const auto& p : pairs) fds.push_back(::open(p.holder.c_str(), O_RDONLY | O_DIRECTORY));
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Only system calls from here: the parent has threads.
      if (::geteuid() == 0) {
        ::syscall(SYS_setgroups, 0, nullptr);
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody);
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody);
      }
      // A test that ends without its destructor (a crash) ends the swapper
      // too; set after the change of account, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      bool told = false;
      for (;;) {
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          const bool swapped = ::renameat2(fds[i], pairs[i].folder.c_str(), fds[i],
                                           pairs[i].link.c_str(), RENAME_EXCHANGE) == 0;
          if (swapped && !told) {
            told = ::write(ready[1], "x", 1) == 1;
          }
        }
      }
    }
    ::close(ready[1]);
    char c = 0;
    started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    for (int fd : fds) ::close(fd);
  }
  ~SwapperProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SwapperProcess(const SwapperProcess&) = delete;
  SwapperProcess& operator=(const SwapperProcess&) = delete;
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

class FilesReachRace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault looks like the site's folders from inside, so that a route
    // led through a link finds there what it came for.
    for (const fs::path& at : {vault, vault / "b"}) {
      for (const char* name : {"vic", "rn", "r", "saved.txt", "up.txt", "note", "shown.txt"})
        writeAll(at / name, std::string("vault ") + name);
      fs::create_directories(at / "sub");
      fs::create_symlink("vault-target", at / "ln");
    }
    writeAll(outside.path() / "shown.txt", "vault link");
    fs::permissions(vault, fs::perms::owner_all);
    before = snapshot(vault);

    fs::create_directories(site / "a" / "b");
    writeAll(ts.root() / "www/src/note", "site text");
    writeAll(site / "a/b/shown.txt", kShown);
    fs::create_symlink("site-target", site / "a/b/ln");
    fs::create_directory_symlink(vault, site / ".la");
    fs::create_directory_symlink(vault, site / "a" / ".lb");
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(site))
        ::lchown(e.path().c_str(), kNobody, kNobody);
      ::lchown(site.c_str(), kNobody, kNobody);
    }
  }

  // The site's entries as they were, whatever the swapper left exchanged
  // (each pair's link is a link again), the outer folders first.
  void settle(const std::vector<SwapperProcess::Pair>& pairs) {
    for (const auto& [holder, folder, link] : pairs) {
      if (!fs::is_symlink(holder / folder)) continue;
      ASSERT_EQ(::renameat2(AT_FDCWD, (holder / folder).c_str(), AT_FDCWD, (holder / link).c_str(),
                            RENAME_EXCHANGE),
                0);
    }
  }

  // What the test itself puts into or takes out of the target folder while
  // the swapper runs goes through a descriptor of that folder: by its path,
  // it would land in the vault whenever a link stands on the way.
  void putInB(const std::string& name, const std::string& text) {
    const int fd = ::openat(bFd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_NOFOLLOW, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  void removeFromB(const std::string& name) { ::unlinkat(bFd, name.c_str(), 0); }

  // Runs step kRounds times beside the swapper, which exchanges the
  // folders on the way and the extra pairs; step gets the round.
  void race(const std::function<void(int)>& step,
            const std::vector<SwapperProcess::Pair>& extra = {}) {
    bFd = ::open((site / "a/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(bFd, 0);
    std::vector<SwapperProcess::Pair> pairs = {{site, "a", ".la"}, {site / "a", "b", ".lb"}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    {
      SwapperProcess swapper(pairs);
      ASSERT_TRUE(swapper.started());
      for (int round = 0; round < kRounds; ++round) step(round);
    }
    ::close(bFd);
    settle(pairs);
    EXPECT_EQ(snapshot(vault), before);
  }
  int bFd = -1;

  test::HttpResponse paste(std::string_view op, const std::string& from) {
    return c.post(
        "/api/files/paste",
        json::Value{{"op", op}, {"paths", std::vector<std::string>{from}}, {"dest", "www/s1/a/b"}}
            .dump());
  }

  static constexpr std::string_view kShown = "site shown";

  test::TempDir outside;
  const fs::path vault = outside.path() / "vault";
  std::map<std::string, std::string> before;
  test::TestServer ts;
  const fs::path site = ts.root() / "www/s1";
  test::HttpClient c = ts.loggedInClient();
};

TEST_F(FilesReachRace, DeleteMovesNothingOutsideIntoTheBin) {
  race([&](int round) {
    putInB("vic", std::to_string(round));
    c.del("/api/files?path=www/s1/a/b/vic");
  });
}

TEST_F(FilesReachRace, CopyAndCutWriteNothingOutside) {
  race([&](int round) {
    writeAll(ts.root() / "www/src/note", std::to_string(round));
    paste(round % 2 == 0 ? "copy" : "cut", "www/src/note");
  });
}

TEST_F(FilesReachRace, SaveAndUploadWriteNothingOutside) {
  race([&](int round) {
    c.put("/api/files?path=www/s1/a/b/saved.txt",
          json::Value{{"content", "round " + std::to_string(round)}}.dump());
    c.request("POST", "/api/files/upload?path=www/s1/a/b",
              test::formBody({{"file", "up.txt", "upload " + std::to_string(round)}}),
              {{"Content-Type", test::kFormType}});
  });
}

TEST_F(FilesReachRace, MkdirAndRenameChangeNothingOutside) {
  race([&](int round) {
    c.post("/api/files/mkdir",
           json::Value{{"path", "www/s1/a/b"}, {"name", "new" + std::to_string(round)}}.dump());
    putInB("rn", "rn");
    c.post("/api/files/rename", json::Value{{"path", "www/s1/a/b/rn"}, {"name", "rn2"}}.dump());
    removeFromB("rn2");
  });
}

TEST_F(FilesReachRace, RestorePutsNothingOutside) {
  race([&](int round) {
    putInB("r", std::to_string(round));
    auto res = c.del("/api/files?path=www/s1/a/b/r");
    if (res.status != 200) return;
    auto items = c.get("/api/recycle").json()["items"];
    if (items.empty()) return;
    c.post(
        "/api/recycle/restore",
        json::Value{{"ids", std::vector<std::string>{items[0]["id"].get<std::string>()}}}.dump());
  });
}

TEST_F(FilesReachRace, ExtractionAndPackingWriteNothingOutside) {
  std::vector<test::ArchiveItem> items{test::fileItem("a/b/f0", "f0")};
  for (int i = 0; i < 90; ++i) items.push_back(test::fileItem("d" + std::to_string(i) + "/f", "f"));
  items.push_back(test::fileItem("a/b/PWNED", "pwned"));
  writeAll(ts.root() / "www/evil.zip", test::makeArchive(test::ArchiveFormat::kZip, items));
  race([&](int) {
    c.post("/api/files/extract", R"({"path":"www/evil.zip","target":"www/s1"})");
    removeFromB("pack.zip");
    c.post("/api/files/zip", json::Value{{"dir", "www/s1/a/b"},
                                         {"paths", std::vector<std::string>{"www/s1/a/b/f0"}},
                                         {"name", "pack"}}
                                 .dump());
  });
}

// The listing, the editor's read and the file served for a preview or a
// download, while the folders on the way and the file itself are swapped
// for links out: what they answer is the site's file or a refusal, never
// anything of the vault (its bytes, its sizes, where its links lead).
TEST_F(FilesReachRace, ReadsListingsAndDownloadsShowNothingOutside) {
  fs::create_symlink(outside.path() / "shown.txt", site / "a/b/.ls");
  if (::geteuid() == 0) ::lchown((site / "a/b/.ls").c_str(), kNobody, kNobody);
  const std::string file = "www/s1/a/b/shown.txt";
  // Each read and what a whole answer of it holds.
  const std::vector<std::pair<std::string, std::function<void(const test::HttpResponse&)>>> reads =
      {
          {"/api/files/read?path=" + file,
           [](const test::HttpResponse& res) { EXPECT_EQ(res.json()["content"], kShown); }},
          {"/api/files/raw?path=" + file,
           [](const test::HttpResponse& res) { EXPECT_EQ(res.body, kShown); }},
          {"/api/files/download?path=" + file,
           [](const test::HttpResponse& res) { EXPECT_EQ(res.body, kShown); }},
          {"/api/files?path=www/s1/a/b",
           [](const test::HttpResponse& res) {
             const json::Value listing = res.json();
             for (const auto& e : listing["entries"]) {
               // The link swapped in for it is listed as the link.
               if (e["name"] == "shown.txt" && !e.contains("link")) {
                 EXPECT_EQ(e["size"], kShown.size());
               }
               if (e["name"] == "ln") {
                 EXPECT_EQ(e["linkTarget"], "site-target");
               }
             }
           }},
      };
  auto check = [&](bool racing) {
    for (const auto& [url, whole] : reads) {
      auto res = c.get(url);
      EXPECT_EQ(res.body.find("vault"), std::string::npos) << url << " " << res.body;
      if (!racing) {
        ASSERT_EQ(res.status, 200) << url << " " << res.body;
      }
      if (res.status == 200) whole(res);
    }
  };
  race([&](int) { check(true); }, {{site / "a/b", "shown.txt", ".ls"}});
  check(false);
}

}  // namespace
}  // namespace vq::features::files
