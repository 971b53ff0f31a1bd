// Operations whose parts are still being built (buttons and sensors,
// indicators and counters, firmware and LCD, the scan path). Until then
// they answer errNotImplemented; each moves to its own source when built.
#include "core/CQRNFolvanixLLD.h"

LLDError CQRNFolvanixLLD::Read(PBYTE, SIZE_T*, BSTR*, DWORD*) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::PollSensor(PVOID, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::PollButton(PVOID, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::ReadButtons() { return errNotImplemented; }
LLDError CQRNFolvanixLLD::DownloadFirmware(const BYTE*, DWORD, const BYTE*, DWORD) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::WriteFirmware(PVOID, SIZE_T, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::WriteDefaultFirmware() { return errNotImplemented; }
LLDError CQRNFolvanixLLD::GetIndicator(PVOID, SIZE_T*, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::SetIndicator(PVOID, SIZE_T, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::ResetScannerCounter(PVOID, SIZE_T, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::ExecControl(PVOID, SIZE_T, LPCWSTR) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::SessionStateChanged(PVOID, SIZE_T) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::ShowLCDSplash() { return errNotImplemented; }
LLDError CQRNFolvanixLLD::SetLCDColors(PVOID, SIZE_T) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::WriteToLCD(PVOID, SIZE_T) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::PollButtons(BSTR*) { return errNotImplemented; }
LLDError CQRNFolvanixLLD::ParseFirmwareImage(const BYTE*, DWORD, char*, DWORD) { return errNotImplemented; }
bool CQRNFolvanixLLD::CheckFirmwareBuffers(const BYTE*, DWORD, const BYTE*, DWORD) { return true; }
LLDError CQRNFolvanixLLD::PrepareScan() { return errNotImplemented; }
LLDError CQRNFolvanixLLD::GenerateMetaData(BSTR*) { return errNotImplemented; }
