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

// A protected DACL granting full control to the administrators and SYSTEM alone, owned by the
// administrators: for what the elevated client hands its core, which nothing unelevated may change.
std::optional<OwnerOnlySecurity> admin_only_security();

// Makes sure `dir` is a folder only the administrators and the system may change: made so when it is
// missing (its parent must exist), checked as below when it is there. The error says why not.
std::expected<void, std::string> make_admin_only_dir(const std::wstring& dir);

// Why `path` (an existing directory) might be changed by someone other than the administrators or
// the system: a link, another owner, or an entry that allows anyone else. Nothing when it is sound.
std::optional<std::string> why_not_admin_only(const std::wstring& path);

// Why `path` (an existing directory) could be reached by others: owned by another user, or a DACL
// entry that allows someone other than this user, SYSTEM or the administrators. Nothing when
// it is private.
std::optional<std::string> why_not_private(const std::wstring& path);

}  // namespace tovu::platform::win32
