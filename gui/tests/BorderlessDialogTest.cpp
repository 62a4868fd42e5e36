// The frameless dialog's hit-test, as a table over a 400 x 300 window at
// (100, 100) with a 7-pixel shadow margin and a 1-pixel frame (content at 8),
// and what a press in the caption band does to a real dialog.
#include <gtest/gtest.h>

#include <chrono>
#include <tuple>

#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QWindow>

#include "GuiTestSupport.h"
#include "QBorderlessDialog.h"
#include "X11Session.h"

namespace {

// Only the left edge, the border width and the size limits vary between cases. The top stays at y
// = 100, so the content starts at y = 108 and the 32-pixel caption band covers y = 108 to 139.
BorderlessGeometry window400x300(int left, int borderWidth, QSize minimum, QSize maximum) {
  BorderlessGeometry g;
  g.outer = QRect(left, 100, 400, 300);
  g.margin = 7;
  g.contentTop = 8;
  g.captionHeight = 32;
  g.borderWidth = borderWidth;
  g.minimumSize = minimum;
  g.maximumSize = maximum;
  return g;
}

// With this pair the minimum and maximum differ on both axes, so neither direction counts as
// fixed. 16777215 is Qt's default maximum widget size, in effect no limit.
const QSize kNoMinimum(0, 0);
const QSize kNoMaximum(16777215, 16777215);

struct HitCase {
  const char* what;
  // Zero turns the resize zones off; a positive value gives them their thickness in pixels.
  int borderWidth;
  QSize minimum, maximum;
  QPoint point;  // relative to the window's left edge at x = 100
  int expected;
};

TEST(BorderlessHitTest, AnswersByZone) {
  const QSize fixedWidth(400, 0), fixedWidthMax(400, 16777215);
  // The expected edges follow from the 7-pixel margin: x = 107 is the first pixel inside it on the
  // left and 493 the first margin pixel on the right (100 + 400 - 7). A 4-pixel border makes 107
  // to 110 the left zone, so 111 is already client. Equal minimum and maximum widths remove the
  // left and right zones, and a corner then answers as its top or bottom edge alone.
  const HitCase cases[] = {
      {"shadow margin falls through", 0, kNoMinimum, kNoMaximum, {103, 150}, HIT_TRANSPARENT},
      {"caption band drags", 0, kNoMinimum, kNoMaximum, {200, 120}, HIT_CAPTION},
      {"band ends at 100 + 32 + 8", 0, kNoMinimum, kNoMaximum, {200, 139}, HIT_CAPTION},
      {"below the band is client", 0, kNoMinimum, kNoMaximum, {200, 160}, HIT_CLIENT},
      {"first pixel inside the margin", 0, kNoMinimum, kNoMaximum, {107, 107}, HIT_CAPTION},
      {"right margin", 0, kNoMinimum, kNoMaximum, {493, 200}, HIT_TRANSPARENT},
      {"bottom margin", 0, kNoMinimum, kNoMaximum, {200, 393}, HIT_TRANSPARENT},
      {"outside the window", 0, kNoMinimum, kNoMaximum, {50, 50}, HIT_NOWHERE},
      {"past the last pixel", 0, kNoMinimum, kNoMaximum, {500, 200}, HIT_NOWHERE},
      {"no resize zones without a border", 0, kNoMinimum, kNoMaximum, {108, 390}, HIT_CLIENT},
      {"left zone", 4, kNoMinimum, kNoMaximum, {110, 200}, HIT_LEFT},
      {"left zone ends", 4, kNoMinimum, kNoMaximum, {111, 200}, HIT_CLIENT},
      {"right zone", 4, kNoMinimum, kNoMaximum, {488, 200}, HIT_RIGHT},
      {"bottom zone", 4, kNoMinimum, kNoMaximum, {200, 388}, HIT_BOTTOM},
      {"top zone overrides the caption", 4, kNoMinimum, kNoMaximum, {200, 110}, HIT_TOP},
      {"caption below the top zone", 4, kNoMinimum, kNoMaximum, {200, 111}, HIT_CAPTION},
      {"top left", 4, kNoMinimum, kNoMaximum, {108, 108}, HIT_TOPLEFT},
      {"top right", 4, kNoMinimum, kNoMaximum, {490, 108}, HIT_TOPRIGHT},
      {"bottom left", 4, kNoMinimum, kNoMaximum, {108, 390}, HIT_BOTTOMLEFT},
      {"bottom right", 4, kNoMinimum, kNoMaximum, {490, 390}, HIT_BOTTOMRIGHT},
      {"fixed width: no left zone", 4, fixedWidth, fixedWidthMax, {108, 200}, HIT_CLIENT},
      {"fixed width: no right zone", 4, fixedWidth, fixedWidthMax, {490, 200}, HIT_CLIENT},
      {"fixed width: top zone", 4, fixedWidth, fixedWidthMax, {108, 108}, HIT_TOP},
      {"fixed width: bottom zone", 4, fixedWidth, fixedWidthMax, {490, 390}, HIT_BOTTOM},
      {"fixed size: nothing resizes", 4, QSize(400, 300), QSize(400, 300), {108, 390}, HIT_CLIENT},
  };
  // The second position puts the whole window at negative x, from -1700 to -1301, where the
  // answers must not change.
  for (int left : {100, -1700}) {  // the primary monitor, and one to its left
    for (const HitCase& c : cases) {
      // Only x shifts with the window: {103, 150} becomes {-1697, 150}, still 3 pixels from the
      // left edge.
      QPoint p = c.point + QPoint(left - 100, 0);
      EXPECT_EQ(BorderlessHitTest(window400x300(left, c.borderWidth, c.minimum, c.maximum), p), c.expected)
          << c.what << " (window at x " << left << ")";
    }
  }
}

class BorderlessDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialog.resize(400, 300);
    dialog.move(100, 100);
    dialog.show();
    // A fatal failure here keeps the test body from running, so sendMouse never sees a null window
    // handle.
    ASSERT_TRUE(processEventsUntil([&] { return dialog.windowHandle() && dialog.isVisible(); }));
    // The tests use literal screen coordinates, which hold only if the dialog really landed at
    // this position and size.
    ASSERT_EQ(dialog.geometry(), QRect(100, 100, 400, 300));
  }
  // Delivers the event synchronously to the native window rather than to a widget. The local
  // position is worked out from the dialog's current geometry, so callers pass screen coordinates
  // even after the dialog has moved. `buttons` is the state after the event, hence none on a
  // release.
  void sendMouse(QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QPoint local = global - dialog.geometry().topLeft();
    QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(dialog.windowHandle(), &event);
  }
  QBorderlessDialog dialog;
};

TEST_F(BorderlessDialogTest, GeometryOfARealDialogGivesTheSameAnswers) {
  // Without a compositor (a bare X server) the dialog keeps no shadow margin.
  const int m = CompositingManagerRunning() ? 7 : 0;
  // With the margin this is x = 103, inside the shadow; without it x = 96, left of the window
  // altogether.
  EXPECT_EQ(dialog.HitTest({100 + m - 4, 150}), m ? HIT_TRANSPARENT : HIT_NOWHERE);
  EXPECT_EQ(dialog.HitTest({200, 120}), HIT_CAPTION);
  // Last row of the caption band: y = 139 with the margin, 132 without. The next row down is
  // client.
  EXPECT_EQ(dialog.HitTest({200, 100 + m + 1 + 31}), HIT_CAPTION);
  EXPECT_EQ(dialog.HitTest({200, 100 + m + 1 + 32}), HIT_CLIENT);
  EXPECT_EQ(dialog.HitTest({50, 50}), HIT_NOWHERE);
}

TEST_F(BorderlessDialogTest, CaptionPressMovesTheWindowAndClientPressDoesNot) {
  // No window manager answers a move request here, so the dialog moves itself.
  sendMouse(QEvent::MouseButtonPress, {200, 120}, Qt::LeftButton, Qt::LeftButton);
  sendMouse(QEvent::MouseMove, {230, 160}, Qt::NoButton, Qt::LeftButton);
  sendMouse(QEvent::MouseMove, {260, 170}, Qt::NoButton, Qt::LeftButton);
  sendMouse(QEvent::MouseButtonRelease, {260, 170}, Qt::LeftButton, Qt::NoButton);
  // The result is ignored because the check below reports the actual position on a timeout. The
  // pointer travels (60, 50) from press to release, taking the dialog from (100, 100) to (160,
  // 150).
  processEventsUntil([&] { return dialog.pos() == QPoint(160, 150); });
  EXPECT_EQ(dialog.pos(), QPoint(160, 150));

  // After the release, moves do nothing; a client press never moves.
  sendMouse(QEvent::MouseMove, {300, 300}, Qt::NoButton, Qt::NoButton);
  // 100 pixels below the dialog's top is past the caption band, which ends at 40 at the latest.
  QPoint client = dialog.pos() + QPoint(100, 100);
  sendMouse(QEvent::MouseButtonPress, client, Qt::LeftButton, Qt::LeftButton);
  sendMouse(QEvent::MouseMove, client + QPoint(40, 40), Qt::NoButton, Qt::LeftButton);
  sendMouse(QEvent::MouseButtonRelease, client + QPoint(40, 40), Qt::LeftButton, Qt::NoButton);
  // Lets any pending move take effect, so that an unwanted one would show in the check.
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog.pos(), QPoint(160, 150));
}

TEST_F(BorderlessDialogTest, DoubleClickInTheCaptionBandSignalsOnce) {
  // The spy must be connected before the first double click to count it.
  QSignalSpy spy(&dialog, &QBorderlessDialog::NCLButtonDoubleClick);
  sendMouse(QEvent::MouseButtonDblClick, {200, 120}, Qt::LeftButton, Qt::LeftButton);
  sendMouse(QEvent::MouseButtonDblClick, {200, 200}, Qt::LeftButton, Qt::LeftButton);  // client: none
  EXPECT_EQ(spy.count(), 1);
}

// The shadow margin is translucent: where nothing composites the window, X11
// shows it black, so the dialog drops it. On the X server the test starts a
// compositor (xcompmgr) to see the shadow come back.
TEST(WindowShadow, DrawnOnlyWhereSomethingCompositesIt) {
  // Reads the three settings that have to change together: the layout margin, the translucent
  // background and the shadow effect. The dialogs below are never shown, so this is the state that
  // construction alone leaves.
  auto shadowOf = [](QBorderlessDialog& d) {
    return std::make_tuple(d.layout()->contentsMargins().left(), d.testAttribute(Qt::WA_TranslucentBackground),
                           qobject_cast<QGraphicsDropShadowEffect*>(d.graphicsEffect()) != nullptr);
  };
  if (QGuiApplication::platformName() != "xcb") {
    QBorderlessDialog offscreen;
    EXPECT_EQ(shadowOf(offscreen), std::make_tuple(7, true, true)) << "offscreen pixels keep their alpha";
    return;
  }
  // The bare case means nothing if a compositor is already running, so stop here.
  ASSERT_FALSE(CompositingManagerRunning()) << "a bare Xvfb has no compositor";
  {
    QBorderlessDialog bare;
    EXPECT_EQ(shadowOf(bare), std::make_tuple(0, false, false));
  }

  const QString xcompmgr = QStandardPaths::findExecutable("xcompmgr");
  // Skipping returns from the test, but the checks without a compositor have already run by now.
  if (xcompmgr.isEmpty()) GTEST_SKIP() << "xcompmgr is not installed (package xcompmgr)";
  QProcess compositor;
  compositor.start(xcompmgr, QStringList());
  ASSERT_TRUE(compositor.waitForStarted());
  // A started process has not necessarily taken over compositing yet, so poll for it. This is not
  // a fatal check, so the compositor is still shut down below if it fails.
  EXPECT_TRUE(processEventsUntil([] { return CompositingManagerRunning(); }));
  {
    // A new dialog is built for this state, after the compositor has been detected.
    QBorderlessDialog composited;
    EXPECT_EQ(shadowOf(composited), std::make_tuple(7, true, true));
  }
  // Stop the compositor and wait until it is no longer detected, so that later tests on the same
  // display start without one.
  compositor.terminate();
  compositor.waitForFinished();
  EXPECT_TRUE(processEventsUntil([] { return !CompositingManagerRunning(); }));
}

}  // namespace
