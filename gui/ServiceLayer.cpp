// Request pipe, notification pipe, close event and the GUI log.
#include "ServiceLayer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "GuiEvents.h"
#include "backoffice/src/BackOfficeManager.h"
#include "GuiHelpers.h"
#include "common/ByteOrder.h"
#include "common/CFileOutput.h"
#include "common/CLogger.h"
#include "common/CPipeClient.h"
#include "common/CServer.h"
#include "common/Configuration.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "platform/Crypto.h"
#include "platform/Paths.h"
#include "platform/NamedEvent.h"
#include "platform/NamedPipe.h"
#include "platform/System.h"
#include "platform/Unicode.h"
#include "platform/User.h"

namespace {

constexpr char kSource[] = "src\\ServiceLayer.cpp";
constexpr uint32_t kAnyKind = UINT32_MAX;
constexpr uint32_t kTraceError = 2;
constexpr uint32_t kTracePrintf = 5;

// Log line numbers of each failing step of an exchange (0: not logged).
struct Steps {
  int write, size, read, kind, status;
};

std::mutex g_pipeLock;
std::mutex g_appLock;
std::mutex g_logFolderLock;
std::string g_logFolder;  // set by Init
QObject* g_application = nullptr;
int g_devicesChangedType = -1;
int g_serviceStoppingType = -1;
int g_quitType = -1;
std::unique_ptr<CServer> g_notifyServer;

// The two threads also end well when the process ends by exit() without the
// GUI's own quit: Qt does that when its X server goes away, and a thread
// still joinable when its std::thread is destroyed ends the process in
// std::terminate instead.
struct NotifyThread {
  std::thread thread;
  ~NotifyThread() {
    if (!thread.joinable()) return;
    g_notifyServer->shutDown();  // declared before this object, so still there
    thread.join();
  }
};
NotifyThread g_notify;

// Blocked on the close event until the process ends: let go, never joined.
struct CloseThread {
  std::unique_ptr<std::thread> thread;
  ~CloseThread() {
    if (thread && thread->joinable()) thread->detach();
  }
};
CloseThread g_close;

void postToApplication(int type) {
  std::lock_guard<std::mutex> guard(g_appLock);
  if (type >= 0) PostCustomEvent(g_application, type);
}

void OnDevicesChangedNotify(platform::IPipeConnection&, const PipeRequest&) { postToApplication(g_devicesChangedType); }
void OnServiceStateNotify(platform::IPipeConnection&, const PipeRequest&) { postToApplication(g_serviceStoppingType); }

HandlerTable NotifyHandlers() {
  HandlerTable table;
  table[handlerSlot(NOTIFY_CHANGED)] = OnDevicesChangedNotify;
  table[handlerSlot(NOTIFY_STOPPING)] = OnServiceStateNotify;
  return table;
}

// Like the handle it stands for, the event stays open until the process ends.
std::atomic<platform::NamedEvent*> g_closeEvent{nullptr};
// This process's waiter of the event still has its name. Checked at exit.
std::atomic<bool> g_closeEventNamed{false};

// Also an atexit handler: Qt's xcb platform ends the process with exit() when
// the X server goes away, which is what a logout does. No destructor of the
// GUI's runs then, but the handlers of atexit do.
void RemoveCloseEventName() {
  if (g_closeEventNamed.exchange(false)) g_closeEvent.load()->removeName();
}

void CloseEventThread(platform::NamedEvent* event) {
  if (!event->wait()) return;
  postToApplication(g_quitType);
}

// One conversation under the pipe lock. `reply` holds the whole reply on 0.
uint32_t exchange(const PipeRequest& request, uint32_t expectedKind, const Steps& steps,
                  std::vector<uint8_t>& reply) {
  reply.clear();
  {
    std::lock_guard<std::mutex> guard(g_pipeLock);
    CPipeClient client(kRequestPipeName);
    if (uint32_t status = client.write(request)) {
      LogError(static_cast<int>(status), "", kSource, steps.write);
      return status;
    }
    uint32_t size = 0;
    if (uint32_t status = client.querySize(size)) {
      LogError(static_cast<int>(status), "", kSource, steps.size);
      return status;
    }
    reply.assign(size, 0);
    uint32_t count = 0;
    if (uint32_t status = client.read(reply, count)) {
      LogError(static_cast<int>(status), "", kSource, steps.read);
      reply.clear();
      return status;
    }
    reply.resize(count);
  }

  auto header = StatusReply::decode(reply);
  if (!header || (expectedKind != kAnyKind && header->kind != expectedKind)) {
    LogError(MOUNTER_TRANSACTION_ERROR, "", kSource, steps.kind);
    return MOUNTER_TRANSACTION_ERROR;
  }
  if (header->status != 0 && steps.status != 0) LogError(static_cast<int>(header->status), "", kSource, steps.status);
  return header->status;
}

// The request's bytes hold a secret; PipeRequest gives no mutable view of
// them, but every request here is a non-const object of ours.
void WipeRequest(PipeRequest& request) {
  platform::crypto::wipe(const_cast<uint8_t*>(request.bytes().data()), request.bytes().size());
}

}  // namespace

namespace ServiceLayer {

void Init(const std::string& buildTreeFolder) {
  {
    std::lock_guard<std::mutex> guard(g_logFolderLock);
    g_logFolder = platform::programLogFolder(buildTreeFolder.empty() ? "." : buildTreeFolder);
    // Installed, the log folder is root's: the desktop user's GUI logs in
    // the user's own data folder.
    if (!platform::isUserAnAdmin() && platform::isInstalledProgram(platform::programPath())) {
      const std::string own = platform::ownDataFolder();
      if (!own.empty() && platform::makeDirectories(own, 0700) == 0) g_logFolder = own;
    }
  }
  const std::u16string folder = platform::utf8ToUtf16(LogFolder() + "/");
  auto sink = std::make_unique<CFileOutput>(folder + std::u16string(kGuiLogName));
  sink->open();  // without a file the lines go nowhere and the GUI runs on
  CLogger& logger = CLogger::instance();
  logger.setOutput(std::move(sink));
  logger.writeDirect(GetProductDisplayName() + " " + platform::utf16ToUtf8(GetProductVersion()) + "\n\n");
  ProgramSettings settings;
  GetSettings(settings, true);
  logger.setMasks(settings.Logging ? 0xFFFFFFFF : kTraceError, settings.Logging ? 0xFFFFFFFF : 0);
  backoffice::BackOfficeManager::SetLogCallbacks(&LogPrintf, &LogError);
}

std::string LogFolder() {
  std::lock_guard<std::mutex> guard(g_logFolderLock);
  return g_logFolder.empty() ? platform::programLogFolder(".") : g_logFolder;
}

void Cleanup() { CLogger::instance().closeOutput(); }

void AttachApplication(QObject* application) {
  {
    std::lock_guard<std::mutex> guard(g_appLock);
    g_application = application;
  }
  if (application && !g_close.thread) {
    // Made before the thread starts, so that no exit can come between the
    // name's creation and the handler that removes it.
    auto* event = new platform::NamedEvent();
    g_closeEvent.store(event);
    if (event->create(kCloseEventName)) {
      static const bool handlerSet = std::atexit(RemoveCloseEventName) == 0;
      if (!handlerSet) LogPrintf("The close event's name may outlive an exit forced by Qt\n");
      g_closeEventNamed.store(true);
      g_close.thread = std::make_unique<std::thread>(CloseEventThread, event);
    }
  }
}

void DetachApplication() {
  {
    std::lock_guard<std::mutex> guard(g_appLock);
    g_application = nullptr;
  }
  // The thread stays blocked on the event until the process ends; the name
  // goes now, so that no setter finds a waiter that is gone.
  if (g_close.thread) {
    g_close.thread->detach();
    g_close.thread.reset();
    RemoveCloseEventName();
  }
}

void StartNotifyServer(int devicesChanged, int serviceStopping, int quit) {
  {
    std::lock_guard<std::mutex> guard(g_appLock);
    g_devicesChangedType = devicesChanged;
    g_serviceStoppingType = serviceStopping;
    g_quitType = quit;
  }
  if (devicesChanged > 0 && !g_notify.thread.joinable()) {
    // The desktop user's GUI serves it in the user's own runtime folder:
    // the shared one is root's.
    platform::NamedPipeServer::Options options;
    options.inOwnRuntimeFolder = true;
    if (!g_notifyServer) g_notifyServer = std::make_unique<CServer>(options);
    // The pipe is made here rather than on the server thread: it exists once
    // this returns, so a notification sent right after is not turned away.
    // One pipe per user, so that every user's GUI hears the service.
    if (g_notifyServer->start(notifyPipeNameOf(platform::invokingUserId()), NotifyHandlers()))
      g_notify.thread = std::thread([] { g_notifyServer->run(); });
  }
}

void StopNotifyServer() {
  if (!g_notify.thread.joinable()) return;
  g_notifyServer->shutDown();
  g_notify.thread.join();
}

uint32_t GetVolumesList(std::vector<DisksControlItemData>& list) {
  std::vector<uint8_t> reply;
  uint32_t status = exchange(PipeRequest::list(), REPLY_LIST, {1057, 1066, 1079, 1085, 1092}, reply);
  if (status != 0) return status;
  if (!ParseVolumesList(reply, list)) {
    LogError(MOUNTER_TRANSACTION_ERROR, "list reply does not hold what it counts", kSource, 1085);
    return MOUNTER_TRANSACTION_ERROR;
  }
  return 0;
}

uint32_t MountVolume(const DisksControlItemData& row, std::u16string_view mountPoint, bool readOnly) {
  // The request holds 259 characters and a NUL; a longer point is refused
  // rather than cut to another path.
  if (mountPoint.size() >= kMountPointUnits) {
    LogError(MOUNTER_BAD_MOUNT_POINT, "mount point too long", kSource, 1323);
    return MOUNTER_BAD_MOUNT_POINT;
  }
  std::vector<uint8_t> reply;
  return exchange(PipeRequest::mount(row.diskGuid, row.volumeGuid, readOnly, mountPoint), REPLY_MOUNT,
                  {1323, 1332, 1344, 1352, 1360}, reply);
}

uint32_t UnmountVolume(const DisksControlItemData& row) {
  std::vector<uint8_t> reply;
  return exchange(PipeRequest::unmount(row.diskGuid, row.volumeGuid), REPLY_UNMOUNT, {1385, 1394, 1407, 1415, 1423},
                  reply);
}

bool MakeUnlockRequest(const DisksControlItemData& row, UnlockSecret kind, std::u16string_view secret,
                       PipeRequest& request) {
  PipeRequest made(REQUEST_UNLOCK, kMountRequestLength);
  made.setDiskGuid(row.diskGuid);
  made.setVolumeGuid(row.volumeGuid);
  // Byte 40 says which secret the text field carries.
  made.setU32At(PipeRequest::kReadOnlyOffset, static_cast<uint32_t>(kind));
  const bool fits = made.setMountPoint(secret);
  if (fits) request = made;
  WipeRequest(made);
  return fits;
}

UnlockResult SendUnlock(PipeRequest& request) {
  std::vector<uint8_t> reply;
  UnlockResult result;
  result.status = exchange(request, REPLY_UNLOCK, {1500, 1509, 1518, 1527, 1536}, reply);
  WipeRequest(request);
  if (reply.size() == StatusReply::kSize && result.status == MOUNTER_NOT_IMPLEMENTED) {
    result.serviceTooOld = true;
    return result;
  }
  if (reply.empty()) return result;  // the pipe failed: its status stands
  std::optional<UnlockReply> decoded = UnlockReply::decode(reply);
  if (!decoded) {
    LogError(MOUNTER_TRANSACTION_ERROR, "unlock reply too short", kSource, 1545);
    result.status = MOUNTER_TRANSACTION_ERROR;
    return result;
  }
  result.hint = std::move(decoded->hint);
  return result;
}

uint32_t RefreshDisk(const GUID& diskGuid, int32_t diskNumber, int32_t volumeNumber) {
  std::vector<uint8_t> reply;
  return exchange(
      PipeRequest::reprobe(diskGuid, static_cast<uint32_t>(volumeNumber), static_cast<uint32_t>(diskNumber)),
      REPLY_REPROBE, {1449, 1458, 1469, 1477, 0}, reply);
}

uint32_t SetServiceLogging(bool on) { return SendRequest(PipeRequest::logging(on)); }

uint32_t SendRequest(const PipeRequest& request) {
  std::vector<uint8_t> reply;
  return exchange(request, kAnyKind, {574, 583, 596, 596, 603}, reply);
}

}  // namespace ServiceLayer

int LogError(int code, const char* message, const char* sourceFile, int line) {
  return CLogger::instance().report(0, kTraceError, 0, "#####ERROR %d ( %s %d ) %s\n", code, sourceFile, line,
                                    message);
}

int LogPrintf(const char* format, ...) {
  char text[CLogger::kLineSize];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // glibc gives the length the text needs, not -1, when it does not fit.
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return -1;
  if (length == 0) return 0;
  return CLogger::instance().report(0, kTracePrintf, 0, "%s\n", text);
}
