// A volume's snapshots: its snapshot metadata tree read and checked entry by
// entry, and the views that serve a snapshot.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "unixfs/Log.h"
#include "unixfs/api/IMemoryManager.h"

namespace TORV::apfs {

namespace {

// The text store's chunks: a name or a reason always fits in a fresh one.
constexpr u32 kTextChunkBytes = 8192;
static_assert(kTextChunkBytes > 2 * (kSnapNameBytes + 1) && kTextChunkBytes > 2 * kVolumeReasonBytes);

// Said of a snapshot whose reason could not be kept.
constexpr char kReasonLost[] = "(its reason was lost: no memory)";

// The snapshot array's first room: the volume's own count of its snapshots, rounded up to a
// power of two (the name table's size), so that a sound volume's array is allocated once; at
// most kMostFirstRoom, since the count comes from the disk, and grown from there as needed.
constexpr u32 kLeastFirstRoom = 8;
constexpr u32 kMostFirstRoom = 1024;
u32 FirstRoom(u64 stated) {
  u32 room = kLeastFirstRoom;
  while (room < stated && room < kMostFirstRoom) room *= 2;
  return room;
}

// The snapshots that own their names (byName), by name: an open-addressing table of twice the
// snapshot array's room, rebuilt as the array grows, so that checking each new name against the
// older ones stays linear in a tree of many snapshots (tens of thousands in a damaged one).
class NameOwners {
 public:
  static constexpr u32 kNone = ~0u;
  NameOwners(api::IMemoryManager* memory, const SnapshotEntry* entries) : m_memory(memory), m_entries(entries) {}
  ~NameOwners() { m_memory->Free(m_slots); }
  NameOwners(const NameOwners&) = delete;
  NameOwners& operator=(const NameOwners&) = delete;

  // Room for `room` snapshots, holding every owner among the first `count`; false without memory.
  bool Resize(const SnapshotEntry* entries, u32 count, u32 room) {
    m_memory->Free(m_slots);
    m_entries = entries;
    m_mask = room * 2 - 1;
    m_slots = static_cast<u32*>(m_memory->Alloc((m_mask + 1) * sizeof(u32), 0));
    if (!m_slots) return false;
    for (u32 i = 0; i <= m_mask; ++i) m_slots[i] = kNone;
    for (u32 i = 0; i < count; ++i)
      if (entries[i].byName) Own(i);
    return true;
  }
  // The snapshot that owns `name`, or kNone.
  u32 Owner(const char* name) const {
    for (u32 at = Hash(name) & m_mask;; at = (at + 1) & m_mask) {
      if (m_slots[at] == kNone || std::strcmp(m_entries[m_slots[at]].name, name) == 0) return m_slots[at];
    }
  }
  void Own(u32 index) {
    u32 at = Hash(m_entries[index].name) & m_mask;
    while (m_slots[at] != kNone) at = (at + 1) & m_mask;
    m_slots[at] = index;
  }

 private:
  static u32 Hash(const char* name) {
    u32 hash = 2166136261u;  // FNV-1a
    for (; *name; ++name) hash = (hash ^ static_cast<u8>(*name)) * 16777619u;
    return hash;
  }
  api::IMemoryManager* m_memory;
  const SnapshotEntry* m_entries;
  u32* m_slots = nullptr;
  u32 m_mask = 0;
};

}  // namespace

// Chunks that are only added to, never moved, so that the entries' texts stay put while the
// array is regrown and while views are opened.
struct CApfsVolume::TextChunk {
  TextChunk* older;
  u32 used;
  u32 room;
  char* Text() { return reinterpret_cast<char*>(this + 1); }
};

const char* CApfsVolume::KeepSnapshotText(const char* text, u32 length) {
  const u32 need = length + 1;
  if (!m_snapshotText || m_snapshotText->room - m_snapshotText->used < need) {
    const u32 room = kTextChunkBytes - static_cast<u32>(sizeof(TextChunk));
    if (need > room) return nullptr;
    void* bytes = m_memory->Alloc(kTextChunkBytes, 0);
    if (!bytes) return nullptr;
    m_snapshotText = new (bytes) TextChunk{m_snapshotText, 0, room};
  }
  char* out = m_snapshotText->Text() + m_snapshotText->used;
  std::memcpy(out, text, length);
  out[length] = 0;
  m_snapshotText->used += need;
  return out;
}

void CApfsVolume::NoteSnapshot(SnapshotEntry* entry, VolumeState state, Status status, const char* format, ...) {
  entry->state = state;
  entry->status = status;
  char reason[kVolumeReasonBytes];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  const u32 kept = length < 0 ? 0 : static_cast<u32>(length) < sizeof reason ? static_cast<u32>(length) : sizeof reason - 1;
  const char* text = KeepSnapshotText(reason, kept);
  entry->reason = text ? text : kReasonLost;
}

void CApfsVolume::FreeSnapshots() {
  if (m_views) {
    for (u32 i = 0; i < m_snapshotCount; ++i) delete m_views[i];
    m_memory->Free(m_views);
    m_views = nullptr;
  }
  m_memory->Free(m_snapshots);
  m_snapshots = nullptr;
  m_snapshotCount = 0;
  while (TextChunk* chunk = m_snapshotText) {
    m_snapshotText = chunk->older;
    m_memory->Free(chunk);
  }
}

Status CApfsVolume::ReadSnapshots() {
  const Status status = ReadSnapshotRecords();
  if (m_copiesChecked) return status;
  m_copiesChecked = true;
  for (u32 i = 0; i < m_snapshotCount; ++i) {
    VolumeSuper copy{};
    if (m_snapshots[i].state != VolumeState::kReadable || m_snapshots[i].copyChecked) continue;
    if (CheckSnapshotCopy(i, &copy) != kOk) continue;
    // A sealed snapshot's seal is checked as the live volume's is when listed: the view is
    // opened, so that a root that no longer matches its integrity object is reported here
    // and not only when the snapshot is browsed. Sealed snapshots are few (a System volume's).
    if ((copy.incompatFeatures & kVolSealed) && (!IsEncrypted() || m_keys)) {
      CApfsVolume* view = nullptr;
      OpenSnapshot(i, &view);
    }
  }
  return status;
}

Status CApfsVolume::ReadSnapshotRecords() {
  if (m_snapshotsRead) return m_snapshotsStatus;
  if (!m_hasSuper || m_view != kLiveView) return TORV_FAIL(m_log, kErrInvalidArgument);
  m_snapshotsRead = true;
  if (m_super.snapMetaTreeOid == 0) return kOk;
  CApfsBTree tree(m_container);
  tree.SetReadOnce(true);
  Status status = tree.OpenTree(m_super.snapMetaTreeOid, false, nullptr);
  if (status == kOk) status = tree.Start(0, 0);
  if (status == kErrKeyNotFound) return kOk;
  if (status != kOk) {
    TORV_ERROR(m_log, status, "volume %u '%s': its snapshot tree cannot be read", m_slot, m_super.name);
    return m_snapshotsStatus = status;
  }
  u32 room = 0;
  NameOwners owners(m_memory, m_snapshots);
  // The snapshot read last, whose name is owned once its checks are done.
  u32 judged = NameOwners::kNone;
  for (;;) {
    ApfsRecord r;
    status = tree.Next(&r);
    if (status == kErrKeyNotFound) {
      status = kOk;
      break;
    }
    if (status != kOk) {
      TORV_ERROR(m_log, status, "volume %u '%s': its snapshot tree fails after %u snapshots", m_slot, m_super.name,
                 m_snapshotCount);
      break;
    }
    if (KeyType(r.Header()) != kRecSnapMetadata) continue;
    if (judged != NameOwners::kNone && m_snapshots[judged].byName) owners.Own(judged);
    judged = NameOwners::kNone;
    if (m_snapshotCount >= kMaxSnapshots) {
      TORV_ERROR(m_log, kErrNotSupported, "volume %u '%s': snapshots past the first %u are not served", m_slot,
                 m_super.name, kMaxSnapshots);
      break;
    }
    if (m_snapshotCount == room) {
      const u32 grown = room ? room * 2 : FirstRoom(m_super.snapshotCount);
      auto* bigger = static_cast<SnapshotEntry*>(m_memory->Alloc(grown * sizeof(SnapshotEntry), 0));
      if (!bigger) {
        status = TORV_FAIL(m_log, kErrNoMemory);
        break;
      }
      if (m_snapshots) std::memcpy(static_cast<void*>(bigger), m_snapshots, m_snapshotCount * sizeof(SnapshotEntry));
      m_memory->Free(m_snapshots);
      m_snapshots = bigger;
      room = grown;
      if (!owners.Resize(m_snapshots, m_snapshotCount, room)) {
        status = TORV_FAIL(m_log, kErrNoMemory);
        break;
      }
    }
    SnapshotEntry& e = *new (&m_snapshots[m_snapshotCount]) SnapshotEntry{};
    judged = m_snapshotCount;
    ++m_snapshotCount;
    e.xid = KeyObjectId(r.Header());
    SnapMetadata meta;
    if (!DecodeSnapMetadata({r.key, r.keyLength}, {r.value, r.valueLength}, &meta)) {
      char name[32];
      const int length = std::snprintf(name, sizeof name, "xid-%llu", static_cast<unsigned long long>(e.xid));
      if (const char* kept = KeepSnapshotText(name, static_cast<u32>(length)); kept) e.name = kept;
      NoteSnapshot(&e, VolumeState::kDamaged, kErrCorrupt, "its record of %u bytes does not hold its name",
                   r.valueLength);
      continue;
    }
    e.createTime = meta.createTime;
    e.superBlock = meta.superBlock;
    const char* name = KeepSnapshotText(meta.name, meta.nameLength);
    if (!name) {
      --m_snapshotCount;
      judged = NameOwners::kNone;
      status = TORV_FAIL(m_log, kErrNoMemory);
      break;
    }
    e.name = name;
    e.byName = meta.nameUsable;
    if (!e.byName)
      NoteSnapshot(&e, VolumeState::kReadable, kOk, "its name cannot name a folder: served by xid:%llu only",
           static_cast<unsigned long long>(e.xid));
    if (const u32 owner = e.byName ? owners.Owner(e.name) : NameOwners::kNone; owner != NameOwners::kNone) {
      e.byName = false;
      NoteSnapshot(&e, VolumeState::kReadable, kOk, "snapshot xid %llu has the same name: served by xid:%llu only",
           static_cast<unsigned long long>(m_snapshots[owner].xid), static_cast<unsigned long long>(e.xid));
    }
    // The tree orders snapshots by transaction: one that does not follow its
    // predecessor is a second record of the same transaction.
    if (m_snapshotCount > 1 && e.xid <= m_snapshots[m_snapshotCount - 2].xid) {
      NoteSnapshot(&e, VolumeState::kDamaged, kErrCorrupt, "another snapshot has the same transaction");
      e.byName = false;
      continue;
    }
    if (e.xid > m_super.header.xid) {
      NoteSnapshot(&e, VolumeState::kDamaged, kErrCorrupt, "its transaction is newer than the volume's (%llu)",
           static_cast<unsigned long long>(m_super.header.xid));
      continue;
    }
    if (e.superBlock == 0 || e.superBlock >= m_container->GetTotalBlocks()) {
      NoteSnapshot(&e, VolumeState::kDamaged, kErrCorrupt, "its superblock copy at 0x%llx is outside the container",
           static_cast<unsigned long long>(e.superBlock));
      continue;
    }
    e.recordSound = true;
  }
  for (u32 i = 0; i < m_snapshotCount; ++i) {
    const SnapshotEntry& e = m_snapshots[i];
    if (e.state != VolumeState::kReadable)
      TORV_ERROR(m_log, e.status, "volume %u '%s', snapshot '%s' (transaction %llu): %s", m_slot, m_super.name, e.name,
                 static_cast<unsigned long long>(e.xid), e.reason);
  }
  return m_snapshotsStatus = status;
}

Status CApfsVolume::CheckSnapshotCopy(u32 index, VolumeSuper* copy) {
  SnapshotEntry& e = m_snapshots[index];
  const u32 blockSize = m_container->BlockSize();
  auto* block = static_cast<u8*>(m_memory->Alloc(blockSize, 0));
  if (!block) return TORV_FAIL(m_log, kErrNoMemory);
  Status s = m_container->ReadBlocks(e.superBlock, block, 1);
  if (s != kOk) {
    NoteSnapshot(&e, VolumeState::kDamaged, s, "its superblock copy cannot be read (status 0x%08x)", s);
  } else {
    DecodeVolumeSuper({block, blockSize}, copy);
    char fault[kVolumeReasonBytes];
    if (s = SuperBlockFault(*copy, {block, blockSize}, e.xid, true, fault, sizeof fault); s != kOk) {
      NoteSnapshot(&e, VolumeState::kDamaged, s, "%s", fault);
    } else if (std::memcmp(copy->uuid, m_super.uuid, sizeof copy->uuid) != 0) {
      s = kErrCorrupt;
      NoteSnapshot(&e, VolumeState::kDamaged, s, "its superblock copy belongs to another volume");
    }
  }
  m_memory->Free(block);
  e.copyChecked = true;
  if (s != kOk)
    TORV_ERROR(m_log, s, "volume %u '%s', snapshot '%s' (transaction %llu): %s", m_slot, m_super.name, e.name,
               static_cast<unsigned long long>(e.xid), e.reason);
  return s;
}

Status CApfsVolume::OpenSnapshot(u32 index, CApfsVolume** out) {
  if (!out || index >= m_snapshotCount || m_view != kLiveView) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = nullptr;
  SnapshotEntry& e = m_snapshots[index];
  if (e.state != VolumeState::kReadable) return e.status;
  // A snapshot reads through the live volume's object map and keys.
  if (Status s = Open(); s != kOk) return s;
  if (!m_views) {
    m_views = static_cast<CApfsVolume**>(m_memory->Alloc(m_snapshotCount * sizeof(CApfsVolume*), 0));
    if (!m_views) return TORV_FAIL(m_log, kErrNoMemory);
    for (u32 i = 0; i < m_snapshotCount; ++i) m_views[i] = nullptr;
  }
  if (!m_views[index]) {
    VolumeSuper copy{};
    if (Status s = CheckSnapshotCopy(index, &copy); s != kOk) return s;
    auto* view = new (m_memory) CApfsVolume(m_container, m_slot);
    if (!view) return TORV_FAIL(m_log, kErrNoMemory);
    // A view that fails keeps its name in the folder, where it answers its status.
    if (Status s = view->LoadView(this, static_cast<u16>(index + 1), e, copy); s != kOk) {
      NoteSnapshot(&e, view->m_state, s, "%s", view->m_reason);
      delete view;
      return s;
    }
    m_views[index] = view;
  }
  *out = m_views[index];
  return kOk;
}

Status CApfsVolume::LoadView(CApfsVolume* live, u16 view, const SnapshotEntry& entry, const VolumeSuper& copy) {
  m_view = view;
  m_snapXid = entry.xid;
  m_block = entry.superBlock;
  m_snapshotsRead = m_copiesChecked = true;  // a snapshot has no snapshots of its own
  m_super = copy;
  m_hasSuper = true;
  // The copy names the object map as it was when the snapshot was taken; the
  // versions the snapshot needs are kept in the live one.
  m_super.objectMapOid = live->m_super.objectMapOid;
  if (IsEncrypted()) {
    if (!live->m_keys) return Refuse(VolumeState::kLocked, kErrVolumeLocked, "encrypted, and no key was given");
    m_keys = live->m_keys;
    m_borrowedKeys = true;
  }
  if (Status a = Admit(); a != kOk) return a;
  return Open();
}

}  // namespace TORV::apfs
