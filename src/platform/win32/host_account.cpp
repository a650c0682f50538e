#include "platform/host_account.h"

// clang-format off
#include <windows.h>
#include <lm.h>
// clang-format on

#include <string>

#include "platform/win32/wide.h"

namespace vq::platform {

namespace {

// The network management errors (NERR_*, such as "The user name could not
// be found.") have their texts in netmsg.dll, not in the system's table.
std::string netApiErrorText(NET_API_STATUS code) {
  if (code < NERR_BASE || code > MAX_NERR) return win::errorText(code);
  HMODULE module = ::LoadLibraryExW(L"netmsg.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
  std::string text = win::errorTextFrom(module, code);
  if (module) ::FreeLibrary(module);
  return text;
}

}  // namespace

// Level 1003 sets the password alone, as an administrator may without the
// old one; the call runs in this process, so the password is on no command
// line.
Status setAccountPassword(std::string_view user, std::string_view password) {
  std::wstring name = win::toWide(user);
  std::wstring secret = win::toWide(password);
  USER_INFO_1003 info{};
  info.usri1003_password = secret.data();
  DWORD badParam = 0;
  NET_API_STATUS status =
      ::NetUserSetInfo(nullptr, name.c_str(), 1003, reinterpret_cast<LPBYTE>(&info), &badParam);
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (status != NERR_Success) return fail(netApiErrorText(status));
  return ok();
}

}  // namespace vq::platform
