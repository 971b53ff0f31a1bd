// The call channel's field reader on arbitrary bytes, as a peer could send
// them: the first byte of each step picks the field to read. Reading must
// stay inside the body, and every string and value read must be whole
// enough to free.
#include <cstddef>
#include <cstdint>

#include "platform/bstr.h"
#include "platform/rpc.h"
#include "platform/variant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first bytes choose the fields, the rest is the body they read.
  const std::size_t steps = data[0] % 16 + 1;
  if (size < 1 + steps) return 0;
  const std::uint8_t* plan = data + 1;
  fvp::rpc::Reader in(data + 1 + steps, size - 1 - steps);
  for (std::size_t i = 0; i < steps && in.Ok(); ++i) {
    switch (plan[i] % 9) {
      case 0: { BYTE v; in.GetU8(&v); break; }
      case 1: { WORD v; in.GetU16(&v); break; }
      case 2: { DWORD v; in.GetU32(&v); break; }
      case 3: { LONG v; in.GetI32(&v); break; }
      case 4: { ULONGLONG v; in.GetU64(&v); break; }
      case 5: { LONGLONG v; in.GetI64(&v); break; }
      case 6: { GUID v; in.GetGuid(&v); break; }
      case 7: {
        BSTR v = nullptr;
        if (in.GetBstr(&v)) ::SysStringLen(v);
        ::SysFreeString(v);
        break;
      }
      default: {
        VARIANT v;
        ::VariantInit(&v);
        if (in.GetVariant(&v)) ::VariantClear(&v);
        break;
      }
    }
  }
  in.Done();
  return 0;
}
