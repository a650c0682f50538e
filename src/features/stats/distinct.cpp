/*
 * Counts distinct keys exactly while they fit a byte budget and by a fixed-size sketch afterwards.
 * Distinct::add moves from one to the other once, and count picks the figure to report. The hex
 * functions carry the sketch to and from text, while put refills the table. Stored registers stay
 * meaningful only if the hash and the index split do not change.
 */
#include "features/stats/distinct.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vq::features::stats {

namespace {

constexpr int kIndexBits = 12;
static_assert(size_t{1} << kIndexBits == kSketchRegisters);

// A hash that stays the same across runs and builds (the sketch is kept in
// the store): FNV-1a, then a finaliser that spreads its bits.
uint64_t stableHash(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  // Reading bytes as unsigned keeps the hash equal on platforms where char is signed.
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

void sketchAdd(std::string& sketch, std::string_view key) {
  const uint64_t h = stableHash(key);
  // The top 12 bits pick the register and the other 52 give the rank. A hash starting with hex
  // 0051 picks register 5; the rest starts with 0001 in binary, so its rank is 4.
  const size_t index = h >> (64 - kIndexBits);
  // The bit set below the 52 hash bits stops the zero count there, so a rank is at most 53.
  const uint64_t rest = (h << kIndexBits) | (uint64_t{1} << (kIndexBits - 1));
  const auto rank = static_cast<unsigned char>(std::countl_zero(rest) + 1);
  auto& reg = reinterpret_cast<unsigned char&>(sketch[index]);
  // Keeping the maximum means that adding a key again changes nothing.
  reg = std::max(reg, rank);
}

int64_t sketchEstimate(const std::string& sketch) {
  const double m = kSketchRegisters;
  double sum = 0;
  size_t zeros = 0;
  for (unsigned char reg : sketch) {
    sum += std::ldexp(1.0, -static_cast<int>(reg));
    if (reg == 0) ++zeros;
  }
  const double alpha = 0.7213 / (1 + 1.079 / m);
  double estimate = alpha * m * m / sum;
  // Few keys for the registers: counting the empty ones is nearer.
  if (estimate <= 2.5 * m && zeros > 0) estimate = m * std::log(m / static_cast<double>(zeros));
  return static_cast<int64_t>(std::llround(estimate));
}

}  // namespace

size_t storedBytes(std::string_view key) {
  return key.size() + 16;
}

void Distinct::add(const std::string& key, size_t maxBytes) {
  // Runs before the table lookup so that keys the table lacks still reach an existing sketch. Keys
  // in the table go on counting their requests exactly.
  if (!sketch.empty()) sketchAdd(sketch, key);
  if (auto it = table.find(key); it != table.end()) {
    ++it->second;
    return;
  }
  // Once a sketch exists, even a short key that would fit is kept out of the table. With 15-byte
  // keys at 31 bytes each, a 256 KB table takes 8456 keys.
  if (bytes + storedBytes(key) <= maxBytes && sketch.empty()) {
    table.emplace(key, 1);
    bytes += storedBytes(key);
    return;
  }
  if (sketch.empty()) {
    // The table holds every key seen so far: the sketch starts from them.
    sketch.assign(kSketchRegisters, '\0');
    for (const auto& [k, _] : table) sketchAdd(sketch, k);
    sketchAdd(sketch, key);
  }
}

// A repeated key replaces its count without being charged to bytes twice. No limit is applied
// here.
void Distinct::put(const std::string& key, int64_t requests) {
  auto [it, fresh] = table.emplace(key, requests);
  if (!fresh) {
    it->second = requests;
    return;
  }
  bytes += storedBytes(key);
}

int64_t Distinct::count() const {
  const auto exact = static_cast<int64_t>(table.size());
  if (sketch.empty()) return exact;
  return std::max(exact, sketchEstimate(sketch));
}

std::string sketchHex(const std::string& sketch) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(sketch.size() * 2);
  for (unsigned char c : sketch) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool sketchFromHex(std::string_view hex, std::string& sketch) {
  if (hex.size() != kSketchRegisters * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Decoded into a local string first, so the caller's sketch is untouched when a bad digit turns
  // up. Only lower-case digits are accepted, as sketchHex writes them.
  std::string out(kSketchRegisters, '\0');
  for (size_t i = 0; i < kSketchRegisters; ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  sketch = std::move(out);
  return true;
}

}  // namespace vq::features::stats
