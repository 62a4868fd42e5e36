// The updater's build of the message box: its own sizes, palette and label
// fonts, no display scaling, and the two ways the updater uses it.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "GuiTestSupport.h"
#include "dialogs/CMessageDialog.h"

namespace {

// Runs `answer` on the dialog once its modal loop runs, then gives exec()'s result.
int execAnswering(CMessageDialog& dialog, const std::function<void(CMessageDialog*)>& answer) {
  // A zero timer fires when control returns to an event loop, so it can be armed before exec() and
  // still run inside it. An answer has to end the dialog, or exec() does not return and the test
  // hangs.
  QTimer::singleShot(0, &dialog, [&dialog, answer] {
    // ADD_FAILURE records the failure without leaving the lambda, so the answer still runs and
    // ends the modal loop.
    if (!dialog.isVisible()) ADD_FAILURE() << "the dialog is not shown";
    answer(&dialog);
  });
  return dialog.exec();
}

TEST(UpdaterMessageDialog, FormDiffersFromTheGuiBuild) {
  CMessageDialog dialog;
  EXPECT_EQ(dialog.ui.verticalLayoutWidget->geometry(), QRect(10, 10, 448, 261));
  EXPECT_EQ(dialog.ui.TitleLabel->minimumSize(), QSize(400, 0));
  EXPECT_EQ(dialog.ui.TextLabel->minimumSize(), QSize(400, 0));
  EXPECT_EQ(dialog.ui.TitleLabel->font().pointSize(), 11);
  EXPECT_EQ(dialog.ui.TextLabel->font().pointSize(), 10);
  // The member and the object name differ here: a search by the member's name, ButtonsLayout,
  // finds nothing.
  EXPECT_EQ(dialog.ui.ButtonsLayout->objectName(), "hboxLayout");
  EXPECT_EQ(dialog.findChild<QHBoxLayout*>("ButtonsLayout"), nullptr);
  // Qt keeps a separate colour for each group, so a palette set for the active state alone would
  // fail here.
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    EXPECT_EQ(dialog.palette().color(group, QPalette::Window), QColor(1, 144, 127));
    EXPECT_EQ(dialog.palette().color(group, QPalette::Base), QColor(1, 144, 127));
  }
  // Shared with the GUI's build: margins, spacing, button sizes and captions.
  int l, t, r, b;
  // The QRect below merely bundles the four margins for one comparison; right and bottom land in
  // its width and height.
  dialog.ui.MainLayout->getContentsMargins(&l, &t, &r, &b);
  EXPECT_EQ(QRect(l, t, r, b), QRect(24, 20, 24, 24));  // not scaled, whatever the display
  EXPECT_EQ(dialog.ui.MainLayout->spacing(), 8);
  EXPECT_EQ(dialog.ui.okButton->minimumSize(), QSize(120, 32));
  EXPECT_EQ(dialog.ui.okButton->text(), "OK");
  EXPECT_EQ(dialog.ui.cancelButton->text(), "Cancel");
}

TEST(UpdaterMessageDialog, ErrorMessageWrapsAtLeast400Wide) {
  CMessageDialog dialog;
  dialog.SetTitle("Installation has failed");
  dialog.SetText("Something go wrong.");
  dialog.ui.cancelButton->hide();
  EXPECT_EQ(dialog.ui.TextLabel->text(), "Something go wrong.");
  // Equal minimum and maximum sizes mean the dialog is fixed to its contents once the text is set.
  EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
  // 400 for the label's minimum width plus the left and right margins, 24 + 24, gives 448.
  EXPECT_GE(dialog.width(), 400 + 48);

  CMessageDialog longer;
  longer.SetTitle("Installation has failed");
  // A thousand characters have to wrap, so the extra text shows up as height.
  longer.SetText(QString("word ").repeated(200));
  EXPECT_GE(longer.ui.TextLabel->sizeHint().width(), 400);
  EXPECT_GT(longer.height(), dialog.height());
  EXPECT_EQ(longer.minimumSize(), longer.maximumSize());

  EXPECT_EQ(execAnswering(dialog, [](CMessageDialog* d) { d->ui.okButton->click(); }), 1);
}

TEST(UpdaterMessageDialog, RestartPromptAnswers) {
  // Builds a fresh dialog for each case; the caller owns it and puts it into a unique_ptr below.
  auto prompt = [] {
    auto* d = new CMessageDialog;
    d->SetTitle("To complete installation you need to restart computer");
    d->SetText("");
    d->ui.cancelButton->setText("Restart later");
    d->ui.okButton->setText("Restart now");
    return d;
  };
  // OK gives 1; Cancel, Escape and closing the window all give 0, so dismissing the prompt counts
  // as "Restart later".
  struct Case {
    const char* how;
    std::function<void(CMessageDialog*)> act;
    int result;
  } cases[] = {
      {"Restart now", [](CMessageDialog* d) { d->ui.okButton->click(); }, 1},
      {"Restart later", [](CMessageDialog* d) { d->ui.cancelButton->click(); }, 0},
      {"Escape", [](CMessageDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }, 0},
      {"close", [](CMessageDialog* d) { d->close(); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::unique_ptr<CMessageDialog> d(prompt());
    EXPECT_EQ(execAnswering(*d, c.act), c.result);
  }
}

}  // namespace
