/*
 * Checks the text that logging sends to stderr. A StderrCapture points descriptor 2 at a temporary
 * file, the test logs while it lives, and text() reads the file back to be matched against a
 * pattern. The redirection holds for the whole process, so lines from other threads land there
 * too; they must be joined before text() moves the file position they share.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vq {
namespace {

// Captures what the process writes to stderr while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() {
    // Flushed before descriptor 2 is put back, or buffered text would reach the real stderr.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(stderr);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(Log, LinesCarryTheLocalDateAndTime) {
  EXPECT_TRUE(std::regex_match(logPrefix(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
  StderrCapture cap;
  logf("生成 nginx 配置失败: {}", "disk full");
  logLine("ends in a line end\n");
  // Both lines end in exactly one line end: it is added to the first and not doubled on the
  // second.
  const std::regex want(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 生成 nginx 配置失败: disk full\n)"
                        R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends in a line end\n)");
  EXPECT_TRUE(std::regex_match(cap.text(), want)) << cap.text();
}

TEST(Log, ConcurrentLinesStayWhole) {
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("thread {} line {} {}", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = cap.text();
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread \d line \d+ x{100})");
  std::size_t count = 0, start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line));
    ++count;
    start = end + 1;
  }
  // 4 threads times 200 lines.
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace vq
