#pragma once
// A local account's user, group and supplementary groups, looked up in the
// system's account database. Only for the POSIX implementation files.

#include <sys/types.h>

#include <string_view>
#include <vector>

#include "util/error.h"

namespace vq::platform {

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the primary group included
};

// Fails with "未找到系统账户 NAME" when the account does not exist.
Result<AccountIds> accountIds(std::string_view name);

}  // namespace vq::platform
