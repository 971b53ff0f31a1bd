// The export layer of FV2650LD: Control and Read, the list of open devices
// with their busy marks, and the driver-level codes.
#pragma once

#include <string>
#include <vector>

#include "api/LLDTypes.h"
#include "platform/bstr.h"

class CScannerLLD;

extern "C" {
__attribute__((visibility("default"))) BOOL Control(PVOID pvDevHandle, DWORD dwControlCode, LPCWSTR strXMLIn,
                                                    BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                                                    SIZE_T* pstOutBuffSize, BSTR* pstrResult);
__attribute__((visibility("default"))) BOOL Read(PVOID pvDevHandle, PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut,
                                                 BSTR* pstrMetaOut, DWORD* pdwBoundary);
}

namespace lld {

// Finds the handle's entry and marks it busy: errInvalidHandle for a null
// handle or one not in the list, errScannerInUse when another call holds
// it. Never waits; the handle is only compared, never dereferenced.
LLDError LockScannerClass(PVOID pvDevHandle, CScannerLLD** ppLLD);
LLDError UnlockScannerClass(CScannerLLD* pLLD);

// The result document of a call, described with the driver object when
// there is one.
std::wstring GetLastError(CScannerLLD* pLLD, LONG error);

// The documents of the driver-level codes.
std::wstring DeviceListDocument(const std::vector<std::wstring>& paths);
std::wstring NamespaceListDocument();

}  // namespace lld
