#pragma once
// Text put into the few HTML answers the transport and the guards write.

#include <string>
#include <string_view>

namespace vq::http {

// & < > " and ' as character references.
std::string htmlEscape(std::string_view s);

}  // namespace vq::http
