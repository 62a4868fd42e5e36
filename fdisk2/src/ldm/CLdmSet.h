#pragma once
// Result of loading the LDM databases of a set of disks.
#include "CLdmDatabase.h"

namespace fdisk {

class CLdmSet : public TORV::UMemBased {
 public:
  explicit CLdmSet(api::IMemoryManager* memory) : m_memory(memory) {
    m_databases.Init(memory);
    m_withoutDatabase.Init(memory);
  }
  ~CLdmSet();
  CLdmSet(const CLdmSet&) = delete;
  CLdmSet& operator=(const CLdmSet&) = delete;

  api::IMemoryManager* m_memory;
  LdmPtrArray<CLdmDatabase> m_databases;         // one per disk group
  LdmPtrArray<CLdmDiskHeader> m_withoutDatabase;  // disks whose database failed
};

// Loads the databases of the candidate disks (sources[i].device not null).
// No usable database: kNoDatabase; only inconsistent ones: kLinkedTwice.
Status LoadLdmDatabaseFromSources(const LdmDiskSource* sources, u32 count,
                                  api::IMemoryManager* memory, void* log, CLdmSet** out);
void FreeLdmSet(CLdmSet* set);

Status WriteLdmDatabase(CLdmDatabase* database);
Status DeleteLdmVolume(void* log, CLdmVolume* volume);

}  // namespace fdisk
