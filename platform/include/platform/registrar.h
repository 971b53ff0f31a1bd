// The registrar: registration scripts applied to the registry, in the class
// library's manner (CRegObject, replacements, per-user registration).
//
// Contract:
// - A script is a sequence of root keys, each with a block:
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove %CLSID% = s 'My Class'
//             {
//                 InprocServer32 = s '%MODULE%'
//                 {
//                     val ThreadingModel = s 'Both'
//                 }
//             }
//         }
//     }
//   Roots: HKCR, HKCU, HKLM or their long names (HKEY_CLASSES_ROOT, ...).
//   A key is [NoRemove | ForceRemove | Delete] name [= type 'data']
//   [{ block }]; a block holds keys and named values
//   `val name = type 'data'`. Types: s (REG_SZ) and d (REG_DWORD, decimal
//   or 0x hex, at most 0xFFFFFFFF). A name is a bare word or quoted
//   ('Implemented Categories'); a quote inside a quoted text is doubled
//   (''). Words, braces and "=" stand apart by blanks (so {GUID} unquoted
//   is a name). Keywords, types and roots compare without regard to case.
//   A key name may not be empty or contain "\".
// - Replacements: %NAME% anywhere inside a name or a data text is replaced
//   by the value given with AddReplacement (names compare without regard to
//   case; a second AddReplacement of a name replaces its value); %% is one
//   "%". They are applied to the words after the script is split, so a value
//   is always text: quotes, braces or blanks in it (a folder with an
//   apostrophe) never change the script's structure.
// - The whole script is parsed before the registry is touched: a malformed
//   script (unknown word, missing brace, quote or "=", unknown type, a bad
//   number, an unknown or unterminated replacement) changes nothing and
//   gives DISP_E_EXCEPTION, with a message naming the line in ErrorText().
//   A registry failure while applying gives HRESULT_FROM_WIN32 of its code
//   and stops there (what was written stays).
// - Register: each key is created (or opened) and its default value and
//   named values written; a ForceRemove key is first deleted with
//   everything below it; a Delete key is deleted (its block is skipped).
// - Unregister removes what the script created: the named values and
//   default values it writes, then each key it names once no subkey is left
//   in it (a key that also holds keys this script does not name stays, with
//   the values others wrote). A ForceRemove key is deleted whole. NoRemove
//   keys (and the roots) stay; their blocks are still unregistered. Keys
//   that do not exist are passed over. Delete keys are left alone.
// - HKCR means HKEY_LOCAL_MACHINE\Software\Classes, never the merged view
//   (whose new keys can land in the user's classes); per-user registration
//   (AtlSetPerUserRegistration(true), process-wide) makes it mean
//   HKEY_CURRENT_USER\Software\Classes.
// - Resources: ResourceRegister/ResourceUnregister read the script from the
//   resource `nID` of type `szType` (normally "REGISTRY") of the module file
//   `resFileName`: the loaded module of that path (the program included),
//   else the library loaded for the time of the call. The text is UTF-16LE
//   with its byte-order mark, or UTF-8.
#pragma once

#include <map>
#include <string>

#include "platform/errors.h"
#include "platform/types.h"
#include "platform/unknown.h"

// What a module's registration hook adds replacements through.
struct IRegistrarBase {
  virtual HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) = 0;

 protected:
  ~IRegistrarBase() = default;
};

// A replacement table entry, as modules list them; a null key ends a list.
struct _ATL_REGMAP_ENTRY {
  LPCOLESTR szKey;
  LPCOLESTR szData;
};

class CRegObject : public IRegistrarBase {
 public:
  CRegObject() = default;
  CRegObject(const CRegObject&) = delete;
  CRegObject& operator=(const CRegObject&) = delete;
  virtual ~CRegObject() = default;

  // E_INVALIDARG for a null or empty key or a null item.
  HRESULT STDMETHODCALLTYPE AddReplacement(LPCOLESTR key, LPCOLESTR item) override;

  HRESULT ResourceRegister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType);
  HRESULT ResourceUnregister(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType);
  HRESULT StringRegister(LPCOLESTR data);
  HRESULT StringUnregister(LPCOLESTR data);

  // Why the last call failed ("line 4: expected '{'"); empty after success.
  const std::wstring& ErrorText() const { return m_error; }

 private:
  HRESULT Run(LPCOLESTR data, bool doRegister);
  HRESULT RunResource(LPCOLESTR resFileName, UINT nID, LPCOLESTR szType, bool doRegister);

  std::map<std::wstring, std::wstring> m_replacements;  // by upper-case key
  std::wstring m_error;
};

HRESULT AtlSetPerUserRegistration(bool bEnable);
HRESULT AtlGetPerUserRegistration(bool* pbEnabled);
