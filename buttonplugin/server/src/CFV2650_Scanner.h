// The COM class Scanner_FV2650 that the button/launcher application
// creates: IHardwareInterface over the scanner logic CQP4QRNHAL, the
// model's constants, and the button watch (the client's callback, the
// watch thread and the device-connected event "Global\<name> IS ON").
//
// Apartment-threaded and aggregatable; the reference count is plain. The
// watch thread works on a state of its own (stop event, callback, the
// friendly name taken at registration), so the object can go while the
// thread ends.
#pragma once

#include <memory>
#include <string>

#include "CQP4QRNHAL.h"
#include "platform/atlbase.h"
#include "platform/atlcom.h"
#include "qp4/IHardwareInterface.h"

class CFV2650_Scanner : public IHardwareInterface,
                        public CQP4QRNHAL,
                        public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CFV2650_Scanner, &CLSID_Scanner_FV2650> {
 public:
  CFV2650_Scanner();
  ~CFV2650_Scanner() override;

  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CFV2650_Scanner)
  COM_INTERFACE_ENTRY(IHardwareInterface)
  END_COM_MAP()

  // IHardwareInterface
  STDMETHODIMP get_HasISISSupport(LONG* pVal) override;
  STDMETHODIMP get_FriendlyName(BSTR* pVal) override;
  STDMETHODIMP get_ISISDriverName(BSTR* pVal) override;
  STDMETHODIMP IsInstalled(LONG* Status) override;
  STDMETHODIMP get_EventCount(SHORT* pVal) override;
  STDMETHODIMP get_EventNames(BSTR* pVal) override;
  STDMETHODIMP get_SupportedResolutions(BSTR* pVal) override;
  STDMETHODIMP GetPresentation(ULONG index, IPicture** picon) override;
  STDMETHODIMP GetInterface(GUID* pVal) override;
  STDMETHODIMP GetDefaults(_QPSCANINFO** pVal) override;
  STDMETHODIMP ScanCommand(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, _QPSTATUS* Status) override;
  STDMETHODIMP Scan(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, LONG size, BYTE* pBuf, LONG* written) override;
  STDMETHODIMP GetLastError(LONG* error, BSTR* errormsg) override;
  STDMETHODIMP get_HasMFButton(LONG* pVal) override;
  STDMETHODIMP get_SupportedImageCaps(BSTR* pVal) override;
  STDMETHODIMP get_ShortName(BSTR* pVal) override;
  STDMETHODIMP GetDevicePoperties(GUID* guid) override;

  DWORD Initialize(_QPSCANINFO* pinfo) override;

  // The button watch.
  DWORD RegisterClient(_QPSCANINFO* pinfo);
  DWORD UnregisterClient();
  void DeviceConnect();
  void DeviceDisconnect();
  // True when a press was waiting (and consumes it); `duplex` 1 for a
  // long press, 0 for a short one.
  static bool CheckDuplexEvents(const std::wstring& friendlyName, LONG* duplex);
  static HANDLE CreateButtonEvent(DWORD access, BOOL manualReset, BOOL initialState,
                                  const std::wstring& name);

  struct WatchState;

 private:
  static DWORD WINAPI ButtonWatchThread(LPVOID param);

  std::shared_ptr<WatchState> m_watch;  // shared with the watch thread
  HANDLE m_hStopEvent = nullptr;        // ends the watch thread (owned by m_watch)
  HANDLE m_hWatchThread = nullptr;
  DWORD m_dwWatchThreadId = 0;
  IQPVClientCallback* m_pClientCallback = nullptr;  // the thread's state holds its own reference
  HANDLE m_hDeviceConnected = nullptr;              // "Global\<FriendlyName> IS ON"
};
