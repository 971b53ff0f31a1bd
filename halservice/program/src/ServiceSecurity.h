// Security descriptors of the service's own objects: its COM server's
// launch and access permissions and the device-present event.
//
// Contract: BuildServiceDescriptor writes a self-relative descriptor in
// Windows' byte layout whose owner is the process token's user, whose
// group is that user too or, with `primaryGroup`, the token's primary
// group, and whose DACL allows each entry's rights in the given order
// (nothing else is allowed, nothing denied). False, with `descriptor` left
// empty, when the token cannot be read or an entry is malformed.
#pragma once

#include <vector>

#include "platform/security.h"

struct AllowedAccess {
  fvp::SidBytes sid;
  ACCESS_MASK rights;
};

bool BuildServiceDescriptor(const std::vector<AllowedAccess>& allowed, bool primaryGroup,
                            std::vector<BYTE>* descriptor);

// The user of the process token ("the service's account"); empty when the
// token cannot be read.
fvp::SidBytes ProcessUserSid();
