#pragma once
// The web firewall's patterns on the query string and the cookie header,
// written as Nginx regular expressions (matched case-insensitively, ~*).
//
// Nginx matches $args and $http_cookie as the client sent them, still
// percent-encoded, while the application behind it decodes them. So every
// character of a pattern also matches its percent-encoded form (either
// letter case of the hexadecimal digits, encoded once or again as %25..),
// and a blank also matches '+'. The patterns themselves are unchanged: what
// a query means once decoded is matched, nothing more.

#include <string>
#include <string_view>

namespace vq::gen {

// SQL injection on the query: union.*select, select.*from, sleep( ...
std::string wafSqlArgsRegex();
// Script injection on the query: <script, javascript:, onerror= ...
std::string wafXssArgsRegex();
// Both kinds and ../ on the cookie header.
std::string wafCookieRegex();

// One pattern ("union.*select": ".*" stands for anything on the line, every
// other character for itself) as a regular expression that matches it
// plain and encoded, in time linear in the text's length for one wildcard.
std::string wafEncodedPattern(std::string_view pattern);

}  // namespace vq::gen
