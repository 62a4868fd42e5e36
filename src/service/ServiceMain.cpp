// Program entry, service dispatcher, service main and control handler.
#include <cstdio>
#include <memory>

#include "common/CFileOutput.h"
#include "common/CLogger.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/Registry.h"
#include "common/ServiceUtils.h"
#include "platform/DriveTable.h"
#include "platform/Paths.h"
#include "platform/Unicode.h"
#include "service/CService.h"

namespace {

constexpr const char* kProductTitle = "Tessory by Corvane Software (Preview)";

// Reduced logging only when the "Logging" value says 0.
void chooseLoggerMasks() {
  // Stays false when the key can't be opened, which leaves full logging on.
  bool reduced = false;
  HKEY key = nullptr;
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, productSubkey(kServiceSubkey),
                             platform::KEY_ALL_ACCESS | platform::KEY_WOW64_32KEY, &key) == 0) {
    uint32_t value = 1;
    // The read has to succeed and give 0; a missing or unreadable value counts as full logging.
    reduced = regReadDword(key, u"", kValueLogging, value) == REG_RESULT_OK && value == 0;
    platform::RegCloseKey(key);
  }
  if (reduced)
    CLogger::instance().setMasks(LOG_SERVICE_REDUCED_TRACE, LOG_SERVICE_REDUCED_LEVEL);
  else
    CLogger::instance().setMasks(LOG_SERVICE_FULL_TRACE, LOG_SERVICE_FULL_LEVEL);
}

}  // namespace

// Prepares the log and then hands over to the dispatcher. The result is 0 after a normal run, 1
// when the service can't start, or the log file's own error code.
int serviceMainEntry() {
  // A second instance on the same runtime directory would be refused by the
  // dispatcher; it must not recreate the running one's log on its way there.
  if (platform::isServiceInstanceRunning(kServiceName)) {
    std::fprintf(stderr, "Can't start service. Error - 0x%x\n", platform::WIN_SERVICE_ALREADY_RUNNING);
    return 1;
  }
  // The service's drive numbers are the ones the GUI shows; the GUI and its
  // disk tools read them from here.
  platform::DriveTable::instance().publishTo(platform::DriveTable::publishedFile());
  CLogger& logger = CLogger::instance();
  // Beside the program in a build tree: the tests read it there.
  std::string moduleFolder = platform::utf16ToUtf8(getModuleDirectory());
  // Drops one trailing slash, so "/opt/app/" becomes "/opt/app", but keeps a lone "/" from turning
  // into an empty path.
  if (moduleFolder.size() > 1 && moduleFolder.back() == '/') moduleFolder.pop_back();
  std::u16string logPath =
      platform::utf8ToUtf16(platform::programLogFolder(moduleFolder) + "/") + std::u16string(kServiceLogName);
  auto output = std::make_unique<CFileOutput>(logPath);
  // Opened before the logger takes ownership; on failure the dispatcher is never started.
  if (uint32_t error = output->open()) return static_cast<int>(error);
  logger.setOutput(std::move(output));
  logger.writeDirect(std::string(kProductTitle) + " " + platform::utf16ToUtf8(getProductVersion()) + "\n\n");
  // The masks have to be set before the first report call below; the title above is written
  // directly, without a level.
  chooseLoggerMasks();
  logger.report(0, 0, LOG_LEVEL_SERVICE, "Logger is initialized\n");
  return startServiceDispatcher();
}

// Gives the dispatcher serviceMain as its callback. Both failures, no service object or a refused
// dispatcher, are logged and return 1.
int startServiceDispatcher() {
  CService* service = CService::instance();
  if (!service) {
    SERVICE_ERROR(1236, "Can't start service. CService object is nullptr");
    return 1;
  }
  uint32_t error = 0;
  if (!platform::startServiceCtrlDispatcher(kServiceName, &serviceMain, error)) {
    SERVICE_ERROR(1248, "Can't start service. Error - 0x%x", error);
    return 1;
  }
  return 0;
}

// Start-up goes in a fixed order: pending state, control handler registration, first status
// report, then run. A failure on the way returns before run is reached.
void serviceMain(uint32_t, char16_t**) {
  CService* service = CService::instance();
  service->setStartPending();
  if (!service->registerStatusHandle()) {
    SERVICE_ERROR(1266, "RegisterServiceCtrlHandlerEx failed. Error code is 0x%X",
                  platform::WIN_FAILED_SERVICE_CONTROLLER_CONNECT);
    return;
  }
  uint32_t error = 0;
  // The handle is registered by now, so a failure here can still be followed by a failed status,
  // unlike the one above.
  if (!service->reportStatus(error)) {
    SERVICE_ERROR(1274, "SetServiceStatus failed. Error code is 0x%X", error);
    service->reportFailedStatus();
    return;
  }
  service->run();
}

// Routes each control to the service object. Apart from stop and shutdown, all controls, unknown
// ones included, end in reportControlHandled.
uint32_t serviceControlHandler(uint32_t control, uint32_t eventType, void* eventData, void*) {
  CService* service = CService::instance();
  uint32_t result = 0;
  switch (control) {
    case platform::SERVICE_CONTROL_STOP:
    // Returns at once, so reportControlHandled is not called after a stop has been asked for.
    case platform::SERVICE_CONTROL_SHUTDOWN: service->stop(); return 0;
    case platform::SERVICE_CONTROL_SESSIONCHANGE:
      CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "SERVICE_CONTROL_SESSIONCHANGE\n");
      break;
    // Nothing is taken back from the device handler, so a device event is answered with 0.
    case platform::SERVICE_CONTROL_DEVICEEVENT: service->deviceEventHandler(eventType, eventData); break;
    case platform::SERVICE_CONTROL_HARDWAREPROFILECHANGE:
      CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "SERVICE_CONTROL_HARDWAREPROFILECHANGE\n");
      break;
    case platform::SERVICE_CONTROL_POWEREVENT:
      CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "SERVICE_CONTROL_POWEREVENT with event type 0x%X\n",
                                 eventType);
      // The one control whose handler decides the value returned to the dispatcher.
      result = service->powerEventHandler(eventType, eventData);
      break;
    default: break;
  }
  service->reportControlHandled();
  return result;
}
