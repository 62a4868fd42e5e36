/*
 * Implements range-checked I/O on a PV's data area, the teardown of the LVM model, and linear
 * lookups by name, UUID or PE. Deleting a CLvmSet cascades through its groups and devices down to
 * segments and PE runs; the links between objects are not owning and are not followed.
 */
#include "CLvmSet.h"

#include <cstring>

#include "LvmLog.h"

namespace fdisk {

namespace {

template <class T>
void DeleteList(T* head) {
  while (head) {
    T* next = head->next;
    delete head;
    head = next;
  }
}

// Subtracts rather than adds, so a huge offset cannot wrap. With size 4096, offset 4096 passes for
// 0 bytes and fails for 1.
bool InRange(u64 offset, u32 bytes, u64 size) { return offset <= size && bytes <= size - offset; }

}  // namespace

Status CLvmDevice::ReadData(u64 offset, void* buffer, u32 bytes, u32 flags) {
  if (!disk || !InRange(offset, bytes, dataSize)) return LVM_FAIL(kLvmErrInvalid);
  if (bytes == 0) return kLvmOk;
  const u64 at = dataOffset + offset;
  const Status status = disk->Read(&at, buffer, bytes, flags);
  return status == kLvmOk ? kLvmOk : LVM_FAIL(status);
}

Status CLvmDevice::WriteData(u64 offset, const void* buffer, u32 bytes, u32 flags) {
  if (!disk || !InRange(offset, bytes, dataSize)) return LVM_FAIL(kLvmErrInvalid);
  if (bytes == 0) return kLvmOk;
  const u64 at = dataOffset + offset;
  const Status status = disk->Write(&at, buffer, bytes, flags);
  return status == kLvmOk ? kLvmOk : LVM_FAIL(status);
}

CLvmSegment::~CLvmSegment() {
  if (areas) TORV::UMemBased::MemoryOf(this)->Free(areas);
}

// Deletes only the CLvmLvUser links; the segments they point to belong to their own LVs.
CLvmLv::~CLvmLv() {
  DeleteList(segments);
  DeleteList(users);
}

CLvmVg::~CLvmVg() {
  // CLvmPv has no destructor that frees its areas, so they must go before the PVs.
  for (CLvmPv* pv = pvs; pv; pv = pv->next) DeleteList(pv->areas);
  DeleteList(pvs);
  DeleteList(lvs);
  DeleteList(dropped);
}

CLvmPv* CLvmVg::FindPv(const char* pvName) const {
  for (CLvmPv* pv = pvs; pv; pv = pv->next)
    if (std::strcmp(pv->name, pvName) == 0) return pv;
  return nullptr;
}

CLvmLv* CLvmVg::FindLv(const char* lvName) const {
  for (CLvmLv* lv = lvs; lv; lv = lv->next)
    if (std::strcmp(lv->name, lvName) == 0) return lv;
  return nullptr;
}

CLvmSet::~CLvmSet() {
  DeleteList(groups);
  DeleteList(devices);
}

CLvmDevice* CLvmSet::FindDevice(const char* uuidText) const {
  for (CLvmDevice* d = devices; d; d = d->next)
    if (std::strcmp(d->uuid, uuidText) == 0) return d;
  return nullptr;
}

CLvmVg* CLvmSet::FindVg(const char* uuidText) const {
  for (CLvmVg* vg = groups; vg; vg = vg->next)
    if (std::strcmp(vg->uuid, uuidText) == 0) return vg;
  return nullptr;
}

// A run with startPe 10 and peCount 5 holds PEs 10 to 14. Subtracting avoids overflow in startPe +
// peCount.
CLvmArea* FindLvmArea(const CLvmPv* pv, u32 pe) {
  if (!pv) return nullptr;
  for (CLvmArea* a = pv->areas; a; a = a->next)
    if (pe >= a->startPe && pe - a->startPe < a->peCount) return a;
  return nullptr;
}

void FreeLvmSet(CLvmSet* set) { delete set; }

}  // namespace fdisk
