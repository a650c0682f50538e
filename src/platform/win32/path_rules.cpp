#include "platform/path_rules.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "platform/win32/wide.h"
#include "util/text.h"

namespace vq::platform {

namespace {

// The names Windows keeps for devices in every folder; the digits include
// the superscripts one to three, which it reads as digits there.
constexpr std::array<std::string_view, 6> kDevices = {"CON", "PRN",    "AUX",
                                                      "NUL", "CONIN$", "CONOUT$"};
constexpr std::array<std::string_view, 2> kNumberedDevices = {"COM", "LPT"};
constexpr std::array<std::string_view, 13> kDeviceDigits = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};

}  // namespace

// "nul.txt", "con .log" and "COM1" all open the device: the part before
// the first dot counts, without the blanks at its end.
bool win::deviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  const std::string upper = upperAscii(base);
  if (std::find(kDevices.begin(), kDevices.end(), upper) != kDevices.end()) return true;
  for (std::string_view prefix : kNumberedDevices) {
    if (!std::string_view(upper).starts_with(prefix)) continue;
    const std::string_view digit = std::string_view(upper).substr(prefix.size());
    if (std::find(kDeviceDigits.begin(), kDeviceDigits.end(), digit) != kDeviceDigits.end()) {
      return true;
    }
  }
  return false;
}

bool storedAsNamed(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // ':' opens a stream of the file before it; the others are refused or
  // read as wildcards by the system.
  for (unsigned char c : name) {
    if (c < 0x20 ||
        std::string_view("<>:\"|?*/\\").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !win::deviceName(name);
}

std::string systemPathElement(std::string_view element) {
  // No element at all (a doubled or a trailing separator, the root's own
  // empty path) names nothing: only a name that the trimming empties is
  // taken for the parent below.
  if (element.empty() || element == "." || element == "..") return std::string(element);
  std::string_view kept = element;
  while (!kept.empty() && (kept.back() == '.' || kept.back() == ' ')) kept.remove_suffix(1);
  // An element of dots and blanks alone ("...") is read as the parent
  // folder wherever the usual reading meets it. Any other keeps its dots
  // and blanks: the platform's calls reach such a name in the "\\?\"
  // form (win::systemPath), where "site." is site. itself, not site.
  if (kept.empty()) return "..";
  return std::string(element);
}

bool samePathElement(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The file system's own case folding for the names it compares.
  const std::wstring& x = a.native();
  const std::wstring& y = b.native();
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                              static_cast<int>(y.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vq::platform
