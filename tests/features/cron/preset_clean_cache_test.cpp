// The built-in clean-up script run for real by the system's shell against a
// temporary root: what it removes and, above all, what it leaves alone.
#include "features/cron/preset_clean_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "features/cron/task_runners.h"
#include "features/cron/task_store.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vq::features::cron {
namespace {

using namespace std::chrono;

// TMPDIR as the panel would have it for the length of one case.
class ScopedTmpDir {
 public:
  // Sets or unsets TMPDIR for the whole process; no value means unset. The old value is copied
  // into a string first, because a later setenv may invalidate the pointer getenv returned.
  explicit ScopedTmpDir(const std::optional<std::filesystem::path>& value) {
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  // Empty when TMPDIR was not set at all, which the destructor restores by unsetting it. A TMPDIR
  // set to an empty string is held as such and comes back as an empty string.
  std::optional<std::string> old_;
};

class PresetRun : public ::testing::Test {
 protected:
  // Declared before the store, which is built from its path. Members are destroyed in reverse
  // order, so the folder also outlives the store.
  test::TempDir root{"vq-preset"};
  features::cron::Store store{root.path()};

  std::filesystem::path plant(const std::filesystem::path& rel, hours age) {
    const std::filesystem::path p = root.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(platform::writeFileAtomic(p, "x", std::filesystem::perms(0644)));
    // Backdated after the write, which would otherwise leave the time at now. An age of 48 hours
    // gives a file last changed two days ago.
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
    return p;
  }
  std::filesystem::path folder(const std::filesystem::path& rel, std::filesystem::perms mode) {
    const std::filesystem::path p = root.path() / rel;
    std::filesystem::create_directories(p);
    // Set explicitly because create_directories applies the process's umask, which would usually
    // drop the write bits of a mode such as 0777.
    std::filesystem::permissions(p, mode);
    return p;
  }
  // Writes the preset anew before each run, so a case may call this repeatedly. The deadline is a
  // point on the steady clock 60 seconds after the call, not a duration.
  features::cron::RunOutcome run() {
    EXPECT_TRUE(store.writePresetCacheClean());
    return features::cron::runScriptFile(store.presetPath(), root.path(),
                                         steady_clock::now() + seconds(60));
  }
};

TEST_F(PresetRun, CleansThePanelsFoldersOnly) {
  // The ages lie well to either side of what the script removes: a log goes at 240 hours and stays
  // at 1, a .tmp file goes at 48 hours and stays at 1.
  const auto old = hours(24 * 10);
  const auto recent = hours(1);
  const std::filesystem::path oldLog = plant("panel/logs/nginx/old.log", old);
  const std::filesystem::path newLog = plant("panel/logs/nginx/new.log", recent);
  // Also keeps its folder t1 from being empty, so t1 must survive the clean-up of empty folders.
  const std::filesystem::path keptRun = plant("panel/logs/cron/t1/20240501_093000.log", recent);
  // t2 holds nothing but an empty folder. The check below wants t2 itself gone, so the inner
  // folder has to go first and leave t2 empty in its turn.
  folder("panel/logs/cron/t2/empty", std::filesystem::perms(0755));
  const std::filesystem::path oldTemp = plant("panel/temp/a/old.tmp", hours(48));
  const std::filesystem::path newTemp = plant("panel/temp/new.tmp", recent);
  // As old as old.tmp and in the same temporary tree, but with another extension: age alone must
  // not be enough to remove a file.
  const std::filesystem::path otherTemp = plant("panel/temp/old.txt", hours(48));

  ScopedTmpDir unset(std::nullopt);
  auto out = run();
  EXPECT_EQ(out.exitCode, 0) << out.output;
  EXPECT_FALSE(out.error.has_value()) << out.output;
  for (const auto& gone : {oldLog, oldTemp}) EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  for (const auto& kept : {newLog, keptRun, newTemp, otherTemp})
    EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "panel/logs/cron/t2"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "panel/logs/cron/t1"));

  for (const char* line : {"==== 定时清理开始 ", "[面板日志清理] ", "[cron空目录清理] ",
                           "[系统临时清理] ", "==== 定时清理结束 ", "清理日志: "}) {
    EXPECT_NE(out.output.find(line), std::string::npos) << line << "\n" << out.output;
  }
  EXPECT_NE(out.output.find(oldLog.string()), std::string::npos) << out.output;
  // The transcript holds what the run printed before it.
  constexpr std::string_view kLogLine = "清理日志: ";
  // Takes everything after the last marker as the path, so the output has to end with the path
  // itself; even a trailing newline would become part of the file name.
  const std::string logLine = out.output.substr(out.output.rfind(kLogLine) + kLogLine.size());
  auto transcript = platform::readFile(logLine);
  ASSERT_TRUE(transcript.has_value()) << logLine;
  EXPECT_EQ(std::filesystem::path(logLine).parent_path(), root.path() / "panel/clean_cache");
  EXPECT_NE(transcript->find("==== 定时清理结束 "), std::string::npos);
}

TEST_F(PresetRun, SharedTemporaryFoldersSurvive) {
  // Folders that other users write into, as /tmp and /var/tmp are: files
  // of any age in them are never the script's to remove, even when the
  // panel's TMPDIR names them.
  struct Case {
    std::string name;
    std::filesystem::perms mode;
    bool cleaned;
  };
  // The first two differ only in the sticky bit, so a folder must count as shared with or without
  // it. The private folder is the counter-check: there the same files have to disappear.
  const Case cases[] = {
      {"sticky", std::filesystem::perms(01777), false},
      {"world-writable", std::filesystem::perms(0777), false},
      {"private", std::filesystem::perms(0700), true},
  };
  for (const auto& c : cases) {
    const std::filesystem::path dir = folder(c.name, c.mode);
    // One file lies a level down and the other directly in the folder, so both depths are checked.
    // At 720 hours, age gives no reason to keep either.
    const std::filesystem::path tmp = plant(c.name + "/svc/old.tmp", hours(24 * 30));
    const std::filesystem::path log = plant(c.name + "/old.log", hours(24 * 30));
    ScopedTmpDir set(dir);
    auto out = run();
    EXPECT_EQ(out.exitCode, 0) << c.name << ": " << out.output;
    // Existence must be the opposite of cleaned: with cleaned false the file has to be there, with
    // cleaned true it has to be gone.
    EXPECT_NE(std::filesystem::exists(tmp), c.cleaned) << c.name;
    EXPECT_NE(std::filesystem::exists(log), c.cleaned) << c.name;
    const std::string said = c.cleaned ? "[系统临时清理] 已处理面板临时目录"
                                       : "[系统临时清理] 跳过系统共享目录 " + dir.string();
    EXPECT_NE(out.output.find(said), std::string::npos) << out.output;
  }
}

// ---- In a throwaway chroot: the host's /usr read-only inside a mount
// namespace of the run's own, everything else a temporary folder. There a
// guard that failed could only wipe the folder's own planted files.

constexpr uid_t kOtherUser = 65534;

// Runs the script inside the chroot at root, from folder (a path inside
// it), with TMPDIR set to tmpdir.
platform::CommandOutput runInChroot(const std::filesystem::path& root, const std::string& script,
                                    const std::string& folder, const std::string& tmpdir) {
  // Refuses to go on when /usr is not read-only inside the namespace.
  static constexpr std::string_view kHarness = R"SH(set -e
R=$1
mount --bind -o ro /usr "$R/usr"
mount --bind /dev/null "$R/dev/null"
if touch "$R/usr/.vq-probe" 2>/dev/null; then rm -f "$R/usr/.vq-probe"; echo '/usr is writable'; exit 90; fi
exec chroot "$R" /usr/bin/env -i PATH=/usr/bin:/bin TMPDIR="$4" /bin/sh -c 'cd "$1" && exec /bin/sh "$2"' sh "$3" "$2"
)SH";
  // After "harness", which is $0, the arguments are $1 root, $2 script, $3 folder and $4 tmpdir.
  // The inner shell gets the folder as its $1 and the script as its $2. The private mount
  // namespace keeps the binds off the host and ends with its last process, so nothing needs
  // unmounting. env -i leaves the script only PATH and TMPDIR from here.
  return test::runOrFail({"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                          std::string(kHarness), "harness", root.string(), script, folder, tmpdir},
                         {}, seconds(60));
}

class CleanUpInAChroot : public ::testing::Test {
 protected:
  // A skip here also keeps the test's body from running. The checks come before anything is built,
  // and the probe at the end tries the finished chroot once.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for chroot and mounts";
    for (const char* tool : {"unshare", "chroot", "mount"}) {
      if (!test::findProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    // Only /usr is mounted in the chroot, so a top folder that is a real directory on the host
    // would have its programs or libraries missing there. One that does not exist is no obstacle.
    for (const char* top : {"bin", "lib", "lib64", "sbin"}) {
      if (std::filesystem::exists(std::filesystem::path("/") / top) &&
          !std::filesystem::is_symlink(std::filesystem::path("/") / top))
        GTEST_SKIP() << "/" << top << " is not a link into /usr";
    }
    for (const char* dir : {"usr", "dev", "etc", "var/log", "root", "home", "srv/panel"})
      std::filesystem::create_directories(r() / dir);
    for (const char* top : {"bin", "lib", "lib64", "sbin"}) {
      // The target is relative, for example usr/bin for bin, so the link leads into the chroot's
      // own usr. Folders the host lacks get no link.
      if (std::filesystem::exists(std::filesystem::path("/") / top))
        std::filesystem::create_symlink(std::string("usr/") + top, r() / top);
    }
    // An empty ordinary file is enough: binding the host's /dev/null over a path needs an existing
    // file there to mount on.
    ASSERT_TRUE(platform::writeFileAtomic(r() / "dev/null", "", std::filesystem::perms(0666)));
    std::filesystem::create_directories(r() / "tmp");
    std::filesystem::permissions(r() / "tmp", std::filesystem::perms(01777));
    // Inside the chroot this leads to the chroot's root, but followed from the test's own process
    // it leads to the host's root. Reach it only through runInChroot.
    std::filesystem::create_symlink("/", r() / "rootlink");
    // The chroot's root is then neither world-writable nor sticky, so a script that judged by mode
    // alone would not leave it out.
    std::filesystem::permissions(chroot.path(), std::filesystem::perms(0755));
    // Runs /dev/null as an empty script, so success depends only on the namespace, the mounts, the
    // chroot and the shell.
    auto probe = runInChroot(r(), "/dev/null", "/", "/nowhere");
    if (!probe.success()) GTEST_SKIP() << "no chroot in a mount namespace here: " << probe.output;
  }
  const std::filesystem::path& r() const { return chroot.path(); }

  // An old file (two days) of the given owner, at a path inside the chroot.
  std::filesystem::path plant(const std::string& inside, uid_t owner = 0) {
    // The leading slash has to go: joining an absolute path replaces the left side, so r() /
    // "/etc/old.tmp" would be the host's own /etc/old.tmp. Callers must pass a path that starts
    // with one slash.
    const std::filesystem::path p = r() / inside.substr(1);
    std::filesystem::create_directories(p.parent_path());
    EXPECT_TRUE(platform::writeFileAtomic(p, "x", std::filesystem::perms(0644)));
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - hours(48));
    // The number serves as both user and group. Parent folders made on the way stay with the user
    // running the test.
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }
  std::filesystem::path folder(const std::string& inside, std::filesystem::perms mode,
                               uid_t owner = 0) {
    const std::filesystem::path p = r() / inside.substr(1);
    std::filesystem::create_directories(p);
    std::filesystem::permissions(p, mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  }

  // Every script under test: the preset as start-up writes it, and the
  // page's template, each with the folder it runs from and its temporary
  // folder when TMPDIR is unset.
  struct Script {
    std::string what;
    std::string path;    // inside the chroot
    std::string folder;  // the working folder
    std::string ownTemp;
  };
  std::vector<Script> scripts() {
    std::vector<Script> out;
    features::cron::Store store(r() / "srv/panel");
    EXPECT_TRUE(store.writePresetCacheClean());
    // Spelled as the script sees it: the store above works on r()/srv/panel, which is /srv/panel
    // once chrooted.
    out.push_back({"preset", "/srv/panel/panel/scripts/cron/_preset_clean_cache.sh", "/srv/panel",
                   "/srv/panel/panel/temp"});
    // Without node the template is left out and the tests run on the preset alone.
    if (test::findProgram("node")) {
      platform::CommandSpec spec;
      spec.program = "node";
      // The page's source is evaluated with one statement appended, which hands its
      // defaultCacheCleanScript out through global. With -e, process.argv[1] is the first argument
      // after the program text, here the source's path.
      spec.args = {"-e",
                   "global.state={os:'linux'};const fs=require('fs');"
                   "eval(fs.readFileSync(process.argv[1],'utf8')+';global.make="
                   "defaultCacheCleanScript;');"
                   "process.stdout.write(make())",
                   test::sourcePath("web/app-cron-scripts.js").string()};
      auto made = platform::runCommand(spec);
      EXPECT_TRUE(made && made->success()) << (made ? made->output : made.error().message);
      if (made && made->success()) {
        EXPECT_TRUE(platform::writeFileAtomic(r() / "srv/panel/panel/scripts/cron/template.sh",
                                              made->output, std::filesystem::perms(0644)));
        out.push_back({"template", "/srv/panel/panel/scripts/cron/template.sh", "/srv/panel",
                       "/srv/panel/panel/temp"});
      }
    }
    return out;
  }

  test::TempDir chroot{"vq-chroot"};
};

TEST_F(CleanUpInAChroot, TheRootSpelledAnyWayIsLeftAlone) {
  // Planted once for all scripts and spellings, since no run may remove any of them; one wrongly
  // removed also fails the checks of the runs after it.
  const std::vector<std::filesystem::path> planted = {
      plant("/var/log/old.log"),
      plant("/etc/old.tmp"),
      plant("/root/old.log"),
      plant("/tmp/old.tmp"),
      plant("/home/old.log", kOtherUser),
      plant("/srv/old.log"),
  };
  for (const auto& s : scripts()) {
    for (const char* spelling : {"/", "//", "/.", "/./", "/root/..", "/rootlink", "/rootlink/"}) {
      auto out = runInChroot(r(), s.path, s.folder, spelling);
      EXPECT_TRUE(out.success()) << s.what << " " << spelling << ": " << out.output;
      // The message must name the resolved folder. The newline makes the match exact: "/rootlink"
      // printed as given would not pass, only a lone "/".
      EXPECT_NE(out.output.find("跳过系统共享目录 /\n"), std::string::npos)
          << s.what << " " << spelling << ": " << out.output;
      for (const auto& p : planted)
        EXPECT_TRUE(std::filesystem::exists(p)) << s.what << " " << spelling << ": " << p;
    }
  }
}

TEST_F(CleanUpInAChroot, SharedFoldersInsideThePanelsTemporaryFolderAreNotEntered) {
  for (const auto& s : scripts()) {
    const std::string temp = "/work/tmp";
    folder(temp, std::filesystem::perms(0700));
    folder(temp + "/sticky", std::filesystem::perms(01777));
    folder(temp + "/open", std::filesystem::perms(0777));
    folder(temp + "/theirs", std::filesystem::perms(0755), kOtherUser);
    folder(temp + "/mine", std::filesystem::perms(0700));
    // Ownership is crossed both ways: a root-owned file in another user's folder and another
    // user's file in root's folder both stay. The folder "deeper" gets an ordinary mode, so it is
    // protected only if the script stops at the sticky folder above it.
    const std::vector<std::filesystem::path> kept = {
        plant(temp + "/sticky/old.log"),
        plant(temp + "/sticky/deeper/old.tmp"),
        plant(temp + "/open/old.tmp"),
        plant(temp + "/theirs/old.log", kOtherUser),
        plant(temp + "/theirs/own-file-in-theirs.tmp"),
        plant(temp + "/mine/other.log", kOtherUser),
        plant(temp + "/old.tmp", kOtherUser),
    };
    const std::vector<std::filesystem::path> removed = {plant(temp + "/old.log"),
                                                        plant(temp + "/mine/old.tmp")};
    // The same folder spelled with a detour.
    for (const std::string& spelling : {temp, temp + "/./mine/..", std::string("//work//tmp/")}) {
      auto out = runInChroot(r(), s.path, s.folder, spelling);
      EXPECT_TRUE(out.success()) << s.what << ": " << out.output;
      // The folder itself is private, so no spelling may get it skipped, and shared folders below
      // it are passed over without this message.
      EXPECT_EQ(out.output.find("跳过系统共享目录"), std::string::npos)
          << s.what << ": " << out.output;
      for (const auto& p : kept)
        EXPECT_TRUE(std::filesystem::exists(p)) << s.what << " " << spelling << ": " << p;
      for (const auto& p : removed)
        EXPECT_FALSE(std::filesystem::exists(p)) << s.what << " " << spelling << ": " << p;
      // Puts the removed files back, old again, for the next spelling; without this its check for
      // their removal would pass even if the script did nothing.
      for (const auto& p : removed) {
        EXPECT_TRUE(platform::writeFileAtomic(p, "x", std::filesystem::perms(0644)));
        std::filesystem::last_write_time(p,
                                         std::filesystem::file_time_type::clock::now() - hours(48));
      }
    }
    // The next script starts from a fresh tree, not from what this one left.
    std::filesystem::remove_all(r() / "work");
  }
}

}  // namespace
}  // namespace vq::features::cron
