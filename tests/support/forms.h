#pragma once
// Request pieces that tests build by hand: query values with their escapes
// and multipart/form-data bodies.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::test {

// Every byte outside the unreserved set as %XX ("a b/c" -> "a%20b%2Fc").
inline std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

inline const std::string kFormBoundary = "----vqBoundary7MA4YWxk";
inline const std::string kFormType = "multipart/form-data; boundary=" + kFormBoundary;

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;  // none for a plain field
  std::string data;
};

// The parts between kFormBoundary lines; close false leaves the closing
// boundary out (a body that breaks off).
inline std::string formBody(const std::vector<FormPart>& parts, bool close = true) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.fileName) b += "; filename=\"" + *p.fileName + "\"";
    b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  if (close) b += "--" + kFormBoundary + "--\r\n";
  return b;
}

}  // namespace vq::test
