// The built-in clean-up script run for real by the system's shell against a
// temporary root: what it removes and, above all, what it leaves alone.
#include "features/cron/preset_clean_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "features/cron/task_runners.h"
#include "features/cron/task_store.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace vq::cron {
namespace {

using namespace std::chrono;

// TMPDIR as the panel would have it for the length of one case.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::optional<fs::path>& value) {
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
  std::optional<std::string> old_;
};

class PresetRun : public ::testing::Test {
 protected:
  test::TempDir root{"vq-preset"};
  Store store{root.path()};

  fs::path plant(const fs::path& rel, hours age) {
    const fs::path p = root.path() / rel;
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(writeFileAtomic(p, "x", fs::perms(0644)));
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }
  fs::path folder(const fs::path& rel, fs::perms mode) {
    const fs::path p = root.path() / rel;
    fs::create_directories(p);
    fs::permissions(p, mode);
    return p;
  }
  RunOutcome run() {
    EXPECT_TRUE(store.WritePresetCacheClean());
    return runScriptFile(store.PresetPath(), root.path(), steady_clock::now() + seconds(60));
  }
};

TEST_F(PresetRun, CleansThePanelsFoldersOnly) {
  const auto old = hours(24 * 10);
  const auto recent = hours(1);
  const fs::path oldLog = plant("panel/logs/nginx/old.log", old);
  const fs::path newLog = plant("panel/logs/nginx/new.log", recent);
  const fs::path keptRun = plant("panel/logs/cron/t1/20240501_093000.log", recent);
  folder("panel/logs/cron/t2/empty", fs::perms(0755));
  const fs::path oldTemp = plant("panel/temp/a/old.tmp", hours(48));
  const fs::path newTemp = plant("panel/temp/new.tmp", recent);
  const fs::path otherTemp = plant("panel/temp/old.txt", hours(48));

  ScopedTmpDir unset(std::nullopt);
  auto out = run();
  EXPECT_EQ(out.exitCode, 0) << out.output;
  EXPECT_FALSE(out.error.has_value()) << out.output;
  for (const auto& gone : {oldLog, oldTemp}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& kept : {newLog, keptRun, newTemp, otherTemp}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_FALSE(fs::exists(root.path() / "panel/logs/cron/t2"));
  EXPECT_TRUE(fs::exists(root.path() / "panel/logs/cron/t1"));

  for (const char* line : {"==== 定时清理开始 ", "[面板日志清理] ", "[cron空目录清理] ",
                           "[系统临时清理] ", "==== 定时清理结束 ", "清理日志: "}) {
    EXPECT_NE(out.output.find(line), std::string::npos) << line << "\n" << out.output;
  }
  EXPECT_NE(out.output.find(oldLog.string()), std::string::npos) << out.output;
  // The transcript holds what the run printed before it.
  constexpr std::string_view kLogLine = "清理日志: ";
  const std::string logLine = out.output.substr(out.output.rfind(kLogLine) + kLogLine.size());
  auto transcript = readFile(logLine);
  ASSERT_TRUE(transcript.has_value()) << logLine;
  EXPECT_EQ(fs::path(logLine).parent_path(), root.path() / "panel/clean_cache");
  EXPECT_NE(transcript->find("==== 定时清理结束 "), std::string::npos);
}

TEST_F(PresetRun, SharedTemporaryFoldersSurvive) {
  // Folders that other users write into, as /tmp and /var/tmp are: files
  // of any age in them are never the script's to remove, even when the
  // panel's TMPDIR names them.
  struct Case {
    std::string name;
    fs::perms mode;
    bool cleaned;
  };
  const Case cases[] = {
      {"sticky", fs::perms(01777), false},
      {"world-writable", fs::perms(0777), false},
      {"private", fs::perms(0700), true},
  };
  for (const auto& c : cases) {
    const fs::path dir = folder(c.name, c.mode);
    const fs::path tmp = plant(c.name + "/svc/old.tmp", hours(24 * 30));
    const fs::path log = plant(c.name + "/old.log", hours(24 * 30));
    ScopedTmpDir set(dir);
    auto out = run();
    EXPECT_EQ(out.exitCode, 0) << c.name << ": " << out.output;
    EXPECT_NE(fs::exists(tmp), c.cleaned) << c.name;
    EXPECT_NE(fs::exists(log), c.cleaned) << c.name;
    const std::string said = c.cleaned ? "[系统临时清理] 已处理面板临时目录"
                                       : "[系统临时清理] 跳过系统共享目录 " + dir.string();
    EXPECT_NE(out.output.find(said), std::string::npos) << out.output;
  }
}

}  // namespace
}  // namespace vq::cron
