// The fake HAL service: see fake_service.h.
#include "fake_service.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fvtest/local_server.h"
#include "hal/MetaBlock.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/filemap.h"
#include "platform/message.h"

namespace {

// Counts live fake objects. The server loop watches this count through its objects option.
std::atomic<LONG> g_objects{0};
std::mutex g_journalLock;
// One journal is shared by every fake object in the server process and guarded by g_journalLock.
// The code that reports the journal returns it as text.
std::vector<std::wstring> g_journal;

void Journal(const std::wstring& line) {
  std::lock_guard<std::mutex> guard(g_journalLock);
  g_journal.push_back(line);
}

std::wstring JournalText() {
  std::lock_guard<std::mutex> guard(g_journalLock);
  std::wstring text;
  // Lines are joined with the 0x1E record separator, which cannot clash with the line text the
  // tests use.
  for (const auto& line : g_journal) text += (text.empty() ? L"" : L"\x1e") + line;
  return text;
}

std::mutex g_scenarioLock;
// One scenario is shared by all objects and guarded by g_scenarioLock. It is replaced as a whole
// by each scenario-setting control.
std::wstring g_scenario;  // the metadata scenario of the next Reads

// Splits "key=value;key=value" text at each ';' and then at the first '=', so a value may itself
// contain '='. For example, "data=8;sides=2" gives data → 8 and sides → 2. A part with no '=' is
// skipped, and a repeated key keeps its last value.
std::map<std::wstring, std::wstring> Words(const std::wstring& text) {
  std::map<std::wstring, std::wstring> words;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    const std::wstring word = text.substr(start, end - start);
    const std::size_t eq = word.find(L'=');
    if (eq != std::wstring::npos) words[word.substr(0, eq)] = word.substr(eq + 1);
    start = end + 1;
  }
  return words;
}

// Writes the scenario's metadata block into the mapping `name`.
void WriteMetaBlock(const std::wstring& name, const std::map<std::wstring, std::wstring>& words) {
  auto number = [&](const wchar_t* key, ULONGLONG fallback) {
    auto it = words.find(key);
    return it == words.end() ? fallback : std::stoull(it->second);
  };
  auto docIt = words.find(L"doc");
  const std::wstring doc = docIt == words.end() ? L"<Operation><Result/></Operation>" : docIt->second;
  const bool noTerminator = number(L"noterm", 0) != 0;
  const std::vector<std::uint8_t> text = fvp::Utf16LeFromWide(doc, !noTerminator);
  const ULONGLONG dataBytes = number(L"data", 0);
  MetaBlockHeader header;
  // By default, the header places the text right after the header and the data right after the
  // text, with two sides. The overrides change only the header, never where the bytes below are
  // really written.
  header.XmlOffset = number(L"xml", sizeof header);
  header.XmlSize = text.size();
  header.DataOffset = number(L"dataoffset", sizeof header + text.size());
  header.DataSize = number(L"datasize", dataBytes);
  header.DataSides = number(L"sides", 2);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str());
  if (!mapping) return;
  auto* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (view) {
    // The bound is 1 MiB, the size the in-process object requests for its metadata mapping.
    const ULONGLONG size = 1 << 20;  // the in-process HAL's buffer
    std::memcpy(view, &header, sizeof header);
    // Both the text copy and the data loop stop at the buffer end, whatever the header claims. For
    // example, data=4 with dataoffset=1048575 still writes its four bytes right after the text.
    if (sizeof header + text.size() <= size) std::memcpy(view + sizeof header, text.data(), text.size());
    const ULONGLONG dataAt = sizeof header + text.size();
    for (ULONGLONG i = 0; i < dataBytes && dataAt + i < size; ++i)
      view[dataAt + i] = static_cast<BYTE>(i % 251);
    // Filling the rest of the buffer with 'x' leaves no zero after the unterminated text, anywhere
    // inside the buffer.
    if (noTerminator)
      for (ULONGLONG at = dataAt + dataBytes; at < size; ++at) view[at] = 'x';
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
}

// The explicit length keeps any embedded nulls. A null BSTR is journaled as "(null)".
std::wstring Text(BSTR value) { return value ? std::wstring(value, SysStringLen(value)) : L"(null)"; }

std::wstring ValueText(const VARIANT* value) {
  switch (value->vt) {
    case VT_EMPTY:
      return L"empty";
    case VT_I4:
      return L"i4:" + std::to_wstring(value->lVal);
    case VT_UI4:
      return L"ui4:" + std::to_wstring(value->ulVal);
    case VT_BSTR:
      return L"bstr:" + Text(value->bstrVal);
    default:
      return L"vt" + std::to_wstring(value->vt);
  }
}

class FakeService final : public fvtest::CountedObject<IQRNHAL> {
 public:
  // Each object journals its creation with its class digit, so the tests can count how many
  // services were made.
  explicit FakeService(unsigned digit) : CountedObject(g_objects), m_digit(digit) {
    Journal(L"create " + std::to_wstring(digit));
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return AnswerAs(riid, {IID_IUnknown, IID_IDispatch, IID_IQRNHAL}, static_cast<IQRNHAL*>(this), ppv);
  }

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    Journal(L"lock " + std::to_wstring(lPID) + L" " + std::to_wstring(dwTimeout));
    // Status 5 is reported for every lock and unlock. Only a 170 ms timeout makes the lock answer
    // busy.
    if (lpStatus) *lpStatus = 5;
    return dwTimeout == 170 ? QRNHAL_S_SCANNER_BUSY : S_OK;
  }
  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    Journal(L"unlock");
    if (lpStatus) *lpStatus = 5;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    // Checked before anything else, so a call with any null output pointer is neither journaled
    // nor answered.
    if (!strXMLOut || !pvBufIn || !pvBufOut) return E_POINTER;
    const DWORD code = QRNHAL_CC_CODE(lCC);
    // This code returns the journal and the scenario code stores Read's scenario. Neither of the
    // two is journaled, so reading or setting them leaves the journal unchanged.
    if (code == QRNHAL_CC_POLL_BUTTONS) {
      *strXMLOut = SysAllocString(JournalText().c_str());
      return S_OK;
    }
    if (code == QRNHAL_CC_WRITE_FIRMWARE) {
      std::lock_guard<std::mutex> guard(g_scenarioLock);
      g_scenario = Text(strXMLIn);
      return S_OK;
    }
    wchar_t word[16];
    // The whole word is journaled as eight uppercase hex digits, flag bits included. For example,
    // a code of 20 becomes "00000014".
    swprintf(word, 16, L"%08X", static_cast<unsigned>(lCC));
    Journal(L"control " + std::wstring(word) + L" " + Text(strXMLIn) + L" " + ValueText(pvBufIn));
    switch (code) {
      case QRNHAL_CC_SET_PROCESS_ID:
        // Digits 5 and 6 are the classes whose process-id message is refused.
        return m_digit == 5 ? E_ACCESSDENIED : m_digit == 6 ? QRNHAL_S_LLD_FAILED : S_OK;
      case QRNHAL_CC_SET_CURRENT:
        return Text(strXMLIn).find(L"refuse") != std::wstring::npos ? QRNHAL_S_LLD_FAILED : S_OK;
      case QRNHAL_CC_STATUS:
        pvBufOut->ulVal = 2;
        return S_OK;
      default:
        *strXMLOut = strXMLIn ? SysAllocStringLen(strXMLIn, SysStringLen(strXMLIn)) : nullptr;
        return S_OK;
    }
  }
  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    // The read is journaled before anything can fail, so failing reads also appear in the journal.
    Journal(L"read " + Text(strMMRasterName) + L"|" + Text(strMMMetaData) + L"|" +
            std::to_wstring(lSessionBoundary));
    if (Text(strMMRasterName) == L"fail") return E_FAIL;
    std::map<std::wstring, std::wstring> words;
    {
      std::lock_guard<std::mutex> guard(g_scenarioLock);
      // The scenario is copied under the lock and parsed outside it.
      words = Words(g_scenario);
    }
    const std::wstring mode = words.count(L"mode") ? words[L"mode"] : L"ok";
    // A block is written only in the ok and failwrite modes, and only for a real meta name. With
    // fail and none, the mapping keeps whatever block an earlier read left there.
    if ((mode == L"ok" || mode == L"failwrite") && strMMMetaData && Text(strMMMetaData) != L"None")
      WriteMetaBlock(Text(strMMMetaData), words);
    return mode == L"fail" || mode == L"failwrite" ? E_FAIL : S_OK;
  }

 private:
  unsigned m_digit;
};

}  // namespace

int main() {
  RegisterQRNHALInterface();
  // The factories vector owns the factories, while the classes list only points at them. Both live
  // until ServeClasses returns.
  std::vector<std::unique_ptr<fvtest::StaticClassFactory>> factories;
  std::vector<std::pair<CLSID, IClassFactory*>> classes;
  for (unsigned digit = 0; digit < kFakeServiceDigits; ++digit) {
    factories.push_back(std::make_unique<fvtest::StaticClassFactory>(
        [digit] { return static_cast<IUnknown*>(static_cast<IQRNHAL*>(new FakeService(digit))); }));
    classes.emplace_back(QRNHAL_SERVICE_CLSIDS[digit], factories.back().get());
  }
  // The server stops after 100 seconds at most. It also ends 500 ms after the live-object count
  // falls idle.
  return fvtest::ServeClasses(classes, {.limit = std::chrono::seconds(100),
                                        .idleEnds = std::chrono::milliseconds(500),
                                        .objects = &g_objects});
}
