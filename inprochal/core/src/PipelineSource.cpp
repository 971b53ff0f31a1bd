// The in-process HAL object's pipeline faces: the source module (Configure,
// Produce), the buffer requests (CreateMMFile, ReleaseMMFile) and the
// plug-in locator (raw_DLLPath).
#include <atomic>
#include <cstring>

#include "inproc/CQRNHALScannerInProc.h"
#include "inproc/MetaBlock.h"
#include "log/CallTrace.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"
#include "xmlstore/XmlText.h"

namespace {

// 1 MiB. It also goes to the service as the ReqSize of code 20, and it fits in a LONG.
constexpr ULONGLONG kMetaDataBufferSize = 0x100000;

DWORD PointerText(const void* p) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(p)); }

// Each object's metadata buffer has a name of its own: two front ends (or
// two scanners) must never read each other's metadata.
std::wstring NewMetaDataBufferName() {
  // The counter is shared by every object in the process and starts each name at 1. For example,
  // the second object in process 4242 gets "FV2650IP.Meta.4242.2".
  static std::atomic<unsigned> sequence{0};
  return L"FV2650IP.Meta." + std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(++sequence);
}

// Text as XML character data.
std::wstring Escaped(const wchar_t* text) {
  std::wstring out;
  fvxml::AppendEscaped(out, std::wstring_view(text));
  return out;
}

}  // namespace

HRESULT CQRNHALScannerInProc::Configure(IUnknown* pPipeline, IQRNModule* modPrecursor, IUnknown* modSuccessor,
                                        IUnknown* pJob, BSTR strSettings) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"Configure", &hr, L"modPrecursor = 0x%08X, strSettings = 0x%08X",
                   PointerText(modPrecursor), PointerText(strSettings));
  // The job is taken before the argument checks, so even a rejected Configure replaces it. A null
  // job, or one without the framework face, leaves it null, and Produce then skips the stop check.
  if (static_cast<void*>(pJob) != static_cast<void*>(m_pPipelineJob.p)) {
    m_pPipelineJob.Release();
    if (pJob && FAILED(pJob->QueryInterface(&m_pPipelineJob.p))) m_pPipelineJob.p = nullptr;
  }
  if (modPrecursor) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Source module with a Precursor is not a valid configuration");
    return hr = E_INVALIDARG;
  }
  if (!strSettings) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"No configuration information provided");
    return hr = E_INVALIDARG;
  }
  // On the first Configure this result is logged but replaced by the S_OK below. On later ones, it
  // is what Configure returns.
  hr = SendHALControl(QRNHAL_CC_SET_CURRENT, strSettings);
  if (hr != S_OK && LogOn(LOG_ERROR)) _LogFmtError(L"Failed setting current HAL Configuration");
  // A later Configure reuses the buffer and only has the service hold it again, for instance after
  // code 15 let go of it.
  if (m_pMetaDataBuffer) {
    HaveServiceHoldMetaBuffer();
    return hr;
  }

  CComPtr<ISharedMemoryBuffer> buffer;
  HRESULT made = ::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL,
                                    __uuidof(ISharedMemoryBuffer), reinterpret_cast<void**>(&buffer.p));
  if (FAILED(made)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Problem creating Meta Data Buffer");
    return hr = made;
  }
  made = buffer->AllocateBuffer(kMetaDataBufferSize, CComBSTR(NewMetaDataBufferName().c_str()));
  // Only an exact S_OK counts. The buffer is stored only after this, so a failed attempt is made
  // again by the next Configure.
  if (made != S_OK) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Problem allocating buffer");
    return hr = made;
  }
  // Kept mapped for the job; and held by the service too, which lets it
  // go when this process ends, however it ends: otherwise a killed front
  // end leaves the buffer behind, as nobody else holds it.
  if (CComQIPtr<ISharedBufferViews> views{buffer.p}) views->KeepViews();
  m_pMetaDataBuffer = buffer;
  HaveServiceHoldMetaBuffer();
  return hr = S_OK;
}

void CQRNHALScannerInProc::HaveServiceHoldMetaBuffer() {
  // The name is recorded only when code 20 answered S_OK. Otherwise the next Configure asks again.
  if (!m_strHeldMetaName.empty()) return;
  CComBSTR metaName;
  if (SUCCEEDED(m_pMetaDataBuffer->GetBufferName(&metaName)) &&
      CreateMMFile(metaName, static_cast<LONG>(kMetaDataBufferSize)) == S_OK)
    m_strHeldMetaName = metaName.m_str;
  else if (LogOn(LOG_WARNING))
    _LogFmtWarn(L"The HAL service does not hold the Meta Data Buffer");
}

HRESULT CQRNHALScannerInProc::ClearMetaBlockHeader() {
  LPVOID view = nullptr;
  HRESULT hr = m_pMetaDataBuffer->MapView(0, sizeof(MetaBlockHeader), &view);
  if (FAILED(hr)) return hr;
  if (!view) return E_FAIL;
  // A zeroed header is what ReadMetaBlock reports as S_FALSE, telling "nothing written" apart from
  // a stale block.
  std::memset(view, 0, sizeof(MetaBlockHeader));
  return m_pMetaDataBuffer->UnmapView(view);
}

HRESULT CQRNHALScannerInProc::HandOnMetaBlock(IRasterBlockManager* pManager,
                                              IRasterBlockDescriptor* pDescriptor, HRESULT readResult) {
  ULONGLONG size = 0;
  HRESULT hr = m_pMetaDataBuffer->GetSize(&size);
  if (FAILED(hr)) return hr;
  LPVOID view = nullptr;
  // The whole buffer is mapped, so every offset ReadMetaBlock accepts lies inside this view.
  hr = m_pMetaDataBuffer->MapView(0, size, &view);
  if (FAILED(hr)) return hr;
  if (!view) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The Meta Data Buffer could not be mapped");
    return E_FAIL;
  }
  MetaBlockView block;
  hr = ReadMetaBlock(view, size, &block);
  if (hr == S_FALSE) {
    m_pMetaDataBuffer->UnmapView(view);
    // Nothing written: the Read failed before the service got to it. A
    // Read that passed without a block left nothing trustworthy either.
    if (FAILED(readResult)) return S_OK;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The Meta Data Buffer holds no metadata block");
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  if (hr != S_OK) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The Meta Data Buffer holds no valid metadata block");
    m_pMetaDataBuffer->UnmapView(view);
    return hr;
  }
  // Without a descriptor face, the document is dropped but the background data is still handed on.
  if (pDescriptor) {
    CComBSTR document;
    document.m_str = ::SysAllocStringLen(block.document.c_str(), static_cast<UINT>(block.document.size()));
    hr = document ? pDescriptor->SetMetaData(document) : E_OUTOFMEMORY;
  }
  if (SUCCEEDED(hr) && block.dataSize != 0) {
    // ReadMetaBlock bounds dataSize at 0xFFFFFFFF, so whole fits. Example: 1001 bytes on two sides
    // gives halves of 500, the front at 0..499 and the back at 500..999, and the last byte is not
    // passed.
    const DWORD half = static_cast<DWORD>(block.dataSize / 2);
    const DWORD whole = static_cast<DWORD>(block.dataSize);
    switch (block.dataSides) {
      case 2:
        hr = pManager->SetFrontBackgroundData(block.data, half);
        if (SUCCEEDED(hr)) hr = pManager->SetBackBackgroundData(block.data + half, half);
        break;
      case 1:
        hr = pManager->SetBackBackgroundData(block.data, whole);
        break;
      case 0:
        hr = pManager->SetFrontBackgroundData(block.data, whole);
        break;
      default:
        break;
    }
  }
  const HRESULT unmapped = m_pMetaDataBuffer->UnmapView(view);
  // A setter's failure takes precedence over an unmap failure. Success codes from either collapse
  // to S_OK.
  return FAILED(hr) ? hr : FAILED(unmapped) ? unmapped : S_OK;
}

HRESULT CQRNHALScannerInProc::Produce(IUnknown* plData) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"Produce", &hr, L"plData = 0x%08X", PointerText(plData));
  // Only the manager face is required; the descriptor may be null.
  CComQIPtr<IRasterBlockManager> manager(plData);
  CComQIPtr<IRasterBlockDescriptor> descriptor(plData);
  if (!manager) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The Payload is invalid");
    return hr = E_INVALIDARG;
  }
  CComPtr<IUnknown> raster;
  if (FAILED(hr = manager->GetBuffer(&raster.p))) return hr;
  CComQIPtr<ISharedMemoryBuffer> rasterBuffer(raster.p);
  if (!rasterBuffer) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The Payload contains an invalid virtual buffer");
    return hr = E_INVALIDARG;
  }
  CComBSTR rasterName, metaName;
  if (FAILED(hr = rasterBuffer->GetBufferName(&rasterName))) return hr;
  if (m_pMetaDataBuffer) {
    if (FAILED(hr = m_pMetaDataBuffer->GetBufferName(&metaName))) return hr;
    // A Read that fails before the service writes must not hand on the
    // previous sheet's block as this one's.
    if (FAILED(hr = ClearMetaBlockHeader())) return hr;
  } else {
    // Without a Configure-made buffer, the service is given this name and nothing is handed on
    // after the Read.
    metaName = L"None";
  }

  // Level 3 is one sheet. The Read's HRESULT, success codes included, is what Produce returns
  // unless a later step overrides it.
  hr = raw_Read(rasterName, metaName, 3);
  if (m_pMetaDataBuffer) {
    const HRESULT handed = HandOnMetaBlock(manager, descriptor, hr);
    if (FAILED(handed)) return hr = handed;
  }
  // The stop request is checked even after a failed Read. When a stop is asked for, the cancel
  // code is sent, the block is marked with level 6, and E_ABORT replaces the Read's result.
  if (m_pPipelineJob) {
    VARIANT_BOOL stop = VARIANT_FALSE;
    const HRESULT asked = m_pPipelineJob->IsStopRequested(&stop);
    if (FAILED(asked)) return hr = asked;
    if (stop) {
      SendHALControl(QRNHAL_CC_CANCEL_OPERATION, nullptr);
      const HRESULT ended = manager->SetBlockBoundary(6);
      return hr = FAILED(ended) ? ended : E_ABORT;
    }
  }
  return hr;
}

HRESULT CQRNHALScannerInProc::CreateMMFile(BSTR strName, LONG lReqSize) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"CreateMMFile", &hr, L"strName = %s, lReqSize = %d", strName ? strName : L"NULL",
                   lReqSize);
  if (!strName) return hr;
  // The name is data: a "<" or "&" in it must reach the service intact.
  const std::wstring document = L"<Parameters><MMFName>" + Escaped(strName) + L"</MMFName><ReqSize>" +
                                std::to_wstring(lReqSize) + L"</ReqSize></Parameters>";
  // ReqSize goes as decimal text, for example 1048576 for the metadata buffer.
  return hr = SendHALControl(QRNHAL_CC_ALLOCATEVBUFF, CComBSTR(document.c_str()));
}

HRESULT CQRNHALScannerInProc::ReleaseMMFile(BSTR strName) {
  HRESULT hr = E_INVALIDARG;
  CCallTrace trace(this, L"ReleaseMMFile", &hr, L"strName = %s", strName ? strName : L"NULL");
  if (!strName) return hr;
  const std::wstring document = L"<Parameters><MMFName>" + Escaped(strName) + L"</MMFName></Parameters>";
  return hr = SendHALControl(QRNHAL_CC_RELEASEVBUFF, CComBSTR(document.c_str()));
}

HRESULT CQRNHALScannerInProc::raw_DLLPath(BSTR* strDLLPath) {
  HRESULT hr = E_FAIL;
  CCallTrace trace(this, L"raw_DLLPath", &hr, L"strDLLPath = 0x%08X", PointerText(strDLLPath));
  if (!strDLLPath) return hr;
  *strDLLPath = nullptr;
  // The module that holds this code, whatever its file is called.
  HMODULE module = nullptr;
  wchar_t path[1024] = {};
  // The address of a function in this library finds its module. With an unchanged reference count,
  // nothing has to be freed.
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&NewMetaDataBufferName), &module))
    return hr;
  const DWORD length = ::GetModuleFileNameW(module, path, 1024);
  // A length of 1024 means the path was cut short, so it is refused.
  if (length == 0 || length >= 1024) return hr;
  std::wstring folder(path, length);
  // If no separator is found, npos + 1 is 0, so the folder is emptied and only the plug-in's bare
  // file name is returned.
  folder.erase(folder.find_last_of(L"\\/") + 1);
  const std::wstring plugin = folder + m_strPluginFileName;
  *strDLLPath = ::SysAllocStringLen(plugin.c_str(), static_cast<UINT>(plugin.size()));
  return hr = *strDLLPath ? S_OK : E_OUTOFMEMORY;
}
