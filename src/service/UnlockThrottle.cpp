#include "service/UnlockThrottle.h"

#include <iterator>

bool UnlockThrottle::mayTry(std::uint32_t uid, const GUID& volume, Clock::time_point now) {
  if (uid == 0) return true;
  std::lock_guard<std::mutex> guard(m_lock);
  auto found = m_tries.find({uid, volume});
  return found == m_tries.end() || found->second.wrong < kFreeTries || now - found->second.last >= kPause;
}

void UnlockThrottle::note(std::uint32_t uid, const GUID& volume, bool wrong, bool unlocked, Clock::time_point now) {
  if (uid == 0) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // Counts whose pause has long passed are forgotten, so that the table
  // holds only users who are guessing now.
  for (auto it = m_tries.begin(); it != m_tries.end();)
    it = now - it->second.last >= 10 * kPause ? m_tries.erase(it) : std::next(it);
  if (unlocked) {
    m_tries.erase({uid, volume});
    return;
  }
  if (!wrong) return;
  Tries& tries = m_tries[{uid, volume}];
  ++tries.wrong;
  tries.last = now;
}
