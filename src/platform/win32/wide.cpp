/*
 * Carries text, paths and error codes between the panel's UTF-8 and the wide Windows calls.
 * systemPath has three outcomes: the path unchanged, rewritten by its text alone in literalPath,
 * or expanded by the system and then prefixed. The error functions end in errorTextFrom, whose
 * message comes back through fromWide. No state is kept between calls.
 */
#include "platform/win32/wide.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace vq::platform::win {

std::wstring toWide(std::string_view text) {
  // The conversion call treats a length of zero as an error, so empty text is answered before it.
  if (text.empty()) return {};
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole conversion.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // The input length was given explicitly, so n counts no terminator and the string ends with its
  // text.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view text) {
  if (text.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

namespace {

// An element the usual reading would take for another name.
bool readOtherwise(const std::filesystem::path& path) {
  for (const auto& element : path.relative_path()) {
    const std::wstring& name = element.native();
    // "." and ".." end in a dot but only navigate, and an empty element, as a trailing separator
    // leaves, has no last character to test.
    if (name.empty() || name == L"." || name == L"..") continue;
    if (name.back() == L'.' || name.back() == L' ' || deviceName(fromWide(name))) return true;
  }
  return false;
}

// The "\\?\" form made without the system's usual reading, which would
// drop what makes the name: "." and ".." resolved by the text alone.
std::wstring literalPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path full = path;
  if (!full.is_absolute()) full = std::filesystem::current_path(ec) / path;
  // The text-only normalization keeps a final dot: "C:\a\..\site." becomes "C:\site.".
  std::wstring text = full.lexically_normal().native();
  std::replace(text.begin(), text.end(), L'/', L'\\');
  // The two leading backslashes of a share are replaced, not kept: \\host\share\x. becomes
  // \\?\UNC\host\share\x.
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace

std::wstring systemPath(const std::filesystem::path& path) {
  // 260 less 12 is 248: a path of 247 characters still passes unchanged, one of 248 is expanded.
  constexpr std::size_t kUsualLimit = MAX_PATH - 12;
  const std::wstring& text = path.native();
  if (text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
  if (readOtherwise(path)) return literalPath(path);
  if (text.size() < kUsualLimit) return text;
  // The "\\?\" form is taken literally: separators, "." and ".." are
  // the system's usual reading's work, done here first.
  std::wstring full(text.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return text;
    // On success n is the length without the terminator, so it is below the buffer size. Otherwise
    // it is the size needed, and the loop tries again with that much room.
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);
  }
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string errorText(DWORD code) {
  return errorTextFrom(nullptr, code);
}

std::string errorTextFrom(HMODULE module, DWORD code) {
  // Inserts are ignored because a message with a placeholder such as %1 expects arguments, and
  // none are passed.
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast, and LocalFree
  // must release it.
  DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  if (text.empty()) return fmt::format("Windows error {}", code);
  return fromWide(text);
}

std::string errorText(std::string_view op, std::string_view subject, DWORD code) {
  if (subject.empty()) return fmt::format("{}: {}", op, errorText(code));
  return fmt::format("{} {}: {}", op, subject, errorText(code));
}

}  // namespace vq::platform::win
