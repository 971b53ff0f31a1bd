// The log-client mix-in every logging class carries under its own feature
// name.
//
// Include as "log/LogClient.h" (link `support_log`).
//
// Contract:
// - Construct with the class's feature name literal (for instance
//   L"QRN 2650 LLD"). Nothing is bound until the first GetLogObject (direct
//   or through _getFeatureFlag) that finds a sink in the holder; binding
//   sets the feature name and "<feature>.Data", binds both flag words
//   through the sink's GetFeatureFlagPtr and builds the dump-file prefix.
// - The log operations never test a flag. Callers write a line at level L
//   only when `_getFeatureFlag() & L` (data lines: `_getDataFlag() & L`)
//   and GetLogObject() returns a sink; LogOn/DataLogOn do both tests.
// - `_getDataFlag` binds nothing: before the object's first binding it
//   returns the default flag (0).
// - The members are not locked: binding and dumps of one object must not
//   run on two threads at once. Once bound, the line operations only read
//   members and may run on several threads.
// - Dump files go to <common app data>\Quendrale\Diagnostics\LOGDATA\, which
//   nothing here creates; they are written as UTF-8, never through a
//   symbolic link and never over a file another user owns.
// - A class whose base parts log under their own names (each part "carries
//   the block again") calls SetLogFeature in each constructor: the next
//   binding then uses the new name, with fresh flags and dump prefix.
#pragma once

#include <cstdarg>
#include <string>

#include "log/LogInterface.h"
#include "platform/types.h"

class CLogClient {
 public:
  explicit CLogClient(const wchar_t* featureName);
  virtual ~CLogClient();
  CLogClient(const CLogClient&) = delete;
  CLogClient& operator=(const CLogClient&) = delete;

  // Reads the sink from `holder` from now on; the next GetLogObject binds
  // names, flags and dump prefix again.
  virtual void SetLogObject2(CLogInterfacePtr* holder);
  virtual void _LogFmtError(const wchar_t* format, ...);
  virtual void _LogFmtWarn(const wchar_t* format, ...);
  virtual void _LogFmtInfo(const wchar_t* format, ...);
  virtual void _LogDataFmtError(const wchar_t* format, ...);
  virtual void _LogDataFmtWarn(const wchar_t* format, ...);
  virtual void _LogDataFmtInfo(const wchar_t* format, ...);
  virtual DWORD _getFeatureFlag();
  virtual DWORD _getDataFlag();
  // The holder's sink (null when empty), after binding once.
  virtual CLogInterfaceRef GetLogObject();
  virtual const std::wstring& GetFeatureName();
  virtual const std::wstring& GetDataFeatureName();
  // Writes `text` to a dump file and logs "LARGE FILE <file>" on the data
  // feature at `cls` (no notice for other values).
  virtual void _LogLargeFile(const wchar_t* name, const wchar_t* text, const wchar_t* extension,
                             DWORD cls);
  virtual void _LogDataFile(const wchar_t* name, const wchar_t* text, DWORD cls);
  virtual void _LogDataFileXML(const wchar_t* name, const wchar_t* text, DWORD cls);

  // The callers' guard: the level's bit is set and a sink is present.
  bool LogOn(DWORD level) { return (_getFeatureFlag() & level) != 0 && GetLogObject() != nullptr; }
  bool DataLogOn(DWORD level) { return (_getDataFlag() & level) != 0 && GetLogObject() != nullptr; }

  // Addresses a function trace reads the flags through: the bound words,
  // else the default flag.
  DWORD* FeatureFlagPtr() { return m_pFeatureFlag ? m_pFeatureFlag : &m_defaultFlag; }
  DWORD* DataFlagPtr() { return m_pDataFlag ? m_pDataFlag : &m_defaultFlag; }

 protected:
  void SetLogFeature(const wchar_t* featureName);

 private:
  void LogLineV(DWORD level, bool data, const wchar_t* format, va_list args);

  const wchar_t* m_featureLiteral;       // the class's feature name, bound on binding
  CLogInterfacePtr* m_pLogHolder;        // where the sink is read from at every use
  DWORD m_defaultFlag = 0;               // the flag word while none is bound
  DWORD* m_pFeatureFlag = nullptr;       // bound by GetLogObject
  DWORD* m_pDataFlag = nullptr;          // bound by GetLogObject
  std::wstring m_featureName;            // empty until bound
  std::wstring m_dataFeatureName;        // feature name + ".Data"
  std::wstring m_dumpPrefix;             // dump folder and binding time (UTC)
  bool m_dumpsEnabled = false;           // the dump prefix was built
  bool m_initialised = false;            // names and flags are bound
  LONG m_dumpCounter = 0;                // number of the object's next dump
};
