// Site code, in a process of its own and as an unprivileged account when
// the tests run as root, exchanging every folder on the way down to a
// target with a link to a folder only root may enter, over and over with
// renameat2(RENAME_EXCHANGE), while the administrator works on the target
// through every file route. Whatever the timing, the outside folder stays
// byte for byte as it was: no route reads, writes, moves or deletes
// anything through a link on its way down.

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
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
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Only system calls from here: the parent has threads.
      if (::geteuid() == 0) {
        ::syscall(SYS_setgroups, 0, nullptr);
        ::syscall(SYS_setresgid, kNobody, kNobody, kNobody);
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody);
      }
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
      for (const char* name : {"vic", "rn", "r", "saved.txt", "up.txt", "note"})
        writeAll(at / name, std::string("vault ") + name);
      fs::create_directories(at / "sub");
    }
    fs::permissions(vault, fs::perms::owner_all);
    before = snapshot(vault);

    fs::create_directories(site / "a" / "b");
    writeAll(ts.root() / "www/src/note", "site text");
    fs::create_directory_symlink(vault, site / ".la");
    fs::create_directory_symlink(vault, site / "a" / ".lb");
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(site))
        ::lchown(e.path().c_str(), kNobody, kNobody);
      ::lchown(site.c_str(), kNobody, kNobody);
    }
  }

  // The site's folders as they were, whatever the swapper left exchanged.
  void settle() {
    for (const auto& [holder, folder, link] :
         {std::tuple{site, "a", ".la"}, std::tuple{site / "a", "b", ".lb"}}) {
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

  // Runs step kRounds times beside the swapper; step gets the round.
  void race(const std::function<void(int)>& step) {
    bFd = ::open((site / "a/b").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(bFd, 0);
    {
      SwapperProcess swapper({{site, "a", ".la"}, {site / "a", "b", ".lb"}});
      ASSERT_TRUE(swapper.started());
      for (int round = 0; round < kRounds; ++round) step(round);
    }
    ::close(bFd);
    settle();
    EXPECT_EQ(snapshot(vault), before);
  }
  int bFd = -1;

  test::HttpResponse paste(std::string_view op, const std::string& from) {
    return c.post(
        "/api/files/paste",
        json::Value{{"op", op}, {"paths", std::vector<std::string>{from}}, {"dest", "www/s1/a/b"}}
            .dump());
  }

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

}  // namespace
}  // namespace vq::features::files
