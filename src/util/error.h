#pragma once
// Errors are values: every operation that can fail across a unit boundary
// returns Result<T> (or Status), never throws.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vq {

struct Error {
  // The whole text shown to a user or written to the log, cause included
  // ("解析配置文件失败: unexpected end of input").
  std::string message;
  // Optional machine-readable tag for callers that branch on a failure kind
  // (for example "not_found" for a missing file); empty for most errors.
  std::string kind;

  Error() = default;
  explicit Error(std::string msg, std::string k = {})
      : message(std::move(msg)), kind(std::move(k)) {}

  // The cause under a context: "prefix" followed by the cause's message,
  // its kind kept.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + message, kind); }
  bool is(std::string_view k) const { return kind == k; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(kind)));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

inline Status ok() {
  return {};
}

}  // namespace vq
