#pragma once
// Lines that both the site-file generator and the in-place edits of
// hand-edited site files write, so that a hand-edited file carries the
// same text a generated one would.

#include <filesystem>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vq::gen {

// The lines that open and close the site defence's part of a server block.
// Between them everything is the panel's: each generation writes that part
// anew from the defence settings, in hand-edited files too.
inline constexpr std::string_view kDefenceBegin =
    "# Varnoke 站点防护开始（本段由面板按防护设置重写，请勿在此段内修改）";
inline constexpr std::string_view kDefenceEnd = "# Varnoke 站点防护结束";
// A variable only the defence lines use: found outside the markers, it
// shows defence lines the panel cannot tell apart from the user's own.
inline constexpr std::string_view kDefenceVariable = "$vq_block_type";
// The variable of the redirect to HTTPS: every line naming it is the
// panel's.
inline constexpr std::string_view kHttpsRedirectVariable = "$vq_https_redirect";

// The defence part of a server block, markers included, one directive a
// line at the server block's indentation; empty when the site is not
// defended (the defence off, or the site's switch off).
std::string defenceLines(const std::filesystem::path& root, const config::Config& cfg,
                         const config::Site& site);
// The redirect of plain HTTP to the site's HTTPS port (ACME challenges
// excepted), at the server block's indentation.
std::string httpsRedirectLines(const config::Site& site);

}  // namespace vq::gen
