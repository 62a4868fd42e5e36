/*
 * Runs the slow service calls on pool threads and hands their results back through two future
 * watchers, one for lists and one for both mounting and unmounting. A Start method checks
 * IsRunning, then gives its watcher a future; when that finishes, the matching slot emits the
 * result. Checking and starting take no lock, so the Start methods must be called from the thread
 * that owns this object.
 */
#include "CPipeTasks.h"

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "CAnalyticsSender.h"
#include "ServiceLayer.h"
#include "common/MounterError.h"

namespace {

ListTaskResult listTask() {
  ListTaskResult result;
  result.status = ServiceLayer::GetVolumesList(result.list);
  if (result.status != 0) result.list.clear();
  return result;
}

uint32_t mountTask(DisksControlItemData row, std::u16string mountPoint, bool readOnly,
                   std::shared_ptr<CAnalyticsSender> sender) {
  uint32_t status = ServiceLayer::MountVolume(row, mountPoint, readOnly);
  if (sender) sender->SendMountOperation(readOnly, status);
  return status;
}

uint32_t unmountTask(DisksControlItemData row, std::shared_ptr<CAnalyticsSender> sender) {
  uint32_t status = ServiceLayer::UnmountVolume(row);
  if (sender) sender->SendUnmountOperation(status);
  return status;
}

}  // namespace

CPipeTasks::CPipeTasks(std::shared_ptr<CAnalyticsSender> sender, QObject* parent)
    : QObject(parent), m_sender(std::move(sender)) {
  connect(&m_listWatcher, &QFutureWatcherBase::finished, this, &CPipeTasks::onListFinished);
  connect(&m_mountWatcher, &QFutureWatcherBase::finished, this, &CPipeTasks::onMountFinished);
}

// The order matters: disconnecting first keeps a late finish out of the slots, cancelling drops
// what is still queued, and waiting keeps the watchers alive until a running call returns.
CPipeTasks::~CPipeTasks() {
  // Results that arrive now have nobody to go to.
  m_listWatcher.disconnect(this);
  m_mountWatcher.disconnect(this);
  m_listWatcher.cancel();
  m_mountWatcher.cancel();
  m_listWatcher.waitForFinished();
  m_mountWatcher.waitForFinished();
}

bool CPipeTasks::IsRunning() const { return m_listWatcher.isRunning() || m_mountWatcher.isRunning(); }

bool CPipeTasks::StartList() {
  if (IsRunning()) return false;
  m_listWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), listTask));
  return true;
}

bool CPipeTasks::StartMount(const DisksControlItemData& row, const std::u16string& mountPoint, bool readOnly) {
  if (IsRunning()) return false;
  m_mountWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), mountTask, row, mountPoint, readOnly,
                                             m_sender));
  return true;
}

bool CPipeTasks::StartUnmount(const DisksControlItemData& row) {
  if (IsRunning()) return false;
  m_mountWatcher.setFuture(QtConcurrent::run(QThreadPool::globalInstance(), unmountTask, row, m_sender));
  return true;
}

void CPipeTasks::onListFinished() {
  // A cancelled future also reports finished, but holds no result to read.
  if (m_listWatcher.isCanceled()) return;
  ListTaskResult result = m_listWatcher.result();
  // Another failure than MOUNTER_CANT_CONNECT gives an empty list with the flag still true.
  emit ListFinishedSignal(result.list, result.status != MOUNTER_CANT_CONNECT);
}

void CPipeTasks::onMountFinished() {
  if (m_mountWatcher.isCanceled()) return;
  emit MountFinishedSignal(m_mountWatcher.result());
}
