#pragma once
// One RESP2 reply value. Simple and bulk strings are both texts (bytes taken
// as they come); the null bulk string and the null array are both "no value".
// Error replies are not values: they arrive as errors holding the server's text.

#include <cstdint>
#include <string>
#include <vector>

namespace vq::redisc {

struct Reply {
  enum class Kind { Nil, Text, Integer, List };

  Kind kind = Kind::Nil;
  std::string text;  // Kind::Text
  // Kind::Text read under a text budget that kept only its first bytes: the
  // server's length of the whole text. -1 when text is whole.
  int64_t fullLength = -1;
  int64_t integer = 0;      // Kind::Integer
  std::vector<Reply> list;  // Kind::List, in the server's order

  static Reply nil() { return {}; }
  static Reply ofText(std::string s) {
    Reply r;
    r.kind = Kind::Text;
    r.text = std::move(s);
    return r;
  }
  static Reply ofInteger(int64_t v) {
    Reply r;
    r.kind = Kind::Integer;
    r.integer = v;
    return r;
  }
  static Reply ofList(std::vector<Reply> items) {
    Reply r;
    r.kind = Kind::List;
    r.list = std::move(items);
    return r;
  }

  bool isNil() const { return kind == Kind::Nil; }
  bool isText() const { return kind == Kind::Text; }
  bool isInteger() const { return kind == Kind::Integer; }
  bool isList() const { return kind == Kind::List; }
  bool isCut() const { return fullLength >= 0; }

  bool operator==(const Reply&) const = default;
};

}  // namespace vq::redisc
