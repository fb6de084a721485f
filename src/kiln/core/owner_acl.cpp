/*
 * Gives an open file or directory handle an access list naming just two accounts: the one this
 * process runs under and the object's owner. The owner's SID comes from the object's security
 * descriptor, the process account's from its token. Both SIDs are pointers into those buffers, not
 * copies, so the descriptor and the token data must live until the new list has been built.
 */
#include "kiln/core/owner_acl.h"

#ifdef _WIN32
// windows.h must come before the other system headers.
#include <windows.h>
// Access lists.
#include <aclapi.h>

#include <vector>

namespace kiln {

std::error_code RestrictToOwner(void* handle, bool inheritable) {
  auto lastError = [] { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); };
  HANDLE h = static_cast<HANDLE>(handle);
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return {static_cast<int>(rc), std::system_category()};

  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    // Read the error before the cleanup calls, which may replace the thread's last-error value.
    const std::error_code ec = lastError();
    ::LocalFree(sd);
    return ec;
  }
  // The first call passes no buffer and only reports the size needed, since a SID varies in
  // length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> userBuf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, userBuf.data(), size, &size)) {
    const std::error_code ec = lastError();
    ::CloseHandle(token);
    ::LocalFree(sd);
    return ec;
  }
  ::CloseHandle(token);
  PSID self = reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;

  EXPLICIT_ACCESSW entries[2]{};
  ULONG count = 0;
  for (PSID sid : {self, owner}) {
    // When the process account owns the object the SIDs are equal, and one entry is enough.
    if (sid == nullptr || (count == 1 && ::EqualSid(sid, entries[0].Trustee.ptstrName))) continue;
    EXPLICIT_ACCESSW& e = entries[count++];
    e.grfAccessPermissions = GENERIC_ALL;
    e.grfAccessMode = SET_ACCESS;
    e.grfInheritance = inheritable ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    e.Trustee.TrusteeType = TRUSTEE_IS_USER;
    e.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  }
  PACL acl = nullptr;
  rc = ::SetEntriesInAclW(count, entries, nullptr, &acl);
  if (rc == ERROR_SUCCESS) {
    // PROTECTED_DACL drops the entries inherited from the folder, so only these two remain.
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr);
  }
  if (acl != nullptr) ::LocalFree(acl);
  ::LocalFree(sd);
  if (rc != ERROR_SUCCESS) return {static_cast<int>(rc), std::system_category()};
  return {};
}

}  // namespace kiln

#endif
