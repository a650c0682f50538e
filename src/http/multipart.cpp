#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "util/text.h"

namespace vq::http {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kHeaderLimit = 16 * 1024;

// Blank and tab only, as HTTP headers have them, unlike vq::trimSpace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value ("form-data; name=\"file\"; filename=\"a.war\""):
// lower-cased names, quoted values unquoted. The part before the first ';' is answered in first.
std::vector<std::pair<std::string, std::string>> headerParams(std::string_view v,
                                                              std::string& first) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  first = lowerAscii(trim(v.substr(0, i)));
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const size_t eq = v.find('=', i);
    const size_t semi = v.find(';', i);
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    std::string key = lowerAscii(trim(v.substr(i, eq - i)));
    std::string value;
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // As browsers send it: a backslash escapes only a special character,
        // so Windows paths ("C:\fakepath\a.war") come through whole.
        if (v[j] == '\\' && j + 1 < v.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(v[j + 1]) != std::string_view::npos) {
          ++j;
        }
        value.push_back(v[j++]);
      }
      i = v.find(';', j);
    } else {
      const size_t end = v.find(';', j);
      value = std::string(trim(v.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// RFC 5987 ext-value: charset'language'percent-encoded.
std::optional<std::string> extValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  if (lowerAscii(v.substr(0, q1)) != "utf-8") return std::nullopt;
  return unescape(v.substr(q2 + 1), false);
}

}  // namespace

// What follows a delimiter's text: "--" (the end), or blanks and a line
// break (the next part), makes it a delimiter.
MultipartReader::Boundary MultipartReader::classify(std::string_view after) {
  if (after.size() < 2) return Boundary::kNeedMore;
  if (after.starts_with("--")) return Boundary::kReal;
  size_t i = 0;
  while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
  if (after.size() - i < 2) return Boundary::kNeedMore;
  return after.substr(i).starts_with("\r\n") ? Boundary::kReal : Boundary::kNotOne;
}

Result<std::string> multipartBoundary(std::string_view contentType) {
  std::string media;
  auto params = headerParams(contentType, media);
  if (media != "multipart/form-data") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  for (auto& [k, v] : params) {
    if (k == "boundary" && !v.empty() && v.size() <= 70) return v;
  }
  return fail("no multipart boundary param in Content-Type");
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary) {}

Status MultipartReader::fill() {
  if (eof_) return fail("multipart: unexpected EOF");
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = body_.read(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) {
    eof_ = true;
    return fail("multipart: unexpected EOF");
  }
  return ok();
}

Status MultipartReader::skipPreamble() {
  // The body starts with the boundary line (anything before it is preamble).
  for (;;) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    if (rest.starts_with(dashBoundary_)) {
      pos_ += dashBoundary_.size();
      return ok();
    }
    const size_t at = rest.find(delimiter_);
    if (at != std::string_view::npos) {
      pos_ += at + delimiter_.size();
      return ok();
    }
    if (rest.size() > delimiter_.size()) pos_ += rest.size() - delimiter_.size();
    if (auto st = fill(); !st) return st;
  }
}

Result<std::optional<MultipartPart>> MultipartReader::nextPart() {
  if (finished_) return std::optional<MultipartPart>();
  if (!started_) {
    started_ = true;
    if (auto st = skipPreamble(); !st) return fail(st.error());
  } else {
    // Skip what is left of the current part; read() stops after the
    // delimiter.
    char sink[kChunk];
    while (inPart_) {
      auto n = read(sink, sizeof sink);
      if (!n) return fail(n.error());
    }
  }
  // After a boundary: "--" ends the body, otherwise transport padding and a
  // line break start the next part.
  while (buf_.size() - pos_ < 2) {
    if (auto st = fill(); !st) return fail(st.error());
  }
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    return std::optional<MultipartPart>();
  }
  // The part's header lines end at an empty line.
  std::size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n", pos_);
    if (end != std::string::npos) break;
    if (buf_.size() - pos_ > kHeaderLimit) return fail("multipart: header too large");
    if (auto st = fill(); !st) return fail(st.error());
  }
  std::string_view head(buf_.data() + pos_, end - pos_);
  pos_ = end + 4;
  const size_t firstLine = head.find("\r\n");
  if (firstLine == std::string_view::npos || !trim(head.substr(0, firstLine)).empty()) {
    return fail("multipart: bad boundary line");
  }
  head.remove_prefix(firstLine + 2);

  MultipartPart part;
  while (!head.empty()) {
    const size_t nl = head.find("\r\n");
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail("multipart: malformed MIME header line");
    if (lowerAscii(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string kind;
    std::optional<std::string> extName;
    for (auto& [k, v] : headerParams(line.substr(colon + 1), kind)) {
      if (k == "name") part.name = v;
      if (k == "filename") {
        part.fileName = v;
        part.hasFileName = true;
      }
      if (k == "filename*") extName = extValue(v);
    }
    if (extName) {
      part.fileName = *extName;
      part.hasFileName = true;
    }
  }
  inPart_ = true;
  return std::optional<MultipartPart>(std::move(part));
}

Result<std::size_t> MultipartReader::read(char* out, std::size_t n) {
  if (!inPart_ || n == 0) return std::size_t(0);
  for (;;) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    // The first delimiter that really is one: the data may hold the
    // boundary's text followed by something else.
    size_t at = std::string_view::npos;
    Boundary verdict = Boundary::kNotOne;
    for (size_t from = 0;; from = at + 1) {
      at = rest.find(delimiter_, from);
      if (at == std::string_view::npos) break;
      verdict = classify(rest.substr(at + delimiter_.size()));
      if (verdict != Boundary::kNotOne) break;
    }
    if (at == 0 && verdict == Boundary::kReal) {
      pos_ += delimiter_.size();
      inPart_ = false;
      return std::size_t(0);
    }
    // Bytes that cannot be the start of a delimiter are the part's.
    const size_t safe = at != std::string_view::npos       ? at
                        : rest.size() >= delimiter_.size() ? rest.size() - delimiter_.size() + 1
                                                           : 0;
    if (safe > 0) {
      const size_t take = std::min(safe, n);
      std::memcpy(out, rest.data(), take);
      pos_ += take;
      return take;
    }
    if (auto st = fill(); !st) return fail(st.error());
  }
}

}  // namespace vq::http
