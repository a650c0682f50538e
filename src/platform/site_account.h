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
// more than one name is left alone (it may be another's file linked in),
// and the walk goes by open folders, so an entry swapped for a link
// meanwhile cannot lead it elsewhere. A missing folder is no error; a
// folder that is itself a link is refused.
Status handOverFolder(const std::filesystem::path& folder, std::string_view account);

}  // namespace vq::platform
