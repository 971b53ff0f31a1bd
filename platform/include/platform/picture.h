// Pictures: device-independent bitmaps and icons from a module's
// resources, image lists, and OLE picture objects over them; the least a
// module needs to hand its application a picture of its device.
//
// Contract:
// - An HBITMAP or HICON is an image in memory: width, height and 32-bit
//   BGRA pixels, rows from the top. DeleteObject / DestroyIcon free it;
//   a handle that names no live image fails (FALSE, ERROR_INVALID_HANDLE).
// - LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, flags)
//   reads an RT_BITMAP resource: a DIB (BITMAPINFOHEADER, no file header)
//   of 24 or 32 bits, uncompressed, bottom-up or top-down.
//   LoadImageW(..., IMAGE_ICON, cx, cy, flags) reads an RT_GROUP_ICON
//   resource and picks the entry of exactly cx x cy with the most bits per
//   pixel (else the nearest larger size, else the largest); its RT_ICON
//   resource is a DIB of twice the height (colour, then a 1-bit AND mask)
//   of 24 or 32 bits. A damaged resource (any size or offset outside the
//   data) fails with ERROR_INVALID_DATA, a missing one as FindResourceW.
// - Image lists hold images of one size: ImageList_AddMasked cuts a bitmap
//   into as many images as fit side by side; pixels of the mask colour
//   become transparent (alpha 0, and black colour under ILC_MASK), others
//   opaque. ImageList_GetIcon copies image i as an icon.
// - OleCreatePictureIndirect makes an IPicture over a PICTDESC of type
//   PICTYPE_ICON or PICTYPE_BITMAP; with fOwn the picture destroys the
//   image with its last Release. Width and height are HIMETRIC at 96 dots
//   per inch (pixels x 2540 / 96, rounded). Rendering calls answer
//   E_NOTIMPL (there is no display); fvp::PicturePixels reads the image.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/guid.h"
#include "platform/types.h"
#include "platform/unknown.h"

struct HBITMAP__;
using HBITMAP = HBITMAP__*;
struct HICON__;
using HICON = HICON__*;
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
using HGDIOBJ = void*;
using HPALETTE = void*;
using HDC = void*;
using COLORREF = DWORD;
using OLE_HANDLE = UINT;  // a 32-bit value, as the type library has it
using OLE_XSIZE_HIMETRIC = LONG;
using OLE_YSIZE_HIMETRIC = LONG;
using OLE_XPOS_HIMETRIC = LONG;
using OLE_YPOS_HIMETRIC = LONG;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}

constexpr UINT IMAGE_BITMAP = 0;
constexpr UINT IMAGE_ICON = 1;
constexpr UINT LR_DEFAULTCOLOR = 0x0000;
constexpr UINT LR_CREATEDIBSECTION = 0x2000;
constexpr UINT LR_SHARED = 0x8000;

constexpr UINT ILC_MASK = 0x0001;
constexpr UINT ILC_COLOR32 = 0x0020;
constexpr UINT ILD_NORMAL = 0x0000;
constexpr UINT ILD_TRANSPARENT = 0x0001;

constexpr UINT PICTYPE_BITMAP = 1;
constexpr UINT PICTYPE_ICON = 3;

struct PICTDESC {
  UINT cbSizeofstruct;
  UINT picType;
  union {
    struct {
      HBITMAP hbitmap;
      HPALETTE hpal;
    } bmp;
    struct {
      HICON hicon;
    } icon;
  };
};

struct IStream;

struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) = 0;
  virtual HRESULT STDMETHODCALLTYPE Render(HDC hDC, LONG x, LONG y, LONG cx, LONG cy, OLE_XPOS_HIMETRIC xSrc,
                                           OLE_YPOS_HIMETRIC ySrc, OLE_XSIZE_HIMETRIC cxSrc,
                                           OLE_YSIZE_HIMETRIC cySrc, const void* pRcWBounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE hPal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurDC(HDC* phDC) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectPicture(HDC hDCIn, HDC* phDCOut, OLE_HANDLE* phBmpOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* pKeep) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE PictureChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(IStream* pStream, BOOL fSaveMemCopy, LONG* pCbSize) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* pDwAttr) = 0;

 protected:
  ~IPicture() = default;
};
FV_DECLARE_UUID(IPicture, "7BF80980-BF32-101A-8BBB-00AA00300CAB")
inline constexpr IID IID_IPicture = __uuidof(IPicture);

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
BOOL DeleteObject(HGDIOBJ ho);
BOOL DestroyIcon(HICON hIcon);

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask);
int ImageList_GetImageCount(HIMAGELIST himl);
HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT flags);
BOOL ImageList_Destroy(HIMAGELIST himl);

HRESULT OleCreatePictureIndirect(PICTDESC* lpPictDesc, REFIID riid, BOOL fOwn, LPVOID* lplpvObj);

namespace fvp {
// The size and pixels (BGRA, rows from the top) of a bitmap or icon.
bool ImagePixels(HANDLE image, int* width, int* height, std::vector<std::uint32_t>* bgra);
// The same of a picture made by OleCreatePictureIndirect.
bool PicturePixels(IPicture* picture, int* width, int* height, std::vector<std::uint32_t>* bgra);
}  // namespace fvp
