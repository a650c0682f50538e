#pragma once
// The password of a local account of this host, set from inside the
// panel's process through the system's own account interface: the password
// never reaches a command line, a log or any file but the system's account
// store (and there only as the system's hash).

#include <string_view>

#include "util/error.h"

namespace vq::platform {

// Fails with the system's description of the refusal (an unknown account,
// missing rights). Needs administrator (root) rights.
Status setAccountPassword(std::string_view user, std::string_view password);

}  // namespace vq::platform
