// Bitmaps, icons, image lists and OLE pictures in memory.
//
// Divisions: the image table; bitmaps and icons from resources; OLE pictures;
// the calls; pixels for tests.
#include "platform/picture.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/errors.h"
#include "platform/resource.h"

namespace {

// ---- The image table ------------------------------------------------------------------
struct Image {
  int width = 0;
  int height = 0;
  // One 32-bit value per pixel, rows from the top down, with blue in the low byte, then green and
  // red, and alpha in the high byte, as ParseDib packs them.
  std::vector<std::uint32_t> bgra;
};

// Every image in a list has the cx by cy size given at creation; in masked lists, pixels of the
// mask colour become fully transparent with their colour cleared as well.
struct ImageList {
  int cx = 0;
  int cy = 0;
  bool masked = false;
  std::vector<Image> images;
};

// Handles are small numbers, so they fit an OLE_HANDLE in any process.
struct Table {
  std::mutex lock;
  // Starts at 1 so no handle is null; images and lists draw from this one counter, so a number
  // never names both an image and a list.
  std::uintptr_t next = 1;
  std::map<std::uintptr_t, std::shared_ptr<Image>> images;
  std::map<std::uintptr_t, std::shared_ptr<ImageList>> lists;
};

Table& Objects() {
  static Table* table = new Table;  // lives to the process's end
  return *table;
}

HANDLE AddImage(Image image) {
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  const std::uintptr_t id = t.next++;
  t.images[id] = std::make_shared<Image>(std::move(image));
  return reinterpret_cast<HANDLE>(id);
}

// Returns shared ownership, so the pixels stay valid for the caller even if another thread removes
// the handle once the lock is released; null for an unknown handle.
std::shared_ptr<Image> FindImage(const void* handle) {
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.images.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == t.images.end() ? nullptr : it->second;
}

std::shared_ptr<ImageList> FindList(HIMAGELIST list) {
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  auto it = t.lists.find(reinterpret_cast<std::uintptr_t>(list));
  return it == t.lists.end() ? nullptr : it->second;
}

// Only the images map is searched, so a list handle, or an image handle already removed, fails
// with ERROR_INVALID_HANDLE.
BOOL RemoveImage(const void* handle) {
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.images.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// ---- Bitmaps and icons from resources -------------------------------------------------
std::uint32_t Le32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// A DIB of 24 or 32 bits; `icon` when its height is doubled by an AND mask.
bool ParseDib(const BYTE* data, std::size_t size, bool icon, Image* out) {
  // 40 bytes is the smallest header that holds the fields read below: header size at 0, width at
  // 4, height at 8, bit count at 14 and compression at 16.
  if (size < 40) return false;
  const std::uint32_t header = Le32(data);
  const std::int32_t width = static_cast<std::int32_t>(Le32(data + 4));
  std::int32_t height = static_cast<std::int32_t>(Le32(data + 8));
  const std::uint16_t bits = Le16(data + 14);
  const std::uint32_t compression = Le32(data + 16);
  if (header < 40 || header > size || width <= 0 || width > 4096 || height == 0 || compression != 0 ||
      (bits != 24 && bits != 32))
    return false;
  // A negative height means rows are stored top row first; a positive one stores the bottom row
  // first, which the row choice in the loop undoes.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (height > 8192) return false;
  if (icon) {
    // An icon's height counts its colour rows plus the one-bit AND mask rows that follow them, so
    // it must be even and only half of it is pixels.
    if (height % 2 != 0) return false;
    height /= 2;
  }
  // Rows are padded to four bytes: a 10-pixel 24-bit row is 30 bytes, stored in 32, and its 10-bit
  // mask row takes 4 bytes.
  const std::size_t stride = (static_cast<std::size_t>(width) * bits / 8 + 3) / 4 * 4;
  const std::size_t maskStride = (static_cast<std::size_t>(width) + 31) / 32 * 4;
  const std::size_t colour = stride * height;
  const std::size_t need = header + colour + (icon ? maskStride * height : 0);
  if (need > size) return false;
  out->width = width;
  out->height = height;
  out->bgra.assign(static_cast<std::size_t>(width) * height, 0);
  const BYTE* pixels = data + header;
  const BYTE* mask = pixels + colour;
  for (int y = 0; y < height; ++y) {
    const int row = topDown ? y : height - 1 - y;
    const BYTE* src = pixels + stride * row;
    for (int x = 0; x < width; ++x) {
      const BYTE* p = src + x * (bits / 8);
      std::uint32_t alpha = bits == 32 ? p[3] : 0xFF;
      // Only 24-bit icons take transparency from the AND mask, where a set bit clears alpha, with
      // the most significant bit first in each byte; 32-bit data keep their own alpha.
      if (icon && bits == 24 && (mask[maskStride * row + x / 8] & (0x80 >> (x % 8)))) alpha = 0;
      out->bgra[static_cast<std::size_t>(y) * width + x] = p[0] | (p[1] << 8) | (p[2] << 16) | (alpha << 24);
    }
  }
  return true;
}

bool ResourceData(HINSTANCE module, LPCWSTR name, LPCWSTR type, const BYTE** data, std::size_t* size) {
  HRSRC info = ::FindResourceW(module, name, type);
  if (!info) return false;
  HGLOBAL loaded = ::LoadResource(module, info);
  *data = static_cast<const BYTE*>(::LockResource(loaded));
  *size = ::SizeofResource(module, info);
  return *data != nullptr;
}

HANDLE LoadIconGroup(HINSTANCE module, LPCWSTR name, int cx, int cy) {
  const BYTE* group = nullptr;
  std::size_t size = 0;
  if (!ResourceData(module, name, RT_GROUP_ICON, &group, &size)) return nullptr;
  // The group starts with three 16-bit fields; the second must be 1, and the third counts the
  // 14-byte directory entries that follow.
  if (size < 6 || Le16(group + 2) != 1) return ::SetLastError(ERROR_INVALID_DATA), nullptr;
  const std::size_t count = Le16(group + 4);
  if (count == 0 || 6 + 14 * count > size) return ::SetLastError(ERROR_INVALID_DATA), nullptr;
  // Exact size with the most bits, else the smallest larger, else the largest.
  int best = -1;
  long bestScore = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* e = group + 6 + 14 * i;
    // A width or height byte of 0 stands for 256 pixels; the bit count is at offset 6 and the
    // icon's resource id at offset 12.
    const int w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bits = Le16(e + 6);
    long score;
    // The tiers are a million apart, so a higher tier always wins. For a wanted size of 32x32,
    // 32-bit entries of 16x16, 32x32 and 48x48 score 1000192, 3000032 and 1999552. Among larger
    // images the narrower one scores higher, and among smaller ones the wider one does; on equal
    // scores the earlier entry is kept.
    if (w == cx && h == cy)
      score = 3000000 + bits;
    else if (w >= cx && h >= cy)
      score = 2000000 - w * 10 + bits;
    else
      score = 1000000 + w * 10 + bits;
    if (best < 0 || score > bestScore) best = static_cast<int>(i), bestScore = score;
  }
  const WORD id = Le16(group + 6 + 14 * best + 12);
  const BYTE* data = nullptr;
  std::size_t bytes = 0;
  if (!ResourceData(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3), &data, &bytes)) return nullptr;
  Image image;
  if (!ParseDib(data, bytes, true, &image)) return ::SetLastError(ERROR_INVALID_DATA), nullptr;
  return AddImage(std::move(image));
}

// ---- OLE pictures ---------------------------------------------------------------------
constexpr LONG Himetric(int pixels) { return static_cast<LONG>((pixels * 2540L + 48) / 96); }

// Wraps a table handle as a COM IPicture that only reports its handle, type and size, while
// drawing, palette calls and saving return E_NOTIMPL; when it owns the image, the last Release
// removes it from the table.
class Picture final : public IPicture {
 public:
  Picture(HANDLE image, SHORT type, bool own) : m_image(image), m_type(type), m_own(own) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPicture) {
      *ppv = static_cast<IPicture*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is atomic, so only the call that brings it to zero deletes the object; an owning
    // picture first drops its image, and DeleteObject or DestroyIcon on that handle then fails.
    const ULONG left = --m_refs;
    if (left == 0) {
      if (m_own) RemoveImage(m_image);
      delete this;
    }
    return left;
  }

  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) override {
    if (!pHandle) return E_POINTER;
    *pHandle = static_cast<OLE_HANDLE>(reinterpret_cast<std::uintptr_t>(m_image));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) override {
    if (!phPal) return E_POINTER;
    *phPal = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) override {
    if (!pType) return E_POINTER;
    *pType = m_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) override {
    if (!pWidth) return E_POINTER;
    // The size is read from the table on every call and converted to hundredths of a millimetre at
    // 96 pixels per inch, rounded: 32 pixels give (81280 + 48) / 96 = 847. If the image is gone,
    // the result is 0 with E_FAIL.
    auto image = FindImage(m_image);
    *pWidth = image ? Himetric(image->width) : 0;
    return image ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) override {
    if (!pHeight) return E_POINTER;
    auto image = FindImage(m_image);
    *pHeight = image ? Himetric(image->height) : 0;
    return image ? S_OK : E_FAIL;
  }
  HRESULT STDMETHODCALLTYPE Render(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC, OLE_YPOS_HIMETRIC,
                                   OLE_XSIZE_HIMETRIC, OLE_YSIZE_HIMETRIC, const void*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CurDC(HDC* phDC) override {
    if (phDC) *phDC = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SelectPicture(HDC, HDC*, OLE_HANDLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* pKeep) override {
    if (!pKeep) return E_POINTER;
    *pKeep = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PictureChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SaveAsFile(IStream*, BOOL, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* pDwAttr) override {
    if (!pDwAttr) return E_POINTER;
    *pDwAttr = 0;
    return S_OK;
  }

 private:
  std::atomic<ULONG> m_refs{1};
  HANDLE m_image;
  SHORT m_type;
  bool m_own;
};

}  // namespace

// ---- The calls ------------------------------------------------------------------------
HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT) {
  if (type == IMAGE_ICON) return LoadIconGroup(hInst, name, cx, cy);
  if (type != IMAGE_BITMAP) return ::SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  const BYTE* data = nullptr;
  std::size_t size = 0;
  if (!ResourceData(hInst, name, RT_BITMAP, &data, &size)) return nullptr;
  ::Image image;
  if (!ParseDib(data, size, false, &image)) return ::SetLastError(ERROR_INVALID_DATA), nullptr;
  return AddImage(std::move(image));
}

// Bitmaps and icons share one map, so either call frees either kind, and a second call on the same
// handle fails.
BOOL DeleteObject(HGDIOBJ ho) { return RemoveImage(ho); }
BOOL DestroyIcon(HICON hIcon) { return RemoveImage(hIcon); }

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int, int) {
  if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) return ::SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  auto list = std::make_shared<ImageList>();
  list->cx = cx;
  list->cy = cy;
  list->masked = (flags & ILC_MASK) != 0;
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  const std::uintptr_t id = t.next++;
  t.lists[id] = list;
  return reinterpret_cast<HIMAGELIST>(id);
}

int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask) {
  auto list = FindList(himl);
  auto bitmap = FindImage(hbmImage);
  if (!list || !bitmap || bitmap->height < list->cy) return -1;
  // A COLORREF holds red in its low byte, while table pixels hold blue there, so red and blue are
  // swapped: 0x0000FF becomes 0xFF0000 before comparing.
  const std::uint32_t maskBgr = ((crMask & 0xFF) << 16) | (crMask & 0xFF00) | ((crMask >> 16) & 0xFF);
  const int first = static_cast<int>(list->images.size());
  // Cuts the top cy rows into cx-wide strips from left to right and drops leftover columns: a
  // bitmap 40 pixels wide in a list 16 wide adds two images and ignores the last 8 columns.
  for (int left = 0; left + list->cx <= bitmap->width; left += list->cx) {
    ::Image piece;
    piece.width = list->cx;
    piece.height = list->cy;
    piece.bgra.resize(static_cast<std::size_t>(list->cx) * list->cy);
    for (int y = 0; y < list->cy; ++y)
      for (int x = 0; x < list->cx; ++x) {
        const std::uint32_t p = bitmap->bgra[static_cast<std::size_t>(y) * bitmap->width + left + x];
        // Alpha is left out of the comparison; matching pixels get alpha 0, and all other pixels
        // are made fully opaque.
        const bool transparent = (p & 0xFFFFFF) == maskBgr;
        piece.bgra[static_cast<std::size_t>(y) * list->cx + x] =
            transparent ? (list->masked ? 0u : (p & 0xFFFFFF)) : (p | 0xFF000000u);
      }
    list->images.push_back(std::move(piece));
  }
  // Index of the first image added, or -1 when the bitmap is narrower than one image.
  return static_cast<int>(list->images.size()) > first ? first : -1;
}

int ImageList_GetImageCount(HIMAGELIST himl) {
  auto list = FindList(himl);
  return list ? static_cast<int>(list->images.size()) : 0;
}

HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT) {
  auto list = FindList(himl);
  if (!list || i < 0 || i >= static_cast<int>(list->images.size())) return nullptr;
  // Copies the stored image into a new table entry, so each call makes a separate handle that the
  // caller frees with DestroyIcon.
  return static_cast<HICON>(AddImage(list->images[static_cast<std::size_t>(i)]));
}

BOOL ImageList_Destroy(HIMAGELIST himl) {
  Table& t = Objects();
  std::lock_guard<std::mutex> hold(t.lock);
  return t.lists.erase(reinterpret_cast<std::uintptr_t>(himl)) ? TRUE : FALSE;
}

HRESULT OleCreatePictureIndirect(PICTDESC* lpPictDesc, REFIID riid, BOOL fOwn, LPVOID* lplpvObj) {
  if (!lplpvObj) return E_POINTER;
  *lplpvObj = nullptr;
  if (!lpPictDesc || lpPictDesc->cbSizeofstruct < sizeof(UINT) * 2 + sizeof(void*)) return E_INVALIDARG;
  HANDLE image = nullptr;
  if (lpPictDesc->picType == PICTYPE_ICON)
    image = lpPictDesc->icon.hicon;
  else if (lpPictDesc->picType == PICTYPE_BITMAP)
    image = lpPictDesc->bmp.hbitmap;
  else
    return E_INVALIDARG;
  if (!FindImage(image)) return E_INVALIDARG;
  auto* picture = new Picture(image, static_cast<SHORT>(lpPictDesc->picType), fOwn != FALSE);
  // On success QueryInterface adds the caller's reference, and the Release leaves just that one;
  // if the interface is refused, the Release deletes the picture and any owned image.
  const HRESULT hr = picture->QueryInterface(riid, lplpvObj);
  picture->Release();
  return hr;
}

// ---- Pixels for tests -----------------------------------------------------------------
namespace fvp {

bool ImagePixels(HANDLE image, int* width, int* height, std::vector<std::uint32_t>* bgra) {
  auto found = FindImage(image);
  if (!found) return false;
  *width = found->width;
  *height = found->height;
  *bgra = found->bgra;
  return true;
}

bool PicturePixels(IPicture* picture, int* width, int* height, std::vector<std::uint32_t>* bgra) {
  OLE_HANDLE handle = 0;
  if (!picture || FAILED(picture->get_Handle(&handle))) return false;
  return ImagePixels(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)), width, height, bgra);
}

}  // namespace fvp
