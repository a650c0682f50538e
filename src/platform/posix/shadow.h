#pragma once
// The text of the shadow password file (shadow(5)): one account a line,
// "name:hash:lastchange:min:max:warn:inactive:expire:reserved".

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform::shadow {

// The file's text with the account's hash replaced and its last-change day
// (days since 1970-01-01) set, every other line and field as it was. Fails
// with kNoEntry when no line names the account.
inline constexpr std::string_view kNoEntry = "no_entry";
Result<std::string> replaceHash(std::string_view text, std::string_view user, std::string_view hash,
                                std::int64_t day);

}  // namespace vq::platform::shadow
