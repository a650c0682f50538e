#pragma once
// Text helpers shared by the generators: line handling and the quoting
// rules of each file syntax, so that a configured value always stays inside
// its own directive.

#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace vq::gen {

// isSpace, trimSpace and lowerAscii come from util/text.h.
bool hasNonSpace(std::string_view s);
// Every CR LF pair turned into LF.
std::string crlfToLf(std::string_view s);
// CR LF turned into LF and every line feed at the end removed.
std::string normalizeBlock(std::string_view s);
std::vector<std::string> splitLines(std::string_view s);  // at every LF
std::string joinLines(const std::vector<std::string>& lines);

// A value written as one Nginx token: unchanged when it holds nothing that
// Nginx's parser treats specially, else in double quotes with '\' and '"'
// escaped (Nginx unescapes both inside quotes).
std::string nginxToken(std::string_view value);
// A value of an option file (my.ini) or php.ini: unchanged when plain, else
// in double quotes with '\' and '"' escaped; line breaks are written as \n
// (my.ini) or turned into blanks (php.ini has no escape for them).
std::string mysqlValue(std::string_view value);
std::string phpValue(std::string_view value);
// A value of redis.conf: unchanged when plain, else in double quotes with
// the escapes Redis reads (\" \\ \n \r \t \xHH).
std::string redisValue(std::string_view value);
// A path for redis.conf and my.ini: fwd, then quoted with the syntax's own
// escapes (equal to quote(fwd(p)) for any path without line breaks).
std::string redisPath(std::string_view path);
std::string mysqlPath(std::string_view path);

}  // namespace vq::gen
