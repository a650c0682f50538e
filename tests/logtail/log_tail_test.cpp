// readTailPage: pages of lines from the end of a file, reading only the
// blocks a page needs.
#include "logtail/log_tail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "support/files.h"
#include "support/http_client.h"
#include "util/text.h"

namespace vq::logtail {
namespace {

namespace fs = std::filesystem;

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += "line " + std::to_string(i);
  }
  return out;
}

// As many lines as the attack log's readers ask for.
constexpr int64_t kAttackTestLines = 20000;

class LogTail : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir.path() / name;
    test::writeAll(p, text);
    return p;
  }
  test::TempDir dir;
};

TEST_F(LogTail, PagesOfSmallFiles) {
  const std::string five00 = numbered(1, 500) + "\n";
  struct Case {
    std::string name, content;
    int64_t page, n;
    std::string text;
    bool more;
  } cases[] = {
      {"empty", "", 1, 200, "", false},
      {"three", "a\nb\nc\n", 1, 200, "a\nb\nc", false},
      {"three-page2", "a\nb\nc\n", 2, 200, "", false},
      {"500-p1", five00, 1, 200, numbered(301, 500), true},
      {"500-p2", five00, 2, 200, numbered(101, 300), true},
      {"500-p3", five00, 3, 200, numbered(1, 100), false},
      {"500-p4", five00, 4, 200, "", false},
      {"no-final-lf", "a\nb\nlast without end", 1, 2, "b\nlast without end", true},
      {"many-final-lf", "a\nb\n\n\n\n", 1, 5, "a\nb", false},
      {"crlf-kept", "a\r\nb\r\n", 1, 5, "a\r\nb\r", false},
      {"inner-empty-lines", "a\n\nb\n", 1, 5, "a\n\nb", false},
      {"huge-page", "a\nb\n", std::numeric_limits<int64_t>::max(), 2000, "", false},
  };
  for (const auto& c : cases) {
    auto page = logtail::readTailPage(write(c.name, c.content), c.page, c.n);
    ASSERT_TRUE(page.has_value()) << c.name;
    EXPECT_EQ(page->text, c.text) << c.name;
    EXPECT_EQ(page->more, c.more) << c.name;
  }
}

// Lines of 1024 bytes (LF included) after `head`, then `tail`, filling
// exactly `size` bytes.
std::string filled(const std::string& head, const std::string& tail, size_t size) {
  std::string out = head + "\n";
  const size_t end = size - tail.size() - 1;
  while (out.size() + 1024 <= end) out += std::string(1023, 'x') + "\n";
  if (out.size() < end) out += std::string(end - out.size() - 1, 'y') + "\n";
  return out + tail + "\n";
}

TEST_F(LogTail, TailLinesAtTheWindowsEdges) {
  const size_t window = static_cast<size_t>(logtail::kTailWindow);
  const std::string whole = filled("head", "tail", window);
  ASSERT_EQ(whole.size(), window);
  const std::string big(static_cast<size_t>(logtail::kTailMaxLine), 'L');
  struct Case {
    std::string name, content;
    int64_t n;
    std::vector<std::string> first;  // the first lines given
    size_t count;
  } cases[] = {
      {"exactly-4MiB-read-whole", whole, kAttackTestLines, {"head"}, 4098},
      // One byte more: the window begins exactly at "head", which is dropped
      // all the same.
      {"4MiB+1-drops-a-whole-line", "\n" + whole, kAttackTestLines, {std::string(1023, 'x')}, 4097},
      {"4MiB+1-drops-a-cut-line", "h" + whole, kAttackTestLines, {std::string(1023, 'x')}, 4097},
      // A line before the window costs nothing and is not looked at.
      {"long-line-before-window",
       std::string(2 * window, 'z') + "\n" + whole,
       kAttackTestLines,
       {std::string(1023, 'x')},
       4097},
      {"line-of-1MiB", "a\n" + big + "\nb", 10, {"a", big, "b"}, 3},
      {"crlf-and-last-without-lf", "a\r\n\r\nb\r\nc", 10, {"a", "", "b", "c"}, 4},
      {"trailing-empty-line", "a\n\n", 10, {"a", ""}, 2},
      {"empty", "", 10, {}, 0},
      {"newest-n", "1\n2\n3\n4\n", 2, {"3", "4"}, 2},
  };
  for (const auto& c : cases) {
    auto lines = logtail::readTailLines(write(c.name, c.content), c.n);
    ASSERT_TRUE(lines.has_value()) << c.name << ": " << lines.error().message;
    EXPECT_EQ(lines->size(), c.count) << c.name;
    for (size_t i = 0; i < c.first.size() && i < lines->size(); ++i)
      EXPECT_EQ((*lines)[i], c.first[i]) << c.name << " line " << i;
  }
}

TEST_F(LogTail, TailLinesKeepTheNewestTwentyThousand) {
  auto lines = logtail::readTailLines(write("many.log", numbered(1, 25000) + "\n"), 20000);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 20000u);
  EXPECT_EQ(lines->front(), "line 5001");
  EXPECT_EQ(lines->back(), "line 25000");
}

TEST_F(LogTail, TailLinesRefuseWhatCannotBeRead) {
  const std::string tooLong(static_cast<size_t>(logtail::kTailMaxLine) + 1, 'L');
  for (const auto& p :
       {write("too-long.log", "a\n" + tooLong + "\nb\n"), dir.path() / "missing.log", dir.path()}) {
    EXPECT_FALSE(logtail::readTailLines(p, 20000).has_value()) << p;
  }
}

TEST_F(LogTail, MissingFileOrFolderFails) {
  EXPECT_FALSE(logtail::readTailPage(dir.path() / "nope.log", 1, 200).has_value());
  EXPECT_FALSE(logtail::readTailPage(dir.path(), 1, 200).has_value());
}

TEST_F(LogTail, ReadsOnlyTheLastBlockWhenItHoldsThePage) {
  // 100 000 numbered lines (over 1 MB); the last 64 KiB hold far more than
  // 200 lines, so one block is read and its cut first line dropped.
  const std::string text = numbered(1, 100000) + "\n";
  ASSERT_GT(text.size(), 10u * 65536);
  auto page = logtail::readTailPage(write("big.log", text), 1, 200);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->bytesRead, logtail::kTailBlock);
  EXPECT_EQ(page->text, numbered(99801, 100000));
  EXPECT_TRUE(page->more);

  // Page 30 needs about 6000 lines: a few blocks, still not the file.
  auto deep = logtail::readTailPage(write("big.log", text), 30, 200);
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->text, numbered(94001, 94200));
  EXPECT_LT(deep->bytesRead, 2 * 65536 + 65536);
}

TEST_F(LogTail, StopsAtSixteenMebibytes) {
  // 20 MiB of 16-byte lines; 200 lines per page, so the last 16 MiB hold
  // pages 1 to 5242 and page 6000 lies before them.
  const std::filesystem::path p = dir.path() / "twenty.log";
  {
    std::ofstream out(p, std::ios::binary);
    std::string chunk;
    for (int i = 0; i < 65536; ++i) chunk += "0123456789abcde\n";
    for (int i = 0; i < 20; ++i) out << chunk;
  }
  auto far = logtail::readTailPage(p, 6000, 200);
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->text, "");
  EXPECT_TRUE(far->more);
  EXPECT_EQ(far->bytesRead, logtail::kTailReadLimit);

  auto near = logtail::readTailPage(p, 5000, 200);
  ASSERT_TRUE(near.has_value());
  EXPECT_EQ(near->text.size(), 200u * 16 - 1);
  EXPECT_TRUE(near->more);
}

TEST_F(LogTail, MultiGigabyteSparseLogCostsOnlyTheBlocksRead) {
  // A 4 GiB hole, then 1000 lines: paging reads from the end only.
  const std::filesystem::path p = dir.path() / "sparse.log";
  { std::ofstream(p, std::ios::binary) << ""; }
  std::error_code ec;
  std::filesystem::resize_file(p, 4ull << 30, ec);
  if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out << "\n" << numbered(1, 1000) << "\n";
  }
  auto first = logtail::readTailPage(p, 1, 200);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->text, numbered(801, 1000));
  EXPECT_TRUE(first->more);
  EXPECT_EQ(first->bytesRead, logtail::kTailBlock);

  auto last = logtail::readTailPage(p, 5, 200);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, numbered(1, 200));
  EXPECT_TRUE(last->more);  // the hole lies before the lines
  EXPECT_LE(last->bytesRead, logtail::kTailReadLimit);

  auto beyond = logtail::readTailPage(p, 1000000, 200);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_EQ(beyond->text, "");
  EXPECT_TRUE(beyond->more);
  EXPECT_EQ(beyond->bytesRead, logtail::kTailReadLimit);
}

// The page as the whole window's lines give it, for comparison: the blocks
// from the end back to where the page's first line lies (or to 16 MiB),
// split into lines, the window's cut first line dropped.
logtail::TailPage referencePage(const std::string& file, int64_t page, int64_t n) {
  const int64_t wanted = page * n;
  int64_t p = static_cast<int64_t>(file.size()), feeds = 0;
  logtail::TailPage out;
  while (p > 0 && out.bytesRead < logtail::kTailReadLimit) {
    const int64_t len = std::min<int64_t>(p, logtail::kTailBlock);
    p -= len;
    out.bytesRead += len;
    feeds += std::count(file.begin() + p, file.begin() + p + len, '\n');
    if (feeds > wanted) break;
  }
  std::string window = file.substr(static_cast<size_t>(p));
  auto lines = splitFileLines(window);
  if (p > 0) lines.erase(lines.begin());
  const int64_t count = static_cast<int64_t>(lines.size());
  const int64_t e = std::max<int64_t>(count - n * (page - 1), 0), s = std::max<int64_t>(e - n, 0);
  for (int64_t i = s; i < e; ++i) {
    if (i > s) out.text += '\n';
    out.text += lines[static_cast<size_t>(i)];
  }
  out.more = s > 0 || p > 0;
  return out;
}

TEST_F(LogTail, PagesAcrossBlocksAgreeWithTheWholeWindow) {
  // Lines of every length, runs of empty lines and of LFs at the end, CRs:
  // the pages of a file over several blocks.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    std::string text;
    while (text.size() < 300 * 1024) {
      int kind = static_cast<int>(rng() % 10);
      if (kind == 0)
        text += std::string(rng() % 70000, 'x');  // longer than a block
      else if (kind == 1)
        text += std::string(rng() % 5, '\n');
      else if (kind == 2)
        text += "\r";
      else
        text += std::string(rng() % 120, 'a' + static_cast<char>(round));
      text += '\n';
    }
    if (round % 2 == 1) text += std::string(rng() % 3000, '\n');
    const std::filesystem::path p = write("mixed.log", text);
    for (int64_t n : {1, 7, 200, 5000}) {
      for (int64_t page : {1, 2, 3, 10, 60, 400}) {
        auto got = logtail::readTailPage(p, page, n);
        ASSERT_TRUE(got.has_value());
        auto want = referencePage(text, page, n);
        EXPECT_EQ(got->text, want.text) << "round " << round << " page " << page << " n " << n;
        EXPECT_EQ(got->more, want.more) << "round " << round << " page " << page << " n " << n;
        EXPECT_EQ(got->bytesRead, want.bytesRead);
      }
    }
  }
}

TEST_F(LogTail, FileWithoutLineBreaksGivesAnEmptyPage) {
  // 40 MiB of one line: the read stops at 16 MiB, and the line, cut, is not
  // shown.
  const std::filesystem::path p = write("one-line.log", std::string(40 << 20, 'z'));
  auto page = logtail::readTailPage(p, 1, 200);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->text, "");
  EXPECT_TRUE(page->more);
  EXPECT_EQ(page->bytesRead, logtail::kTailReadLimit);
}

}  // namespace
}  // namespace vq::logtail
