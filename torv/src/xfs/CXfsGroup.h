#pragma once
// One allocation group: its number and the decoded AGF and AGI headers.
#include "unixfs/Status.h"
#include "xfs/XfsFormat.h"

namespace TORV::Xfs {

class CXfsSuperBlock;

class CXfsGroup {
 public:
  // Reads the group's first sectors and checks both headers.
  Status Load(CXfsSuperBlock* superBlock, u32 number);

  u32 Number() const { return m_number; }
  const AgfInfo& Agf() const { return m_agf; }
  const AgiInfo& Agi() const { return m_agi; }

 private:
  u32 m_number = 0;
  AgfInfo m_agf{};
  AgiInfo m_agi{};
};

}  // namespace TORV::Xfs
