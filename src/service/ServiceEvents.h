#pragma once
// The records that come with device and power controls, and the three
// auto-reset events the run loop waits on.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/Guid.h"

// Device event types (dbt.h).
enum : uint32_t {
  DBT_DEVICEARRIVAL = 0x8000,
  DBT_DEVICEQUERYREMOVE = 0x8001,
  DBT_DEVICEQUERYREMOVEFAILED = 0x8002,
  DBT_DEVICEREMOVEPENDING = 0x8003,
  DBT_DEVICEREMOVECOMPLETE = 0x8004,
  DBT_CUSTOMEVENT = 0x8006,
};
enum : uint32_t { DBT_DEVTYP_DEVICEINTERFACE = 5, DBT_DEVTYP_HANDLE = 6 };

// Power event types (PBT_*).
enum : uint32_t {
  PBT_APMQUERYSUSPEND = 0,
  PBT_APMQUERYSUSPENDFAILED = 2,
  PBT_APMSUSPEND = 4,
  PBT_APMRESUMECRITICAL = 6,
  PBT_APMRESUMESUSPEND = 7,
  PBT_POWERSETTINGCHANGE = 0x8013,
};

// SetThreadExecutionState flags.
enum : uint32_t {
  ES_SYSTEM_REQUIRED = 0x1,
  ES_AWAYMODE_REQUIRED = 0x40,
  ES_CONTINUOUS = 0x80000000,
};

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
constexpr GUID kUsbDeviceClass{0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
constexpr GUID kDiskDeviceClass{0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {D07433C0-A98E-11D2-917A-00A0C9068FF3} and {D07433C1-...}
constexpr GUID kMediaArrival{0xD07433C0, 0xA98E, 0x11D2, {0x91, 0x7A, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0xF3}};
constexpr GUID kMediaRemoval{0xD07433C1, 0xA98E, 0x11D2, {0x91, 0x7A, 0x00, 0xA0, 0xC9, 0x06, 0x8F, 0xF3}};
// GUID_SYSTEM_AWAYMODE {98A7F580-01F7-48AA-9C0F-44352C29E5C0}
constexpr GUID kAwayModeSetting{0x98A7F580, 0x01F7, 0x48AA, {0x9C, 0x0F, 0x44, 0x35, 0x2C, 0x29, 0xE5, 0xC0}};

// Every device event record starts with its device type.
struct DeviceBroadcastHeader {
  uint32_t deviceType = 0;
};

// DEV_BROADCAST_DEVICEINTERFACE: a device interface arrived (the name is the
// disk's device path here).
struct DeviceBroadcastInterface : DeviceBroadcastHeader {
  DeviceBroadcastInterface() { deviceType = DBT_DEVTYP_DEVICEINTERFACE; }
  GUID classGuid;
  std::u16string name;
};

// DEV_BROADCAST_HANDLE: an event on an open drive. The drive is named by its
// device path, which is what a drive handle stands for on this system.
struct DeviceBroadcastHandle : DeviceBroadcastHeader {
  DeviceBroadcastHandle() { deviceType = DBT_DEVTYP_HANDLE; }
  std::u16string devicePath;
  GUID eventGuid;  // DBT_CUSTOMEVENT only
};

// POWERBROADCAST_SETTING with a DWORD of data.
struct PowerBroadcastSetting {
  GUID powerSetting;
  uint32_t data = 0;
};

// Auto-reset events waited on as with WaitForMultipleObjects (any one).
class ServiceEvents {
 public:
  enum Event : unsigned { Stop = 0, AwayMode = 1, Resume = 2 };
  static constexpr int kTimedOut = -1;

  void set(Event event);
  // The lowest signalled event (which is reset), or kTimedOut.
  int wait(std::chrono::milliseconds timeout);

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  unsigned m_signalled = 0;
};
