// Names as the file manager reads them, where a case cannot be made
// through a page path (a '\' in a name is a separator there).

#include "features/files/file_names.h"

#include <gtest/gtest.h>

namespace vq::features::files {
namespace {

TEST(FileNames, Extensions) {
  struct Case {
    std::string name, ext;
  } cases[] = {
      {"Notes.TXT", "txt"}, {"a.tar.gz", "gz"},  {".gitignore", "gitignore"},
      {"Makefile", ""},     {"end.", ""},        {"dir.d/Makefile", ""},
      {"dir.d\\file", ""},  {"a\\b.PHP", "php"},
  };
  for (const auto& k : cases) EXPECT_EQ(features::files::fileExt(k.name), k.ext) << k.name;
}

TEST(FileNames, QuotedForAHeader) {
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {R"(back\slash)", R"("back\\slash")"},
      {R"(q"uote)", R"("q\"uote")"},
      {"\a\b\f\v\x7f", R"("\a\b\f\v\x7f")"},
      {"nbsp\u00a0soft\u00ad", R"("nbsp\u00a0soft\u00ad")"},
      {"bom\ufeff private\ue000", R"("bom\ufeff private\ue000")"},
      {"tag\U000E0041 plane\U0010FFFF", R"("tag\U000e0041 plane\U0010ffff")"},
      {"emoji 😀 한글 ü", R"("emoji 😀 한글 ü")"},
      {"\xe4\xbd", R"("\xe4\xbd")"},  // a cut sequence, byte by byte
  };
  for (const auto& k : cases) EXPECT_EQ(features::files::quotedName(k.name), k.quoted) << k.name;
}

TEST(FileNames, UploadNames) {
  EXPECT_EQ(features::files::uploadFileName("C:\\Users\\me\\report.pdf"), "report.pdf");
  EXPECT_EQ(features::files::uploadFileName("dir/sub/a.txt"), "a.txt");
  EXPECT_EQ(features::files::uploadFileName(".env"), ".env");
  for (const char* none : {"", ".", "..", "a/", "a\\..", "x/."}) {
    EXPECT_FALSE(features::files::uploadFileName(none)) << none;
  }
}

}  // namespace
}  // namespace vq::features::files
