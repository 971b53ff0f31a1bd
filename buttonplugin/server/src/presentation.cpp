// The device's pictures, made from this module's own resources.
#include "presentation.h"

#include "platform/errors.h"
#include "platform/loader.h"
#include "platform/resource.h"

namespace {

// Passing its own function's address with FROM_ADDRESS finds the module that holds this code
// rather than the host program; UNCHANGED_REFCOUNT means the handle needs no release.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

}  // namespace

HRESULT LoadPresentation(ULONG index, IPicture** picon) {
  *picon = nullptr;
  HMODULE module = OwnModule();
  HICON icon = nullptr;
  // Index 2 is a separate 48 x 48 icon. Indices 0 and 1 are cut from one bitmap strip into 36 x 36
  // cells, with white as the mask colour.
  if (index == 2) {
    icon = static_cast<HICON>(
        ::LoadImageW(module, MAKEINTRESOURCEW(IDI_SCANNER), IMAGE_ICON, 48, 48, LR_DEFAULTCOLOR));
  } else {
    HBITMAP bitmap = static_cast<HBITMAP>(
        ::LoadImageW(module, MAKEINTRESOURCEW(IDB_SCANNER), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    if (bitmap) {
      HIMAGELIST list = ::ImageList_Create(36, 36, ILC_MASK | ILC_COLOR32, 2, 0);
      if (list) {
        // ImageList_GetIcon makes its own icon, so the list and the bitmap can be destroyed
        // afterwards. An index beyond the strip's cells yields no icon and ends in E_FAIL.
        if (::ImageList_AddMasked(list, bitmap, RGB(255, 255, 255)) >= 0)
          icon = ::ImageList_GetIcon(list, static_cast<int>(index), ILD_TRANSPARENT);
        ::ImageList_Destroy(list);
      }
      ::DeleteObject(bitmap);
    }
  }
  // The resources are part of the module; without them there is no picture.
  if (!icon) return E_FAIL;
  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_ICON;
  desc.icon.hicon = icon;
  // With fOwn TRUE the picture takes over the icon; only when creation fails is the icon destroyed
  // here.
  const HRESULT hr = ::OleCreatePictureIndirect(&desc, IID_IPicture, TRUE, reinterpret_cast<void**>(picon));
  if (FAILED(hr)) ::DestroyIcon(icon);
  return hr;
}
