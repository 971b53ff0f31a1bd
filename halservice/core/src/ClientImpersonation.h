// Acting for the calling client while a name it sent is opened: the
// service (root) then opens only what that client could open itself. A
// call from the service's own process has no client and opens as itself.
#pragma once

#include "platform/com.h"

class CClientImpersonation {
 public:
  CClientImpersonation() : m_bImpersonating(SUCCEEDED(::CoImpersonateClient())) {}
  ~CClientImpersonation() {
    if (m_bImpersonating) ::CoRevertToSelf();
  }
  CClientImpersonation(const CClientImpersonation&) = delete;
  CClientImpersonation& operator=(const CClientImpersonation&) = delete;

 private:
  bool m_bImpersonating;
};
