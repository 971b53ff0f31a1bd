// The inquiry answer of the device last initialised in this process,
// shared by every driver object and read under its own lock.
#pragma once

#include <mutex>

#include "device/FolvanixInterface.h"
#include "platform/types.h"

namespace lld {

class InquiryCache {
 public:
  void Store(const BYTE* inquiry);  // kInquirySize bytes
  // Copies the answer (zeros before the first Store); false before it.
  bool Copy(BYTE* inquiry) const;

 private:
  mutable std::mutex m_lock;
  BYTE m_data[kInquirySize] = {};
  bool m_valid = false;
};

InquiryCache& ProcessInquiry();

}  // namespace lld
