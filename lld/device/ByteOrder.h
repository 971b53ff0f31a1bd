// Big-endian fields of the engine's wire formats, read from and written to
// byte buffers of any alignment.
#pragma once

#include "platform/types.h"

namespace lld {

inline DWORD LoadBe32(const BYTE* p) {
  return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}
inline DWORD LoadBe24(const BYTE* p) { return (DWORD{p[0]} << 16) | (DWORD{p[1]} << 8) | DWORD{p[2]}; }
inline WORD LoadBe16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }

inline void StoreBe32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}
inline void StoreBe24(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v >> 16);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v);
}
inline void StoreBe16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}

}  // namespace lld
