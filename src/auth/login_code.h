#pragma once
// One-time login codes: the way in from a new browser that the login
// throttle's bound can never close. Someone at the machine itself runs
// `varnoke -root <root> login-code`, which makes a code and prints it; a
// login that brings that code with the right account is checked whatever
// the throttle says. Only the code's SHA-256 digest is kept, with its
// expiry, in panel/config/login-code (mode 0600, the panel's own account
// alone reads it), so a copy of the file lets nobody in. A code is used up
// by the first login that brings it, whether its password was right or
// not, and a new code replaces the one before.
//
// A code is 16 characters of a 32-letter alphabet without look-alikes
// (80 bits), shown in groups of four: no rate of online guesses finds one
// within its lifetime, so wrong codes need no bound of their own.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::auth {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kLoginCodeLifetime{15 * 60};

// <root>/panel/config/login-code
fs::path loginCodeFile(const fs::path& root);

// Makes a new code for root and returns it as the operator types it
// ("ABCD-EFGH-JKMN-PQRS"); the file is written before it is returned.
Result<std::string> issueLoginCode(const fs::path& root, std::chrono::system_clock::time_point now);

// True when typed is root's live code (letter case, blanks and dashes do
// not count); the code is then used up, and no other call, in this process
// or another, finds it again. A code past its expiry is removed and false.
// The expiry is measured on the wall clock, which another process shares:
// a clock set back never makes a code live for longer than its lifetime.
bool useLoginCode(const fs::path& root, std::string_view typed,
                  std::chrono::system_clock::time_point now);

}  // namespace vq::auth
