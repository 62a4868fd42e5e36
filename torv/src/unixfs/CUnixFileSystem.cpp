/*
 * Runs the parts of a Unix volume that do not depend on the driver: the device list, the root
 * directory, opening by inode number, flushing, volume information and control requests. Init
 * stores the devices, OpenRoot creates the root object, and CloseAll takes down whatever is still
 * open below it before the superblock goes. Control requests enter through IoControl, which checks
 * them against a table, places the buffers in the m_request members and calls a handler that reads
 * and answers through those members. Handlers that deal in blocks and sizes need m_superBlock to
 * be set beforehand.
 */
#include "unixfs/CUnixFileSystem.h"

#include <cstring>
#include <limits>

#include "unixfs/CUnixDir.h"
#include "unixfs/CUnixFile.h"
#include "unixfs/CUnixInode.h"
#include "unixfs/CUnixSuperBlock.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "unixfs/Log.h"

namespace TORV {

CUnixFileSystem::CUnixFileSystem(api::IMemoryManager* memory, api::IStringManager* strings, api::ITime* time,
                                 api::ILog* log)
    : m_memory(memory), m_strings(strings), m_time(time), m_log(log) {}

CUnixFileSystem::~CUnixFileSystem() {
  TORV_TRACE(m_log, kLogStep, "~CUnixFileSystem");
  // The qualified call names the version that virtual dispatch would pick here anyway, because the
  // derived part is already destroyed. Flushing and closing come first, while the device list and
  // the superblock still exist.
  CUnixFileSystem::Flush(false);
  CloseAll();
  if (m_devices) m_memory->Free(m_devices);
  m_devices = nullptr;
  // With a count of zero, Device() returns null instead of indexing the freed list.
  m_deviceCount = 0;
  if (m_superBlock) delete m_superBlock;
  m_superBlock = nullptr;
  CloseAll();
  if (m_workBuffer) m_memory->Free(m_workBuffer);
}

// Either source is enough to make the volume read-only. With neither a superblock nor a device the
// answer is false, whereas ReInit treats a missing device as read-only.
bool CUnixFileSystem::IsReadOnly() const {
  if (m_superBlock && m_superBlock->IsReadOnly()) return true;
  api::IDeviceRWBlock* device = Device();
  return device && device->IsReadOnly();
}

CDir* CUnixFileSystem::GetRoot() { return m_root; }

CUnixFile* CUnixFileSystem::NewFileObject() { return new (m_memory) CUnixFile(this); }

void CUnixFileSystem::GetVersion(u8*, u8*) {}

// ---- lifecycle ----

Status CUnixFileSystem::Init(api::IDeviceRWBlock* const* devices, u32 count, u32 options, u32* outFlags) {
  if (!devices) return TORV_FAIL(m_log, kErrInvalidArgument);
  // ReInit passes m_devices itself, and that list is kept as it is. For any other list, the old
  // copy is freed only after the new one is filled, so a failed allocation leaves the previous
  // list in use.
  if (devices != m_devices) {
    // Keeps the byte count below from wrapping in 32 bits: with 8-byte pointers, more than
    // 0x1FFFFFFF devices are refused.
    if (count > std::numeric_limits<u32>::max() / sizeof(api::IDeviceRWBlock*)) return TORV_FAIL(m_log, kErrInvalidArgument);
    // An empty list still asks for one byte, so the request never has size zero.
    auto** copy = static_cast<api::IDeviceRWBlock**>(m_memory->Alloc(count ? count * sizeof(api::IDeviceRWBlock*) : 1, 0));
    if (!copy) return TORV_FAIL(m_log, kErrNoMemory);
    if (count) m_memory->Copy(copy, devices, count * sizeof(api::IDeviceRWBlock*));
    if (m_devices) m_memory->Free(m_devices);
    m_devices = copy;
  }
  m_deviceCount = count;
  m_options = options;
  if (outFlags) *outFlags = 0;
  return kOk;
}

// On a read-only or missing device this succeeds at once: the options stay as they were and
// outFlags is not written.
Status CUnixFileSystem::ReInit(u32 options, u32* outFlags) {
  api::IDeviceRWBlock* device = Device();
  const bool readOnlyDevice = !device || device->IsReadOnly();
  TORV_TRACE(m_log, kLogStep, "CUnixFs::ReInit %s", readOnlyDevice ? "ro" : "rw");
  if (readOnlyDevice) return kOk;
  // Must come before DestroyAllBlocks. If the flush fails, the call ends with the superblock's
  // blocks still in place.
  if (Status s = Flush(false); s != kOk) return TORV_FAIL(m_log, s);
  if (m_superBlock) m_superBlock->DestroyAllBlocks();
  // Init is virtual, so a driver's override runs here with the new options.
  return Init(m_devices, m_deviceCount, options, outFlags);
}

// Works from the top down: root directory, superblock, commit, then the device. The first failure
// ends the sequence, so later stages do not run after an earlier one has failed. A read-only
// volume reports success without doing anything.
Status CUnixFileSystem::Flush(bool flushDevice) {
  const bool readOnly = IsReadOnly();
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::Flush, ReadOnly = %d", readOnly ? 1 : 0);
  if (readOnly) return kOk;
  if (m_root) {
    if (Status s = m_root->Flush(false); s != kOk) return TORV_FAIL(m_log, s);
  }
  bool durable = false;
  if (m_superBlock) {
    if (Status s = m_superBlock->Flush(); s != kOk) return TORV_FAIL(m_log, s);
    if (Status s = m_superBlock->Commit(&durable); s != kOk) return TORV_FAIL(m_log, s);
  }
  // Commit reports through durable whether the device flush can be left out. The flush also needs
  // the caller's request and a device.
  if (flushDevice && !durable && Device()) {
    if (Status s = Device()->Flush(0); s != kOk) return TORV_FAIL(m_log, s);
  }
  return kOk;
}

// Calling this again is harmless: an open root is logged and kept. m_root is set only after Init
// succeeds, so a failure leaves it null and the call can be repeated.
Status CUnixFileSystem::OpenRoot() {
  TORV_TRACE(m_log, kLogStep, "CUnixFileSystem::OpenRoot");
  if (m_root) {
    TORV_TRACE(m_log, kLogError, "Root is already opened");
    return kOk;
  }
  CUnixDir* root = NewDirObject();
  if (!root) return TORV_FAIL(m_log, kErrNoMemory);
  if (Status s = root->Init(RootId(), nullptr, nullptr, kEncodingUtf8, "/", 1); s != kOk) {
    root->Release();
    return TORV_FAIL(m_log, s);
  }
  m_root = root;
  return kOk;
}

// Closes depth first, so a subdirectory is emptied before it is closed itself. Each turn asks for
// the first open child again, so the loops end only because Flush(true) takes the object off its
// parent's open list. found is only ever set to true, which lets one flag serve the whole
// recursion.
void CUnixFileSystem::CloseChildren(CUnixDir* dir, bool* found) {
  while (CFSObject* sub = dir->FirstOpenDir()) {
    *found = true;
    TORV_TRACE(m_log, kLogError, "Close lost dir %p, r=%llx, rf=%d", static_cast<void*>(sub),
               static_cast<unsigned long long>(sub->GetId()), static_cast<int>(sub->RefCount()));
    CloseChildren(static_cast<CUnixDir*>(sub), found);
    sub->Flush(true);
  }
  while (CFSObject* file = dir->FirstOpenFile()) {
    *found = true;
    TORV_TRACE(m_log, kLogError, "Close lost file %p, r=%llx, rf=%d", static_cast<void*>(file),
               static_cast<unsigned long long>(file->GetId()), static_cast<int>(file->RefCount()));
    file->Flush(true);
  }
}

// Does nothing once m_root is null, so repeated calls are allowed; the destructor relies on this.
void CUnixFileSystem::CloseAll() {
  if (!m_root) return;
  TORV_TRACE(m_log, kLogStep, "CloseAll: Fs %p, root %p", static_cast<void*>(this), static_cast<void*>(m_root));
  bool found = false;
  if (m_root->FirstOpenDir() || m_root->FirstOpenFile()) {
    // The extra reference holds the root while its children are closed and is given back straight
    // afterwards.
    m_root->AddRef();
    CloseChildren(m_root, &found);
    m_root->DropRef();
  }
  CUnixDir* root = m_root;
  // Cleared before the root is closed, so from here on Root() and Flush no longer reach the
  // object.
  m_root = nullptr;
  if (m_current == root) m_current = nullptr;
  root->Flush(true);
  // Only needed when lost objects were closed. m_root is already null, so this flush covers just
  // the superblock and the device.
  if (found) Flush(true);
}

// The new object has no parent and an empty name, since only its id is known. Directories get a
// directory object and every other type a file object, including a symbolic link that was not
// followed. After the argument check, out stays null on any failure.
Status CUnixFileSystem::OpenById(u64 id, CFSObject** out, u32 followLink) {
  if (!out) return TORV_FAIL(m_log, kErrInvalidArgument);
  *out = nullptr;
  u16 mode = 0;
  if (Status s = OpenByIdStep(&id, followLink != 0, &mode); s != kOk) return TORV_FAIL(m_log, s);
  Status s;
  CFSObject* object;
  if ((mode & kModeTypeMask) == kModeDirectory) {
    CUnixDir* dir = NewDirObject();
    if (!dir) return TORV_FAIL(m_log, kErrNoMemory);
    s = dir->Init(id, nullptr, nullptr, kEncodingUtf8, "", 0);
    object = dir;
  } else {
    CUnixFile* file = NewFileObject();
    if (!file) return TORV_FAIL(m_log, kErrNoMemory);
    s = file->Init(id, nullptr, nullptr, kEncodingUtf8, "", 0);
    object = file;
  }
  if (s != kOk) {
    // A failed Init still leaves an object to give back, so it is released here for both kinds.
    object->Release();
    return TORV_FAIL(m_log, s);
  }
  *out = object;
  return kOk;
}


// Reads the mode from the inode and, on request, replaces id and mode with those of the link's
// target. A relative, empty or partly read link is no error: id and mode then still describe the
// link itself. Both outputs change to the target only when the path resolves.
Status CUnixFileSystem::OpenByIdStep(u64* id, bool followLink, u16* mode) {
  if (!id || !mode || !m_superBlock) return TORV_FAIL(m_log, kErrInvalidArgument);
  TORV_TRACE(m_log, kLogOp, "OpenById: id=%llx, lnk=%x", static_cast<unsigned long long>(*id), followLink ? 1u : 0u);
  CUnixInode* inode = nullptr;
  if (Status s = m_superBlock->GetInode(*id, &inode, false); s != kOk) return TORV_FAIL(m_log, s);
  *mode = inode->GetMode();
  Status status = kOk;
  if (followLink && (*mode & kModeTypeMask) == kModeSymlink) {
    const u64 size = inode->GetSize();
    // Link text may have at most 4095 bytes; 4096 already gives kErrNameTooLong. Without a root
    // there is nothing to resolve an absolute path from, hence kErrNoRoot.
    if (size >= 4096 || !m_root) {
      status = size >= 4096 ? kErrNameTooLong : kErrNoRoot;
    } else {
      const u32 bytes = static_cast<u32>(size);
      // One zeroed byte beyond the text keeps it terminated, and makes the request at least one
      // byte for an empty link.
      char* text = static_cast<char*>(m_memory->Alloc(bytes + 1, api::IMemoryManager::kAllocZeroed));
      u32 done = 0;
      if (!text) {
        status = kErrNoMemory;
      } else if ((status = inode->ReadWrite(0, &done, text, bytes, false)) == kOk && done == bytes && bytes &&
                 text[0] == '/') {
        FileInfo target{};
        status = m_root->ResolvePath(text, bytes, true, &target);
        if (status == kOk) {
          *id = target.id;
          *mode = target.mode;
        }
      }
      if (text) m_memory->Free(text);
    }
  }
  // All outcomes of the link step meet here, so the reference from GetInode is given back on
  // failure too.
  inode->Release();
  return status == kOk ? kOk : TORV_FAIL(m_log, status);
}

// ---- volume information ----

Status CUnixFileSystem::GetVolumeInfo(u64* freeBlocks, u64* totalBlocks, u32* blockSize, void* idBuffer,
                                      u32 idBufferSize, u32* idLength, u32 nameEncoding, void* nameBuffer,
                                      u32 nameBufferUnits, u32* state, u32* sectorSize) {
  // Every output is optional and is filled in turn, so values written before a later step fails
  // stay written.
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::GetVolumeInfo");
  if (!m_superBlock) return TORV_FAIL(m_log, kErrInvalidArgument);
  if (freeBlocks) *freeBlocks = m_superBlock->GetFreeBlocks();
  if (totalBlocks) *totalBlocks = m_superBlock->GetTotalBlocks();
  if (blockSize) *blockSize = m_superBlock->BlockSize();
  // 1 means dirty and 2 clean, the same values SetVolumeInfo takes as newState.
  if (state) *state = IsDirty() ? 1 : 2;
  if (sectorSize) *sectorSize = Device() ? Device()->GetSectorSize() : 0;
  if (idBuffer) {
    u32 length = 0;
    const u8* id = GetVolumeId(&length);
    if (idBufferSize < length) return TORV_FAIL(m_log, kErrBufferTooSmall);
    if (length && id) m_memory->Copy(idBuffer, id, length);
    if (idLength) *idLength = length;
  } else if (idLength) {
    // Without an id buffer the caller can still learn the length, and so size a buffer for a
    // second call.
    GetVolumeId(idLength);
  }
  if (nameBuffer && nameBufferUnits) {
    const u32 unit = EncodingUnitSize(nameEncoding);
    if (!unit) return TORV_FAIL(m_log, kErrBadEncoding);
    u32 length = 0;
    const char* name = GetVolumeName(&length);
    if (!name) length = 0;
    // Keeps one unit for the terminator: a buffer of 16 units takes at most 15 from the name.
    if (length >= nameBufferUnits) length = nameBufferUnits - 1;
    u32 out = 0;
    if (length) {
      const Status s = m_strings ? m_strings->Convert(kEncodingUtf8, name, length, nameEncoding, nameBuffer,
                                                      nameBufferUnits - 1, &out)
                                 : kErrBadEncoding;
      if (s != kOk) return TORV_FAIL(m_log, s);
    }
    // The terminator is a whole unit of the target encoding. With 2-byte units and out = 5, two
    // zero bytes go to byte offset 10.
    auto* bytes = static_cast<u8*>(nameBuffer) + static_cast<std::size_t>(out) * unit;
    m_memory->Fill(bytes, 0, unit);
  }
  return kOk;
}

Status CUnixFileSystem::SetVolumeInfo(const void* id, u32 idSize, u32 nameEncoding, const void* name, u32 newState) {
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::SetVolumeInfo NewState=%x", newState);
  if (IsReadOnly()) return kErrReadOnly;
  if (id) {
    u32 length = 0;
    // The id is overwritten in place, in the storage that GetVolumeId returns, which is why const
    // is cast away. A longer input is accepted, but only the first length bytes are used.
    u8* current = const_cast<u8*>(GetVolumeId(&length));
    if (!current || idSize < length) return TORV_FAIL(m_log, kErrInvalidArgument);
    m_memory->Copy(current, id, length);
  }
  if (name) {
    u32 capacity = 0;
    char* current = const_cast<char*>(GetVolumeName(&capacity));
    const u32 units = m_strings ? m_strings->Length(nameEncoding, name) : 0;
    if (!current || units > capacity) return TORV_FAIL(m_log, kErrInvalidArgument);
    u32 out = 0;
    if (Status s = m_strings->Convert(nameEncoding, name, units, kEncodingUtf8, current, capacity, &out); s != kOk)
      return TORV_FAIL(m_log, s);
    // A name that fills the whole capacity is stored without a terminator.
    if (out < capacity) current[out] = 0;
  }
  // 0 leaves the volume state alone, 1 sets it dirty and any other value sets it clean.
  if (newState) SetDirty(newState == 1);
  if (m_superBlock) m_superBlock->SetDirtyFlag(true);
  return kOk;
}

// ---- control codes ----

namespace {
// One row per control code. A minimum of 0 switches that size check off, and objectRequest means
// the input starts with a CFSObject pointer.
struct ControlEntry {
  u32 code;
  u32 minIn;
  u32 minOut;
  bool objectRequest;
  // Points at a virtual method of the base class, so the call reaches the most derived override.
  Status (CFileSystem::*handler)();
};

// IoControl enforces these minimums before the call, so a handler may use that many bytes without
// checking again. Raise the minimum here when a handler starts to read or write more.
constexpr ControlEntry kControls[] = {
    {kIoFsType, 0, 4, false, &CFileSystem::OnFsType},
    {kIoVolumeBitmap, 4, 8, false, &CFileSystem::OnVolumeBitmap},
    {kIoVersion, 0, 4, false, &CFileSystem::OnVersion},
    {kIoVolumeSize, 0, 8, false, &CFileSystem::OnVolumeSize},
    {kIoBlockToOffset, 4, 8, false, &CFileSystem::OnBlockToOffset},
    {kIoOffsetToBlock, 8, 8, false, &CFileSystem::OnOffsetToBlock},
    {kIoGetDirty, 0, 4, false, &CFileSystem::OnGetDirty},
    {kIoSetDirty, 0, 0, false, &CFileSystem::OnSetDirty},
    {kIoClearDirty, 0, 0, false, &CFileSystem::OnClearDirty},
    {kIoFsInfo, 0, kFsInfoRecordSize, false, &CFileSystem::OnFsInfo},
    {kIoQueryGrowLimit, 0, 8, false, &CFileSystem::OnQueryGrowLimit},
    {kIoGrow, 16, 0, false, &CFileSystem::OnGrow},
    {kIoQueryShrinkLimit, 0, 8, false, &CFileSystem::OnQueryShrinkLimit},
    {kIoShrink, 0, 0, false, &CFileSystem::OnShrink},
    {kIoBadBlocks, 0, 4, false, &CFileSystem::OnBadBlocks},
    {kIoRetrievalPointers, 24, 16, true, &CFileSystem::OnRetrievalPointers},
    {kIoObjectSizes, 8, 32, true, &CFileSystem::OnObjectSizes},
    // The new object comes back as a pointer: a shorter output could not hold it.
    {kIoOpenResourceFork, 8, sizeof(CFSObject*), true, &CFileSystem::OnOpenResourceFork},
    {kIoListInodes, 0, 0, false, &CFileSystem::OnListInodes},
};
}  // namespace

// Errors are told apart by cause: an unknown code gives kErrNotSupported, missing or short input
// and a null output give kErrInvalidArgument, and a short output gives kErrBufferTooSmall. The
// request lives in members, so a second IoControl started before the first returns would overwrite
// it.
Status CUnixFileSystem::IoControl(u32 code, const void* in, u32 inSize, void* out, u32 outSize, u32* returned) {
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::IoControl: %u, [%p, %x], [%p, %x]", code, in, inSize, out, outSize);
  u32 localReturned = 0;
  if (!returned) returned = &localReturned;
  *returned = 0;
  const ControlEntry* entry = nullptr;
  for (const ControlEntry& e : kControls)
    if (e.code == code) entry = &e;
  if (!entry) {
    TORV_TRACE(m_log, kLogError, "CUnixFileSystem::IoControl(%u): is not implemented", code);
    return kErrNotSupported;
  }
  if (entry->minIn > 0 && (!in || inSize < entry->minIn)) {
    TORV_ERROR(m_log, kErrInvalidArgument, "CUnixFileSystem::IoControl(%u): input buffer 0x%x is too small", code, inSize);
    return kErrInvalidArgument;
  }
  if (entry->minOut > 0 && !out) {
    TORV_ERROR(m_log, kErrInvalidArgument, "CUnixFileSystem::IoControl(%u): output buffer required", code);
    return kErrInvalidArgument;
  }
  if (outSize < entry->minOut) {
    TORV_ERROR(m_log, kErrBufferTooSmall, "CUnixFileSystem::IoControl(%u): output buffer %u is too small to return any data",
               code, outSize);
    return kErrBufferTooSmall;
  }
  CFSObject* object = nullptr;
  if (entry->objectRequest) {
    // Copied bytewise because the input buffer need not be aligned for a pointer. Every object
    // request in the table demands at least 8 input bytes, which covers it.
    std::memcpy(&object, in, sizeof object);
    if (!object) {
      TORV_ERROR(m_log, kErrInvalidArgument, "CUnixFileSystem::IoControl(%u): invalid object handle %p", code,
                 static_cast<void*>(object));
      return kErrInvalidArgument;
    }
  }
  m_requestIn = static_cast<const u8*>(in);
  // A null buffer counts as size 0 whatever the caller claimed, so a handler's size check also
  // covers the null case.
  m_requestInSize = in ? inSize : 0;
  m_requestOut = static_cast<u8*>(out);
  m_requestOutSize = out ? outSize : 0;
  m_requestReturned = returned;
  m_requestObject = object;
  // Holds input bytes 8 to 11, or 0 when the input is shorter than 12 bytes.
  m_requestWord2 = (in && inSize >= 12) ? LoadLe32(static_cast<const u8*>(in) + 8) : 0;
  const Status s = (this->*(entry->handler))();
  m_requestIn = nullptr;
  m_requestOut = nullptr;
  m_requestObject = nullptr;
  m_requestReturned = nullptr;
  return s;
}

CFSObject* CUnixFileSystem::RequestObject() const { return m_requestObject; }

Status CUnixFileSystem::OnFsType() {
  StoreLe32(m_requestOut, GetFsType());
  *m_requestReturned = 4;
  return kOk;
}

Status CUnixFileSystem::OnVersion() {
  GetVersion(&m_requestOut[0], &m_requestOut[1]);
  *m_requestReturned = 4;
  return kOk;
}

Status CUnixFileSystem::OnVolumeSize() {
  StoreLe64(m_requestOut, m_superBlock->GetTotalBlocks() * m_superBlock->BlockSize());
  *m_requestReturned = 8;
  return kOk;
}

Status CUnixFileSystem::OnBlockToOffset() {
  const u32 block = LoadLe32(m_requestIn);
  // A block equal to the total is allowed and yields the offset just past the last block.
  if (block > m_superBlock->GetTotalBlocks()) return TORV_FAIL(m_log, kErrInvalidArgument);
  // Widened before multiplying: block 0x200000 with 4096-byte blocks gives 0x200000000, which does
  // not fit in 32 bits.
  StoreLe64(m_requestOut, static_cast<u64>(block) * m_superBlock->BlockSize());
  *m_requestReturned = 8;
  return kOk;
}

Status CUnixFileSystem::OnOffsetToBlock() {
  const u32 blockSize = m_superBlock->BlockSize();
  if (blockSize == 0) return TORV_FAIL(m_log, kErrInvalidArgument);
  const i64 offset = static_cast<i64>(LoadLe64(m_requestIn));
  // Signed division rounds toward zero: with 4096-byte blocks, offset 10000 gives block 2 and
  // offset -1 gives block 0.
  StoreLe64(m_requestOut, static_cast<u64>(offset / static_cast<i64>(blockSize)));
  *m_requestReturned = 8;
  return kOk;
}

Status CUnixFileSystem::OnGetDirty() {
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::OnGetDirty");
  StoreLe32(m_requestOut, IsDirty() ? 1 : 0);
  *m_requestReturned = 4;
  return kOk;
}

Status CUnixFileSystem::OnSetDirty() {
  if (IsReadOnly()) return kErrReadOnly;
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::OnSetDirty");
  SetDirty(true);
  return kOk;
}

Status CUnixFileSystem::OnClearDirty() {
  if (IsReadOnly()) return kErrReadOnly;
  TORV_TRACE(m_log, kLogOp, "CUnixFileSystem::OnClearDirty");
  SetDirty(false);
  return kOk;
}

// The start is checked against the total first and then rounded down to a multiple of 8, so that
// the bitmap begins on a byte. With 1000 blocks and start 13, start becomes 8, the header says 992
// bits and wanted is 124. An output of 108 bytes leaves room for 100, which becomes given.
Status CUnixFileSystem::VolumeBitmapHeader(u32* start, u32* wanted, u32* given) {
  if (!m_requestIn || m_requestInSize < 4 || !m_requestOut || m_requestOutSize < 8)
    return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 total = m_superBlock->GetTotalBlocks();
  *start = LoadLe32(m_requestIn);
  if (*start > total) return TORV_FAIL(m_log, kErrInvalidArgument);
  *start &= ~7u;
  const u64 bits64 = total - *start;
  // The cap is the largest multiple of 8 that fits in 32 bits, so a capped count still covers
  // whole bytes.
  const u32 bits = bits64 > 0xFFFFFFF8u ? 0xFFFFFFF8u : static_cast<u32>(bits64);
  StoreLe32(m_requestOut, *start);
  StoreLe32(m_requestOut + 4, bits);
  // An output of exactly 8 bytes gets the header but no bits, and wanted and given are left unset.
  if (m_requestOutSize == 8) return kErrBufferTooSmall;
  *wanted = static_cast<u32>((static_cast<u64>(bits) + 7) / 8);
  *given = *wanted < m_requestOutSize - 8 ? *wanted : m_requestOutSize - 8;
  return kOk;
}

Status CUnixFileSystem::OnVolumeBitmap() {
  u32 start = 0, wanted = 0, given = 0;
  if (Status s = VolumeBitmapHeader(&start, &wanted, &given); s != kOk) return s;
  if (given) {
    // The start is a multiple of 8, so dividing by 8 gives its exact byte position in the bitmap.
    if (Status s = m_superBlock->ReadBitmap(m_requestOut + 8, start / 8, given); s != kOk) return TORV_FAIL(m_log, s);
  }
  *m_requestReturned = given + 8;
  // A partly delivered bitmap is still valid data. The caller can go on from start + given * 8.
  return given == wanted ? kOk : kErrMoreData;
}

Status CUnixFileSystem::OnFsInfo() {
  u8* out = m_requestOut;
  // Zeroing the record first supplies the text terminators, the padding of a short id and the
  // bytes at 160 to 167, which no later store touches.
  m_memory->Fill(out, 0, kFsInfoRecordSize);
  auto copyText = [&](u8* dst, const char* text, u32 length, u32 room) {
    if (!text) return;
    // A text that would fill its field is cut: the 16-byte field takes at most 15 bytes of text.
    if (length >= room) length = room - 1;  // keep the terminator
    if (length) m_memory->Copy(dst, text, length);
  };
  const char* fsName = GetFsName();
  u32 fsNameLength = 0;
  while (fsName && fsName[fsNameLength]) ++fsNameLength;
  copyText(out, fsName, fsNameLength, 16);
  u32 nameLength = 0;
  const char* volumeName = GetVolumeName(&nameLength);
  copyText(out + 16, volumeName, nameLength, 128);
  u32 idLength = 0;
  const u8* id = GetVolumeId(&idLength);
  if (id && idLength) m_memory->Copy(out + 144, id, idLength < 8 ? idLength : 8);
  StoreLe64(out + 152, GetMaxFileSize());
  StoreLe32(out + 168, GetMaxNameLength());
  StoreLe32(out + 172, 3u | (IsReadOnly() ? 0x80000u : 0u));
  const u64 totalObjects = m_superBlock->GetTotalObjects();
  // Objects in use are derived as the total less the free ones.
  StoreLe64(out + 176, totalObjects - m_superBlock->GetFreeObjects());
  StoreLe64(out + 184, totalObjects);
  *m_requestReturned = kFsInfoRecordSize;
  return kOk;
}

// Lists where the file's blocks lie. The output holds the run count, the starting block, and then
// 8 bytes per run: the file block after the run and the run's device block. Starting at 0, runs of
// 2 and 1 blocks store 2 and 3 as their ends, so a run's length is the difference from the value
// before it. A start at or past the end gives no runs and kOk.
Status CUnixFileSystem::OnRetrievalPointers() {
  const u16 extra = LoadLe16(m_requestIn + 8);
  // The 16-bit value at offset 8 is the size of extra input that must be present beyond the fixed
  // 24 bytes.
  if (m_requestInSize < 24u + extra) return TORV_FAIL(m_log, kErrInvalidArgument);
  CUnixInode* inode = m_requestObject->GetInode();
  if (!inode) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 blockSize = m_superBlock->BlockSize();
  if (!blockSize) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 size = inode->GetSize();
  // Rounds up, so a partly used last block counts: 10000 bytes in 4096-byte blocks make 3.
  const u64 totalVcn = size / blockSize + (size % blockSize ? 1 : 0);
  u64 vcn = LoadLe32(m_requestIn + 20);
  // Runs start at offset 8, so 16 output bytes hold one run and 32 hold three.
  const u32 maxRuns = (m_requestOutSize - 16) / 8 + 1;
  u32 runs = 0;
  StoreLe32(m_requestOut, 0);
  StoreLe32(m_requestOut + 4, static_cast<u32>(vcn));
  *m_requestReturned = 8;
  while (vcn < totalVcn) {
    const u64 rest = totalVcn - vcn;
    u64 lcn = 0;
    u32 length = 0;
    if (Status s = inode->LoadBlocks(vcn, rest > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(rest), &lcn, &length, false);
        s != kOk)
      return TORV_FAIL(m_log, s);
    TORV_TRACE(m_log, kLogDetail, "vcn = %llx, TotalVcn = %llx, lcn = %llx, len = %x", static_cast<unsigned long long>(vcn),
               static_cast<unsigned long long>(totalVcn), static_cast<unsigned long long>(lcn), length);
    // A run of length zero would never advance vcn, and the loop would not end.
    if (length == 0) return TORV_FAIL(m_log, kErrCorrupt);
    // Tested only once a further run is known to exist, so a list that exactly fills the output
    // still ends with kOk. On kErrMoreData the last stored end is the block to resume from.
    if (runs >= maxRuns) return kErrMoreData;
    vcn += length;
    u8* run = m_requestOut + 8 + 8 * runs;
    StoreLe32(run, static_cast<u32>(vcn));
    StoreLe32(run + 4, static_cast<u32>(lcn));
    ++runs;
    // The count and the returned size are updated with every run, so the output is consistent
    // whenever the loop stops.
    StoreLe32(m_requestOut, runs);
    *m_requestReturned += 8;
  }
  return kOk;
}

// Writes four 64-bit values: the allocated bytes, the file size twice, and the allocated bytes
// again. The allocated figure comes from blocks and can differ from the size.
Status CUnixFileSystem::OnObjectSizes() {
  CUnixInode* inode = m_requestObject->GetInode();
  if (!inode) return TORV_FAIL(m_log, kErrInvalidArgument);
  const u64 allocated = inode->GetAllocatedBlocks() * m_superBlock->BlockSize();
  const u64 size = inode->GetSize();
  StoreLe64(m_requestOut, allocated);
  StoreLe64(m_requestOut + 8, size);
  StoreLe64(m_requestOut + 16, size);
  StoreLe64(m_requestOut + 24, allocated);
  *m_requestReturned = 32;
  return kOk;
}

Status CUnixFileSystem::OnOpenResourceFork() { return kOk; }
Status CUnixFileSystem::OnListInodes() { return kOk; }
// This code and the grow and shrink codes below have table rows, so IoControl checks their buffers
// first: a grow request with fewer than 16 input bytes gets kErrInvalidArgument, not
// kErrNotSupported. A driver can override these handlers to support them.
Status CUnixFileSystem::OnBadBlocks() { return kErrNotSupported; }
Status CUnixFileSystem::OnQueryGrowLimit() { return kErrNotSupported; }
Status CUnixFileSystem::OnGrow() { return kErrNotSupported; }
Status CUnixFileSystem::OnQueryShrinkLimit() { return kErrNotSupported; }
Status CUnixFileSystem::OnShrink() { return kErrNotSupported; }

}  // namespace TORV
