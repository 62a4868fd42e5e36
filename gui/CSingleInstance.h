#pragma once
// The guard that lets tessgui run once per user: a lock the first instance
// holds while it runs, and the show event it waits on, which a second launch
// sets to make the first show its main window. Both live in the invoking
// user's runtime folder ("NAME.lock" and the event "NAME_SHOW"; see
// platform/UserRuntime.h), where no other user can make or hold them.
#include <QString>
#include <string>

#include "platform/NamedEvent.h"
#include "platform/UserRuntime.h"

class CSingleInstance {
 public:
  enum class Launch { First, Second };

  explicit CSingleInstance(std::string name);

  // Takes the lock (a lock a killed instance held is free again). Only a lock
  // held by a live instance means a second launch; any other failure is kept
  // for the log and this launch runs as the first.
  Launch Claim();

  // Why the guard could not be made, when it was not a second launch (empty
  // otherwise); the log is not open yet when Claim runs.
  const QString& ClaimError() const { return m_claimError; }
  // The first instance's show event: its listener waits on it.
  platform::NamedEvent& ShowEvent() { return m_show; }
  // A second launch: the first instance shows its main window.
  void AskFirstToShow() const;

 private:
  std::string m_name;
  platform::UserLock m_lock;
  platform::NamedEvent m_show;
  QString m_claimError;
};
