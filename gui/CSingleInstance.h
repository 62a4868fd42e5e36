#pragma once
// The guard that lets tessgui run once per user: a shared segment that exists
// while the first instance runs, a lock around its test-and-create, and the
// listener lock a second launch releases to make the first show its window.
// SysV keys are machine-wide and every instance runs as root, so each key
// carries the invoking user's uid.
#include <QSharedMemory>
#include <QString>
#include <QSystemSemaphore>
#include <memory>

class CSingleInstance {
 public:
  enum class Launch { First, Second };

  // Keys are `baseName` + suffix + "_" + uid.
  CSingleInstance(const QString& baseName, unsigned long uid);
  ~CSingleInstance();

  // Releases a segment a dead instance left behind, then creates the segment
  // (holding this process id). Only an existing segment means a second launch;
  // any other failure is logged and this launch runs as the first.
  Launch Claim();

  // Why the segment could not be made, when it was not a second launch (empty
  // otherwise); the log is not open yet when Claim runs.
  const QString& ClaimError() const { return m_claimError; }
  QSystemSemaphore& ListenerLock() { return *m_listener; }
  QString Key(const char* suffix) const;

 private:
  QString m_base;
  QSystemSemaphore m_lock;
  QSharedMemory m_segment;
  std::unique_ptr<QSystemSemaphore> m_listener;
  QString m_claimError;
};
