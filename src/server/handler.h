#pragma once
// What a handler is written against: the transport's request, writer, route
// options and envelope, by their plain names inside vq::server.

#include "http/envelope.h"
#include "http/http.h"
#include "http/router.h"

namespace vq::server {

using namespace vq::http;

}  // namespace vq::server
