// What the control pipe's security descriptor must say, checked on an open
// handle to the pipe (opened with READ_CONTROL).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types they need.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

namespace vantik::testutil {

// Owns what LocalAlloc gave.
struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// A well-known SID.
inline std::vector<BYTE> wellKnownSid(WELL_KNOWN_SID_TYPE type) {
  std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
  DWORD size = static_cast<DWORD>(sid.size());
  EXPECT_TRUE(::CreateWellKnownSid(type, nullptr, sid.data(), &size));
  sid.resize(size);
  return sid;
}

// The access mask with generic rights mapped as a pipe (a file object) maps them.
inline ACCESS_MASK fileRights(ACCESS_MASK m) {
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  ::MapGenericMask(&m, &map);
  return m;
}

// Checks "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)" on the pipe behind h.
inline void expectControlPipeSecurity(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(
      ::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd),
      static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, LocalFreer> sdOwner(sd);

  wchar_t* text = nullptr;
  ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
  std::unique_ptr<void, LocalFreer> textOwner(text);
  const std::wstring sddl(text);
  SCOPED_TRACE(std::string(sddl.begin(), sddl.end()));  // ASCII

  // What "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)" means, however the
  // system writes it back: owner LocalSystem, a protected DACL, and allow
  // entries for LocalSystem (all), Administrators (all) and interactive users
  // (read and write), in this order.
  EXPECT_EQ(sddl.rfind(L"O:SY", 0), 0u);
  EXPECT_NE(sddl.find(L"D:P"), std::wstring::npos);
  auto system = wellKnownSid(WinLocalSystemSid);
  auto admins = wellKnownSid(WinBuiltinAdministratorsSid);
  auto interactive = wellKnownSid(WinInteractiveSid);
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(::EqualSid(owner, system.data()));

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 3);
  struct Want {
    std::vector<BYTE>* sid;
    ACCESS_MASK mask;
  } want[] = {
      {&system, GENERIC_ALL}, {&admins, GENERIC_ALL}, {&interactive, GENERIC_READ | GENERIC_WRITE}};
  for (DWORD i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allow = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allow->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allow->Header.AceFlags & INHERITED_ACE, 0);
    EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allow->SidStart), want[i].sid->data()));
    EXPECT_EQ(fileRights(allow->Mask), fileRights(want[i].mask));
  }
}

}  // namespace vantik::testutil
