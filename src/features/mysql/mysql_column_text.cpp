// Reading a column's clauses from the server's own definition.
#include "features/mysql/mysql_column_text.h"

#include "util/text.h"

namespace vq::features::mysql {

namespace {

// The end of the token that starts at i: up to the next blank outside
// quotes, parentheses and /* */ comments.
size_t tokenEnd(std::string_view s, size_t i) {
  int depth = 0;
  char quote = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (quote) {
      // Both characters go at once, so the quote in 'it\'s' does not end the string. Between
      // backticks a backslash is an ordinary character. A doubled quote needs no case of its own:
      // it closes and reopens with no blank seen in between.
      if (c == '\\' && quote != '`' && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t close = s.find("*/", i + 2);
      // A comment that is never closed takes the rest of the text.
      i = close == std::string_view::npos ? s.size() : close + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray closing parenthesis must not take the depth below zero, or no later blank would
      // end a token.
      if (depth > 0) --depth;
    } else if (isSpace(c) && depth == 0) {
      break;
    }
    ++i;
  }
  return i;
}

// The pieces are views into s and live only as long as its text. "decimal(10, 2) NOT NULL" gives
// "decimal(10, 2)", "NOT" and "NULL", as the blank inside the parentheses does not cut.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    if (isSpace(s[i])) {
      ++i;
      continue;
    }
    const size_t end = tokenEnd(s, i);
    out.push_back(s.substr(i, end - i));
    i = end;
  }
  return out;
}

// The words that open a clause, how many words the clause holds at least
// (the keywords and a value), and whether it runs on to the next keyword.
struct ClauseStart {
  std::string_view first;
  std::string_view second;  // empty: any
  ClauseKind kind;
  // Taken without a look at what they are, so that the NULL of DEFAULT NULL does not open a clause
  // of its own.
  size_t words;
  bool runsOn;
};

constexpr ClauseStart kClauseStarts[] = {
    {"NOT", "NULL", ClauseKind::kNull, 2, false},
    {"NULL", "", ClauseKind::kNull, 1, false},
    {"DEFAULT", "", ClauseKind::kDefault, 2, true},
    {"ON", "UPDATE", ClauseKind::kOnUpdate, 3, false},
    {"AUTO_INCREMENT", "", ClauseKind::kAutoIncrement, 1, false},
    {"COMMENT", "", ClauseKind::kComment, 2, false},
    {"CHECK", "", ClauseKind::kCheck, 2, true},
    {"INVISIBLE", "", ClauseKind::kOther, 1, false},
    {"GENERATED", "", ClauseKind::kOther, 1, true},
    {"AS", "", ClauseKind::kOther, 1, true},
    {"WITH", "", ClauseKind::kOther, 1, true},
    {"WITHOUT", "", ClauseKind::kOther, 1, true},
    {"REF_SYSTEM_ID", "", ClauseKind::kOther, 1, true},
    {"UNIQUE", "", ClauseKind::kOther, 1, true},
};

// Gives the first entry that matches at word i, or null when the word opens no clause. ON counts
// only before UPDATE, and NOT only before NULL.
const ClauseStart* clauseAt(const std::vector<std::string_view>& words, size_t i) {
  for (const auto& start : kClauseStarts) {
    if (!equalFoldAscii(words[i], start.first)) continue;
    if (!start.second.empty() &&
        (i + 1 >= words.size() || !equalFoldAscii(words[i + 1], start.second)))
      continue;
    return &start;
  }
  return nullptr;
}

void append(std::string& out, std::string_view word) {
  if (!out.empty()) out += ' ';
  out += word;
}

}  // namespace

std::optional<std::string> columnDefinitionLine(std::string_view createTable,
                                                std::string_view column) {
  for (std::string_view line : splitFileLines(createTable)) {
    line = trimSpace(line);
    // Column lines open with the quoted name; the CREATE TABLE line and the key lines open with a
    // keyword.
    if (!line.starts_with('`')) continue;
    // The name, its backticks doubled inside.
    std::string name;
    size_t i = 1;
    for (; i < line.size(); ++i) {
      if (line[i] != '`') {
        name += line[i];
      } else if (i + 1 < line.size() && line[i + 1] == '`') {
        name += '`';
        ++i;
      } else {
        break;
      }
    }
    // Reaching the end of the line means that the name's closing backtick was not found.
    if (i >= line.size() || lowerAscii(name) != lowerAscii(column)) continue;
    std::string_view rest = trimSpace(line.substr(i + 1));
    if (rest.ends_with(',')) rest.remove_suffix(1);
    return std::string(trimSpace(rest));
  }
  return std::nullopt;
}

// "int(11) NOT NULL DEFAULT 5 COMMENT 'a b'" gives the type "int(11)" and the clauses "NOT NULL",
// "DEFAULT 5" and "COMMENT 'a b'".
ColumnText splitColumnText(std::string_view definition) {
  const auto words = tokens(definition);
  ColumnText out;
  size_t i = 0;
  for (; i < words.size() && !clauseAt(words, i); ++i) append(out.type, words[i]);
  while (i < words.size()) {
    const ClauseStart* start = clauseAt(words, i);
    ColumnClause clause{start ? start->kind : ClauseKind::kOther, ""};
    const size_t least = start ? start->words : 1;
    const bool runsOn = !start || start->runsOn;
    size_t n = 0;
    // At least one word is taken on each round, so the outer loop ends. A word that opens no known
    // clause starts a kOther that runs up to the next keyword.
    for (; i < words.size() && (n < least || (runsOn && !clauseAt(words, i))); ++i, ++n)
      append(clause.text, words[i]);
    out.clauses.push_back(std::move(clause));
  }
  return out;
}

}  // namespace vq::features::mysql
