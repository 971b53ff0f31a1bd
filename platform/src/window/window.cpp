/*
 * Maps Win32 window calls onto Qt widgets: an HWND is a widget's address, and it counts only while
 * that widget appears in QApplication::allWidgets. Nearly every call goes through Window(), which
 * also requires the caller to be on the widget's thread and sets ERROR_INVALID_WINDOW_HANDLE
 * otherwise. Messages travel as a registered custom QEvent that a receiver accepts and fills with
 * a result. Control ids live in a dynamic property, and one process-wide QPointer tracks the
 * single window whose updates are locked.
 */
#include "platform/window.h"

#include <QApplication>
#include <QPointer>
#include <QThread>
#include <QWidget>

#include "platform/errors.h"

namespace {

// A widget without this property reads as id 0, so GetDlgItem(h, 0) can match a child that was
// never given an id.
constexpr char kControlIdProperty[] = "fvp.controlId";
constexpr int kDialogFrame = 3;

// The widget a handle names, when it is alive and belongs to this thread;
// otherwise null with the last error set.
QWidget* Window(HWND hWnd) {
  QWidget* widget = fvp::WidgetFromHwnd(hWnd);
  if (widget == nullptr || widget->thread() != QThread::currentThread()) {
    ::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return widget;
}

QRect WindowRect(QWidget* widget) {
  // A top-level window's rectangle includes its frame. A child's is its own area mapped to screen
  // coordinates.
  if (widget->isWindow()) return widget->frameGeometry();
  return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

QPointer<QWidget>& LockedWindow() {
  // A QPointer turns null when its widget is destroyed, which ends the lock without an explicit
  // unlock.
  static QPointer<QWidget> locked;
  return locked;
}

}  // namespace

namespace fvp {

HWND HwndFromWidget(QWidget* widget) { return reinterpret_cast<HWND>(widget); }

QWidget* WidgetFromHwnd(HWND hWnd) {
  if (hWnd == nullptr || QApplication::instance() == nullptr) return nullptr;
  // A handle is only an address: it counts only while a widget lives there.
  auto* candidate = reinterpret_cast<QWidget*>(hWnd);
  // Checked against every live widget on each call, so the cost grows with the number of widgets.
  const QWidgetList widgets = QApplication::allWidgets();
  return widgets.contains(candidate) ? candidate : nullptr;
}

WindowMessageEvent::WindowMessageEvent(UINT msg, WPARAM w, LPARAM l)
    : QEvent(EventType()), message(msg), wParam(w), lParam(l) {
  // Starts unaccepted: a receiver must accept the event and set result, or SendMessageW returns 0.
  setAccepted(false);
}

QEvent::Type WindowMessageEvent::EventType() {
  // Registered once, on first use; every WindowMessageEvent shares this type.
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace fvp

// Skips the thread check that Window() makes, so a handle from another thread still counts as a
// window.
BOOL IsWindow(HWND hWnd) { return fvp::WidgetFromHwnd(hWnd) != nullptr ? TRUE : FALSE; }

HWND GetParent(HWND hWnd) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return nullptr;
  // A top-level widget has an owner at most, never a parent window.
  if (widget->isWindow() || widget->parentWidget() == nullptr) {
    ::SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  return fvp::HwndFromWidget(widget->parentWidget());
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return FALSE;
  if (lpRect == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const QRect rect = WindowRect(widget);
  *lpRect = {rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
  return TRUE;
}

BOOL ScreenToClient(HWND hWnd, POINT* lpPoint) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return FALSE;
  if (lpPoint == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const QPoint local = widget->mapFromGlobal(QPoint(lpPoint->x, lpPoint->y));
  lpPoint->x = local.x();
  lpPoint->y = local.y();
  return TRUE;
}

BOOL SetWindowPos(HWND hWnd, HWND, int X, int Y, int cx, int cy, UINT uFlags) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return FALSE;
  constexpr UINT kKnown = SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW;
  // SWP_NOZORDER is required because the insert-after handle is ignored. Any flag outside the four
  // handled is refused.
  if ((uFlags & ~kKnown) != 0 || (uFlags & SWP_NOZORDER) == 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A window shown first has its frame, which its size includes.
  if (uFlags & SWP_SHOWWINDOW) widget->show();
  if ((uFlags & SWP_NOSIZE) == 0) {
    // The window's size includes a top-level's frame; Qt sizes the inside.
    const QSize frame = widget->isWindow() ? widget->frameGeometry().size() - widget->size() : QSize(0, 0);
    // With cy 300 and a 30-pixel frame, the inside becomes 270. Sizes smaller than the frame clamp
    // to 0.
    widget->resize(std::max(0, cx - frame.width()), std::max(0, cy - frame.height()));
  }
  if ((uFlags & SWP_NOMOVE) == 0) widget->move(X, Y);
  return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return 0;
  fvp::WindowMessageEvent message(Msg, wParam, lParam);
  // Delivered synchronously on the caller's thread, which Window() has checked is the widget's
  // thread.
  QCoreApplication::sendEvent(widget, &message);
  return message.isAccepted() ? message.result : 0;
}

HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
  QWidget* dialog = Window(hDlg);
  if (dialog == nullptr) return nullptr;
  // Only direct children are searched, and the first with a matching id wins.
  for (QWidget* child : dialog->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    if (child->property(kControlIdProperty).toInt() == nIDDlgItem) return fvp::HwndFromWidget(child);
  ::SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND hWnd) {
  QWidget* widget = Window(hWnd);
  // Returns 0 both for an invalid handle and for a widget without an id.
  return widget == nullptr ? 0 : widget->property(kControlIdProperty).toInt();
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return 0;
  if (nIndex != GWLP_ID) {
    ::SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  // Both the old and the new value pass through int, so an id outside int's range does not
  // survive.
  const LONG_PTR previous = widget->property(kControlIdProperty).toInt();
  widget->setProperty(kControlIdProperty, static_cast<int>(dwNewLong));
  ::SetLastError(ERROR_SUCCESS);
  return previous;
}

BOOL LockWindowUpdate(HWND hWndLock) {
  QPointer<QWidget>& locked = LockedWindow();
  // A null handle always unlocks and succeeds, even when nothing was locked.
  if (hWndLock == nullptr) {
    if (locked) locked->setUpdatesEnabled(true);
    locked = nullptr;
    return TRUE;
  }
  QWidget* widget = Window(hWndLock);
  if (widget == nullptr) return FALSE;
  // A lock whose window has gone since is over.
  if (locked) {
    ::SetLastError(ERROR_SCREEN_ALREADY_LOCKED);
    return FALSE;
  }
  widget->setUpdatesEnabled(false);
  locked = widget;
  return TRUE;
}

BOOL RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN, UINT flags) {
  QWidget* widget = Window(hWnd);
  if (widget == nullptr) return FALSE;
  if (flags & RDW_INVALIDATE) {
    // Converts the exclusive RECT to QRect's inclusive corners: {0, 0, 10, 10} becomes the points
    // (0, 0) and (9, 9), a 10 by 10 area. The region and every flag except RDW_INVALIDATE are
    // ignored.
    if (lprcUpdate != nullptr)
      widget->update(QRect(QPoint(lprcUpdate->left, lprcUpdate->top),
                           QPoint(lprcUpdate->right - 1, lprcUpdate->bottom - 1)));
    else
      widget->update();
  }
  return TRUE;
}

int GetSystemMetrics(int nIndex) {
  // Every other index returns 0.
  return nIndex == SM_CXDLGFRAME || nIndex == SM_CYDLGFRAME ? kDialogFrame : 0;
}
