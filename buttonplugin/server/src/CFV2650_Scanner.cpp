// Scanner_FV2650: the model's constants, IHardwareInterface over
// CQP4QRNHAL, and the button watch thread.
// Divisions: model constants; IHardwareInterface; button watch.
#include "CFV2650_Scanner.h"

#include <cstring>

#include "hal/ButtonEvents.h"
#include "platform/com.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"
#include "presentation.h"

namespace {

// ---- Model constants --------------------------------------------------------------------

const wchar_t kBaseFriendlyName[] = L"Brelt Folvanix 2650";
const wchar_t kSupportedImageCaps[] =
    L"DUPLEX,INVERT,MULTITWAIN,CUSTOMDSDATA,DOUBLEFD,CHANNELID,MULTISCANNER,QPVLCDBUTTONS,FLIPBACKSIDE";
// The model's USB hardware identifier (the device's vendor and product).
const wchar_t kHardwareId[] = L"USB\\VID_2F3A&PID_0502";
const wchar_t kEventNames[] = L"SIMPLEX:DUPLEX:SCAN:F1,F2,F3,F4,F5,F6,F7,F8,F9";
const wchar_t kResolutions[] = L"100,150,200,300,400,500,600";
const wchar_t kShortName[] = L"FV 2650";
constexpr DWORD kWatchCycleMs = 100;

// Builds the settings that GetDefaults hands out, copied into m_scanInfo by the constructor;
// fields not set here stay zero from the value-initialisation.
_QPSCANINFO Defaults() {
  _QPSCANINFO d{};
  d.ADF = 2;
  d.OpticalXResolution = d.OpticalYResolution = 600;
  d.MaxBitDepthPerPixel = 16;
  d.BedWidth = 11000;
  d.BedHeight = 14000;
  d.ADFBedWidth = 11890;
  d.ADFBedHeight = 100000;
  d.ADFMaxPages = 500;
  d.SupportedCompressionType = QPSCANMODE_SUPPORT_JPEG | QPSCANMODE_VRS_SCAN_JPEG;
  d.SupportedDataTypes = QPSCANMODE_BITONAL | QPSCANMODE_GREY | QPSCANMODE_COLOR | QPSCANMODE_BLACK_BG |
                         QPSCANMODE_SUPPORT_MULTISCANNER | QPSCANMODE_SUPPORT_QRN_TWAIN |
                         QPSCANMODE_SUPPORT_QRN_DFDRECOVERY | QPSCANMODE_SUPPORT_QRN_MANUALFEED;
  d.WidthPixels = 1700;
  // One bit per pixel (PixelBits 1) over 1700 pixels is 212.5 bytes, rounded up to 213;
  // WidthPixels, WidthBytes, Lines and Window change together.
  d.WidthBytes = 213;
  d.Lines = 2200;
  d.DataType = QPSCANMODE_BITONAL;
  d.PixelBits = 1;
  d.Intensity = d.Contrast = d.Threshold = 50;
  d.Xresolution = d.Yresolution = 200;
  d.RedGamma = d.GreenGamma = d.BlueGamma = 185;
  // The window covers the full 1700 x 2200 pixel page set above; at 200 dpi that is 8.5 by 11
  // inches.
  d.Window = {0, 0, 1700, 2200};
  d.ScanHardware = QPSCANHRDW_ADF;
  d.RawPixelOrder = 1;
  d.bNeedDataAlignment = 1;
  d.MaxBufferSize = 64000;
  return d;
}

// SysAllocString returns null for a null text as well as when memory runs out, so both report
// E_OUTOFMEMORY and leave *out null.
HRESULT NewString(const wchar_t* text, BSTR* out) {
  if (!out) return E_POINTER;
  *out = ::SysAllocString(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// For example, the friendly name "Brelt Folvanix 2650" with the suffix "IS ON" gives "Global\Brelt
// Folvanix 2650 IS ON".
std::wstring EventName(const std::wstring& friendlyName, const wchar_t* suffix) {
  return L"Global\\" + friendlyName + L" " + suffix;
}

// Tests an auto-reset button event without waiting; a signalled one is
// consumed by the test.
bool TakePress(const std::wstring& name) {
  // A missing event, such as when no other process has created it, or refused access reads as no
  // press.
  HANDLE event = ::OpenEventW(EVENT_ALL_ACCESS, FALSE, name.c_str());
  if (!event) return false;
  const bool pressed = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return pressed;
}

}  // namespace

// What the watch thread works on; it outlives the object while the thread
// ends (a thread stopped from its own callback is not waited for).
struct CFV2650_Scanner::WatchState {
  // An unnamed auto-reset event; the thread's one wait on it consumes the signal and ends its
  // loop.
  HANDLE stop = nullptr;
  IQPVClientCallback* callback = nullptr;  // a reference of its own
  // A copy taken at registration, so the thread's event names stay fixed for its whole life.
  std::wstring friendlyName;
  ~WatchState() {
    if (stop) ::CloseHandle(stop);
    if (callback) callback->Release();
  }
};

CFV2650_Scanner::CFV2650_Scanner() {
  m_strBaseFriendlyName = kBaseFriendlyName;
  SetFriendlyName(kBaseFriendlyName);
  m_bstrSupportedImageCaps = kSupportedImageCaps;
  m_strHardwareId = kHardwareId;
  m_lMinWidth = 190;
  m_lMinHeight = 280;
  m_scanInfo = Defaults();
}

// The application unregisters and disconnects before its last release;
// when it did not, the thread is stopped and the event closed here.
CFV2650_Scanner::~CFV2650_Scanner() {
  UnregisterClient();
  DeviceDisconnect();
  m_pTwain.reset();
}

// ---- IHardwareInterface --------------------------------------------------------------

STDMETHODIMP CFV2650_Scanner::get_HasISISSupport(LONG*) { return E_NOTIMPL; }

STDMETHODIMP CFV2650_Scanner::get_FriendlyName(BSTR* pVal) { return NewString(FriendlyName().c_str(), pVal); }

STDMETHODIMP CFV2650_Scanner::get_ISISDriverName(BSTR*) { return E_NOTIMPL; }

STDMETHODIMP CFV2650_Scanner::IsInstalled(LONG* Status) { return CQP4QRNHAL::IsInstalled(Status); }

// The count is fixed here and is not computed from kEventNames; changing one needs the other
// checked.
STDMETHODIMP CFV2650_Scanner::get_EventCount(SHORT* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 9;
  return S_OK;
}

STDMETHODIMP CFV2650_Scanner::get_EventNames(BSTR* pVal) { return NewString(kEventNames, pVal); }

STDMETHODIMP CFV2650_Scanner::get_SupportedResolutions(BSTR* pVal) { return NewString(kResolutions, pVal); }

STDMETHODIMP CFV2650_Scanner::GetPresentation(ULONG index, IPicture** picon) {
  // ULONG cannot be negative, so only 0, 1 and 2 get through to LoadPresentation.
  if (index > 2) return E_INVALIDARG;
  if (!picon) return E_POINTER;
  return LoadPresentation(index, picon);
}

STDMETHODIMP CFV2650_Scanner::GetInterface(GUID* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = CLSID_Scanner_FV2650;
  return S_OK;
}

// The block comes from CoTaskMemAlloc, so the caller owns it and frees it with CoTaskMemFree.
STDMETHODIMP CFV2650_Scanner::GetDefaults(_QPSCANINFO** pVal) {
  if (!pVal) return E_POINTER;
  *pVal = static_cast<_QPSCANINFO*>(::CoTaskMemAlloc(sizeof(_QPSCANINFO)));
  if (!*pVal) return E_OUTOFMEMORY;
  std::memcpy(*pVal, &m_scanInfo, sizeof(_QPSCANINFO));
  return S_OK;
}

STDMETHODIMP CFV2650_Scanner::ScanCommand(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, _QPSTATUS* Status) {
  switch (cmd) {
    case QPSCAN_DEVICE_CONNECT:
      DeviceConnect();
      return S_OK;
    case QPSCAN_DEVICE_DISCONNECT:
      DeviceDisconnect();
      return S_OK;
    case QPSCAN_REGISTER_QPV_CLIENT:
    case QPSCAN_UNREGISTER_QPV_CLIENT: {
      // The outcome goes to *Status and m_lastStatus, where GetLastError reads it; the COM result
      // stays S_OK even when registration fails.
      const DWORD status = cmd == QPSCAN_REGISTER_QPV_CLIENT ? RegisterClient(pinfo) : UnregisterClient();
      if (Status) *Status = static_cast<_QPSTATUS>(status);
      m_lastStatus = status;
      return S_OK;
    }
    // The request is accepted and ignored.
    case QPSCAN_UPDATE_QPV_LCD:
      return S_OK;
    default:
      return CQP4QRNHAL::ScanCommand(cmd, pinfo, Status);
  }
}

STDMETHODIMP CFV2650_Scanner::Scan(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, LONG size, BYTE* pBuf,
                                   LONG* written) {
  return CQP4QRNHAL::Scan(cmd, pinfo, size, pBuf, written);
}

STDMETHODIMP CFV2650_Scanner::GetLastError(LONG* error, BSTR* errormsg) {
  if (!error || !errormsg) return E_POINTER;
  *error = static_cast<LONG>(m_lastStatus);
  *errormsg = nullptr;
  // With no message set, *errormsg stays null; otherwise Copy gives the caller a fresh string to
  // free.
  if (m_bstrErrorMessage.m_str) {
    *errormsg = m_bstrErrorMessage.Copy();
    if (!*errormsg) return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP CFV2650_Scanner::get_HasMFButton(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = 1;
  return S_OK;
}

STDMETHODIMP CFV2650_Scanner::get_SupportedImageCaps(BSTR* pVal) {
  return NewString(m_bstrSupportedImageCaps.m_str, pVal);
}

STDMETHODIMP CFV2650_Scanner::get_ShortName(BSTR* pVal) { return NewString(kShortName, pVal); }

STDMETHODIMP CFV2650_Scanner::GetDevicePoperties(GUID* guid) { return GetInterface(guid); }

DWORD CFV2650_Scanner::Initialize(_QPSCANINFO* pinfo) {
  // The wrapper is made once and kept across repeated Initialize calls; only the destructor drops
  // it.
  if (!m_pTwain) m_pTwain = std::make_unique<CTWAINwrapOver>();
  return CQP4QRNHAL::Initialize(pinfo);
}

// ---- Button watch ------------------------------------------------------------------------

HANDLE CFV2650_Scanner::CreateButtonEvent(DWORD access, BOOL manualReset, BOOL initialState,
                                          const std::wstring& name) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  // TOKEN_USER plus the largest possible SID fits any user, so one call fills it; the SID it
  // points to lives in this buffer and is never freed separately.
  BYTE userBuffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  DWORD size = 0;
  const BOOL haveUser = ::GetTokenInformation(token, TokenUser, userBuffer, sizeof userBuffer, &size);
  ::CloseHandle(token);
  if (!haveUser) return nullptr;
  PSID user = reinterpret_cast<TOKEN_USER*>(userBuffer)->User.Sid;

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID authenticated = nullptr, self = nullptr, network = nullptr;
  HANDLE event = nullptr;
  // Each SID here is freed below whichever step fails; a failure at any step leaves event null.
  if (::AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &authenticated) &&
      ::AllocateAndInitializeSid(&nt, 1, SECURITY_PRINCIPAL_SELF_RID, 0, 0, 0, 0, 0, 0, 0, &self) &&
      ::AllocateAndInitializeSid(&nt, 1, SECURITY_NETWORK_RID, 0, 0, 0, 0, 0, 0, 0, &network)) {
    // The denial comes first, so a network logon is refused although it
    // is an authenticated user too.
    alignas(DWORD) BYTE aclBuffer[512] = {};
    PACL acl = reinterpret_cast<PACL>(aclBuffer);
    SECURITY_DESCRIPTOR descriptor{};
    // Entries are checked in order: network is denied everything, authenticated users get
    // `access`, and principal-self gets everything. The owner is the current user. The ACL and
    // descriptor live on the stack and are only needed during CreateEventW.
    if (::InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION) &&
        ::AddAccessDeniedAce(acl, ACL_REVISION, GENERIC_ALL, network) &&
        ::AddAccessAllowedAce(acl, ACL_REVISION, access, authenticated) &&
        ::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, self) &&
        ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        ::SetSecurityDescriptorOwner(&descriptor, user, FALSE) &&
        ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
      SECURITY_ATTRIBUTES sa{sizeof sa, &descriptor, FALSE};
      // If an event of this name already exists, CreateEventW opens it and the security attributes
      // are not applied.
      event = ::CreateEventW(&sa, manualReset, initialState, name.c_str());
    }
  }
  if (network) ::FreeSid(network);
  if (self) ::FreeSid(self);
  if (authenticated) ::FreeSid(authenticated);
  return event;
}

// The watch thread opens this name each cycle; while this handle is open, the name exists and no
// removal is reported.
void CFV2650_Scanner::DeviceConnect() {
  // A second connect replaces the first handle, so none is left open.
  DeviceDisconnect();
  m_hDeviceConnected = CreateButtonEvent(EVENT_ALL_ACCESS, FALSE, FALSE, EventName(FriendlyName(), L"IS ON"));
}

void CFV2650_Scanner::DeviceDisconnect() {
  if (m_hDeviceConnected) ::CloseHandle(m_hDeviceConnected);
  m_hDeviceConnected = nullptr;
}

// Both events are tested and consumed on every call. If both were signalled, the short press is
// tested second and wins: duplex ends as 0. With neither signalled, *duplex keeps its old value.
bool CFV2650_Scanner::CheckDuplexEvents(const std::wstring& friendlyName, LONG* duplex) {
  bool pressed = false;
  if (TakePress(hal::ButtonEventName(friendlyName, hal::ButtonPress::kLong))) {
    *duplex = 1;
    pressed = true;
  }
  if (TakePress(hal::ButtonEventName(friendlyName, hal::ButtonPress::kShort))) {
    *duplex = 0;
    pressed = true;
  }
  return pressed;
}

DWORD CFV2650_Scanner::RegisterClient(_QPSCANINFO* pinfo) {
  // The client's IUnknown arrives as an integer in Value; a null pinfo or zero Value fails without
  // touching the current registration.
  IUnknown* handed = pinfo ? reinterpret_cast<IUnknown*>(static_cast<ULONG_PTR>(pinfo->Value)) : nullptr;
  if (!handed) return QPHARDWARE_STATUS_FAIL;
  // A second registration replaces the first.
  UnregisterClient();
  IQPVClientCallback* callback = nullptr;
  if (FAILED(handed->QueryInterface(IID_IQPVClientCallback, reinterpret_cast<void**>(&callback))))
    callback = nullptr;
  // The reference handed in is consumed here, whether or not the query found the callback
  // interface.
  handed->Release();

  auto state = std::make_shared<WatchState>();
  // Registration proceeds without a callback, in which case the thread still drains presses but
  // reports nothing.
  state->stop = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->friendlyName = FriendlyName();
  if (!state->stop) {
    if (callback) callback->Release();
    return QPHARDWARE_STATUS_FAIL;
  }
  // From here the callback holds two references: the query's, kept in m_pClientCallback, and this
  // one, owned by the state.
  if (callback) {
    callback->AddRef();
    state->callback = callback;
  }
  m_pClientCallback = callback;
  // The thread receives a heap copy of the shared pointer and deletes it, so the state outlives
  // this object if needed.
  auto* param = new std::shared_ptr<WatchState>(state);
  m_hWatchThread = ::CreateThread(nullptr, 0, &ButtonWatchThread, param, 0, &m_dwWatchThreadId);
  // On failure the heap copy is deleted here, and the local `state` releases the state's reference
  // when it goes out of scope.
  if (!m_hWatchThread) {
    delete param;
    if (m_pClientCallback) m_pClientCallback->Release();
    m_pClientCallback = nullptr;
    return QPHARDWARE_STATUS_FAIL;
  }
  m_watch = std::move(state);
  m_hStopEvent = m_watch->stop;
  return QPHARDWARE_STATUS_OK;
}

DWORD CFV2650_Scanner::UnregisterClient() {
  // The stop event is set before the wait, so the thread leaves its loop within one cycle.
  if (m_hWatchThread && m_hStopEvent) {
    ::SetEvent(m_hStopEvent);
    if (::GetCurrentThreadId() == m_dwWatchThreadId) {
      // Asked from the thread's own callback: it ends once the callback
      // returns, on its state; the module stays mapped for its last steps.
      HMODULE self = nullptr;
      ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&ButtonWatchThread), &self);
    } else {
      ::WaitForSingleObject(m_hWatchThread, INFINITE);
    }
    ::CloseHandle(m_hWatchThread);
    m_hWatchThread = nullptr;
    m_dwWatchThreadId = 0;
    m_hStopEvent = nullptr;
    // The thread holds its own shared pointer, so dropping this one frees nothing it still uses.
    m_watch.reset();
  }
  // This runs even with no thread, so a failed or absent registration still releases the object's
  // reference; the result is always OK.
  if (m_pClientCallback) m_pClientCallback->Release();
  m_pClientCallback = nullptr;
  return QPHARDWARE_STATUS_OK;
}

DWORD WINAPI CFV2650_Scanner::ButtonWatchThread(LPVOID param) {
  // Takes over the heap-held pointer and frees its holder, balancing the new in RegisterClient.
  std::shared_ptr<WatchState> state = std::move(*static_cast<std::shared_ptr<WatchState>*>(param));
  delete static_cast<std::shared_ptr<WatchState>*>(param);
  // Any success, including S_FALSE for an apartment already set up, must be balanced by
  // CoUninitialize below.
  const HRESULT coInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const std::wstring connectedName = EventName(state->friendlyName, L"IS ON");
  LONG duplex = 0;
  CheckDuplexEvents(state->friendlyName, &duplex);  // presses from before the registration are dropped
  // Any result other than a timeout ends the loop: the stop signal, or a failed wait. A press is
  // seen at most about kWatchCycleMs after it is signalled.
  while (::WaitForSingleObject(state->stop, kWatchCycleMs) == WAIT_TIMEOUT) {
    HANDLE connected = ::OpenEventW(EVENT_ALL_ACCESS, FALSE, connectedName.c_str());
    if (connected) {
      ::CloseHandle(connected);
    } else if (state->callback) {
      // This repeats on every cycle while the connected event is absent.
      state->callback->OnDeviceRemoved(0);
    }
    // The SCAN event carries duplex: 1 after a long press, 0 after a short one.
    if (CheckDuplexEvents(state->friendlyName, &duplex) && state->callback) {
      BSTR event = ::SysAllocString(L"SCAN");
      state->callback->OnScannerEvent(event, duplex, 0);
      ::SysFreeString(event);
    }
  }
  state.reset();  // the callback's last reference goes inside the apartment
  // Runs after state.reset, so the callback's release happens before the apartment ends.
  if (SUCCEEDED(coInit)) ::CoUninitialize();
  return 0;
}
