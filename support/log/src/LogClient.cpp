// The log-client mix-in: lazy binding, formatted lines, dump files.
#include "log/LogClient.h"

#include "LogPrivate.h"
#include "log/Utils.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

namespace {
// Bounds both the dump prefix and each full dump file name. Text that does not fit makes
// BufferPrintfC fail, which leaves dumps off or skips that file.
constexpr size_t kDumpNameChars = 2048;
}

// Only the holder is recorded here. The feature names and flag words are resolved on the first
// GetLogObject that finds a sink.
CLogClient::CLogClient(const wchar_t* featureName)
    : m_featureLiteral(featureName ? featureName : L""), m_pLogHolder(GetLogObjectHolder()) {}

CLogClient::~CLogClient() { ClearLogObjectRef(m_pLogHolder); }

// Clearing m_initialised makes the next GetLogObject register the new name. Until then the old
// flag pointers stay in use.
void CLogClient::SetLogFeature(const wchar_t* featureName) {
  m_featureLiteral = featureName ? featureName : L"";
  m_initialised = false;
}

void CLogClient::SetLogObject2(CLogInterfacePtr* holder) {
  m_pLogHolder = holder;
  m_initialised = false;
}

// Binds once per client. While the holder has no sink it returns null and tries again on the next
// call. Two features are registered, for example "Net" and "Net.Data".
CLogInterfaceRef CLogClient::GetLogObject() {
  CLogInterfaceRef sink = m_pLogHolder ? m_pLogHolder->Get() : nullptr;
  if (!sink || m_initialised) return sink;

  m_featureName = m_featureLiteral;
  m_pFeatureFlag = sink->GetFeatureFlagPtr(m_featureName);
  m_dataFeatureName = m_featureName + L".Data";
  m_pDataFlag = sink->GetFeatureFlagPtr(m_dataFeatureName);

  std::wstring folder;
  // Dumps are enabled only when the folder is found and the prefix fits. The prefix is the folder,
  // a backslash, and the UTC date and time to the second.
  if (GetCommonAppDataDir(L"Quendrale", L"Diagnostics\\LOGDATA", folder)) {
    SYSTEMTIME utc;
    GetSystemTime(&utc);
    wchar_t prefix[kDumpNameChars];
    if (BufferPrintfC(prefix, kDumpNameChars, L"%s\\%04d-%02d-%02d %02d.%02d.%02d", folder.c_str(), utc.wYear,
                      utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond) >= 0) {
      m_dumpPrefix = prefix;
      m_dumpsEnabled = true;
    }
  }
  m_initialised = true;
  return sink;
}

// Binds if needed and falls back to m_defaultFlag when no sink exists. _getDataFlag does not bind,
// so BeginFuncTrace calls this one first.
DWORD CLogClient::_getFeatureFlag() {
  if (m_pFeatureFlag) return ReadFlag(m_pFeatureFlag);
  if (GetLogObject() && m_pFeatureFlag) return ReadFlag(m_pFeatureFlag);
  return m_defaultFlag;
}

DWORD CLogClient::_getDataFlag() { return m_pDataFlag ? ReadFlag(m_pDataFlag) : m_defaultFlag; }

const std::wstring& CLogClient::GetFeatureName() { return m_featureName; }
const std::wstring& CLogClient::GetDataFeatureName() { return m_dataFeatureName; }

// Binds lazily. The line is dropped when there is no sink, the format is null, or the text cannot
// be built.
void CLogClient::LogLineV(DWORD level, bool data, const wchar_t* format, va_list args) {
  CLogInterfaceRef sink = GetLogObject();
  if (!sink || !format) return;
  std::wstring message;
  if (!fvlog::FormatV(message, false, format, args)) return;
  const std::wstring& name = data ? GetDataFeatureName() : GetFeatureName();
  sink->Log(level, GetCurrentProcessId(), GetCurrentThreadId(), CLogInterface::GetLogTimestamp().c_str(),
            name.c_str(), message.c_str());
}

#define FV_LOG_LINE(level, data)       \
  va_list args;                        \
  va_start(args, format);              \
  LogLineV(level, data, format, args); \
  va_end(args)

void CLogClient::_LogFmtError(const wchar_t* format, ...) { FV_LOG_LINE(LOG_ERROR, false); }
void CLogClient::_LogFmtWarn(const wchar_t* format, ...) { FV_LOG_LINE(LOG_WARNING, false); }
void CLogClient::_LogFmtInfo(const wchar_t* format, ...) { FV_LOG_LINE(LOG_INFO, false); }
void CLogClient::_LogDataFmtError(const wchar_t* format, ...) { FV_LOG_LINE(LOG_ERROR, true); }
void CLogClient::_LogDataFmtWarn(const wchar_t* format, ...) { FV_LOG_LINE(LOG_WARNING, true); }
void CLogClient::_LogDataFmtInfo(const wchar_t* format, ...) { FV_LOG_LINE(LOG_INFO, true); }

#undef FV_LOG_LINE

// Each non-empty text takes the next counter value, giving names such as
// prefix-0000-Feature-name.txt and then -0001-. Empty text writes no file, so the LARGE FILE line
// carries an empty name. A failed write is ignored. A cls other than the three levels writes no
// line.
void CLogClient::_LogLargeFile(const wchar_t* name, const wchar_t* text, const wchar_t* extension, DWORD cls) {
  if (!name || !text || !extension || !m_dumpsEnabled) return;

  wchar_t fileName[kDumpNameChars] = {};
  if (*text) {
    const LONG counter = m_dumpCounter++;
    if (BufferPrintfC(fileName, kDumpNameChars, L"%s-%04d-%s-%s.%s", m_dumpPrefix.c_str(), counter,
                      GetFeatureName().c_str(), name, extension) >= 0)
      fvlog::WriteDumpFile(fileName, text);  // a missing folder is no error: nobody asked for dumps
  } else if (LogOn(LOG_INFO)) {
    _LogFmtInfo(L"<NULLSTRING>");
  }

  switch (cls) {
    case LOG_ERROR: _LogDataFmtError(L"LARGE FILE %s", fileName); break;
    case LOG_WARNING: _LogDataFmtWarn(L"LARGE FILE %s", fileName); break;
    case LOG_INFO: _LogDataFmtInfo(L"LARGE FILE %s", fileName); break;
    default: break;
  }
}

void CLogClient::_LogDataFile(const wchar_t* name, const wchar_t* text, DWORD cls) {
  _LogLargeFile(name, text, L"txt", cls);
}

void CLogClient::_LogDataFileXML(const wchar_t* name, const wchar_t* text, DWORD cls) {
  _LogLargeFile(name, text, L"xml", cls);
}
