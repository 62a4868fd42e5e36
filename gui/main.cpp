// tessgui: for now the service layer and its log around a Qt event loop; the
// tray and the main window are built on this.
#include <QApplication>

#include "backoffice/src/BackOfficeManager.h"
#include "GuiHelpers.h"
#include "ServiceLayer.h"

int main(int argc, char** argv) {
  QApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
  QApplication app(argc, argv);
  QApplication::setApplicationDisplayName(QString::fromStdString(GetProductDisplayName()));
  ServiceLayer::Init();
  backoffice::BackOfficeManager backOffice;
  backOffice.Initialize(1);
  ServiceLayer::SignInWithStoredCredentials(backOffice);
  ServiceLayer::AttachApplication(&app);
  ServiceLayer::StartNotifyServer(1001, 1002, 1004);
  int result = app.exec();
  ServiceLayer::StopNotifyServer();
  ServiceLayer::DetachApplication();
  ServiceLayer::Cleanup();
  return result;
}
