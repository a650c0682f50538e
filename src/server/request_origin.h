#pragma once
// Whom a request comes from, as far as its Host, Origin and Content-Type
// tell: a page of another site, or one whose name was rebound to the
// panel's address, must not drive the panel with the administrator's
// browser.

#include <string>
#include <string_view>
#include <vector>

namespace vq::server {

// The name part of a Host value, lower-cased, without port, brackets or a
// trailing dot ("Panel.Example:8080" -> "panel.example").
std::string hostNameOf(std::string_view host);

// A Host the panel answers: none at all (HTTP/1.0), an IP address, a
// loopback name (localhost and its subdomains, which browsers resolve
// themselves) or one of the names the administrator listed.
bool hostAllowed(std::string_view host, const std::vector<std::string>& listed);

// An Origin names the scheme, host and port the request was sent to: the
// same name as the Host, letter case aside and without a trailing dot, over
// HTTP on the Host's port (80 when it names none), or over HTTPS on 443
// where the Host names no port or 443, since only a proxy in front speaks
// HTTPS.
bool originMatchesHost(std::string_view origin, std::string_view host);

// application/json or a */*+json type, parameters aside.
bool isJSONMediaType(std::string_view contentType);

// A name the administrator may list: a DNS name (labels of letters,
// digits, '-' and '_', at most 63 bytes each, 253 in all), returned
// lower-cased without a trailing dot; empty when it is not one.
std::string listableHostName(std::string_view name);

}  // namespace vq::server
