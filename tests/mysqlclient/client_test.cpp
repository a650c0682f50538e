// The client unit on its own: what it makes of each column type, and how a
// handle that cannot reach its server fails. The server's side is tested
// through the MySQL feature against a real server.

#include <mysql.h>

#include <gtest/gtest.h>

#include "json/json.h"
#include "mysqlclient/client.h"
#include "support/ports.h"

namespace vq::mysqlclient {
namespace {

// Feeds cellJSON the text form of a value along with its column type, and compares the written
// JSON.
TEST(MySQLValues, ConvertedByColumnType) {
  struct Case {
    int type;
    bool unsignedCol;
    std::string bytes;
    std::string json;
  };
  // Integers and floats become JSON numbers, and the unsigned flag lets 18446744073709551615
  // through, which no signed type could hold. Decimals stay text, so 1.50 keeps its zero. Dates
  // gain a midnight time, fractions of a second are cut, and the all-zero date turns into
  // 0001-01-01.
  const Case cases[] = {
      {MYSQL_TYPE_TINY, false, "-7", "-7"},
      {MYSQL_TYPE_YEAR, true, "2024", "2024"},
      {MYSQL_TYPE_LONG, true, "4294967295", "4294967295"},
      {MYSQL_TYPE_LONGLONG, true, "18446744073709551615", "18446744073709551615"},
      {MYSQL_TYPE_LONGLONG, false, "-9223372036854775808", "-9223372036854775808"},
      {MYSQL_TYPE_FLOAT, false, "1.1", "1.1"},
      {MYSQL_TYPE_DOUBLE, false, "0.1", "0.1"},
      {MYSQL_TYPE_DATETIME, false, "2024-03-05 07:08:09.123456", R"("2024-03-05 07:08:09")"},
      {MYSQL_TYPE_TIMESTAMP, false, "0000-00-00 00:00:00", R"("0001-01-01 00:00:00")"},
      {MYSQL_TYPE_DATE, false, "2024-03-05", R"("2024-03-05 00:00:00")"},
      {MYSQL_TYPE_DATE, false, "0000-00-00", R"("0001-01-01 00:00:00")"},
      {MYSQL_TYPE_NEWDECIMAL, false, "1.50", R"("1.50")"},
      {MYSQL_TYPE_TIME, false, "-838:59:59", R"("-838:59:59")"},
      {MYSQL_TYPE_BIT, true, "A", R"("A")"},
      {MYSQL_TYPE_VAR_STRING, false, "中文", R"("中文")"},
  };
  for (const auto& c : cases) {
    Cell cell{.null = false, .bytes = c.bytes, .type = c.type, .unsignedCol = c.unsignedCol};
    EXPECT_EQ(json::write(cellJSON(cell)), c.json) << c.type << " " << c.bytes;
    // The null flag must win over the column type, whichever type it is.
    Cell null{.null = true, .bytes = {}, .type = c.type, .unsignedCol = c.unsignedCol};
    EXPECT_TRUE(cellJSON(null).is_null()) << c.type;
  }
}

TEST(MySQLHandle, ConnectsOnlyWhenUsedAndFailsInTheClientsWords) {
  config::MySQL cfg;
  cfg.port = test::freeLoopbackPort();  // nothing listens there
  auto conn = open(cfg, "");
  // Opening must succeed although nothing listens on the port; the failure may only appear at the
  // first use, which is the ping.
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto st = conn->ping();
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message.starts_with("Error ")) << st.error().message;
  // Only the port was set, so this host comes from the configuration's default.
  EXPECT_NE(st.error().message.find("127.0.0.1"), std::string::npos) << st.error().message;
  // Using the handle again after the failed ping must give another error.
  auto q = conn->exec("SELECT 1");
  EXPECT_FALSE(q.has_value());
}

}  // namespace
}  // namespace vq::mysqlclient
