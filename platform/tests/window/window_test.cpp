// Window calls over Qt widgets, on the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "platform/errors.h"
#include "platform/window.h"

namespace {

using fvp::HwndFromWidget;

// Returns the widget's rectangle in screen coordinates; a failed call is recorded as a test
// failure and the rectangle stays all zero.
RECT Rect(QWidget* widget) {
  RECT rect = {};
  EXPECT_TRUE(GetWindowRect(HwndFromWidget(widget), &rect));
  return rect;
}

// A window whose procedure answers one message with a number.
class AnsweringWidget : public QWidget {
 protected:
  // Only the window-message event type reaches the procedure. WM_USER + 1 is answered with wParam
  // + lParam, so 40 and 2 give 42. Any other message returns false unanswered, which SendMessageW
  // reports as 0.
  bool event(QEvent* event) override {
    if (event->type() != fvp::WindowMessageEvent::EventType()) return QWidget::event(event);
    auto* message = static_cast<fvp::WindowMessageEvent*>(event);
    if (message->message != WM_USER + 1) return false;
    message->result = static_cast<LRESULT>(message->wParam + message->lParam);
    message->accept();
    return true;
  }
};

// The handle stays a plain value after its widget is destroyed: the lookup gives null, and every
// window call on it fails or gives null.
TEST(Window, AHandleCountsOnlyWhileItsWidgetLives) {
  auto widget = std::make_unique<QWidget>();
  const HWND hwnd = HwndFromWidget(widget.get());
  EXPECT_EQ(fvp::WidgetFromHwnd(hwnd), widget.get());
  widget.reset();
  EXPECT_EQ(fvp::WidgetFromHwnd(hwnd), nullptr);
  RECT rect;
  ::SetLastError(0);
  // Clearing the last error first makes sure the code checked below was set by this call.
  EXPECT_FALSE(GetWindowRect(hwnd, &rect));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(SendMessageW(hwnd, WM_USER + 1, 1, 2), 0);
  EXPECT_FALSE(SetWindowPos(hwnd, nullptr, 0, 0, 1, 1, SWP_NOZORDER));
  EXPECT_EQ(GetParent(hwnd), nullptr);
  EXPECT_EQ(fvp::WidgetFromHwnd(nullptr), nullptr);
}

TEST(Window, RectanglesAreOnTheScreenAndPositionsInTheParent) {
  QWidget sheet;
  sheet.setGeometry(100, 50, 300, 200);
  QWidget page(&sheet);
  page.setGeometry(10, 20, 50, 40);
  QWidget inner(&page);
  inner.setGeometry(6, 6, 20, 10);

  // The page lies at (10, 20) inside the sheet at (100, 50), so its left is 110 and its top 70.
  // Its right is 110 + 50 = 160 and its bottom 70 + 40 = 110.
  const RECT pageRect = Rect(&page);
  EXPECT_EQ(pageRect.left, 110);
  EXPECT_EQ(pageRect.top, 70);
  EXPECT_EQ(pageRect.right, 160);
  EXPECT_EQ(pageRect.bottom, 110);
  const RECT innerRect = Rect(&inner);
  // The offsets add up through each parent: 110 + 6 = 116 and 70 + 6 = 76.
  EXPECT_EQ(innerRect.left, 116);
  EXPECT_EQ(innerRect.top, 76);

  EXPECT_EQ(GetParent(HwndFromWidget(&inner)), HwndFromWidget(&page));
  EXPECT_EQ(GetParent(HwndFromWidget(&page)), HwndFromWidget(&sheet));
  EXPECT_EQ(GetParent(HwndFromWidget(&sheet)), nullptr);

  POINT point = {innerRect.left, innerRect.top};
  ASSERT_TRUE(ScreenToClient(HwndFromWidget(&sheet), &point));
  // Client coordinates are relative to the sheet's origin: 116 - 100 = 16 and 76 - 50 = 26.
  EXPECT_EQ(point.x, 16);
  EXPECT_EQ(point.y, 26);

  // Size alone, position alone.
  ASSERT_TRUE(SetWindowPos(HwndFromWidget(&page), nullptr, 0, 0, 80, 90, SWP_NOZORDER | SWP_NOMOVE));
  // SWP_NOMOVE keeps the position (10, 20) and takes only the size; with SWP_NOSIZE the 0 x 0 size
  // below is ignored.
  EXPECT_EQ(page.geometry(), QRect(10, 20, 80, 90));
  ASSERT_TRUE(SetWindowPos(HwndFromWidget(&page), nullptr, 30, 35, 0, 0, SWP_NOZORDER | SWP_NOSIZE));
  EXPECT_EQ(page.geometry(), QRect(30, 35, 80, 90));
  ASSERT_TRUE(SetWindowPos(HwndFromWidget(&sheet), nullptr, 0, 0, 320, 240,
                           SWP_NOZORDER | SWP_NOMOVE | SWP_SHOWWINDOW));
  EXPECT_TRUE(sheet.isVisible());
  const RECT sheetRect = Rect(&sheet);
  EXPECT_EQ(sheetRect.right - sheetRect.left, 320);
  EXPECT_EQ(sheetRect.bottom - sheetRect.top, 240);

  // The stacking order is not modelled: such a call changes nothing.
  ::SetLastError(0);
  // Without SWP_NOZORDER the call is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetWindowPos(HwndFromWidget(&page), nullptr, 1, 1, 1, 1, 0));
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetWindowPos(HwndFromWidget(&page), nullptr, 1, 1, 1, 1, SWP_NOZORDER | 0x0080));
  // Neither refused call moved or resized the page.
  EXPECT_EQ(page.geometry(), QRect(30, 35, 80, 90));
}

TEST(Window, MessagesReachTheWidgetsProcedure) {
  AnsweringWidget answering;
  QWidget silent;
  EXPECT_EQ(SendMessageW(HwndFromWidget(&answering), WM_USER + 1, 40, 2), 42);
  EXPECT_EQ(SendMessageW(HwndFromWidget(&answering), WM_USER + 2, 40, 2), 0);
  EXPECT_EQ(SendMessageW(HwndFromWidget(&silent), WM_USER + 1, 40, 2), 0);
}

// GetDlgItem searches only the sheet's direct children, so the button nested in the group is not
// found by its identifier.
TEST(Window, ControlsAreFoundByTheirIdentifierAmongTheDirectChildren) {
  QWidget sheet;
  QPushButton ok(&sheet), apply(&sheet);
  QWidget group(&sheet);
  QPushButton nested(&group);
  // The call returns the previous identifier, which is 0 for a widget that has never had one.
  EXPECT_EQ(SetWindowLongPtrW(HwndFromWidget(&ok), GWLP_ID, IDOK), 0);
  SetWindowLongPtrW(HwndFromWidget(&apply), GWLP_ID, ID_APPLY_NOW);
  SetWindowLongPtrW(HwndFromWidget(&nested), GWLP_ID, IDHELP);
  EXPECT_EQ(GetDlgCtrlID(HwndFromWidget(&ok)), IDOK);
  EXPECT_EQ(GetDlgItem(HwndFromWidget(&sheet), IDOK), HwndFromWidget(&ok));
  EXPECT_EQ(GetDlgItem(HwndFromWidget(&sheet), ID_APPLY_NOW), HwndFromWidget(&apply));
  ::SetLastError(0);
  EXPECT_EQ(GetDlgItem(HwndFromWidget(&sheet), IDHELP), nullptr);
  EXPECT_EQ(::GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
  // Index 0 is not GWLP_ID: the call returns 0 and sets ERROR_INVALID_INDEX.
  EXPECT_EQ(SetWindowLongPtrW(HwndFromWidget(&ok), 0, 5), 0);
  EXPECT_EQ(::GetLastError(), ERROR_INVALID_INDEX);
}

TEST(Window, OneWindowAtATimeIsLockedAgainstPainting) {
  QWidget first, second;
  // Locking a window turns off its updates. Only one window can be locked at a time, and locking
  // null releases the lock and turns updates back on.
  ASSERT_TRUE(LockWindowUpdate(HwndFromWidget(&first)));
  EXPECT_FALSE(first.updatesEnabled());
  ::SetLastError(0);
  EXPECT_FALSE(LockWindowUpdate(HwndFromWidget(&second)));
  EXPECT_EQ(::GetLastError(), ERROR_SCREEN_ALREADY_LOCKED);
  EXPECT_TRUE(second.updatesEnabled());
  ASSERT_TRUE(LockWindowUpdate(nullptr));
  EXPECT_TRUE(first.updatesEnabled());
  ASSERT_TRUE(LockWindowUpdate(HwndFromWidget(&second)));
  // RedrawWindow still succeeds on the locked window.
  EXPECT_TRUE(RedrawWindow(HwndFromWidget(&second), nullptr, nullptr, RDW_INVALIDATE));
  ASSERT_TRUE(LockWindowUpdate(nullptr));
  EXPECT_EQ(GetSystemMetrics(SM_CXDLGFRAME), 3);
  EXPECT_EQ(GetSystemMetrics(SM_CYDLGFRAME), 3);
}

}  // namespace

int main(int argc, char** argv) {
  // The offscreen platform applies unless the caller has already chosen one; it must be set before
  // QApplication is constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
