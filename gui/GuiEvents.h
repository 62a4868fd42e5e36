#pragma once
// The custom events the GUI posts to its application object: the service's
// notifications, the close request and a request to show the main window.
// They are plain QEvents of these types; all are handled on the GUI thread.
#include <QEvent>

class QObject;

enum GuiEventType : int {
  kEventDevicesChanged = 1001,  // notification 6: the list is requested again
  kEventServiceStopping = 1002, // notification 8: the list is cleared
  kEventQuit = 1004,            // the close event was set
  kEventShowMainWindow = 1005,  // a second launch, or the tray popup
};

// Posts a new QEvent of `type` to `target` (Qt owns it); nothing when target is null.
void PostCustomEvent(QObject* target, int type);
