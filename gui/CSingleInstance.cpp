#include "CSingleInstance.h"

#include <QCoreApplication>
#include <cstdint>


CSingleInstance::CSingleInstance(const QString& baseName, unsigned long uid)
    : m_base(baseName + "%1_" + QString::number(uid)),
      m_lock(Key("_LOCK"), 1, QSystemSemaphore::Open),
      m_segment(Key("_SMEM")) {}

CSingleInstance::~CSingleInstance() = default;

QString CSingleInstance::Key(const char* suffix) const { return m_base.arg(QString::fromLatin1(suffix)); }

CSingleInstance::Launch CSingleInstance::Claim() {
  m_lock.acquire();
  {
    // Attaching and detaching removes a segment nobody is attached to any more,
    // the one a killed instance leaves behind.
    QSharedMemory stale(Key("_SMEM"));
    if (stale.attach(QSharedMemory::ReadWrite)) stale.detach();
  }
  m_lock.release();

  Launch launch = Launch::First;
  m_lock.acquire();
  if (m_segment.create(8, QSharedMemory::ReadWrite)) {
    const uint64_t pid = static_cast<uint64_t>(QCoreApplication::applicationPid());
    auto* bytes = static_cast<unsigned char*>(m_segment.data());
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  } else if (m_segment.error() == QSharedMemory::AlreadyExists) {
    launch = Launch::Second;
  } else {
    m_claimError = m_segment.errorString();
  }
  m_lock.release();

  // A listener lock that survived a killed first instance still counts the
  // launches it took (the kernel gives a process's takes back when it dies):
  // the first instance starts it at 0 again and removes it when it ends.
  m_listener = std::make_unique<QSystemSemaphore>(
      Key("_LISTENER_LOCK"), 0, launch == Launch::First ? QSystemSemaphore::Create : QSystemSemaphore::Open);
  return launch;
}
