// Type libraries: what a COM server says about its library, loaded from
// its resources and written to the registry as RegisterTypeLib does.
//
// Contract:
// - Nothing marshals through a type library here (proxies and stubs are
//   hand-written, rpc.h), so a library only describes itself: its
//   identity, version, locale, flags and help text, and the interfaces and
//   classes it defines. ITypeLib answers those; it declares only the
//   operations the system calls.
// - Source: a text in lines (UTF-8, or UTF-16LE with its byte-order mark),
//   either a file of its own or the resource TYPELIB of a module (number 1,
//   or N for a path ending in "\N" or "/N"):
//     library <name> {libid} <major>.<minor> <lcid in hex> ["help text"] [flags <n>]
//     importlib <file>
//     interface <name> {iid} dual|oleautomation|custom ["help text"]
//     coclass <name> {clsid} ["help text"]
//     implements <name> {iid} [default] [source]     (of the coclass above)
//   Words stand apart by blanks; a help text is in double quotes (a quote
//   inside it doubled); a line starting with "#" and a blank line are
//   skipped. The library line comes first and once; identifiers are the
//   braced text. Anything else, a number out of range or an unknown word
//   gives TYPE_E_INVALIDSTATE and no library.
// - LoadTypeLib(file): a module loaded for the time of the call (a module
//   already loaded is read where it is), else the file as text. A missing
//   file: TYPE_E_CANTLOADLIBRARY; a module without the resource:
//   TYPE_E_CANTLOADLIBRARY too.
// - RegisterTypeLib(lib, path, helpdir) writes under HKEY_CLASSES_ROOT
//   (RegisterTypeLibForUser: HKEY_CURRENT_USER\Software\Classes):
//     TypeLib\{libid}\<major>.<minor>             default: help text, else name
//     TypeLib\{libid}\<major>.<minor>\FLAGS       default: flags, decimal
//     TypeLib\{libid}\<major>.<minor>\HELPDIR     default: helpdir, else the folder of path
//     TypeLib\{libid}\<major>.<minor>\<lcid hex>\win64 (win32 in a 32-bit build)  default: path
//   and for every dual or oleautomation interface the library defines
//   (not those it only implements or imports):
//     Interface\{iid}                        default: name
//     Interface\{iid}\ProxyStubClsid(32)     default: {00020424-0000-0000-C000-000000000046}
//     Interface\{iid}\TypeLib                default: {libid}, value Version "<major>.<minor>"
//   A registry failure is HRESULT_FROM_WIN32 of its code (TYPE_E_REGISTRYACCESS
//   when the key cannot be created); what was written stays.
// - UnRegisterTypeLib(libid, major, minor, lcid, syskind) reads the path
//   registered for that locale and system, loads the library from it and
//   removes the interface keys whose TypeLib names this library, then the
//   locale's key, and FLAGS, HELPDIR and the version key once no other
//   locale is left in it, and the library's key once it is empty. A library
//   not registered so: TYPE_E_REGISTRYACCESS; a registered path that no
//   longer loads still has the library's own keys removed.
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/guid.h"
#include "platform/sysinfo.h"
#include "platform/types.h"
#include "platform/unknown.h"

enum SYSKIND { SYS_WIN16 = 0, SYS_WIN32 = 1, SYS_MAC = 2, SYS_WIN64 = 3 };

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
constexpr HRESULT TYPE_E_INVALIDSTATE = static_cast<HRESULT>(0x80028029u);
constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4Au);

struct ITypeLib : IUnknown {
  // The number of interfaces and classes the library defines.
  virtual UINT STDMETHODCALLTYPE GetTypeInfoCount() = 0;
  // A copy the caller gives back with ReleaseTLibAttr.
  virtual HRESULT STDMETHODCALLTYPE GetLibAttr(TLIBATTR** ppTLibAttr) = 0;
  // Index -1: the library; else the index-th type. Each out pointer may be
  // null; texts are new BSTRs (null when there is none).
  virtual HRESULT STDMETHODCALLTYPE GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                                                     DWORD* pdwHelpContext, BSTR* pBstrHelpFile) = 0;
  virtual void STDMETHODCALLTYPE ReleaseTLibAttr(TLIBATTR* pTLibAttr) = 0;

 protected:
  ~ITypeLib() = default;
};
FV_DECLARE_UUID(ITypeLib, "00020402-0000-0000-C000-000000000046")
inline constexpr IID IID_ITypeLib = __uuidof(ITypeLib);

HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT RegisterTypeLibForUser(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);
HRESULT UnRegisterTypeLibForUser(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid, SYSKIND syskind);

// The system kind of this build's libraries (SYS_WIN64, or SYS_WIN32 in a
// 32-bit build).
constexpr SYSKIND FvNativeSysKind() { return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32; }
