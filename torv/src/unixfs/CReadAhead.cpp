#include "unixfs/CReadAhead.h"

namespace TORV {

bool CReadAhead::Next(u64 position, u32 bytes, u64 size, u64* from, u64* length) {
  const u64 end = position + bytes < position ? ~0ULL : position + bytes;
  // A stream starts at the beginning of the file or continues the last read.
  const bool continues = bytes != 0 && (position == 0 || position == m_next);
  m_next = end;
  if (!continues) {
    m_window = 0;
    m_announced = 0;
    return false;
  }
  if (position == 0 || m_window == 0) {
    m_window = kFirstWindow;
    m_announced = end;
  }
  // The window ahead holds at least the next two reads.
  const u64 twoReads = 2ULL * bytes;
  if (m_window < twoReads) m_window = twoReads < kMaxWindow ? twoReads : kMaxWindow;
  const u64 wanted = end + m_window < end || end + m_window > size ? size : end + m_window;
  if (m_announced < end) m_announced = end;
  // Announce again only once half the window has been used, in one larger
  // step; the rest of the file goes at once.
  if (wanted <= m_announced || (wanted < size && wanted - m_announced < m_window / 2)) return false;
  *from = m_announced;
  *length = wanted - m_announced;
  m_announced = wanted;
  if (m_window < kMaxWindow) m_window *= 2;
  return true;
}

}  // namespace TORV
