// fake-shell.exe: stands in for the desktop's shell (Explorer) in the Windows suites, where Wine's
// desktop has none. It makes a window of its own the desktop's shell window and keeps it until
// it is ended. With --locked its process refuses to be a parent or to take handles, as a shell
// of another session or a protected one would.
//   exit 3: the desktop already has a shell window, or would not take this one

#include <windows.h>

#include <aclapi.h>

#include <cwchar>

// Exported by user32 without a declaration in the headers.
extern "C" __declspec(dllimport) BOOL WINAPI SetShellWindow(HWND);

namespace {

// Only waiting for it, asking about it and ending it stay open to others.
bool lock_process() {
  EXPLICIT_ACCESSW allow{};
  allow.grfAccessPermissions = SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
  allow.grfAccessMode = SET_ACCESS;
  allow.grfInheritance = NO_INHERITANCE;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID everyone = nullptr;
  if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
    return false;
  allow.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  allow.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  allow.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  PACL acl = nullptr;
  bool ok = ::SetEntriesInAclW(1, &allow, nullptr, &acl) == ERROR_SUCCESS &&
            ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, acl, nullptr) == ERROR_SUCCESS;
  if (acl) ::LocalFree(acl);
  ::FreeSid(everyone);
  return ok;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (std::wcsstr(::GetCommandLineW(), L"--locked") && !lock_process()) return 4;
  HWND window =
      ::CreateWindowExW(0, L"STATIC", L"fake shell", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (!window || !::SetShellWindow(window)) return 3;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0)
    ::DispatchMessageW(&message);
  return 0;
}
