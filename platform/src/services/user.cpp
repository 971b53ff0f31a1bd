// MessageBoxW without a desktop: the message goes to standard error and
// the event log, and the box is confirmed at once.
#include "platform/user.h"

#include <cstdio>
#include <string>

#include "platform/codec.h"
#include "platform/eventlog.h"

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  const std::wstring text = lpText ? lpText : L"";
  const std::wstring caption = lpCaption && *lpCaption ? lpCaption : L"Application";
  std::fprintf(stderr, "%s: %s\n", fvp::Utf8FromWide(caption).c_str(), fvp::Utf8FromWide(text).c_str());
  WORD type = EVENTLOG_INFORMATION_TYPE;
  if ((uType & 0xF0) == MB_ICONERROR) type = EVENTLOG_ERROR_TYPE;
  if ((uType & 0xF0) == MB_ICONWARNING) type = EVENTLOG_WARNING_TYPE;
  if (HANDLE source = RegisterEventSourceW(nullptr, caption.c_str())) {
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, type, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
  return IDOK;
}
