#pragma once
// How fast one user may guess: the service reads disks that no ordinary user
// can read, so an unlock must not become a quick oracle for trying passwords
// against a stolen disk. A user gets a few wrong secrets for a volume freely;
// after that, one more only once a pause has passed since the last. Root,
// who can read the disk itself, is not held back.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "common/Guid.h"
#include "common/ServiceUtils.h"

class UnlockThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kPause{30};

  // Whether `uid` may try a secret on `volume` at `now`.
  bool mayTry(std::uint32_t uid, const GUID& volume, Clock::time_point now);
  // What the try gave: a wrong secret counts; an unlock forgets the count.
  void note(std::uint32_t uid, const GUID& volume, bool wrong, bool unlocked, Clock::time_point now);

 private:
  struct Tries {
    int wrong = 0;
    Clock::time_point last;
  };
  struct KeyLess {
    bool operator()(const std::pair<std::uint32_t, GUID>& a, const std::pair<std::uint32_t, GUID>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return GuidLess()(a.second, b.second);
    }
  };
  std::mutex m_lock;
  std::map<std::pair<std::uint32_t, GUID>, Tries, KeyLess> m_tries;  // under m_lock
};
