// The imprinter template expansion on arbitrary templates, counters and
// offsets: the text stays inside its 72 bytes with the last one zero, the
// length tells the truth, and a refused template changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/codec.h"
#include "settings/Imprinter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Counter start (8 bytes), step (4), top offset (8), rotation (4), then
  // the template.
  constexpr size_t kHead = 24;
  if (size < kHead) return 0;
  ULONGLONG start;
  DWORD step;
  double offset;
  LONG rotation;
  std::memcpy(&start, data, 8);
  std::memcpy(&step, data + 8, 4);
  std::memcpy(&offset, data + 12, 8);
  std::memcpy(&rotation, data + 20, 4);
  const std::string_view templ(reinterpret_cast<const char*>(data) + kHead, size - kHead);

  // Exactly the device's field, so a write past it is seen.
  auto text = std::make_unique<BYTE[]>(kImprinterTemplateMax);
  std::memset(text.get(), 0xA5, kImprinterTemplateMax);
  BYTE length = 0xA5;
  const bool ok = ExpandImprinterTemplate(L"Brelt Folvanix 2650", start, step, templ, text.get(), &length);
  if (ok) {
    if (length > kImprinterExpandedMax || text[kImprinterExpandedMax] != 0) std::abort();
    for (size_t i = length; i < kImprinterTemplateMax; ++i)
      if (text[i] != 0) std::abort();
  } else {
    if (templ.size() <= kImprinterTemplateMax || length != 0xA5) std::abort();
    for (size_t i = 0; i < kImprinterTemplateMax; ++i)
      if (text[i] != 0xA5) std::abort();
  }

  ToWindows1252(fvp::WideFromUtf8(templ));
  ImprinterStartPosition(offset, rotation);
  return 0;
}
