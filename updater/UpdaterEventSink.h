#pragma once
// How the updater's worker threads (download, uninstall, install) report to
// its window. The window implements deliver() (with QCoreApplication::postEvent,
// which any thread may call) and is attached while it lives; a post to a
// window that is not attached is dropped. The workers are never joined and may
// outlive the window, so the lock that guards the attachment is never
// destroyed: not by the window, and not by the program's exit.
#include <cstdint>

// The window's event types.
enum UpdaterEventType : int {
  kEventInstallDone = 1001,        // installer result 0 or 1641
  kEventInstallRestart = 1002,     // installer result 3010
  kEventInstallFailed = 1003,      // any other installer result
  kEventDownloadProgress = 1007,   // bytes done and total
  kEventUpdateError = 1008,        // the download failed
  kEventReadyToInstall = 1009,     // the package is complete and closed
  kEventInstallNotAuthorised = 1010,  // the install helper's elevation was refused
};

class UpdaterEventSink {
 public:
  virtual ~UpdaterEventSink() = default;

  // Hands one event to the window's thread and returns at once. Called on a
  // worker thread with the post lock held: it must neither block nor post.
  // `done` and `total` are bytes, for kEventDownloadProgress only.
  virtual void deliver(int type, uint32_t done, uint32_t total) = 0;

  // From the window's constructor: posts to `sink` are delivered from now on.
  static void attach(UpdaterEventSink* sink);
  // From the window's destructor, before anything deliver() uses goes away:
  // waits for a post in progress; after it returns nothing reaches `sink`.
  static void detach(UpdaterEventSink* sink);
  // Delivers the event when `sink` is attached; false when it was dropped.
  static bool post(UpdaterEventSink* sink, int type, uint32_t done = 0, uint32_t total = 0);
};
