// Windows without a window system: a window handle (HWND) names a widget of
// the host's own toolkit, Qt, and the window calls act on those widgets.
// A library of its own (libfvwindow.so, target `platform_window`), since it
// needs Qt and most of the system does not.
//
// Contract:
// - HwndFromWidget gives a widget's handle (its address); WidgetFromHwnd
//   gives the widget back only while it is alive, null otherwise. Every
//   call below fails with ERROR_INVALID_WINDOW_HANDLE for a handle that
//   names no live widget, and on any thread but the widget's (the GUI
//   thread), so a stale handle never reaches a freed widget; IsWindow
//   tells such a handle apart.
// - Rectangles and points are in screen coordinates: a top-level widget's
//   window rectangle is its frame, a child's is its own rectangle mapped to
//   the screen. A child's position in SetWindowPos is in its parent's
//   client area (the parent widget's rectangle), a top-level's on the
//   screen, and its size is the window's (a top-level's frame included).
// - SetWindowPos knows SWP_NOSIZE, SWP_NOMOVE, SWP_NOZORDER and
//   SWP_SHOWWINDOW; the stacking order is not modelled, so a call without
//   SWP_NOZORDER or with any other flag fails with ERROR_INVALID_PARAMETER
//   and changes nothing.
// - SendMessageW delivers the message at once, on the calling thread, as a
//   WindowMessageEvent to the widget's event(), which stands for its window
//   procedure: a widget that takes the message accepts the event and sets
//   its result; any other answers 0.
// - A window's control identifier (GetDlgCtrlID, SetWindowLongPtrW with
//   GWLP_ID) is 0 until set; GetDlgItem finds the first direct child
//   widget, in creation order, with that identifier.
// - LockWindowUpdate stops the painting of one window per process until
//   LockWindowUpdate(NULL); a second lock while one is held fails.
// - GetSystemMetrics answers the dialog frame (SM_CXDLGFRAME,
//   SM_CYDLGFRAME) as Windows' classic 3 pixels; other indexes 0.
#pragma once

#include <QEvent>

#include "platform/message.h"
#include "platform/types.h"
#include "platform/user.h"

class QWidget;

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};
using LPRECT = RECT*;
struct HRGN__;
using HRGN = HRGN__*;

// The property sheet's tab control (lParam and wParam 0; the answer is its HWND).
constexpr UINT PSM_GETTABCONTROL = WM_USER + 116;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT RDW_INVALIDATE = 0x0001;
constexpr int SM_CXDLGFRAME = 7;
constexpr int SM_CYDLGFRAME = 8;
constexpr int GWLP_ID = -12;

// The control identifiers of a property sheet's buttons.
constexpr int IDHELP = 9;
constexpr int ID_APPLY_NOW = 0x3021;

BOOL IsWindow(HWND hWnd);
HWND GetParent(HWND hWnd);
BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
HWND GetDlgItem(HWND hDlg, int nIDDlgItem);
int GetDlgCtrlID(HWND hWnd);
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
BOOL LockWindowUpdate(HWND hWndLock);
BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags);
int GetSystemMetrics(int nIndex);

namespace fvp {

HWND HwndFromWidget(QWidget* widget);
QWidget* WidgetFromHwnd(HWND hWnd);

// A window message as a widget receives it from SendMessageW.
class WindowMessageEvent : public QEvent {
 public:
  WindowMessageEvent(UINT message, WPARAM wParam, LPARAM lParam);
  // The one event type of window messages in the process.
  static QEvent::Type EventType();

  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
};

}  // namespace fvp
