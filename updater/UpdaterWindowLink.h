#pragma once
// How the updater's worker threads (download, uninstall, install) reach the
// window. A thread holds a shared_ptr to the link, so the link's lock lives as
// long as any thread may still take it; the window attaches itself when it is
// built and detaches in its destructor, under that lock. Every post checks,
// under the lock, that a window is attached: nothing is ever delivered to a
// window that is gone, and a thread that outlives the window simply finds no
// one to tell.
#include <cstdint>
#include <memory>
#include <mutex>

// The window's event numbers.
namespace updater_event {
inline constexpr int kInstalled = 1001;            // installer result 0 or 1641
inline constexpr int kInstalledRestart = 1002;     // installer result 3010
inline constexpr int kInstallFailed = 1003;        // any other installer result
inline constexpr int kUninstalled = 1004;          // uninstaller result 0 or 1641
inline constexpr int kUninstalledRestart = 1005;   // uninstaller result 3010
inline constexpr int kUninstallFailed = 1006;      // any other uninstaller result
inline constexpr int kProgress = 1007;             // download progress (done, total)
inline constexpr int kUpdateError = 1008;          // the download failed
inline constexpr int kReadyToInstall = 1009;       // the package is complete and closed
}  // namespace updater_event

// The window side. Called with the link's lock held, from any thread, so an
// implementation only queues (QCoreApplication::postEvent) and never blocks.
class IUpdaterWindowReceiver {
 public:
  virtual ~IUpdaterWindowReceiver() = default;
  // `done` and `total` are meaningful only for kProgress.
  virtual void receive(int type, uint64_t done, uint64_t total) = 0;
};

class UpdaterWindowLink {
 public:
  static std::shared_ptr<UpdaterWindowLink> create() { return std::make_shared<UpdaterWindowLink>(); }

  // Window side.
  void attach(IUpdaterWindowReceiver* window);
  void detach();

  // Thread side: false when no window is attached any more.
  bool post(int type);
  bool postProgress(uint64_t done, uint64_t total);
  bool windowAlive() const;

 private:
  mutable std::mutex m_lock;
  IUpdaterWindowReceiver* m_window = nullptr;
};
