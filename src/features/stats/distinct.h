#pragma once
// Distinct addresses or visitors of one site and day within a bound of
// bytes. The table holds each key with its requests while it has room;
// when a new key finds it full, a HyperLogLog sketch is started from the
// table's keys and takes every key from then on, so the count past the
// bound is an estimate (about 1.6% off) and the table no longer grows.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vq::features::stats {

// Bytes of a table as the store writes it; with the sketch this keeps a
// site-day's part of the store under 1 MB.
inline constexpr size_t kAddressTableBytes = size_t{256} << 10;
inline constexpr size_t kVisitorTableBytes = size_t{512} << 10;

// Registers of the sketch: 2^12 of one byte, written as 8192 hex digits.
inline constexpr size_t kSketchRegisters = 4096;

struct Distinct {
  std::unordered_map<std::string, int64_t> table;  // requests per key
  size_t bytes = 0;                                // of table, as stored
  std::string sketch;  // kSketchRegisters bytes once the table is full, else empty

  // One request of key; a table of maxBytes takes no new key.
  void add(const std::string& key, size_t maxBytes);
  // Puts a key read from the store (no sketch update).
  void put(const std::string& key, int64_t requests);
  // The number of distinct keys: exact, or the sketch's estimate (never
  // below the table's size) once there is one.
  int64_t count() const;
  bool estimated() const { return !sketch.empty(); }
  bool operator==(const Distinct&) const = default;
};

// Bytes one key takes in the store's text (quotes, colon, count, comma).
size_t storedBytes(std::string_view key);

// A sketch as hex digits and back; false for text that is not one.
std::string sketchHex(const std::string& sketch);
bool sketchFromHex(std::string_view hex, std::string& sketch);

}  // namespace vq::features::stats
