#pragma once
// The current user's identity and descriptors that give only that user (and the system) access.

#include <windows.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovu::platform::win32 {

// The SID of the user this process runs as, as raw bytes (a PSID points into them).
std::optional<std::vector<BYTE>> current_user_sid();

// "S-1-5-21-..." for the current user.
std::optional<std::string> current_user_sid_text();

// A protected DACL granting full control to the current user and to SYSTEM alone: nothing is
// inherited from the parent folder, so a widely readable parent does not open the file.
class OwnerOnlySecurity {
public:
  static std::optional<OwnerOnlySecurity> create();
  static std::optional<OwnerOnlySecurity> from_sddl(const std::wstring& sddl);
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
  OwnerOnlySecurity() = default;
  std::shared_ptr<void> descriptor_;  // freed with LocalFree
  SECURITY_ATTRIBUTES attributes_{};
};

// Why `path` (an existing directory) could be reached by others: owned by another user, or a DACL
// entry that allows someone other than this user, SYSTEM or the administrators. Nothing when
// it is private.
std::optional<std::string> why_not_private(const std::wstring& path);

}  // namespace tovu::platform::win32
