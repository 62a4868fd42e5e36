#pragma once
// The service object: status reports, the control handler's work (stop,
// device and power events), the run loop that owns the service's lifetime and
// the server thread that builds the disk tree and serves the request pipe.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/CLogger.h"
#include "common/IServer.h"
#include "common/LogLevels.h"
#include "platform/DeviceEvents.h"
#include "platform/PowerEvents.h"
#include "platform/ServiceControl.h"
#include "service/ServiceEvents.h"

class CNotifyServer;

// An error line of the service, with the line number it is known by.
#define SERVICE_ERROR(line, format, ...)                                                                 \
  CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "#####ERROR( src\\CService line %d ): " format "\n", \
                             line __VA_OPT__(, ) __VA_ARGS__)


// The service's request-pipe server, which also writes the notifications.
CNotifyServer& pipeServer();

class CService {
 public:
  static constexpr uint32_t kControlsAccepted = 0x45;  // stop, shutdown, power events
  static constexpr uint32_t kWaitHint = 30000;
  static constexpr uint32_t kPowerUnmountLimitMs = 20000;

  static CService* instance();

  void run();
  void stop();
  void doStop();
  // A negative state keeps the current one; a negative check point increments it.
  void setStatus(int32_t state, int32_t checkPoint);
  void deviceEventHandler(uint32_t eventType, void* eventData);
  uint32_t powerEventHandler(uint32_t eventType, void* eventData);

  // Service main and control handler.
  bool registerStatusHandle();
  bool hasStatusHandle() const { return m_statusHandle != nullptr; }
  // Under the service lock: increment the check point and report the status.
  void reportControlHandled();
  // Reports the status as it is (SetServiceStatus and nothing more).
  bool reportStatus(uint32_t& error);
  // Reports stopped with the service-specific exit code 1 (a status report failed).
  void reportFailedStatus();
  platform::ServiceStatus status();

  void setStartPending();

 private:
  CService();

  bool report();  // under m_lock
  void startDeviceNotifications();
  void stopDeviceNotifications();
  void startArrivalWorker(std::u16string deviceName);
  void runRemovalWorker(std::u16string devicePath, bool forget, bool wait);

  platform::ServiceStatus m_status;
  platform::SERVICE_STATUS_HANDLE m_statusHandle = nullptr;
  bool m_usbNotification = false;
  bool m_diskNotification = false;
  std::recursive_mutex m_lock;
  std::vector<INotification*> m_observers;
  ServiceEvents m_events;
  bool m_powerNotification = false;
  // Set by doStop, cleared when a start begins: a stop that came before the
  // pipe server was started must still reach it.
  bool m_stopRequested = false;

  platform::DiskEventMonitor m_diskEvents;
  platform::PowerEventMonitor m_powerEvents;
  std::thread m_serverThread;
};

// Thread procedures.
int serverThread();

// Program entry and the service-control glue (ServiceMain.cpp).
int serviceMainEntry();
int startServiceDispatcher();
void serviceMain(uint32_t argc, char16_t** argv);
uint32_t serviceControlHandler(uint32_t control, uint32_t eventType, void* eventData, void* context);
