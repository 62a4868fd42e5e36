// The message box: its form, how it sizes itself, how it scales with the
// display, and what exec() returns for each way of closing it.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "X11Session.h"
#include "dialogs/CMessageDialog.h"

namespace {

// Runs `action` once the modal loop of the next dialog is running.
void whenShown(std::function<void(CMessageDialog*)> action) {
  // A zero-delay timer fires only when an event loop runs, so a call made just before exec() acts
  // inside the dialog's own loop. The action is captured by value because whenShown has returned
  // by then.
  QTimer::singleShot(0, [action] {
    // Hidden message dialogs and other windows are passed over, and the return ends the search at
    // the first visible match. The failure below is reached only when there is none.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<CMessageDialog*>(w); d && d->isVisible()) return action(d);
    ADD_FAILURE() << "no message dialog is shown";
  });
}

TEST(MessageDialog, FormTextsAndLook) {
  CMessageDialog dialog;
  dialog.SetTitle("Mount failed");
  dialog.SetText("Volume is busy");
  EXPECT_EQ(dialog.ui.TitleLabel->text(), "Mount failed");
  EXPECT_EQ(dialog.ui.TextLabel->text(), "Volume is busy");
  EXPECT_EQ(dialog.ui.okButton->text(), "OK");
  EXPECT_EQ(dialog.ui.cancelButton->text(), "Cancel");
  EXPECT_EQ(dialog.findChild<QLabel*>("TitleLabel"), dialog.ui.TitleLabel);
  EXPECT_EQ(dialog.findChild<QPushButton*>("okButton"), dialog.ui.okButton);
  EXPECT_TRUE(dialog.ui.TitleLabel->wordWrap());
  EXPECT_TRUE(dialog.ui.TextLabel->wordWrap());
  EXPECT_EQ(dialog.ui.TitleLabel->font().pointSize(), 11);
  EXPECT_TRUE(dialog.ui.okButton->isFlat());
  // A palette keeps a separate colour for each state, so the group is named in each lookup instead
  // of relying on the state the unshown button happens to have.
  EXPECT_EQ(dialog.ui.okButton->palette().color(QPalette::Active, QPalette::Button), QColor(0, 133, 115));
  EXPECT_EQ(dialog.ui.okButton->palette().color(QPalette::Disabled, QPalette::ButtonText), QColor(120, 120, 120));
  EXPECT_EQ(dialog.ui.cancelButton->palette().color(QPalette::Inactive, QPalette::Button), QColor(202, 202, 202));
  EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(53, 138, 202));
  EXPECT_TRUE(dialog.windowFlags() & Qt::FramelessWindowHint);
  // The expected value follows the session, so the test holds with and without a compositing
  // manager.
  EXPECT_EQ(dialog.testAttribute(Qt::WA_TranslucentBackground), CompositingManagerRunning());
  // OK is the last item of the buttons row, after Cancel.
  QHBoxLayout* buttons = dialog.ui.ButtonsLayout;
  // indexOf() gives -1 for a widget the layout does not hold. With three items, for example,
  // Cancel must be at 1 and OK at 2, which is also count() - 1.
  EXPECT_EQ(buttons->indexOf(dialog.ui.cancelButton) + 1, buttons->indexOf(dialog.ui.okButton));
  EXPECT_EQ(buttons->count() - 1, buttons->indexOf(dialog.ui.okButton));
}

TEST(MessageDialog, SizeIsFixedToTheHintAndGrowsWithTheText) {
  CMessageDialog shortBox;
  shortBox.SetTitle("Title");
  shortBox.SetText("One line.");
  // Equal minimum and maximum sizes are what makes the box fixed. It is never shown here, so the
  // setters alone must leave the size up to date.
  EXPECT_EQ(shortBox.minimumSize(), shortBox.maximumSize());
  EXPECT_EQ(shortBox.minimumSize(), shortBox.sizeHint());

  CMessageDialog longBox;
  longBox.SetTitle("Title");
  // The sentence has 50 characters, so twelve copies make 600, far more than one line of the label
  // holds.
  longBox.SetText(QString("A long message that has to wrap inside the label. ").repeated(12));
  EXPECT_EQ(longBox.minimumSize(), longBox.maximumSize());
  EXPECT_GT(longBox.maximumHeight(), shortBox.maximumHeight());
}

TEST(MessageDialog, MarginsAndSpacingScaleButButtonMinimumsDoNot) {
  float f = GetDpiScale();
  CMessageDialog dialog;
  QMargins m = dialog.ui.MainLayout->contentsMargins();
  // The order is left, top, right, bottom, and each product is cut to a whole number. At a scale
  // of 1.5 this gives 36, 30, 36 and 36, and a spacing of 12.
  EXPECT_EQ(m, QMargins(static_cast<int>(24 * f), static_cast<int>(20 * f), static_cast<int>(24 * f),
                        static_cast<int>(24 * f)));
  EXPECT_EQ(dialog.ui.MainLayout->spacing(), static_cast<int>(8 * f));
  EXPECT_EQ(dialog.ui.okButton->minimumSize(), QSize(120, 32));
  EXPECT_EQ(dialog.ui.cancelButton->minimumSize(), QSize(120, 32));
  // The form's layout now belongs to the content area, inside the shadow and the frame.
  EXPECT_NE(dialog.ui.MainLayout->parentWidget(), dialog.ui.verticalLayoutWidget);
  // The shadow margin is 7 pixels at every scale, unlike the form's margins above, and disappears
  // without a compositor.
  const int shadow = CompositingManagerRunning() ? 7 : 0;
  EXPECT_EQ(dialog.layout()->contentsMargins(), QMargins(shadow, shadow, shadow, shadow));
}

TEST(MessageDialog, ExecResults) {
  // One way of closing the box: the name printed on failure, the act itself and the result exec()
  // must give.
  struct Case {
    const char* what;
    std::function<void(CMessageDialog*)> action;
    int expected;
  };
  const Case cases[] = {
      {"OK", [](CMessageDialog* d) { d->ui.okButton->click(); }, 1},
      {"Cancel", [](CMessageDialog* d) { d->ui.cancelButton->click(); }, 0},
      {"Escape", [](CMessageDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0},
      {"close", [](CMessageDialog* d) { d->close(); }, 0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh dialog, so no result or hidden state carries over from the one
    // before.
    CMessageDialog dialog;
    dialog.SetTitle("Title");
    dialog.SetText("Text");
    // This must come before exec(), which blocks until the action has closed the dialog.
    whenShown(c.action);
    EXPECT_EQ(dialog.exec(), c.expected) << c.what;
  }
}

TEST(MessageDialog, ShowMessageBoxHasOnlyOkAndFallsBackToTheDisplayName) {
  // A null title must be replaced by the display name, while a given one must appear unchanged.
  for (auto [title, shown] : {std::pair{QString(), QString("Tessory by Corvane Software (Preview)")},
                              std::pair{QString("Unmount"), QString("Unmount")}}) {
    QString seenTitle;
    bool cancelHidden = false;
    // Capturing by reference works because ShowMessageBox blocks until the click, so these locals
    // are still alive. The values are copied out before the click, since the dialog belongs to the
    // call and is out of reach afterwards.
    whenShown([&](CMessageDialog* d) {
      seenTitle = d->ui.TitleLabel->text();
      cancelHidden = d->ui.cancelButton->isHidden();
      d->ui.okButton->click();
    });
    EXPECT_EQ(ShowMessageBox(nullptr, title, "You have to unmount volume first."), 1);
    EXPECT_EQ(seenTitle, shown);
    EXPECT_TRUE(cancelHidden);
  }
}

}  // namespace
