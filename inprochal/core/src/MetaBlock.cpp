// The metadata block as a client reads it: every field checked against the
// mapping before it is used.
#include "inproc/MetaBlock.h"

#include <cstring>

#include "platform/codec.h"

HRESULT ReadMetaBlock(const void* view, ULONGLONG size, MetaBlockView* out) {
  const HRESULT kInvalid = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  if (!view || size < sizeof(MetaBlockHeader)) return kInvalid;
  const BYTE* base = static_cast<const BYTE*>(view);
  // One copy of the header: the other process may change it meanwhile.
  MetaBlockHeader header;
  std::memcpy(&header, base, sizeof header);
  static constexpr MetaBlockHeader kZero{};
  if (std::memcmp(&header, &kZero, sizeof header) == 0) return S_FALSE;

  if (header.XmlOffset < sizeof header || header.XmlOffset >= size) return kInvalid;
  ULONGLONG end = header.XmlOffset;
  for (;; end += 2) {
    if (end + 2 > size) return kInvalid;  // no terminator inside the buffer
    if (base[end] == 0 && base[end + 1] == 0) break;
  }
  if (header.DataSize != 0 && (header.DataOffset > size || header.DataSize > size - header.DataOffset ||
                               header.DataSize > 0xFFFFFFFFull))
    return kInvalid;

  out->document = fvp::WideFromUtf16Le(base + header.XmlOffset, end - header.XmlOffset, true);
  out->data = header.DataSize ? base + header.DataOffset : nullptr;
  out->dataSize = header.DataSize;
  out->dataSides = header.DataSides;
  return S_OK;
}
