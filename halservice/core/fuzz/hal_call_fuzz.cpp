// The calls a client can send the HAL service: IQRNHAL call bodies as they
// arrive on an object's connection, unmarshalled by the service's stub and
// served by a real service client object (CQRNHALScannerObjectT) over the
// real FV2650LD.so and a simulated scanner in process. The control codes'
// documents (<Parameters>, <Allocate>, settings), pass-through texts,
// buffer values and the mapping names of Read all come from the input.
// Nothing may crash, overrun, leak or hang (libFuzzer's time-out).
//
// Input: up to eight calls, each a method byte (0 LockScanner, 1
// UnlockScanner, 2 Control, 3 Read, others unknown), a little-endian 16-bit
// length and that many body bytes. Before each input the object is opened
// and locked again, so every input starts from a usable scanner. The
// fixture also offers a laid-out raster buffer "fzr" (4 blocks of 1 MiB)
// and a metadata buffer "fzm", so Read can reach the driver.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "com/remote_internal.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "hal/QRNHAL.h"
#include "halcore/HALScannerObject.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/rpc.h"
#include "platform/sysinfo.h"
#include "sharedbuffers/SharedBuffers.h"

namespace {

class FuzzModule : public IHALScannerModule {
 public:
  std::wstring name;
  const std::wstring& GetSymbolicName() override { return name; }
  const std::wstring& GetFirmwareUpdater() override { return m_none; }
  void AddScanner(CQRNHALScanner*) override {}
  void RemoveScanner(CQRNHALScanner*) override {}
  void PurgeDeadClients() override {}
  void DisableButtonPoll(CQRNHALScanner*, DWORD) override {}
  void EnableButtonPoll(CQRNHALScanner*) override {}
  HRESULT UpdateScannerRegistry(BOOL) override { return S_OK; }

 private:
  std::wstring m_none;
};

std::string BinFolder() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) std::abort();
  std::string folder(self, static_cast<std::size_t>(n));
  folder.resize(folder.rfind('/'));
  return folder;
}

// A buffer named `name` of `size` bytes, kept for the run; its view returned.
BYTE* MakeBuffer(const wchar_t* name, ULONGLONG size, CComPtr<ISharedMemoryBuffer>& buffer) {
  void* view = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL, __uuidof(ISharedMemoryBuffer),
                                reinterpret_cast<void**>(&buffer.p))) ||
      FAILED(buffer->AllocateBuffer(size, CComBSTR(name))) || FAILED(buffer->MapView(0, 65536, &view)))
    std::abort();
  return static_cast<BYTE*>(view);
}

struct Fixture {
  FuzzModule module;
  std::unique_ptr<fvsim::SheetFeeder> feeder;
  std::unique_ptr<fvsim::SimulatedScanner> sim;
  CComPtr<ISharedMemoryBuffer> raster, meta;
  CComPtr<IQRNHAL> object;
  fvp::rpc::detail::InterfaceEntry entry{};

  Fixture() {
    if (!fvp::SetSystemSetting("GeoId", "244")) std::abort();
    HMODULE buffers = ::LoadLibraryW(fvp::WideFromUtf8(BinFolder() + "/FvSharedBuffers.so").c_str());
    auto registerServer =
        buffers ? reinterpret_cast<HRESULT (*)()>(::GetProcAddress(buffers, "DllRegisterServer")) : nullptr;
    if (!registerServer || registerServer() != S_OK) std::abort();
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (!::LoadLibraryW(L"FV2650LD.dll")) std::abort();  // kept loaded, as the service keeps it

    fvsim::Scenario scenario;
    std::string error;
    if (!fvsim::Scenario::Parse("sheets 100000", &scenario, &error)) std::abort();
    feeder = std::make_unique<fvsim::SheetFeeder>(scenario);
    sim = fvsim::SimulatedScanner::Start({});
    if (!sim) std::abort();
    feeder->Install(sim->Engine());
    if (fvinstall::InstallDeviceKey({}) != 0) std::abort();
    if (!fvinstall::CreatePresentEvent(sim->InterfacePath())) std::abort();
    module.name = sim->InterfacePath();
    SetHALScannerModule(&module);

    // The client's buffers: a raster buffer laid out as a block manager
    // lays it out, and a metadata buffer.
    BYTE* control = MakeBuffer(L"fzr", 65536 + 4 * (1 << 20), raster);
    RasterBlockArea area{};
    area.magic = kRasterBlockMagic;
    area.version = kRasterBlockVersion;
    area.blockSize = 1 << 20;
    area.blockCount = 4;
    area.descriptorCapacity = 4 * kDescriptorsPerBlock;
    area.dataOffset = 65536;
    std::memcpy(control, &area, sizeof area);
    MakeBuffer(L"fzm", 1 << 20, meta);

    RegisterQRNHALInterface();
    if (!fvp::rpc::detail::FindInterface(IID_IQRNHAL, &entry)) std::abort();
    CComPtr<IClassFactory> factory;
    if (FAILED(CreateHALScannerClassObject(0, IID_IClassFactory, reinterpret_cast<void**>(&factory.p))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IQRNHAL, reinterpret_cast<void**>(&object.p))))
      std::abort();
  }

  void OpenAndLock() {
    CComBSTR out;
    CComVariant in, value;
    object->Control(QRNHAL_CC_OPEN_SCANNER, nullptr, &out, &in, &value);
    LONG status = 0;
    object->LockScanner(static_cast<LONG>(::getpid()), &status, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture* fixture = new Fixture;  // lives for the run: the driver keeps threads of its own
  fixture->OpenAndLock();
  for (int call = 0; call < 8 && size >= 3; ++call) {
    const DWORD method = data[0];
    const std::size_t length = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    fvp::rpc::Reader in(data + 3, length);
    fvp::rpc::Writer out;
    fixture->entry.stub(fixture->object, method, in, out);
    data += 3 + length;
    size -= 3 + length;
  }
  return 0;
}
