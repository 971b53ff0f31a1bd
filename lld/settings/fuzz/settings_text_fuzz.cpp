// The parsers of document texts on arbitrary text: gamma tables, colour
// matrices and "C"-locale numbers. The first byte picks the parser; a
// failed parse leaves the output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/codec.h"
#include "settings/CScannerSettings_Fvx.h"

namespace {

// Runs a parser into an output filled with a marker; a failed parse must
// leave every element of it marked.
template <class T, size_t N, class Parse>
void ExpectUntouchedOnFailure(Parse parse) {
  T out[N];
  std::memset(out, 0xA5, sizeof out);
  if (parse(out)) return;
  T marked;
  std::memset(&marked, 0xA5, sizeof marked);
  for (T v : out)
    if (v != marked) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CScannerSettings_Fvx* model = new CScannerSettings_Fvx;
  const std::wstring text = fvp::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      ExpectUntouchedOnFailure<BYTE, 512>([&](BYTE* out) { return model->ParseGamma(text.c_str(), out); });
      break;
    case 1:
      ExpectUntouchedOnFailure<WORD, 9>([&](WORD* out) { return model->ParseMatrix(text.c_str(), out); });
      break;
    case 2:
      CQRNScannerSettingsBase::ParseDoubleC(text.c_str());
      break;
  }
  return 0;
}
