#pragma once
// The JSON envelope every API answer uses, and the request helpers of the
// handlers.
//
//   success: 200 {"ok":true, ...fields}      failure: {"error":"...","ok":false}
//
// Answers carry "Content-Type: application/json; charset=utf-8" and
// "Cache-Control: no-store"; the envelope's keys come out sorted, the body
// is one JSON value and a line end.

#include <cstdint>
#include <string_view>

#include "http/http.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::http {

// Any value with the JSON headers and the status. An object gets its own
// keys sorted (nested key-value tables must already be built sorted).
void writeJSON(ResponseWriter& w, int status, const json::Value& v);

// {"error": message, "ok": false} with the status.
void writeErr(ResponseWriter& w, int status, std::string_view message);

// {"ok": true} with every entry of fields copied over it (an "ok" entry
// replaces the true), status 200. fields must be an object (or null).
void writeOK(ResponseWriter& w, const json::Value& fields = json::Value::object());
// The same, taking the fields over instead of copying them.
void writeOK(ResponseWriter& w, json::Value&& fields);

// The first JSON value of the body (at most 4 MiB are read; whatever follows
// the value is ignored). Fails on an empty body, a body that is not JSON and
// a value that does not end within the limit.
Result<json::Value> readBodyValue(const Request& r);

// Reads the body into a record by its json fields() overload (see
// json/json.h): unknown keys ignored, absent keys keep the field, a value of
// the wrong kind fails. Callers answer a failure with 400 and their message
// ("请求格式错误").
template <json::Record T>
Status decodeBody(const Request& r, T& target) {
  auto v = readBodyValue(r);
  if (!v) return fail(v.error());
  return json::decode(*v, target);
}

// A whole number from a query value: white space trimmed, an optional sign,
// then the leading decimal digits; def when there is no digit or the number
// does not fit in int64 ("12x" -> 12, "x12" -> def).
int64_t atoiDefault(std::string_view text, int64_t def);

}  // namespace vq::http
