#pragma once
// Named auto-reset events ("Global\NAME"), as POSIX named semaphores "/NAME":
// the owner creates the event (anyone may open it) and waits on it; a setter
// opens it without creating it and posts once. A set wakes one wait. With
// TESSORY_ROOT set, the name carries a tag of that root, so that test runs do
// not meet each other's events.
#include <string>
#include <string_view>

namespace platform {

// "/NAME" (plus the root tag) for "Global\NAME", "Local\NAME" or "NAME"; empty
// for a name with '/' or nothing left.
std::string namedEventPath(std::u16string_view name);

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // CreateEventW (auto-reset, not signalled): opens or creates the event and
  // drops sets left over from an earlier owner. False when it cannot.
  bool create(std::u16string_view name);
  bool isOpen() const;
  // WaitForSingleObject(INFINITE): true once the event was set.
  bool wait();
  // Waits at most `milliseconds`; true when the event was set in that time.
  bool waitFor(int milliseconds);
  void close();

  // OpenEventW + SetEvent: false when no owner created the event.
  static bool set(std::u16string_view name);
  // Removes the name, as the last owner does when it ends: whoever still holds
  // the event keeps it, nobody opens it again. True when it is gone.
  static bool remove(std::u16string_view name);

 private:
  void* m_sem = nullptr;  // sem_t*
};

}  // namespace platform
