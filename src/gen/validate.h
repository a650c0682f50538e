#pragma once
// Checks of configured values that the generators write into component
// files. The configuration and site endpoints call them before they store a
// value, so that one bad value cannot stop Nginx, PHP, MySQL or Redis from
// starting. Each failure carries the message for the user.

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace vq::gen {

// An address or network that may stand in an Nginx deny or allow list:
// IPv4 in dotted decimal without leading zeros or an IPv6 text form,
// optionally with "/" and a prefix length (at most 32, or 128 for IPv6).
bool validDenyIP(std::string_view text);
// A text validDenyIP accepts, printed anew from what was parsed: IPv4 as
// it was, IPv6 in its short lower-case form ("0:0::1" gives "::1"), the
// prefix length without leading zeros. Empty when validDenyIP refuses it.
// What an Nginx allow or deny line carries is this text, never the input.
std::string denyIPText(std::string_view text);

// The names of a site's domain field (as SiteDomain splits them), each one
// Nginx takes for server_name: letters (UTF-8 ones too), digits, '-', '_'
// and '.' in non-empty labels, with one wildcard at most ("*.a.test",
// ".a.test" or "a.*"), or an address ("127.0.0.1", "[::1]"). A regular
// expression ('~') is refused too: its text would reach the file as written.
// A label over kMaxDnsLabel bytes or a name over kMaxDnsName is refused.
Status validateSiteDomain(std::string_view domain);
inline constexpr size_t kMaxDnsLabel = 63;
inline constexpr size_t kMaxDnsName = 253;

// nginx.clientMaxBodySize: digits with an optional k, m or g.
Status validateNginxSection(const config::Nginx& n);
// The php section's three sizes (empty, or an optional '-', digits and an
// optional K, M or G) and the time zone (empty, or letters, digits and
// "/_+-").
Status validatePHPSection(const config::PHP& p);
// mysql.bufferPool: digits with an optional K, M, G or T.
Status validateMySQLSection(const config::MySQL& m);
// redis.maxMemory (empty, or digits with an optional unit such as mb) and
// redis.policy (empty, or one of Redis's eviction policies; required when a
// memory limit is set). Any password is fine: it is written quoted.
Status validateRedisSection(const config::Redis& r);

}  // namespace vq::gen
