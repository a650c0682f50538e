// The name rules that guard every name placed into SQL text.

#include <gtest/gtest.h>

#include "features/mysql/mysql_names.h"

namespace vq::features::mysql {
namespace {

TEST(MySQLNames, IdentifiersAndDDLText) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case idents[] = {
      {"shop", true},    {"we`ird 'name\"", true},
      {"中文表", true},  {std::string(64, 'a'), true},
      {"bad\xff", true},  // a byte that does not decode passes
      {"", false},       {std::string(65, 'a'), false},
      {"a;b", false},    {"a\nb", false},
      {"a\x7f", false},
  };
  for (const auto& c : idents) EXPECT_EQ(features::mysql::safeIdent(c.name), c.safe) << c.name;

  EXPECT_EQ(features::mysql::sanitizeDDLText("  varchar(10)`; DROP\r\nTABLE x  "),
            "varchar(10) DROP  TABLE x");
  // Quoted member texts are kept exactly; a quote left open keeps nothing.
  EXPECT_EQ(features::mysql::sanitizeDDLText("enum('a;b','d`e','it''s','x\\'y', \"q;\")`;"),
            "enum('a;b','d`e','it''s','x\\'y', \"q;\")");
  EXPECT_EQ(features::mysql::sanitizeDDLText("enum('a;b','c`)"), "enum('ab','c)");
  EXPECT_EQ(features::mysql::grantPattern("a_b%c\\d"), "a\\_b\\%c\\\\d");
  EXPECT_EQ(features::mysql::grantTarget("we`ird_1"), "`we``ird\\_1`");
}

}  // namespace
}  // namespace vq::features::mysql
