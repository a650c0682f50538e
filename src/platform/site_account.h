#pragma once
// The unprivileged account that runs site code (php-cgi, Tomcat's JVM) on
// POSIX while the panel itself stays root, so that a page of any site
// cannot do what the panel can; and the hand-over of the folders such a
// component must write. Windows runs its components as the panel does:
// there no account is ever named and a hand-over does nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace vq::platform {

// The fallback when the wanted account does not exist.
inline constexpr std::string_view kFallbackSiteAccount = "nobody";

// The account to run site code as: wanted when the system has it, else
// kFallbackSiteAccount when it has that; empty (run as the panel) when it
// has neither, when the panel is not root (it could not change to one) and
// on Windows. LaunchSpec::runAs takes the answer.
std::string siteCodeAccount(std::string_view wanted);

// Makes the folder and everything below it the account's (user and
// group). Links are changed themselves and never followed, a file with
// more than one name is left alone (it may be another's file linked in;
// the error names those not the account's already), and the walk goes by
// open folders, so an entry swapped for a link meanwhile cannot lead it
// elsewhere. A missing folder is no error; a folder that is itself a link
// is refused.
Status handOverFolder(const std::filesystem::path& folder, std::string_view account);

// The accounts of the components that keep data of their own (MySQL,
// Redis), as Debian's packages create them: neither root nor the site
// account, so that site code reaches neither the panel's rights nor their
// data through them.
inline constexpr std::string_view kMySqlAccount = "mysql";
inline constexpr std::string_view kRedisAccount = "redis";

// handOverFolder, and the folder closed to everyone but the account
// (0700): the tables of MySQL, the dump of Redis.
Status handOverPrivateFolder(const std::filesystem::path& folder, std::string_view account);

// Whether the entry at path (a link not followed) is the account's (POSIX;
// false on Windows, where no account is ever named).
bool ownedByAccount(const std::filesystem::path& path, std::string_view account);

// The folder and everything below it closed to all but their owners:
// folders 0700, files without the group's and others' permission bits
// (database dumps, site archives). Links are neither changed nor followed;
// a missing folder is no error; a link standing at folder is refused.
Status closeFolderTree(const std::filesystem::path& folder);

// handOverFolder, and the folder open to others only by name (0711): they
// reach a socket in it (MySQL's, for site code) but list and write nothing.
Status handOverSocketFolder(const std::filesystem::path& folder, std::string_view account);

// A file the account must write in a folder that stays the panel's (MySQL's
// error log): created when missing, the account's, 0600. A link is refused.
Status handOverFile(const std::filesystem::path& file, std::string_view account);

// A file of the panel's with a secret that the account must read
// (redis.conf): it stays root's, its group becomes the account's group and
// its mode 0640. A link is refused.
Status shareFileWithAccount(const std::filesystem::path& file, std::string_view account);

}  // namespace vq::platform
