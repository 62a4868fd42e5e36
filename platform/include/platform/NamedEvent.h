#pragma once
// Named events of one user ("Global\NAME"), in the invoking user's runtime
// folder (platform/UserRuntime.h), where only that user and root can make or
// open anything. Each waiter has a FIFO of its own there, "NAME.PID.N" (mode
// 0600, the user's): setting the event writes a byte to every waiter's FIFO,
// so every waiter of that user wakes, and a FIFO nobody reads any more (its
// process was killed) is removed by the next setter. Another user's waiters
// are out of reach; only the package's removal, as root, sets every user's.
#include <string>
#include <string_view>

namespace platform {

// "NAME" for "Global\NAME", "Local\NAME" or "NAME"; empty for a name with '/',
// NUL or nothing left.
std::string namedEventBaseName(std::u16string_view name);

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // CreateEventW (not signalled): makes this process's waiter of
  // the invoking user's event. False when it cannot.
  bool create(std::u16string_view name);
  bool isOpen() const { return m_fd >= 0; }
  // WaitForSingleObject(INFINITE): true once the event was set. Sets are
  // counted: each one wakes one wait of every waiter.
  bool wait();
  // Waits at most `milliseconds`; true when the event was set in that time.
  bool waitFor(int milliseconds);
  // Sets this waiter alone (a thread that waits on it is woken to stop).
  bool setThis();
  // Removes this waiter's name, so that no setter finds it any more; the
  // waiter stays usable until close. For an exit that runs no destructor.
  void removeName();
  // Removes the name and closes.
  void close();
  // The waiter's FIFO ("" when not open).
  const std::string& path() const { return m_path; }

  // OpenEventW + SetEvent for the invoking user: wakes every waiter of that
  // user's event; false when none waits.
  static bool set(std::u16string_view name);
  // The same for every user whose folder this process can enter: the
  // package's removal and the updater's install close every user's GUI.
  static bool setEveryUser(std::u16string_view name);
  // Removes every user's waiters of the event (the package's removal, once
  // every waiter has ended). True when nothing of it is left.
  static bool removeEveryUser(std::u16string_view name);

 private:
  int m_fd = -1;
  int m_dirFd = -1;  // the folder the name is in, checked when made
  int m_cleanupSlot = -1;
  std::string m_path;
  std::string m_name;
};

}  // namespace platform
