#pragma once
// The main window's list, mount and unmount requests as one-shot tasks on Qt's
// global thread pool: at most one runs at a time, and its result comes back on
// the GUI thread through a finished signal. A task touches nothing but its
// copied arguments; the service-connected flag is decided from the list
// task's status on the GUI thread. Destroying this object drops tasks that
// have not started and waits for a running one.
#include <QFutureWatcher>
#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DisksControlItemData.h"

class CAnalyticsSender;

struct ListTaskResult {
  std::vector<DisksControlItemData> list;  // empty when the request failed
  uint32_t status = 0;
};

class CPipeTasks : public QObject {
  Q_OBJECT

 public:
  explicit CPipeTasks(std::shared_ptr<CAnalyticsSender> sender, QObject* parent = nullptr);
  ~CPipeTasks() override;

  bool IsRunning() const;
  // Each starts only when no task runs; false when it did not start.
  bool StartList();
  bool StartMount(const DisksControlItemData& row, const std::u16string& mountPoint, bool readOnly);
  bool StartUnmount(const DisksControlItemData& row);

 signals:
  // serviceConnected: the request pipe was reachable (status other than 14).
  void ListFinishedSignal(const std::vector<DisksControlItemData>& list, bool serviceConnected);
  void MountFinishedSignal(unsigned status);

 private:
  void onListFinished();
  void onMountFinished();

  std::shared_ptr<CAnalyticsSender> m_sender;
  QFutureWatcher<ListTaskResult> m_listWatcher;
  QFutureWatcher<uint32_t> m_mountWatcher;
};
