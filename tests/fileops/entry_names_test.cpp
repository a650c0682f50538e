// The names a route may create or write under, on this system and on the
// other: the table runs on Linux and under Wine alike.

#include <string>

#include <gtest/gtest.h>

#include "fileops/entry_names.h"
#include "platform/os.h"
#include "platform/path_rules.h"

namespace vq::fileops {
namespace {

struct NameCase {
  std::string text;
  bool posix;    // stored as given on POSIX
  bool windows;  // and on Windows
};

constexpr bool kOnWindows = platform::isWindows();

TEST(EntryNames, StoredAsGivenOnEachSystem) {
  const NameCase cases[] = {
      {"index.php", true, true},
      {"网站 目录/首页.html", true, true},
      {"a\\b/c.txt", true, true},
      {".env", true, true},
      {"..hidden", true, true},
      {"a/./b/../c", true, true},  // dots as elements are the confinement's
      {"//a", true, true},
      {"console.log", true, true},
      {"com10", true, true},
      {"lpt", true, true},
      {"nul_x.txt", true, true},
      {"my con.txt", true, true},
      // A stream of another file.
      {"ads.txt:hidden", true, false},
      {"dir/ads.txt:hidden:$DATA", true, false},
      // Devices, whatever the case and extension, in any folder.
      {"CON", true, false},
      {"nul.txt", true, false},
      {"Aux.tar.gz", true, false},
      {"prn", true, false},
      {"con .log", true, false},
      {"com1", true, false},
      {"LPT9.txt", true, false},
      {"COM\xc2\xb9", true, false},
      {"conin$", true, false},
      {"CONOUT$.txt", true, false},
      {"www/nul/index.html", true, false},
      // What Windows drops or refuses.
      {"trail. ", true, false},
      {"trail.", true, false},
      {"trail ", true, false},
      {"dir./x.txt", true, false},
      {"...", true, false},
      {"a*b", true, false},
      {"q?.txt", true, false},
      {"a<b>", true, false},
      {"say\"hi\"", true, false},
      {"pipe|x", true, false},
      {"tab\there", true, false},
      {std::string("nul\0byte", 8), false, false},
      // Bytes that are not UTF-8, on every system.
      {"\xc4\xe3\xba\xc3.txt", false, false},
      {"dir/\xff.txt", false, false},
      {"\xe4\xbd", false, false},
      {"\xed\xa0\x80.txt", false, false},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileops::namesStoredAsGiven(c.text), kOnWindows ? c.windows : c.posix) << c.text;
  }
}

TEST(EntryNames, TheSystemsOwnRuleTakesOneElement) {
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(platform::storedAsNamed(name)) << name;
  }
  EXPECT_TRUE(platform::storedAsNamed("说明.txt"));
  EXPECT_EQ(platform::storedAsNamed("a\\b"), !kOnWindows);
}

}  // namespace
}  // namespace vq::fileops
