#pragma once
// The one JSON writer every answer, store and log line uses, and the
// reading rules for request bodies and stored files.
//
// Values are nlohmann::ordered_json, so a record keeps the order in which
// its fields were added. Key-value tables (maps) must be built in sorted
// order (for example from a std::map); the envelope writer sorts the
// envelope's own keys. nlohmann's dump() is never used for output: it does
// not escape < > &, throws on invalid UTF-8 and prints floats differently.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::json {

using Value = nlohmann::ordered_json;

struct WriteOptions {
  // Two-space indent, no trailing newline (the stored-file form); compact
  // otherwise.
  bool indent = false;
};

// Writes v: <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8 bytes as
// U+FFFD (one per byte), numbers as the panel's number format.
std::string write(const Value& v, WriteOptions opts = {});

// A copy of the object v with its own keys in sorted order (nested values
// untouched); anything else is returned as it is.
Value sortedKeys(Value v);

// Parses exactly one JSON document; trailing bytes other than white space
// fail. A leading byte-order mark fails. The error text is the reader's.
Result<Value> parse(std::string_view text);

// Parses the first JSON value of text and ignores whatever follows it (the
// request-body rule). Empty input fails.
Result<Value> parseFirst(std::string_view text);

}  // namespace vq::json
