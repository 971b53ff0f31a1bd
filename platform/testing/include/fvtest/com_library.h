// In-process COM servers of the build, registered as regsvr32 does it.
#pragma once

#include <string>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/loader.h"

namespace fvtest {

// Loads `file` from the build's bin folder, calls its DllRegisterServer and
// lets it go again; the export's result (E_FAIL when it cannot be called).
inline HRESULT RegisterServerLibrary(const std::string& file) {
  HMODULE library = ::LoadLibraryW(fvp::WidePath(BinDir() + "/" + file).c_str());
  auto entry =
      library ? reinterpret_cast<HRESULT (*)()>(::GetProcAddress(library, "DllRegisterServer")) : nullptr;
  const HRESULT hr = entry ? entry() : E_FAIL;
  if (library) ::FreeLibrary(library);
  return hr;
}

}  // namespace fvtest
