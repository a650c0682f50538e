// The task file, script files and run logs on disk, and the task rules.
#include "features/cron/task_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "features/cron/preset_clean_cache.h"
#include "platform/file.h"
#include "support/temp_dir.h"

namespace vq::features::cron {
namespace {

// A task that passes each rule. The cases start from a fresh copy and change what they test, so
// the message they get comes from that change.
features::cron::Task validScript() {
  features::cron::Task t;
  t.name = "备份 db-1.x";
  t.type = "script_cmd";
  t.cron = "0 9 * * 1-5";
  t.scriptContent = "echo hi";
  return t;
}

TEST(TaskValidate, FirstBrokenRule) {
  struct Case {
    std::string what;
    std::function<void(vq::features::cron::Task&)> change;
    // `*` means that only the fixed beginning of the cron message is compared.
    std::string message;  // empty: accepted
  };
  const std::string nameMsg = "任务名称仅支持中文、字母、数字、下划线、点、空格、中划线，1-64 字符";
  std::string han64, han65;
  // Length is counted in characters, not bytes: 64 of these take 192 bytes in UTF-8 and pass, and
  // one more is refused.
  for (int i = 0; i < 64; ++i) han64 += "任";
  han65 = han64 + "务";
  // Rules are checked in a fixed order and the first broken one gives the message, so a task with
  // a bad name and a bad type reports the name.
  const Case cases[] = {
      {"valid", [](Task&) {}, ""},
      {"64 Han characters", [&](Task& t) { t.name = han64; }, ""},
      {"65 characters", [&](Task& t) { t.name = han65; }, nameMsg},
      {"empty name", [](Task& t) { t.name = ""; }, nameMsg},
      {"slash in name", [](Task& t) { t.name = "a/b"; }, nameMsg},
      {"padded name kept", [](Task& t) { t.name = " a "; }, ""},
      {"name and type both bad: name first",
       [](Task& t) {
         t.name = "";
         t.type = "x";
       },
       nameMsg},
      {"upper-case type", [](Task& t) { t.type = "HTTP"; }, "任务类型无效：HTTP"},
      {"no expression", [](Task& t) { t.cron = ""; }, "请填写 cron 表达式"},
      {"bad expression", [](Task& t) { t.cron = "61 * * * *"; },
       "cron 表达式不正确：end of range (61) above maximum (59): 61"},
      {"zone without fields", [](Task& t) { t.cron = "TZ=UTC"; }, "*"},
      {"blank script", [](Task& t) { t.scriptContent = " \n"; }, "脚本内容不能为空"},
      {"blank script, real command",
       [](Task& t) {
         // Blank script content is accepted as long as the task has a command to run.
         t.scriptContent = " ";
         t.command = "ls";
       },
       ""},
      {"negative time-out", [](Task& t) { t.timeout = -1; }, "超时不能为负"},
      {"zero time-out", [](Task& t) { t.timeout = 0; }, ""},
      {"http without url",
       [](Task& t) {
         t.type = "http";
         // Blanks alone count as no URL at all and get their own message, not the one about the
         // scheme.
         t.url = "  ";
       },
       "HTTP 访问 URL 不能为空"},
      {"http upper-case scheme",
       [](Task& t) {
         t.type = "http";
         // The scheme is compared without regard to case.
         t.url = "HTTPS://example.test/";
       },
       ""},
      {"http leading space",
       [](Task& t) {
         t.type = "http";
         // The URL isn't trimmed before its scheme is checked, so one leading blank makes it
         // invalid.
         t.url = " http://example.test/";
       },
       "URL 需以 http:// 或 https:// 开头"},
      {"http ftp",
       [](Task& t) {
         t.type = "http";
         t.url = "ftp://x/";
       },
       "URL 需以 http:// 或 https:// 开头"},
  };
  for (const auto& c : cases) {
    features::cron::Task t = validScript();
    c.change(t);
    auto st = features::cron::validate(t);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the check fails, so `error()` is not called on a
      // success.
      EXPECT_TRUE(st.has_value()) << c.what << ": " << st.error().message;
    } else if (c.message == "*") {
      // Must stop the test here, because the next line reads the error, which exists only if
      // validation failed.
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_TRUE(st.error().message.starts_with("cron 表达式不正确：")) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value()) << c.what;
      EXPECT_EQ(st.error().message, c.message) << c.what;
    }
  }
}

TEST(TaskIds, NewAndPlain) {
  const std::string id = features::cron::newId();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(features::cron::newId(), id);
  struct Case {
    std::string id;
    bool plain;
  };
  // An id becomes part of file names, so separators of either system, a colon, control characters
  // and the dot names are refused, while a dot inside a name is fine. The last row passes its
  // length, since a plain literal would end at the NUL and be tested as `a`, which is accepted.
  const Case cases[] = {{id, true},
                        {"a.b", true},
                        {"", false},
                        {".", false},
                        {"..", false},
                        {"a/b", false},
                        {"a\\b", false},
                        {"c:x", false},
                        {"a\nb", false},
                        {"../x", false},
                        {std::string("a\0b", 3), false}};
  for (const auto& c : cases) EXPECT_EQ(features::cron::plainElement(c.id), c.plain) << c.id;
}

class StoreTest : public ::testing::Test {
 protected:
  // Must stay ahead of `store`: members are built in the order of declaration, and the store takes
  // its root from this folder.
  test::TempDir dir;
  features::cron::Store store{dir.path()};
};

TEST_F(StoreTest, MissingEmptyAndBrokenTaskFiles) {
  // Nothing has been saved yet: a missing file is an empty list, not an error.
  auto none = store.load();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(platform::makeDirs(store.configPath().parent_path()));
  struct Case {
    std::string content;
    bool loads;
  };
  // An empty file loads like an empty list. An object is valid JSON but no list of tasks, and is
  // reported with the same message as text that can't be parsed.
  const Case cases[] = {{"", true}, {"[]", true}, {"{\"a\":1}", false}, {"not json", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(
        platform::writeFileAtomic(store.configPath(), c.content, std::filesystem::perms(0644)));
    auto r = store.load();
    EXPECT_EQ(r.has_value(), c.loads) << c.content;
    if (!r) {
      EXPECT_TRUE(r.error().message.starts_with("解析 cron.json 失败: ")) << r.error().message;
    }
  }
}

TEST_F(StoreTest, SavedFormKeepsSecretsPrivate) {
  features::cron::Task t = validScript();
  t.id = "00112233aabbccdd";
  t.type = "http";
  t.url = "http://127.0.0.1/a?x=<1>&y";
  t.headers = {{"b", "2"}, {"Authorization", "Bearer s"}};
  t.createdAt = t.updatedAt = "2024-05-01 09:30:00";
  ASSERT_TRUE(store.save({t}));
  // Headers may carry tokens, so only the owner may read or write the file; the mask leaves the
  // nine permission bits and the special ones to compare.
  EXPECT_EQ(
      std::filesystem::status(store.configPath()).permissions() & std::filesystem::perms::mask,
      std::filesystem::perms(0600));
  auto text = platform::readFile(store.configPath());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->back(), ']');
  EXPECT_NE(text->find("\\u003c1\\u003e\\u0026y"), std::string::npos) << *text;
  // Keys in order, the empty ones left out, headers sorted.
  const std::string keys[] = {"\"id\"",        "\"name\"",          "\"type\"", "\"cron\"",
                              "\"enabled\"",   "\"scriptContent\"", "\"url\"",  "\"headers\"",
                              "\"createdAt\"", "\"updatedAt\""};
  size_t at = 0;
  for (const auto& k : keys) {
    // Each search starts where the previous key was found, so a key out of order isn't found and
    // fails the test.
    size_t pos = text->find(k, at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  for (const char* absent : {"\"timeout\"", "\"command\"", "\"lastRun\"", "\"body\""}) {
    EXPECT_EQ(text->find(absent), std::string::npos) << absent;
  }
  // `b` was listed first in the task; upper-case letters sort before lower-case ones, so
  // `Authorization` comes out ahead of it.
  EXPECT_LT(text->find("Authorization"), text->find("\"b\""));
  auto back = store.load();
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].url, t.url);
  EXPECT_EQ((*back)[0].headers, t.headers);
}

TEST_F(StoreTest, ScriptFilesCarryTheMark) {
  // This system runs /bin/sh: shell scripts named .sh, with no byte-order
  // mark, which the shell would read as part of the first command.
  EXPECT_EQ(features::cron::scriptExtension(), ".sh");
  EXPECT_EQ(features::cron::scriptMark(), "");
  EXPECT_EQ(store.scriptPath("t1")->filename(), "t1.sh");
  // The content begins with a byte-order mark of its own and ends in CR LF; both must reach the
  // file byte for byte.
  ASSERT_TRUE(store.writeScript("t1", "\xEF\xBB\xBFwrite-host 1\r\n"));
  auto data = platform::readFile(*store.scriptPath("t1"));
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, std::string(features::cron::scriptMark()) + "\xEF\xBB\xBFwrite-host 1\r\n");
  // Empty content leaves the file as it is.
  ASSERT_TRUE(store.writeScript("t1", ""));
  EXPECT_TRUE(std::filesystem::exists(*store.scriptPath("t1")));
  // The .ps1 an earlier version left beside it goes too.
  const std::filesystem::path leftover = store.scriptsDir() / "t1.ps1";
  ASSERT_TRUE(platform::writeFileAtomic(leftover, "old", std::filesystem::perms(0644)));
  // The second call finds nothing left to delete and must pass quietly.
  store.deleteScript("t1");
  store.deleteScript("t1");
  EXPECT_FALSE(std::filesystem::exists(*store.scriptPath("t1")));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  // An id that is not one plain element reaches no path.
  EXPECT_FALSE(store.writeScript("../../escape", "x").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "panel" / "escape.sh"));
  // Clearing removes a task's log folder as a whole, so `..` has to be refused before it can name
  // a folder that holds more than one task's logs.
  EXPECT_FALSE(store.clearLogs("..").has_value());
}

TEST_F(StoreTest, PresetScriptWrittenOnceAndKept) {
  ASSERT_TRUE(store.writePresetCacheClean());
  const std::filesystem::path preset = store.presetPath();
  EXPECT_EQ(preset.filename(), "_preset_clean_cache.sh");
  auto data = platform::readFile(preset);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(
      *data,
      std::string(features::cron::presetCacheCleanScript(platform::ScriptLanguage::kPosixShell)));
  // An edited preset must survive the next call, so the writer goes by whether the file exists,
  // not by its content. Once the file is removed, the following call writes it anew.
  ASSERT_TRUE(platform::writeFileAtomic(preset, "edited", std::filesystem::perms(0644)));
  ASSERT_TRUE(store.writePresetCacheClean());
  EXPECT_EQ(*platform::readFile(preset), "edited");
  std::filesystem::remove(preset);
  ASSERT_TRUE(store.writePresetCacheClean());
  EXPECT_NE(*platform::readFile(preset), "edited");
}

TEST(PresetScript, BothLanguagesPrintTheLabels) {
  using platform::ScriptLanguage;
  // Labels that both scripts must contain, so a cleaning log reads alike on either system. Each
  // row below adds one text of its own language, which would be missing if the wrong script were
  // returned.
  const std::vector<std::string> common = {
      "[面板日志清理] ", "[cron日志清理] ",    "[cron空目录清理] ",  "[系统临时清理] 已处理",
      "[内存回收] ",     "==== 定时清理开始 ", "==== 定时清理结束 ", "清理日志: "};
  const std::pair<ScriptLanguage, std::string> cases[] = {
      {ScriptLanguage::kPowerShell, "[内存回收] GC.Collect(2) 已执行"},
      {ScriptLanguage::kPosixShell, "_preset_clean_cache.sh"},
  };
  for (const auto& [language, own] : cases) {
    const std::string text(features::cron::presetCacheCleanScript(language));
    for (const auto& label : common) EXPECT_NE(text.find(label), std::string::npos) << label;
    EXPECT_NE(text.find(own), std::string::npos) << own;
  }
  // The shell script never falls back to the system's shared folder.
  EXPECT_EQ(std::string(features::cron::presetCacheCleanScript(ScriptLanguage::kPosixShell))
                .find("/tmp}"),
            std::string::npos);
}

TEST_F(StoreTest, RunLogFormatAndReading) {
  const std::filesystem::path logs = *store.logsDir("t1");
  features::cron::RunInfo info{"20240501_093000", "2024-05-01 09:30:00", "2024-05-01 09:30:01", 0,
                               "ok"};
  ASSERT_TRUE(features::cron::writeRunLog(logs, info.id, "done", info));
  // The header is one line of JSON between the two marker lines; the body follows the second
  // marker and is closed with a line feed.
  EXPECT_EQ(*platform::readFile(logs / "20240501_093000.log"),
            "#RUN_META#\n{\"id\":\"20240501_093000\",\"startAt\":\"2024-05-01 "
            "09:30:00\","
            "\"endAt\":\"2024-05-01 "
            "09:30:01\",\"exitCode\":0,\"state\":\"ok\"}\n#RUN_BODY#\ndone\n");
  auto log = store.readRunLog("t1", info.id);
  ASSERT_TRUE(log.has_value());
  // The line feed added on writing is part of what is read back, so `done` returns as `done\n`,
  // and an empty output below as a single line feed.
  EXPECT_EQ(log->output, "done\n");
  EXPECT_EQ(log->endAt, info.endAt);

  features::cron::RunInfo empty{"20240502_080000", "a", "b", 3, "failed"};
  ASSERT_TRUE(features::cron::writeRunLog(logs, empty.id, "", empty));
  EXPECT_EQ(store.readRunLog("t1", empty.id)->output, "\n");

  // A file without markers, and one whose id in the header differs.
  ASSERT_TRUE(
      platform::writeFileAtomic(logs / "x.log", "plain text", std::filesystem::perms(0644)));
  // The file's name decides the id, not the header, and an exit code of the wrong type doesn't
  // keep the run from being listed.
  ASSERT_TRUE(platform::writeFileAtomic(
      logs / "20230101_000000.log",
      "#RUN_META#\n{\"id\":\"other\",\"exitCode\":\"bad\"}\n#RUN_BODY#\nz",
      std::filesystem::perms(0644)));
  // A folder whose name ends in `.log` must not show up as a run.
  std::filesystem::create_directories(logs / "old.log");
  auto runs = store.listRunLogs("t1");
  ASSERT_TRUE(runs.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *runs) ids.push_back(r.id);
  // Sorted by id, descending. Ids made of a date and time therefore come newest first, and `x`
  // stands ahead of them because letters sort after digits.
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "20240502_080000", "20240501_093000",
                                           "20230101_000000"}));
  EXPECT_EQ((*runs)[0].state, "");
  // Without markers the whole file counts as output, and the header fields stay empty.
  EXPECT_EQ(store.readRunLog("t1", "x")->output, "plain text");
  EXPECT_EQ(store.readRunLog("t1", "20230101_000000")->id, "20230101_000000");
  EXPECT_FALSE(store.readRunLog("t1", "missing").has_value());

  // Clearing removes the folder itself. Doing it again succeeds, and listing a folder that is gone
  // gives an empty list, not an error.
  ASSERT_TRUE(store.clearLogs("t1"));
  EXPECT_FALSE(std::filesystem::exists(logs));
  EXPECT_TRUE(store.clearLogs("t1"));
  EXPECT_TRUE(store.listRunLogs("t1")->empty());
}

TEST(RunBytes, Parsing) {
  struct Case {
    std::string content;
    std::string output;
    std::string state;
  };
  // Damage in one part leaves the others usable: an exit code of the wrong type keeps the state,
  // and a broken header still gives the body. A body marker has a meaning only in a file that
  // begins with the header marker; in the last row it is plain output.
  const Case cases[] = {
      {"#RUN_META#\n{\"state\":\"ok\"}\n#RUN_BODY#\nout\n", "out\n", "ok"},
      {"#RUN_META#\n{\"state\":\"ok\"}\n", "", "ok"},  // no body marker
      {"#RUN_META#\n{\"state\":\"ok\",\"exitCode\":\"x\"}\n#RUN_BODY#\n", "", "ok"},
      {"#RUN_META#\nbroken\n#RUN_BODY#\nout", "out", ""},
      {"no markers\n#RUN_BODY#\nx", "no markers\n#RUN_BODY#\nx", ""},
  };
  for (const auto& c : cases) {
    // The id is handed in by the caller, as none of these headers holds one.
    features::cron::RunLog log = features::cron::parseRunBytes(c.content, "rid");
    EXPECT_EQ(log.id, "rid");
    EXPECT_EQ(log.output, c.output) << c.content;
    EXPECT_EQ(log.state, c.state) << c.content;
  }
}

}  // namespace
}  // namespace vq::features::cron
