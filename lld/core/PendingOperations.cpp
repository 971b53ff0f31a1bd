// Operations whose parts are still being built (the scan path). Until then
// they answer errNotImplemented; each moves to its own source when built.
#include "core/CQRNFolvanixLLD.h"

LLDError CQRNFolvanixLLD::Read(PBYTE, SIZE_T*, BSTR*, DWORD*) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::PrepareScan() { return errNotImplemented; }
LLDError CQRNFolvanixLLD::GenerateMetaData(BSTR*) { return errNotImplemented; }
