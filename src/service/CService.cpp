/*
 * Runs the service's life from start to stop: run() starts the device and power monitors, the
 * request pipe and the server thread, then waits on m_events until a stop arrives and takes
 * everything down in a fixed order. Monitor callbacks become service controls, handled by
 * deviceEventHandler and powerEventHandler; disk changes go on to worker threads that update the
 * disk tree and then notify the observers. m_lock guards the status, the notification flags and
 * the observer list. doStop only asks the threads to end, and run() joins them without holding
 * that lock.
 */
#include "service/CService.h"

#include <chrono>
#include <condition_variable>
#include <system_error>

#include "common/CLogger.h"
#include "common/CNotifyServer.h"
#include "common/CScopeTracer.h"
#include "common/Configuration.h"
#include "common/LogLevels.h"
#include "common/PipeNames.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "platform/dokan/Dokan.h"
#include "service/RequestAuthority.h"
#include "service/RequestHandlers.h"
#include "service/ServiceDisks.h"

namespace {

// Together with the pause below this bounds the wait for the driver: 64 checks of 100 ms, so about
// 6.4 seconds before serverThread goes on regardless.
constexpr int kDokanChecks = 64;
constexpr std::chrono::milliseconds kDokanCheckPause{100};
constexpr std::chrono::milliseconds kRunLoopWait{1000};
constexpr uint32_t kAwayModeRequest = ES_CONTINUOUS | ES_AWAYMODE_REQUIRED | ES_SYSTEM_REQUIRED;

void logService(const char* text) { CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "%s\n", text); }

void notifyAll(const std::vector<INotification*>& observers, uint32_t kind) {
  for (INotification* observer : observers)
    if (observer) observer->notify(kind);
}

// Device workers are detached; the stop sequence waits until none is left so
// that none of them outlives the disk tree.
std::mutex g_workersLock;
std::condition_variable g_workersDone;
int g_workers = 0;

// Counts one worker for as long as the object lives. The starter creates it before the thread and
// shares it with the lambda, so the count cannot read 0 while a thread is about to begin. If the
// thread fails to start, dropping both references takes the count back.
class WorkerCount {
 public:
  WorkerCount() {
    std::lock_guard<std::mutex> guard(g_workersLock);
    ++g_workers;
  }
  ~WorkerCount() {
    std::lock_guard<std::mutex> guard(g_workersLock);
    if (--g_workers == 0) g_workersDone.notify_all();
  }
};

// Returns the moment the count is 0, so no new worker may be possible by then; run() therefore
// stops the disk monitor first. With no worker running it returns at once.
void waitForWorkers() {
  std::unique_lock<std::mutex> guard(g_workersLock);
  g_workersDone.wait(guard, [] { return g_workers == 0; });
}

}  // namespace

CNotifyServer& pipeServer() {
  // Every local user reaches the request pipe; each request is authorised.
  static CNotifyServer* server = new CNotifyServer([] {
    platform::NamedPipeServer::Options options;
    options.everyLocalUser = true;
    return options;
  }());  // never destroyed: the server thread may outlive main
  return *server;
}

CService* CService::instance() {
  static CService* service = new CService();
  return service;
}

CService::CService() {
  m_status.serviceType = 0x10;
  m_status.currentState = platform::SERVICE_STOPPED;
  m_status.controlsAccepted = kControlsAccepted;
  m_status.waitHint = kWaitHint;
}

platform::ServiceStatus CService::status() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_status;
}

void CService::setStartPending() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_status.currentState = platform::SERVICE_START_PENDING;
  m_stopRequested = false;
}

bool CService::registerStatusHandle() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_statusHandle = platform::registerServiceCtrlHandlerEx(kServiceName, &serviceControlHandler, nullptr);
  return m_statusHandle != nullptr;
}

// On failure the service stops itself: the status is marked stopped with specific exit code 1 and
// doStop is called, without trying to report again. doStop then takes m_lock a second time, which
// is why the mutex must be recursive.
bool CService::report() {
  uint32_t error = 0;
  if (platform::setServiceStatus(m_statusHandle, m_status, error)) return true;
  m_status.currentState = platform::SERVICE_STOPPED;
  m_status.win32ExitCode = platform::WIN_SERVICE_SPECIFIC_ERROR;
  m_status.serviceSpecificExitCode = 1;
  SERVICE_ERROR(1215, "Something went wrong. Can't update status. Error code is %d", static_cast<int>(error));
  doStop();
  return false;
}

bool CService::reportStatus(uint32_t& error) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return platform::setServiceStatus(m_statusHandle, m_status, error);
}

void CService::reportFailedStatus() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_status.currentState = platform::SERVICE_STOPPED;
  m_status.win32ExitCode = platform::WIN_SERVICE_SPECIFIC_ERROR;
  m_status.serviceSpecificExitCode = 1;
  uint32_t error = 0;
  platform::setServiceStatus(m_statusHandle, m_status, error);
}

// For example, with check point 4, setStatus(-1, -1) keeps the state and reports 5, while
// setStatus(SERVICE_RUNNING, 0) changes the state and starts again at 0. A failed report ends in
// doStop, so a call here can begin a stop.
void CService::setStatus(int32_t state, int32_t checkPoint) {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (state >= 0) m_status.currentState = static_cast<uint32_t>(state);
  if (checkPoint < 0)
    ++m_status.checkPoint;
  else
    m_status.checkPoint = static_cast<uint32_t>(checkPoint);
  report();
}

void CService::reportControlHandled() { setStatus(-1, -1); }

void CService::stop() {
  CScopeTracer tracer("CService::stop()", 0, LOG_LEVEL_SERVICE);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  doStop();
}

// Can also be reached from a failed status report inside run(). Clearing the notification flags
// makes a second call skip the monitors already asked to stop.
void CService::doStop() {
  CScopeTracer tracer("CService::doStop", 0, LOG_LEVEL_SERVICE);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  m_stopRequested = true;
  m_events.set(ServiceEvents::Stop);
  pipeServer().shutDown();
  stopDeviceNotifications();
  if (m_powerNotification) m_powerEvents.requestStop();  // joined by the stop sequence
  m_powerNotification = false;
  pipeServer().notify(2);
}

void CService::startDeviceNotifications() {
  // Disks on USB arrive as block devices like any other: the disk-class events
  // below report them, so the USB registration needs nothing of its own.
  m_usbNotification = true;
  // The broadcast lives on this callback's stack, so nothing that outlasts the callback may keep a
  // pointer to it; the workers take the name by value. Every kind other than Arrival is delivered
  // as a completed removal.
  uint32_t error = m_diskEvents.start([](const platform::DiskEvent& event) {
    if (event.kind == platform::DiskEvent::Kind::Arrival) {
      DeviceBroadcastInterface broadcast;
      broadcast.classGuid = kDiskDeviceClass;
      broadcast.name = platform::utf8ToUtf16(event.devicePath);
      platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEARRIVAL, &broadcast);
    } else {
      DeviceBroadcastHandle broadcast;
      broadcast.devicePath = platform::utf8ToUtf16(event.devicePath);
      platform::deliverServiceControl(platform::SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, &broadcast);
    }
  });
  m_diskNotification = error == 0;
  if (!m_diskNotification)
    SERVICE_ERROR(762, "Can not register service for catching disk device events. Error code is %d",
                  static_cast<int>(error));
}

void CService::stopDeviceNotifications() {
  // Only asked here: the event thread may be waiting for the service lock that
  // the caller holds. The run loop's stop sequence joins it.
  m_usbNotification = false;
  if (m_diskNotification) m_diskEvents.requestStop();
  m_diskNotification = false;
}

void CService::run() {
  // registerStatusHandle must have succeeded before run(), or no state could be reported. Nothing
  // has been started yet, so there is nothing to take down.
  if (!m_statusHandle) {
    SERVICE_ERROR(728, "Service is not initialized");
    return;
  }
  // Mounts of an earlier run whose server is gone would keep their letters busy.
  if (int dead = platform::dokan::cleanupDeadMounts())
    CLogger::instance().report(0, 0, LOG_LEVEL_SERVICE, "Detached %d dead mounts\n", dead);

  {
    // Held until the flags are set, so a device event that arrives meanwhile waits at the lock in
    // deviceEventHandler.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    startDeviceNotifications();
    // Sleep and wake-up come as power-event controls, on the power thread.
    m_powerNotification = m_powerEvents.start([](platform::PowerEventMonitor::Event event) {
                            uint32_t type = event == platform::PowerEventMonitor::Event::Suspend
                                                ? PBT_APMSUSPEND
                                                : PBT_APMRESUMESUSPEND;
                            platform::deliverServiceControl(platform::SERVICE_CONTROL_POWEREVENT, type, nullptr);
                          }) == 0;
    if (m_powerNotification) platform::setThreadExecutionState(kAwayModeRequest);
  }

  // The gate goes in before the server starts, so that no request is handled without
  // authoriseRequest.
  pipeServer().setGate(authoriseRequest);
  bool started = pipeServer().start(kRequestPipeName, makeHandlerTable());
  if (started) {
    {
      // Workers started before this point copied a list without the pipe server, so they do not
      // notify it.
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      m_observers.push_back(&pipeServer());
    }
    try {
      m_serverThread = std::thread(serverThread);
    } catch (const std::system_error&) {
      started = false;
    }
  }

  if (started) {
    setStatus(platform::SERVICE_RUNNING, 0);
    for (;;) {
      // Each wait is bounded to a second, and a result that is none of the three events just goes
      // round again. The execution state is changed here so that the thread that made the request
      // also withdraws it.
      int event = m_events.wait(kRunLoopWait);
      if (event == ServiceEvents::Stop) break;
      if (event == ServiceEvents::AwayMode) platform::setThreadExecutionState(ES_CONTINUOUS);
      if (event == ServiceEvents::Resume) platform::setThreadExecutionState(kAwayModeRequest);
    }
  }

  // Stop sequence.
  setStatus(platform::SERVICE_STOP_PENDING, 0);
  // These stops are made without m_lock, since an event thread may need it to finish its handler.
  // Once the disk monitor has ended it can start no new worker, and only then can the count be
  // waited down to 0.
  m_diskEvents.stop();
  m_powerEvents.stop();
  waitForWorkers();
  // Volumes go first, so that a request still being handled cannot hold a
  // mount up. The handler is safe meanwhile: it holds its group and volume by
  // shared pointers, a volume it is mounting is unmounted by the group once
  // that mount is done, and a detached volume takes no new mount.
  service_disks::unmount(service_disks::kInfinite);
  service_disks::clearTree();
  if (m_serverThread.joinable()) m_serverThread.join();
  // The server thread may have built the tree after it was cleared (the first
  // build at start, or a refresh request it was handling); take that down too.
  service_disks::unmount(service_disks::kInfinite);
  service_disks::clearTree();
  setStatus(platform::SERVICE_STOPPED, 0);
}

// Needs m_lock held, as m_observers is read here. The worker gets a copy of the list, so it does
// not need the lock itself.
void CService::startArrivalWorker(std::u16string deviceName) {
  std::vector<INotification*> observers = m_observers;
  auto worker = std::make_shared<WorkerCount>();
  // Called on the disk-event thread: a failure to start must not end it.
  try {
    std::thread([deviceName = std::move(deviceName), observers, worker] {
      service_disks::attachDevice(deviceName);
      notifyAll(observers, 1);
    }).detach();
  } catch (const std::system_error& e) {
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Can not start a disk arrival worker: %s\n", e.what());
  }
}

// An empty path ends the worker without a detach or a notification. With wait set, the caller
// joins while still holding m_lock; this works because the worker uses its own copy of the
// observers, and it would deadlock if the worker ever took that lock.
void CService::runRemovalWorker(std::u16string devicePath, bool forget, bool wait) {
  std::vector<INotification*> observers = m_observers;
  auto worker = std::make_shared<WorkerCount>();
  std::thread thread;
  try {
    thread = std::thread([devicePath = std::move(devicePath), forget, observers, worker] {
      if (devicePath.empty()) return;
      service_disks::detachDevice(devicePath, forget);
      notifyAll(observers, 1);
    });
  } catch (const std::system_error& e) {
    CLogger::instance().report(0, 0, LOG_LEVEL_ERROR, "Can not start a disk removal worker: %s\n", e.what());
    return;
  }
  if (wait)
    thread.join();
  else
    thread.detach();
}

void CService::deviceEventHandler(uint32_t eventType, void* eventData) {
  CScopeTracer tracer("CService::deviceEventHandler()", 0, LOG_LEVEL_SERVICE);
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // eventData must begin with the broadcast header. deviceType has to be checked before each
  // downcast, as it tells which structure the header belongs to.
  auto* header = static_cast<DeviceBroadcastHeader*>(eventData);
  switch (eventType) {
    case DBT_DEVICEARRIVAL: {
      logService("DBT_DEVICEARRIVAL");
      if (!header) {
        SERVICE_ERROR(958, "pEventData is nullptr");
        return;
      }
      if (header->deviceType != DBT_DEVTYP_DEVICEINTERFACE) return;
      auto* broadcast = static_cast<DeviceBroadcastInterface*>(header);
      if (broadcast->classGuid == kDiskDeviceClass) startArrivalWorker(broadcast->name);
      return;
    }
    // Waits for the worker, so the detach has returned before the query is answered. The completed
    // removal below does not wait, as the device is already gone.
    case DBT_DEVICEQUERYREMOVE:
      logService("DBT_DEVICEQUERYREMOVE");
      if (!header) {
        SERVICE_ERROR(1023, "pEventData is nullptr");
        return;
      }
      if (header->deviceType == DBT_DEVTYP_HANDLE)
        runRemovalWorker(static_cast<DeviceBroadcastHandle*>(header)->devicePath, true, true);
      return;
    case DBT_DEVICEQUERYREMOVEFAILED: logService("DBT_DEVICEQUERYREMOVEFAILED"); return;
    case DBT_DEVICEREMOVEPENDING: logService("DBT_DEVICEREMOVEPENDING"); return;
    case DBT_DEVICEREMOVECOMPLETE:
      logService("DBT_DEVICEREMOVECOMPLETE");
      if (!header) {
        SERVICE_ERROR(1006, "pEventData is nullptr");
        return;
      }
      if (header->deviceType == DBT_DEVTYP_HANDLE)
        runRemovalWorker(static_cast<DeviceBroadcastHandle*>(header)->devicePath, true, false);
      return;
    case DBT_CUSTOMEVENT: {
      if (!header) {
        SERVICE_ERROR(1040, "pEventData is nullptr");
        return;
      }
      if (header->deviceType != DBT_DEVTYP_HANDLE) return;
      auto* broadcast = static_cast<DeviceBroadcastHandle*>(header);
      if (broadcast->eventGuid == kMediaArrival) {
        logService("device event: GUID_IO_MEDIA_ARRIVAL");
        startArrivalWorker(broadcast->devicePath);
      } else if (broadcast->eventGuid == kMediaRemoval) {
        logService("device event: GUID_IO_MEDIA_REMOVAL");
        runRemovalWorker(broadcast->devicePath, false, true);
      }
      return;
    }
    default: return;
  }
}

// Returns 0 when the event was handled or does not matter here, otherwise the result of the
// unmount; the notification and AwayMode follow only a result of 0. It does not take m_lock, so an
// unmount with its limit of 20 seconds does not hold up status reports.
uint32_t CService::powerEventHandler(uint32_t eventType, void* eventData) {
  CScopeTracer tracer("CService::powerEventHandler", 0, LOG_LEVEL_SERVICE);
  switch (eventType) {
    case PBT_APMQUERYSUSPEND:
    case PBT_APMSUSPEND: {
      uint32_t result = service_disks::unmount(kPowerUnmountLimitMs);
      if (result == 0) pipeServer().notify(1);
      return result;
    }
    case PBT_APMQUERYSUSPENDFAILED:
    case PBT_APMRESUMECRITICAL:
    case PBT_APMRESUMESUSPEND:
      service_disks::mount();
      pipeServer().notify(1);
      m_events.set(ServiceEvents::Resume);
      return 0;
    case PBT_POWERSETTINGCHANGE: {
      auto* setting = static_cast<PowerBroadcastSetting*>(eventData);
      if (!setting || !(setting->powerSetting == kAwayModeSetting) || setting->data != 1) return 0;
      uint32_t result = service_disks::unmount(kPowerUnmountLimitMs);
      if (result == 0) {
        pipeServer().notify(1);
        m_events.set(ServiceEvents::AwayMode);
      }
      return result;
    }
    default: return 0;
  }
}

// The tree is built before run() begins to serve, so the first request finds it in place. A driver
// that does not show up only delays this: the tree is built all the same.
int serverThread() {
  for (int check = 0; check < kDokanChecks; ++check) {
    if (platform::isDokanDriverRunning()) break;
    platform::sleepFor(kDokanCheckPause);
  }
  service_disks::createTree();
  pipeServer().notify(1);
  pipeServer().run();
  return 0;
}
