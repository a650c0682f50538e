#pragma once
// A column's definition as the server writes it in SHOW CREATE TABLE, cut
// into the type and the clauses after it, so that a change can rewrite the
// clauses the editor changed and write every other one back as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::features::mysql {

enum class ClauseKind {
  kNull,           // NULL, NOT NULL
  kDefault,        // DEFAULT and its value or expression
  kOnUpdate,       // ON UPDATE and its function
  kAutoIncrement,  // AUTO_INCREMENT
  kComment,        // COMMENT and its text
  kCheck,          // CHECK (...): the server takes it only last
  kOther,          // INVISIBLE, GENERATED ALWAYS AS (...) STORED, ...
};

struct ColumnClause {
  ClauseKind kind;
  std::string text;
};

struct ColumnText {
  // The type with what the server writes beside it, e.g.
  // "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_bin".
  std::string type;
  std::vector<ColumnClause> clauses;
};

// The definition of the column (named in any letter case) in the text of
// SHOW CREATE TABLE, without its name and the trailing comma; none when no
// line defines it.
std::optional<std::string> columnDefinitionLine(std::string_view createTable,
                                                std::string_view column);

// The definition cut at its clauses' keywords, outside quotes, parentheses
// and comments; the texts joined by single blanks give it back.
ColumnText splitColumnText(std::string_view definition);

}  // namespace vq::features::mysql
