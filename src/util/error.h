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

// std::expected that cannot be dropped quietly: a call whose Result is
// not looked at does not compile (the build treats warnings as errors). A
// caller that means to drop one says so with (void) and a comment why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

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
