// The registrar on arbitrary scripts: parsing must refuse what is malformed
// without touching the registry, and a script it takes must register and
// unregister again without a crash. The machine root is the fuzzer's own
// (tools/fuzz.sh gives each target one).
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/codec.h"
#include "platform/registrar.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring script =
      fvp::WideFromUtf8(std::string(reinterpret_cast<const char*>(data), size));
  CRegObject registrar;
  registrar.AddReplacement(L"MODULE", L"/opt/fv'2650/{lib}.so");
  registrar.AddReplacement(L"CLSID", L"{7C2E5A90-4B1D-4E8F-9A36-D05B8C14F2E7}");
  if (SUCCEEDED(registrar.StringRegister(script.c_str()))) registrar.StringUnregister(script.c_str());
  return 0;
}
