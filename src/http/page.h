#pragma once
// The embedded page and its assets as answers.

#include "http/http.h"

namespace vq::http {

// GET / and every GET or HEAD that no route claims: the page, or 404 when
// it was not embedded.
void serveIndex(Request& r, ResponseWriter& w);

// GET /assets/{name}: any embedded file with its content type by suffix.
void serveAsset(Request& r, ResponseWriter& w);

}  // namespace vq::http
