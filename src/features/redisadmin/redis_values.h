#pragma once
// Reading a key's value within one bound of bytes whatever its type: the
// first elements of a list, hash, set, sorted set or stream, each page
// asked for with the bytes still left, so that neither the answer nor the
// panel's memory while reading grows with the key.

#include <cstdint>
#include <string>
#include <string_view>

#include "features/redisadmin/redis_admin.h"
#include "json/json.h"
#include "redisc/client.h"
#include "util/error.h"

namespace vq::features::redisadmin {

// Every value is answered within this many bytes of its texts (a string's
// first part, a collection's first elements), the last one cut at a
// character's end when it does not fit.
inline constexpr size_t kRedisValueBytes = kRedisStringBytes;

// The part of a value that was read: `value` (a text, a list of texts, or
// for a stream a list of {id, fields}), how many entries it holds and how
// many of them are shown only in part (a text cut short).
struct ValuePart {
  json::Value value;
  int64_t entries = 0;
  int64_t cutEntries = 0;
};

// The size command of a type that has one (STRLEN, LLEN, HLEN, SCARD,
// ZCARD, XLEN), or empty.
std::string_view sizeCommandFor(std::string_view type);

// The first part of the key's value by its type; a type not read here
// answers a null value.
Result<ValuePart> readValuePart(redisc::Client& c, std::string_view type, const std::string& key);

// The text up to its last whole character: a cut inside a character's bytes
// would read as a value that is not text.
std::string utf8Head(std::string_view text);

}  // namespace vq::features::redisadmin
