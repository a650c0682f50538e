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

using NetUserSetInfoFn = NET_API_STATUS(WINAPI*)(LPCWSTR, LPCWSTR, DWORD, LPBYTE, LPDWORD);

bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Looked up when first needed, not imported: a system without the function
// must answer this one request with an error, not refuse to load the panel
// or end it. Wine exports NetUserSetInfo as a stub that ends the process
// when called, and GetProcAddress finds the stub all the same, so under
// Wine the function counts as missing.
Result<NetUserSetInfoFn> netUserSetInfo() {
  if (underWine()) return fail("此系统（Wine）未实现 NetUserSetInfo，无法修改账号密码");
  HMODULE module = ::LoadLibraryExW(L"netapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC proc = module ? ::GetProcAddress(module, "NetUserSetInfo") : nullptr;
  // netapi32 stays loaded for the life of the process: the pointer is kept.
  if (!proc) return fail("此系统未提供 NetUserSetInfo，无法修改账号密码");
  return reinterpret_cast<NetUserSetInfoFn>(reinterpret_cast<void*>(proc));
}

}  // namespace

// Level 1003 sets the password alone, as an administrator may without the
// old one; the call runs in this process, so the password is on no command
// line.
Status setAccountPassword(std::string_view user, std::string_view password) {
  static const Result<NetUserSetInfoFn> setInfo = netUserSetInfo();
  if (!setInfo) return fail(setInfo.error());
  std::wstring name = win::toWide(user);
  std::wstring secret = win::toWide(password);
  USER_INFO_1003 info{};
  info.usri1003_password = secret.data();
  DWORD badParam = 0;
  NET_API_STATUS status =
      (*setInfo)(nullptr, name.c_str(), 1003, reinterpret_cast<LPBYTE>(&info), &badParam);
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (status != NERR_Success) return fail(netApiErrorText(status));
  return ok();
}

}  // namespace vq::platform
