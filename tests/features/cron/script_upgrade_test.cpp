// Backup scripts of an older task page, brought to today's form.
#include "features/cron/script_upgrade.h"

#include <gtest/gtest.h>

namespace vq::features::cron {
namespace {

// Both headers end in a newline, so a case can append its body directly and state exactly where
// `umask 077` must land: after the last header line, before the first command.
constexpr std::string_view kDbHeader =
    "# Varnoke 面板自动生成的 MySQL 备份脚本（POSIX shell）\n# 输出目录：panel/backup/mysql/\n";
constexpr std::string_view kSiteHeader =
    "# Varnoke 面板自动生成的网站备份脚本（POSIX shell）\n# 输出目录：panel/backup/web/\n";

TEST(BackupScriptUpgrade, OldGeneratedScriptsGetTheirFilesClosedAndNothingElseChanges) {
  const std::string db = std::string(kDbHeader);
  const std::string site = std::string(kSiteHeader);
  const struct {
    const char* name;
    std::string script;
    // nullopt means the script is to stay as it is; a value is the whole new text.
    std::optional<std::string> upgraded;
  } cases[] = {
      {"old database backup", db + "root=$(pwd)\nexit $failed\n",
       db + "umask 077\nroot=$(pwd)\nexit $failed\n"},
      {"old site backup", site + "root=$(pwd)\n", site + "umask 077\nroot=$(pwd)\n"},
      {"header alone, no last newline", "# Varnoke 面板自动生成的网站备份脚本（POSIX shell）",
       "# Varnoke 面板自动生成的网站备份脚本（POSIX shell）\numask 077\n"},
      {"today's form", db + "umask 077\nroot=$(pwd)\n", std::nullopt},
      {"written by hand", "# my backup\nmysqldump shop > /tmp/x\n", std::nullopt},
      {"the PowerShell form",
       "# Varnoke 面板自动生成的 MySQL 备份脚本（Windows PowerShell）\n$root\n", std::nullopt},
      {"a header further down", "echo x\n" + db, std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The header-only row has just the first header line and no newline, so the upgrade must close
  // that line before adding its own.
  for (const auto& c : cases) {
    EXPECT_EQ(upgradedBackupScript(c.script), c.upgraded) << c.name;
    if (c.upgraded) {
      // Upgraded text fed back in must give nullopt, or each further pass would add another umask
      // line.
      EXPECT_EQ(upgradedBackupScript(*c.upgraded), std::nullopt) << "once: " << c.name;
    }
  }
}

}  // namespace
}  // namespace vq::features::cron
