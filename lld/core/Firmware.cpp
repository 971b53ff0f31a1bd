// Firmware writing. Images are checked by ParseFirmwareImage, which this
// engine leaves to the outside updater: every write ends there before
// anything reaches the device.
#include "core/Firmware.h"

#include <algorithm>

#include "core/CQRNFolvanixLLD.h"
#include "core/SupportedItems.h"
#include "log/FuncTrace.h"
#include "platform/resource.h"
#include "platform/time.h"

namespace {

// Size of the zero-filled text buffer that DownloadFirmware hands to ParseFirmwareImage for the
// image's version string.
constexpr DWORD kVersionTextLength = 100;
// Lower bound on the Size attribute of each descriptor part; readPart refuses a smaller master,
// and a smaller slave on models that have one.
constexpr LONG kMinimumFirmwareSize = 33;  // bytes of a master part at least

UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// A "BINARY" resource of the driver's module; null (and size 0) when there
// is none.
const BYTE* FirmwareResource(UINT id, DWORD* size) {
  *size = 0;
  // A resource id of 0 means the model has no such part, so the result is null with a size of 0.
  if (id == 0) return nullptr;
  HMODULE module = LLDModule();
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), L"BINARY");
  if (!found) return nullptr;
  HGLOBAL loaded = ::LoadResource(module, found);
  // LockResource gives a pointer into the loaded module image; nothing here frees or unlocks it.
  const BYTE* data = loaded ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
  // The size is set only once a pointer is obtained, so a null result always pairs with a size of
  // 0.
  if (data) *size = ::SizeofResource(module, found);
  return data;
}

}  // namespace

namespace lld {

bool FirmwareLocationOK(std::uint64_t bufferSize, const FirmwarePart& master, const FirmwarePart& slave) {
  // Copies both parts into an array so that the sign and bounds checks can loop over them.
  const FirmwarePart parts[2] = {master, slave};
  for (const FirmwarePart& p : parts)
    if (p.size < 0 || p.offset < 0) return false;
  // Negative values are refused above, so the cast is exact, and the 64-bit sum cannot wrap.
  const auto end = [](const FirmwarePart& p) { return static_cast<std::uint64_t>(p.offset) + p.size; };
  // Example with a 100-byte buffer: master {size 60, offset 0} and slave {size 40, offset 60} sum
  // to 100 and pass; master 60 with slave 30 fails here.
  if (static_cast<std::uint64_t>(master.size) + static_cast<std::uint64_t>(slave.size) != bufferSize)
    return false;
  for (const FirmwarePart& p : parts)
    if (end(p) > bufferSize) return false;
  // Half-open ranges: with the example above, slave.offset 60 < end(master) 60 is false, so two
  // parts that only touch do not overlap.
  const bool overlap = master.size > 0 && slave.size > 0 &&
                       master.offset < static_cast<std::int64_t>(end(slave)) &&
                       slave.offset < static_cast<std::int64_t>(end(master));
  if (overlap) return false;
  // A single-part model leaves slave at {0, 0}, which passes here; the master must then also start
  // at 0 for its size to equal the buffer's.
  return master.offset == 0 || slave.offset == 0;
}

}  // namespace lld

// Reads the Size and Offset of each part from the descriptor XML, checks that they tile the pIn
// buffer, and only then passes the part pointers to DownloadFirmware.
LLDError CQRNFolvanixLLD::WriteFirmware(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn) {
  lld::Call call(this, L"WriteFirmware", L"pIn = 0x%X, stSizeIn = %d, strFirmware = %s",
                 static_cast<unsigned>(Addr(pIn)), static_cast<int>(stSizeIn), lld::Shown(strXMLIn));
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  MSXML6StoreBSTR store;
  if (!strXMLIn || !store.ParseXML(strXMLIn))
    return call.Fail(errInvalidXmlValue, L"WriteFirmware failed because ParseXML failed");

  // Bundles one part's XPath and failure lines, so that one lambda reads either part.
  struct PartNames {
    const wchar_t* path;
    const wchar_t* noContext;
    const wchar_t* badSize;
    const wchar_t* badOffset;
    LONG minimumSize;
  };
  static const PartNames kMaster = {
      L"/Firmware/Master", L"WriteFirmware failed because SetContext(/Firmware/Master)",
      L"WriteFirmware failed because GetAttribute(Master/Size)",
      L"WriteFirmware failed because GetAttribute(Master/Offset)", kMinimumFirmwareSize};
  static const PartNames kSlave = {
      L"/Firmware/Slave", L"WriteFirmware failed because SetContext(/Firmware/Slave)",
      L"WriteFirmware failed because GetAttribute(Slave/Size)",
      L"WriteFirmware failed because GetAttribute(Slave/Offset)", kMinimumFirmwareSize};
  // Returns null on success or the line to log. A missing Size reads as its default 0, which is
  // below the minimum of 33, so it fails as badSize; a missing Offset reads as 0, which is valid.
  auto readPart = [&](const PartNames& names, lld::FirmwarePart* part) -> const wchar_t* {
    if (!store.SetContext(names.path)) return names.noContext;
    part->size = store.GetAttributeInt(L"Size", 0);
    if (part->size < names.minimumSize) return names.badSize;
    part->offset = store.GetAttributeInt(L"Offset", 0);
    if (part->offset < 0) return names.badOffset;
    return nullptr;
  };
  // On a model without a second part, slave stays {0, 0}, and FirmwareLocationOK treats it as
  // empty.
  lld::FirmwarePart master, slave;
  if (const wchar_t* line = readPart(kMaster, &master)) return call.Fail(errInvalidXmlValue, L"%s", line);
  // Only a model with a second firmware part reads its element.
  if (m_uSlaveFirmwareResource != 0)
    if (const wchar_t* line = readPart(kSlave, &slave)) return call.Fail(errInvalidXmlValue, L"%s", line);

  // A null pIn counts as an empty buffer, so a master of at least 33 bytes fails the check before
  // any pointer is formed from null.
  const std::uint64_t bufferSize = pIn ? stSizeIn : 0;
  if (!lld::FirmwareLocationOK(bufferSize, master, slave))
    return call.Fail(errInvalidXmlValue, L"WriteFirmware failed because, buffer location check failed");

  const BYTE* image = static_cast<const BYTE*>(pIn);
  const BYTE* masterImage = image + master.offset;
  // An empty slave gets a null pointer rather than an address computed from its offset.
  const BYTE* slaveImage = slave.size ? image + slave.offset : nullptr;
  const auto masterSize = static_cast<DWORD>(master.size);
  const auto slaveSize = static_cast<DWORD>(slave.size);
  if (!CheckFirmwareBuffers(masterImage, masterSize, slaveImage, slaveSize))
    return call.Return(errInvalidXmlValue);
  return call.Return(DownloadFirmware(masterImage, masterSize, slaveImage, slaveSize));
}

// Sends the images built into the module; this is refused when the settings forbid updates, and
// skipped when the default version already matches the current firmware.
LLDError CQRNFolvanixLLD::WriteDefaultFirmware() {
  lld::Call call(this, L"WriteDefaultFirmware");
  if (m_Settings.m_byCanUpdateFirmware == 0) return call.Return(errNotImplemented);
  if (m_Settings.m_strDefaultFirmwareVersion == m_strFirmwareVersion) return errOK;  // nothing to do

  DWORD masterSize = 0, slaveSize = 0;
  const BYTE* master = FirmwareResource(m_uMasterFirmwareResource, &masterSize);
  const BYTE* slave = FirmwareResource(m_uSlaveFirmwareResource, &slaveSize);
  // Without a built-in image there is nothing to send.
  if (!master || (m_uSlaveFirmwareResource != 0 && !slave)) return errOK;
  return call.Return(DownloadFirmware(master, masterSize, slave, slaveSize));
}

// Only the master image is sent; the slave arguments are accepted but unused. A parse error
// returns before any timeout change or device command.
LLDError CQRNFolvanixLLD::DownloadFirmware(const BYTE* pMaster, DWORD dwMasterSize, const BYTE*, DWORD) {
  lld::Call call(this, L"DownloadFirmware");
  char version[kVersionTextLength] = {};
  if (const LLDError e = ParseFirmwareImage(pMaster, dwMasterSize, version, kVersionTextLength); e != errOK)
    return call.Return(e);

  // The firmware timeout holds for the whole transfer; every exit after this point goes through
  // finish, which puts the device timeout back.
  SetCommandTimeout(m_dwFirmwareTimeout);
  auto finish = [&](LONG result) {
    SetCommandTimeout(m_dwDeviceTimeout);
    return call.Return(result);
  };
  auto failed = [&](const wchar_t* line) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"%s", line);
    return finish(FailedCommandError());
  };
  m_FolvanixScanner.TestUnitReady();  // a sleeping engine wakes; the answer does not matter
  // Inquiry, ReadSupportInfo, SetWindow and TestUnitReady must each succeed, in this order, before
  // the first block goes out.
  BYTE inquiry[kInquirySize] = {};
  SupportInfo support = {};
  if (!m_FolvanixScanner.Inquiry(inquiry)) return failed(L"DownloadFirmware failed because Inquiry failed");
  if (!m_FolvanixScanner.ReadSupportInfo(&support))
    return failed(L"DownloadFirmware failed because ReadSupportInfo failed");
  if (!m_FolvanixScanner.SetWindow(nullptr))
    return failed(L"DownloadFirmware failed because SetWindow failed");
  if (!m_FolvanixScanner.TestUnitReady())
    return failed(L"DownloadFirmware failed because TestUnitReady failed");

  // The last block is as long as what is left of the image, never longer.
  for (DWORD offset = 0; offset < dwMasterSize; offset += lld::kFirmwareBlockSize) {
    // Example: a 20000-byte image goes in blocks of 8192, 8192 and 3616 at offsets 0, 8192 and
    // 16384. A length of at most 8192 always fits the WORD cast.
    const DWORD length = std::min(lld::kFirmwareBlockSize, dwMasterSize - offset);
    if (!m_FolvanixScanner.SendFirmware(pMaster + offset, static_cast<WORD>(length), offset))
      return failed(L"DownloadFirmware failed because SendFirmware failed");
    ::Sleep(lld::kFirmwareBlockPause);
  }
  // An empty send at offset 0 follows the data blocks; if it fails, the write fails like any data
  // block.
  if (!m_FolvanixScanner.SendFirmware(nullptr, 0, 0))
    return failed(L"DownloadFirmware failed because SendFirmware failed");
  return finish(errOK);
}

LLDError CQRNFolvanixLLD::ParseFirmwareImage(const BYTE*, DWORD, char*, DWORD) { return errNotImplemented; }

bool CQRNFolvanixLLD::CheckFirmwareBuffers(const BYTE*, DWORD, const BYTE*, DWORD) { return true; }
