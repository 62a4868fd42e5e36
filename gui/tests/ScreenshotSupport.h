#pragma once
// Saves a picture of a window, as a person sees it, for review: the window
// drawn with its shadow over a plain desktop colour (as a compositing desktop
// shows it), and the X server's own pixels (without a compositor the shadow
// margin is black there). Used by the GUI's and the updater's screenshot
// programs, which scripts/screenshots runs under Xvfb at 96 and 144 dpi.
#include <gtest/gtest.h>

#include <QDir>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <chrono>
#include <cstdlib>

#include "DpiScaling.h"
#include "GuiTestSupport.h"

inline QString outputDir() {
  const char* dir = std::getenv("TESSGUI_SCREENSHOT_DIR");
  return dir ? QString::fromLocal8Bit(dir) : QDir::currentPath();
}

inline QString dpiTag() { return QString::number(static_cast<int>(GetDpiScale() * 96)) + "dpi"; }

// Shows the dialog at a fixed place and saves <name>_<dpi>.png (drawn over a
// desktop grey) and <name>_<dpi>_screen.png (the X server's pixels).
inline void savePictures(QWidget& dialog, const QString& name) {
  dialog.move(40, 40);
  dialog.show();
  ASSERT_TRUE(processEventsUntil([&] { return dialog.isVisible(); }));
  processEventsUntil([] { return false; }, std::chrono::milliseconds(300));

  // grab() leaves the window's own shadow effect out: draw it the same way.
  QPixmap drawn = dialog.grab();
  QImage picture(drawn.size(), QImage::Format_RGB32);
  picture.fill(QColor(228, 231, 235));
  QGraphicsScene scene;
  QGraphicsPixmapItem* item = scene.addPixmap(drawn);
  if (auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(dialog.graphicsEffect())) {
    auto* copy = new QGraphicsDropShadowEffect();
    copy->setBlurRadius(shadow->blurRadius());
    copy->setOffset(shadow->offset());
    copy->setColor(shadow->color());
    item->setGraphicsEffect(copy);
  }
  QRectF whole(QPointF(0, 0), QSizeF(drawn.size()));
  {
    QPainter painter(&picture);
    scene.render(&painter, whole, whole);
  }
  QString base = outputDir() + "/" + name + "_" + dpiTag();
  ASSERT_TRUE(picture.save(base + ".png"));

  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  QRect area = dialog.frameGeometry();
  QPixmap shown = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  ASSERT_TRUE(shown.save(base + "_screen.png"));

  QImage check(base + ".png");
  EXPECT_EQ(check.size(), dialog.size());
}
