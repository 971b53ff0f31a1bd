// The property-page API of the configuration plug-in: the five C functions
// a property-sheet host finds in FV2650CFG (the device key's CONFIG_UI) and
// calls on its GUI thread.
//
// - GetHWPPCount: the number of pages (2).
// - GetHWPPName(page, &name): the title of page 0 ("Device settings"), 1
//   ("Driver settings") or 2 ("Application settings") in the system's
//   language, as a new BSTR the caller frees; 1, or 0 for any other page.
// - CreateHWPropPage(page, hInstance, hwndPage, userData, halObjectClsid,
//   deviceHalClsid, callback): builds page 0 or 1 inside the window
//   hwndPage of the sheet, connected to the scanner through the class
//   halObjectClsid (the device key's INPROC_CLSID) opened for the device
//   deviceHalClsid (its HAL_CLSID), and fits the sheet around it; callback
//   (userData, 1) tells the host that the page changed. 1 on success, 0
//   when the page cannot be made (a page index outside 0 and 1, a window
//   that is not one, the scanner in use by another application, a device
//   other than the one the open pages serve).
// - ApplyChanges(page): stores the changes of the page; always 1.
// - DestroyHWPropPage(page): takes the page away; after the last one the
//   scanner is closed and released.
#pragma once

#include "platform/bstr.h"
#include "platform/types.h"

extern "C" {
using PageChangedCallback = void (*)(void* userData, int changed);

using GetHWPPCountFn = int (*)();
using GetHWPPNameFn = int (*)(int page, BSTR* name);
using CreateHWPropPageFn = int (*)(int page, HINSTANCE hInstance, HWND hwndPage, void* userData,
                                   LPCWSTR halObjectClsid, LPCWSTR deviceHalClsid,
                                   PageChangedCallback callback);
using ApplyChangesFn = int (*)(int page);
using DestroyHWPropPageFn = void (*)(int page);

// The plug-in's exports, for a host linked against it.
int GetHWPPCount();
int GetHWPPName(int page, BSTR* name);
int CreateHWPropPage(int page, HINSTANCE hInstance, HWND hwndPage, void* userData, LPCWSTR halObjectClsid,
                     LPCWSTR deviceHalClsid, PageChangedCallback callback);
int ApplyChanges(int page);
void DestroyHWPropPage(int page);
}
