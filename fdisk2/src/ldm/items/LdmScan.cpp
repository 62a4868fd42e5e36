/*
 * Turns devices and their partition layouts into an LDM set and hangs one group item per database
 * under the computer item. ScanLdmGroups calls LoadLdmDatabase, which has Describe reduce each
 * disk to a neutral source record and then loads the set from all records together. The records
 * point into arrays owned by the candidates, so the candidates must live until loading is done.
 */
#include "LdmScan.h"

#include <cstring>
#include <new>

#include "CComputerItem.h"
#include "CDynGroupItem.h"
#include "DriveLayout.h"
#include "FDiskHooks.h"

#undef FDISK_SOURCE
#define FDISK_SOURCE "fdisk2/ldm/LdmScan r1"

namespace fdisk {

namespace {

LdmTableEntry FromEntry(const PARTITION_INFORMATION_EX& e, bool gpt) {
  LdmTableEntry t;
  t.used = IsUsedEntry(e);
  t.number = e.partitionNumber;
  t.offset = static_cast<u64>(e.startingOffset);
  t.length = static_cast<u64>(e.partitionLength);
  // The GUID is taken from GPT entries only and the boot flag from MBR entries only, as each style
  // fills its own part of the entry.
  if (gpt) {
    std::memcpy(t.partitionGuid.bytes, e.gpt.partitionId.bytes, 16);
  } else {
    t.bootIndicator = e.mbr.bootIndicator;
  }
  return t;
}

// The neutral description of one candidate disk; owns its entry arrays.
struct Candidate {
  api::IMemoryManager* memory = nullptr;
  LdmDiskSource source;
  LdmTableEntry* table = nullptr;
  LdmTableEntry* mbrView = nullptr;
  ~Candidate() {
    // A null manager means Describe never ran for this candidate, so there is nothing to free.
    if (memory) {
      memory->Free(table);
      memory->Free(mbrView);
    }
  }
};

Status Describe(api::IDeviceRWBlock* device, const DRIVE_LAYOUT_INFORMATION_EX* layout, const FDISK_DRIVE_INFO* info,
                api::IMemoryManager* memory, void* log, Candidate* c) {
  // Set before the first allocation, so the destructor can free the arrays even when Describe
  // stops early.
  c->memory = memory;
  LdmDiskSource& src = c->source;
  src.device = device;
  if (info) {
    // Sizes up to 512, including 0, become 512; 4096 stays 4096.
    src.bytesPerSector = info->bytesPerSector < 513 ? 512 : info->bytesPerSector;
    src.totalSectors = info->totalSectors;
    src.driveInfo = reinterpret_cast<const u8*>(info);
  }
  const bool gpt = layout->partitionStyle == kStyleGpt;
  const bool mbr = layout->partitionStyle == kStyleMbr;
  // An MBR has four primary slots, so a layout of 8 entries gives 4 here, while a GPT layout keeps
  // its full count.
  const u32 entries = gpt ? layout->partitionCount : (layout->partitionCount < 4 ? layout->partitionCount : 4);
  if (gpt || mbr) {
    if (entries) {
      c->table = static_cast<LdmTableEntry*>(memory->Alloc(entries * sizeof(LdmTableEntry), 0));
      if (!c->table) return FDISK_FAIL(kErrNoMemory);
      for (u32 i = 0; i < entries; ++i) c->table[i] = FromEntry(layout->partitionEntry[i], gpt);
      src.table = c->table;
      src.tableCount = entries;
    }
  }
  if (mbr) {
    src.mbrStyle = true;
    src.mbrSignature = layout->mbrSignature;
  }
  if (gpt) {
    src.gpt = true;
    PARTITION_INFORMATION_EX* data = nullptr;
    PARTITION_INFORMATION_EX* meta = nullptr;
    // A GPT disk without both LDM partitions is no error; gptUsable just stays false and the scan
    // goes on.
    if (GetLdmGptPartitions(layout, memory, log, &data, &meta) == kOk && data && meta) {
      src.gptUsable = true;
      src.gptDataOffset = static_cast<u64>(data->startingOffset);
      src.gptDataLength = static_cast<u64>(data->partitionLength);
      src.gptMetaOffset = static_cast<u64>(meta->startingOffset);
      src.gptMetaLength = static_cast<u64>(meta->partitionLength);
    }
    // Only offsets and lengths were copied out, so both records can go now.
    memory->Free(data);
    memory->Free(meta);
    // The legacy MBR view, for partitions retained in it.
    DRIVE_LAYOUT_INFORMATION* legacy = nullptr;
    u32 size = 0;
    // This view is optional: a failed read or allocation leaves it empty and Describe still
    // succeeds.
    if (ReadDriveLayout(device, memory, log, info, &legacy, &size) == kOk && legacy && legacy->partitionCount) {
      const u32 n = legacy->partitionCount < 4 ? legacy->partitionCount : 4;
      c->mbrView = static_cast<LdmTableEntry*>(memory->Alloc(n * sizeof(LdmTableEntry), 0));
      if (c->mbrView) {
        for (u32 i = 0; i < n; ++i) {
          const PARTITION_INFORMATION& e = legacy->partitionEntry[i];
          c->mbrView[i].used = e.partitionType != 0;
          c->mbrView[i].number = e.partitionNumber;
          c->mbrView[i].offset = static_cast<u64>(e.startingOffset);
          c->mbrView[i].length = static_cast<u64>(e.partitionLength);
          c->mbrView[i].bootIndicator = e.bootIndicator;
        }
        src.mbrView = c->mbrView;
        src.mbrViewCount = n;
      }
    }
    memory->Free(legacy);
  }
  return kOk;
}
}  // namespace

Status LoadLdmDatabase(api::IDeviceRWBlock** devices, DRIVE_LAYOUT_INFORMATION_EX** layouts,
                       const FDISK_DRIVE_INFO* infos, u32 count, api::IMemoryManager* memory, void* log,
                       CLdmSet** out) {
  if (!devices || !layouts || !memory || !out) return FDISK_FAIL(kErrInvalid);
  *out = nullptr;
  // No disks is a success with a null set, which ScanLdmGroups takes as nothing to add.
  if (count == 0) return kOk;
  if (count > 0x10000) return FDISK_FAIL(kErrInvalid);
  auto* candidates = static_cast<Candidate*>(memory->Alloc(count * sizeof(Candidate), 0));
  auto* sources = static_cast<LdmDiskSource*>(memory->Alloc(count * sizeof(LdmDiskSource), 0));
  if (!candidates || !sources) {
    memory->Free(candidates);
    memory->Free(sources);
    return FDISK_FAIL(kErrNoMemory);
  }
  // All candidates are constructed before any is described, because the cleanup loop destroys all
  // of them even after an early failure.
  for (u32 i = 0; i < count; ++i) new (&candidates[i]) Candidate();
  Status s = kOk;
  for (u32 i = 0; i < count && !s; ++i) {
    if (devices[i] && layouts[i])
      s = Describe(devices[i], layouts[i], infos ? &infos[i] : nullptr, memory, log, &candidates[i]);
    // Copies pointers, not arrays. A slot without device or layout still gets a blank source, so
    // positions match the caller's arrays.
    sources[i] = candidates[i].source;
  }
  if (!s) s = LoadLdmDatabaseFromSources(sources, count, memory, log, out);
  // Runs only after loading, which reads the tables these destructors free.
  for (u32 i = 0; i < count; ++i) candidates[i].~Candidate();
  memory->Free(candidates);
  memory->Free(sources);
  return s;
}

Status ScanLdmGroups(CComputerItem* root, const ScanCandidates& c) {
  Status s = LoadLdmDatabase(c.devices, c.layouts, c.infos, c.count, root->Memory(), root->Log(), &root->ldm);
  if (s) return s;
  if (!root->ldm) return kOk;
  for (CLdmDatabase* db : root->ldm->m_databases) {
    auto* group = new (root->Memory()) CDynGroupItem(root->Manager(), root->Memory(), root->Log());
    if (!group) return FDISK_FAIL(kErrNoMemory);
    root->AppendChild(group);
    s = group->Setup(db);
    // A group that fails is dropped and the next one is tried; only lack of memory ends the scan,
    // leaving the groups already added in place.
    if (s) group->ReleaseTree(false, false);
    if (s == kErrNoMemory) return s;
  }
  return kOk;
}

void AddLdmExtents(void*, const CLdmSet* set, u32 diskIndex, ExtentList& extents) {
  // The lambda captures nothing, so it can serve as a plain callback; the list reaches it through
  // the context pointer.
  LdmMetadataExtents(set, diskIndex, &extents, [](void* context, u64 offset, u64 length) {
    static_cast<ExtentList*>(context)->Add(offset, length);
  });
}

}  // namespace fdisk
