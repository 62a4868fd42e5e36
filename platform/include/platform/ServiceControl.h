#pragma once
// The service control manager, shaped after the Windows calls a service makes.
// The service runs in the foreground: the dispatcher runs the service main on
// the calling thread, and SIGTERM or SIGINT deliver the stop control to the
// registered handler on a thread of its own, as the SCM would. Status reports
// are kept in $RUNTIME/<service>.status ("<state> <pid>"), and a lock file
// $RUNTIME/<service>.lock keeps a second instance from starting on the same
// runtime directory.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// SERVICE_STATUS
struct ServiceStatus {
  uint32_t serviceType = 0x10;  // own process
  uint32_t currentState = 1;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

enum ServiceState : uint32_t {
  SERVICE_STOPPED = 1,
  SERVICE_START_PENDING = 2,
  SERVICE_STOP_PENDING = 3,
  SERVICE_RUNNING = 4,
};

enum ServiceControlCode : uint32_t {
  SERVICE_CONTROL_STOP = 1,
  SERVICE_CONTROL_INTERROGATE = 4,
  SERVICE_CONTROL_SHUTDOWN = 5,
  SERVICE_CONTROL_DEVICEEVENT = 11,
  SERVICE_CONTROL_HARDWAREPROFILECHANGE = 12,
  SERVICE_CONTROL_POWEREVENT = 13,
  SERVICE_CONTROL_SESSIONCHANGE = 14,
};

constexpr uint32_t WIN_SERVICE_ALREADY_RUNNING = 1056;
constexpr uint32_t WIN_SERVICE_SPECIFIC_ERROR = 1066;
constexpr uint32_t WIN_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;

using ServiceMainFunction = void (*)(uint32_t argc, char16_t** argv);
// HandlerEx: (control, event type, event data, context) -> result.
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t eventType, void* eventData, void* context);

struct ServiceStatusHandleTag;
using SERVICE_STATUS_HANDLE = ServiceStatusHandleTag*;

// StartServiceCtrlDispatcherW with a one-entry table: takes the service's lock
// file and runs `serviceMain` on the calling thread until it returns. False,
// with `error` set, when another instance holds the lock (1056) or the runtime
// directory cannot be used.
bool startServiceCtrlDispatcher(std::u16string_view serviceName, ServiceMainFunction serviceMain, uint32_t& error);

// True when an instance of the service holds its lock file on this runtime
// directory (a dispatcher started now would be refused).
bool isServiceInstanceRunning(std::u16string_view serviceName);

// RegisterServiceCtrlHandlerExW: only inside the service main of the running
// dispatcher. From then on SIGTERM and SIGINT become SERVICE_CONTROL_STOP.
SERVICE_STATUS_HANDLE registerServiceCtrlHandlerEx(std::u16string_view serviceName, ServiceControlHandler handler,
                                                   void* context);

// SetServiceStatus: writes the status file. False (with `error`) when the
// handle is not the registered one or the file cannot be written.
bool setServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status, uint32_t& error);

// Hands a control to the registered handler as the SCM would (the event
// sources of this layer use it, and so may tests). 1063 when no handler is
// registered.
uint32_t deliverServiceControl(uint32_t control, uint32_t eventType, void* eventData);

// The status file of a service: "<state> <pid>"; false when it cannot be read.
bool readServiceStatusFile(std::u16string_view serviceName, uint32_t& state, int& pid);
std::string serviceStatusPath(std::u16string_view serviceName);

// The "Dokan" driver service counts as running when /dev/fuse can be opened.
bool isDokanDriverRunning();

// SetThreadExecutionState: nothing to ask of this system; the last flags are
// kept so that they can be read back. Returns the previous flags.
uint32_t setThreadExecutionState(uint32_t flags);
uint32_t lastThreadExecutionState();

}  // namespace platform
