#pragma once
// Checks and the public copy of the configuration that the configuration
// endpoints share with other features (the IP bans use validDenyIP of
// gen/validate.h, the per-site defence switch answers publicConfigJson).

#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "json/json.h"

namespace vq::features::config {

// 1 to 65535.
bool validPort(int64_t port);
// One of the page's eleven theme names, letter case counting.
bool validTheme(std::string_view theme);

// The configuration as replies carry it (vq::config::PublicConfig: no password
// hash, no site's eabHmac), in the file's key order. The caller holds the
// configuration lock.
json::Value publicConfigJson(const vq::config::Config& c);

}  // namespace vq::features::config
