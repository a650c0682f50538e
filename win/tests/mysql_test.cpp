// The MySQL client over Winsock against a MariaDB server that the test
// script runs on the build machine's loopback (VQ_TEST_MYSQL_PORT).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "json/json.h"
#include "mysqlclient/client.h"
#include "support.h"

namespace vq::mysqlclient {
namespace {

TEST(MySQLWin, QueriesValuesErrorsAndAGivenUpResult) {
  const char* port = std::getenv("VQ_TEST_MYSQL_PORT");
  // An unset and an empty variable both skip the test; std::stoll below would throw on an empty
  // text.
  if (!port || !*port) GTEST_SKIP() << "VQ_TEST_MYSQL_PORT not set (no mariadbd)";
  config::MySQL cfg;
  cfg.port = std::stoll(port);
  cfg.rootPassword = "";
  // Each try opens a new connection, since the server may still be starting when the test begins.
  ASSERT_TRUE(wintest::eventually([&] {
    auto c = open(cfg, "");
    return c && c->ping().has_value();
  })) << "the server did not come up";

  auto conn = open(cfg, "");
  ASSERT_TRUE(conn);
  // The first value is 2^64 - 1, which does not fit a signed 64-bit integer; the date carries half
  // a second.
  auto cursor = conn->query(
      "SELECT CAST(18446744073709551615 AS UNSIGNED) AS u, '中文' AS t, "
      "CAST('2024-03-05 07:08:09.5' AS DATETIME(1)) AS d, NULL AS n");
  ASSERT_TRUE(cursor) << cursor.error().message;
  EXPECT_EQ(cursor->columns(), (std::vector<std::string>{"u", "t", "d", "n"}));
  auto row = cursor->next();
  // The outer value tells that reading worked, the inner one that there was a row; both are needed
  // before **row.
  ASSERT_TRUE(row && *row);
  json::Value values = json::Value::array();
  for (const auto& cell : **row) values.push_back(cellJSON(cell));
  // The big number stays a number with all its digits, the fraction of the second is dropped, and
  // NULL becomes null.
  EXPECT_EQ(json::write(values), R"([18446744073709551615,"中文","2024-03-05 07:08:09",null])");
  cursor->close();

  // The values travel apart from the statement: "41" is added as a number, and the quote in "it's"
  // needs no escaping.
  auto bound = conn->queryBound("SELECT ? + 1, ?", {"41", "it's"});
  ASSERT_TRUE(bound) << bound.error().message;
  ASSERT_EQ(bound->size(), 1u);
  EXPECT_EQ((*bound)[0][0].value_or(""), "42");
  EXPECT_EQ((*bound)[0][1].value_or(""), "it's");

  auto missing = conn->exec("SELECT * FROM mysql.no_such_table");
  ASSERT_FALSE(missing);
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(missing.error().message.rfind("Error 1146 (42S02): ", 0), 0u)
      << missing.error().message;

  // A large result given up after a few rows; a new handle works on.
  auto big = conn->query("SELECT seq FROM mysql.seq_1_to_1000000");
  ASSERT_TRUE(big) << big.error().message;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(big->next());
  big->abandon();
  auto again = open(cfg, "");
  ASSERT_TRUE(again);
  // 99 stands for a failed call, to tell it from the 0 of a statement that affects no rows.
  EXPECT_EQ(again->exec("DO 1").value_or(99), 0u);
}

}  // namespace
}  // namespace vq::mysqlclient
