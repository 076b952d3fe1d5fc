#include "platform/win32/security.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win32/wide.hpp"

namespace tovu::platform::win32 {

std::optional<std::vector<BYTE>> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::nullopt;
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return std::nullopt;
  return out;
}

std::optional<std::string> current_user_sid_text() {
  auto sid = current_user_sid();
  if (!sid) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid->data(), &text)) return std::nullopt;
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

std::optional<OwnerOnlySecurity> OwnerOnlySecurity::create() {
  auto sid = current_user_sid_text();
  if (!sid) return std::nullopt;
  // P: protected (no inherited entries); OICI: folders pass it on to what they hold.
  return from_sddl(L"D:P(A;OICI;FA;;;" + widen(*sid) + L")(A;OICI;FA;;;SY)");
}

std::optional<OwnerOnlySecurity> OwnerOnlySecurity::from_sddl(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::nullopt;
  OwnerOnlySecurity s;
  s.descriptor_.reset(sd, [](void* p) { ::LocalFree(p); });
  s.attributes_.nLength = sizeof s.attributes_;
  s.attributes_.lpSecurityDescriptor = sd;
  s.attributes_.bInheritHandle = FALSE;
  return s;
}

std::optional<std::string> why_not_private(const std::wstring& path) {
  auto me = current_user_sid();
  if (!me) return "the current user is unknown";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                           nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return error_text(rc);
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);

  BYTE admins[SECURITY_MAX_SID_SIZE];
  BYTE system[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  DWORD system_size = sizeof system;
  ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size);
  ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size);

  if (!owner || (!::EqualSid(owner, me->data()) && !::EqualSid(owner, admins)))
    return "belongs to another user";
  if (!dacl) return "is open to other users";  // a null DACL allows everyone everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!::EqualSid(who, me->data()) && !::EqualSid(who, system) && !::EqualSid(who, admins))
      return "is open to other users";
  }
  return std::nullopt;
}

}  // namespace tovu::platform::win32
