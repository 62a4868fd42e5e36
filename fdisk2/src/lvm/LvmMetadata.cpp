/*
 * Turns a parsed metadata tree into one linked volume group and appends it to the set only after
 * the whole tree has been accepted. The order is fixed: group fields, then PVs, then LVs, then
 * segments, because segments look up PVs and LVs by name and take extents from the free runs of
 * the PVs. PVs, LVs and segments are linked to their owner before the rest of their text is read,
 * so a failure at any depth only returns a status up to Run, which deletes the group.
 */
#include "LvmMetadata.h"

#include <cstring>
#include <initializer_list>

#include "LvmLabel.h"
#include "LvmLog.h"

namespace fdisk {

namespace {

// Pairs a word of the metadata text with the value stored for it. Values from the status tables
// are ORed together as bits, while kPolicies and kSegmentTypes yield exactly one, so there the
// field named bit is a plain value.
struct FlagName {
  const char* name;
  u32 bit;
};
constexpr FlagName kVgFlags[] = {{"EXPORTED", kVgExported}, {"RESIZEABLE", kVgResizeable},
                                 {"PARTIAL", kVgPartial},   {"PVMOVE", kVgPvmove},
                                 {"READ", kVgRead},         {"WRITE", kVgWrite},
                                 {"CLUSTERED", kVgClustered}, {"SHARED", kVgShared}};
constexpr FlagName kPvFlags[] = {{"ALLOCATABLE", kPvAllocatable}, {"EXPORTED", kPvExported}};
constexpr FlagName kLvFlags[] = {{"READ", kLvRead},       {"WRITE", kLvWrite},
                                 {"FIXED_MINOR", kLvFixedMinor}, {"VISIBLE", kLvVisible},
                                 {"PVMOVE", kLvPvmove},   {"LOCKED", kLvLocked},
                                 {"NOTSYNCED", kLvNotSynced}};
constexpr FlagName kPolicies[] = {{"contiguous", kAllocContiguous}, {"cling", kAllocCling},
                                  {"normal", kAllocNormal},         {"anywhere", kAllocAnywhere},
                                  {"inherit", kAllocInherit}};
constexpr FlagName kSegmentTypes[] = {{"error", kSegError},       {"linear", kSegLinear},
                                      {"mirror", kSegMirror},     {"snapshot", kSegSnapshot},
                                      {"snapshot-origin", kSegSnapshotOrigin},
                                      {"striped", kSegStriped},   {"zero", kSegZero}};

// Compares the length before the bytes, so text needs no terminator and a prefix can't match:
// "snapshot" with length 8 doesn't hit "snapshot-origin" with 15. On a miss out is left untouched.
template <std::size_t N>
bool Lookup(const FlagName (&table)[N], const char* text, u32 length, u32* out) {
  for (const FlagName& f : table) {
    if (std::strlen(f.name) == length && std::memcmp(f.name, text, length) == 0) {
      *out = f.bit;
      return true;
    }
  }
  return false;
}

// Copies at most max characters and terminates.
void CopyName(char* dst, const char* src, u32 length, u32 max) {
  // dst must have room for max + 1 bytes, since the terminator follows up to max copied
  // characters. A longer name is cut silently, so callers that look a name up check its length
  // themselves.
  const u32 n = length < max ? length : max;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool EndsWith(const char* text, u32 length, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The length test comes first so that text + length - n can't point before the start of a short
  // string.
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

// m_vg belongs to the parser while it is being filled; Run then either links it into m_set or
// deletes it. The methods below Run only return a status and leave the cleanup to it.
class MetadataParser {
 public:
  MetadataParser(CLvmSet* set) : m_set(set), m_memory(set->memory) {}
  Status Run(const LvmConfigNode* root);

 private:
  // The reported source line is the one in this helper, not the caller's, so the message is what
  // tells these failures apart.
  Status Fail(const char* message) {
    if (message) LvmPrintf("%s", message);
    return LVM_FAIL(kLvmErrInvalid);
  }
  Status NoMemory() { return LVM_FAIL(kLvmErrNoMemory); }
  // Required (or optional when present is given) non-negative number.
  Status Number(const LvmConfigNode* section, const char* key, u64* out, bool* present = nullptr);
  Status Number32(const LvmConfigNode* section, const char* key, u32* out, bool* present = nullptr);
  Status Flags(const LvmConfigNode* section, const FlagName* table, u32 count, bool required, u32* out);
  template <std::size_t N>
  Status Flags(const LvmConfigNode* section, const FlagName (&table)[N], bool required, u32* out) {
    return Flags(section, table, N, required, out);
  }
  Status Policy(const LvmConfigNode* section, u32 fallback, u32* out);
  Status Uuid(const LvmConfigNode* section, char* out);
  Status ParsePv(const LvmConfigNode* section);
  Status ParseLv(const LvmConfigNode* section);
  Status ParseSegments(CLvmLv* lv, const LvmConfigNode* section);
  Status ParseSegment(CLvmLv* lv, const LvmConfigNode* section);
  Status TakeAreas(CLvmSegment* seg, const LvmConfigNode* list);
  Status TakePes(CLvmSegment* seg, u32 index, CLvmPv* pv, u64 start);
  CLvmLv* LvByString(const LvmConfigNode* value);

  CLvmSet* m_set;
  api::IMemoryManager* m_memory;
  CLvmVg* m_vg = nullptr;
};

// A missing optional key gives kLvmOk with *present false and out unchanged. A key that exists
// must hold a number of zero or more, optional or not.
Status MetadataParser::Number(const LvmConfigNode* section, const char* key, u64* out, bool* present) {
  const LvmConfigNode* node = FindLvmNode(section, key);
  if (present) *present = node != nullptr;
  if (!node) {
    if (present) return kLvmOk;
    LvmPrintf("Couldn't find %s.", key);
    return LVM_FAIL(kLvmErrInvalid);
  }
  if (node->kind != LvmConfigNode::kNumber || node->number < 0) {
    LvmPrintf("%s must be a number.", key);
    return LVM_FAIL(kLvmErrInvalid);
  }
  *out = static_cast<u64>(node->number);
  return kLvmOk;
}

// Reads through Number and refuses anything over 4294967295 instead of narrowing it; 4294967296
// would otherwise become 0.
Status MetadataParser::Number32(const LvmConfigNode* section, const char* key, u32* out, bool* present) {
  u64 value = 0;
  const Status status = Number(section, key, &value, present);
  // An absent optional key ends here with kLvmOk, so the zero in value doesn't overwrite what out
  // already holds.
  if (status != kLvmOk || (present && !*present)) return status;
  if (value > 0xFFFFFFFFu) {
    LvmPrintf("%s is too large.", key);
    return LVM_FAIL(kLvmErrInvalid);
  }
  *out = static_cast<u32>(value);
  return kLvmOk;
}

// Collects the bits of both keys into out, adding to what it already holds. One unknown word fails
// the call, so metadata with a flag outside the table is refused rather than read with that flag
// dropped. With kPvFlags, a list of "ALLOCATABLE" and "EXPORTED" gives kPvAllocatable |
// kPvExported.
Status MetadataParser::Flags(const LvmConfigNode* section, const FlagName* table, u32 count,
                             bool required, u32* out) {
  for (const char* key : {"status", "flags"}) {
    const LvmConfigNode* node = FindLvmNode(section, key);
    if (!node) {
      // The first letter tells the two keys apart. Only status can be required; a missing flags
      // key is passed over.
      if (key[0] == 's' && required) {
        LvmPrintf("Could not find/parse status flags.");
        return LVM_FAIL(kLvmErrInvalid);
      }
      continue;
    }
    // A single string or a list of strings; an empty list carries no bits.
    const LvmConfigNode* value = node;
    if (node->kind == LvmConfigNode::kEmptyArray) continue;
    if (node->kind == LvmConfigNode::kArray) value = node->child;
    else if (node->kind != LvmConfigNode::kString) value = nullptr;
    if (!value) {
      LvmPrintf("Status value is not a string.");
      LvmPrintf("Could not find/parse status flags.");
      return LVM_FAIL(kLvmErrInvalid);
    }
    // For a lone string the step gives null, because its next pointer leads to the following key
    // of the section and not to another flag.
    for (; value; value = node->kind == LvmConfigNode::kArray ? value->next : nullptr) {
      if (value->kind != LvmConfigNode::kString) {
        LvmPrintf("Status value is not a string.");
        LvmPrintf("Could not find/parse status flags.");
        return LVM_FAIL(kLvmErrInvalid);
      }
      u32 bit = 0;
      bool known = false;
      for (u32 i = 0; i < count && !known; ++i) {
        if (std::strlen(table[i].name) == value->stringLength &&
            std::memcmp(table[i].name, value->string, value->stringLength) == 0) {
          bit = table[i].bit;
          known = true;
        }
      }
      if (!known) {
        LvmPrintf("Unknown status flag '%.*s'.", static_cast<int>(value->stringLength), value->string);
        LvmPrintf("Could not find/parse status flags.");
        return LVM_FAIL(kLvmErrInvalid);
      }
      *out |= bit;
    }
  }
  return kLvmOk;
}

// The fallback is stored first, so a missing key yields it: kAllocNormal for the group,
// kAllocInherit for an LV.
Status MetadataParser::Policy(const LvmConfigNode* section, u32 fallback, u32* out) {
  *out = fallback;
  const LvmConfigNode* node = FindLvmNode(section, "allocation_policy");
  if (!node) return kLvmOk;
  if (node->kind != LvmConfigNode::kString || !Lookup(kPolicies, node->string, node->stringLength, out))
    return Fail("Unknown allocation policy.");
  return kLvmOk;
}

Status MetadataParser::Uuid(const LvmConfigNode* section, char* out) {
  const LvmConfigNode* node = FindLvmNode(section, "id");
  if (!node) return Fail("Couldn't find uuid.");
  if (node->kind != LvmConfigNode::kString || !ParseLvmUuid(node->string, node->stringLength, out))
    return Fail("Invalid uuid.");
  return kLvmOk;
}

// Null stands for a missing node, a wrong kind, a name that is too long and an unknown name alike;
// the callers pick the message. An overlong name is refused before the copy, because CopyName
// would cut it and the cut name could match a different LV.
CLvmLv* MetadataParser::LvByString(const LvmConfigNode* value) {
  if (!value || value->kind != LvmConfigNode::kString || value->stringLength > kLvmLvNameMax)
    return nullptr;
  char name[kLvmLvNameMax + 1];
  CopyName(name, value->string, value->stringLength, kLvmLvNameMax);
  return m_vg->FindLv(name);
}

// Checks the header values, builds the group and hands it over. Once the group exists, each step
// runs only while status is kLvmOk, so the first failure skips the rest and reaches the single
// cleanup near the end.
Status MetadataParser::Run(const LvmConfigNode* root) {
  const LvmConfigNode* contents = FindLvmNode(root, "contents");
  if (!contents) return Fail("missing contents field");
  static constexpr char kContents[] = "Text Format Volume Group";
  // sizeof counts the terminator, which the node's length doesn't, so the text must have 25 - 1 =
  // 24 characters.
  if (contents->kind != LvmConfigNode::kString || contents->stringLength != sizeof kContents - 1 ||
      std::memcmp(contents->string, kContents, sizeof kContents - 1) != 0)
    return Fail("unrecognised contents field");
  const LvmConfigNode* version = FindLvmNode(root, "version");
  if (!version) return Fail("missing version number");
  if (version->kind != LvmConfigNode::kNumber || version->number != 1)
    return Fail("unrecognised version number");

  // The group is the first section on the top level and its key is the group's name, so plain
  // values in front of it are stepped over.
  const LvmConfigNode* vgNode = root;
  while (vgNode && vgNode->kind != LvmConfigNode::kSection) vgNode = vgNode->next;
  if (!vgNode) return Fail("Couldn't find volume group in file.");
  const LvmConfigNode* vgBody = vgNode->child;

  char uuid[kLvmUuidLength + 1];
  // The UUID is read before anything is allocated, so a repeated copy of a group returns without
  // its other fields being parsed.
  Status status = Uuid(vgBody, uuid);
  if (status != kLvmOk) return status;
  if (m_set->FindVg(uuid)) return kLvmOk;  // the copy on another PV

  m_vg = new (m_memory) CLvmVg;
  if (!m_vg) return NoMemory();
  CopyName(m_vg->name, vgNode->key, vgNode->keyLength, kLvmNameMax);
  std::memcpy(m_vg->uuid, uuid, sizeof uuid);

  status = Flags(vgBody, kVgFlags, true, &m_vg->status);
  if (status == kLvmOk) {
    if (const LvmConfigNode* sys = FindLvmNode(vgBody, "system_id")) {
      if (sys->kind != LvmConfigNode::kString) status = Fail("system_id must be a string");
      else CopyName(m_vg->systemId, sys->string, sys->stringLength, kLvmNameMax);
    }
  }
  if (status == kLvmOk) status = Number(vgBody, "seqno", &m_vg->seqno);
  if (status == kLvmOk) status = Number32(vgBody, "extent_size", &m_vg->extentSize);
  // A power of two shares no bit with the number below it: 8192 & 8191 is 0, while 12288 & 12287
  // is 8192 and is refused. Zero would pass that test, so it is checked separately.
  if (status == kLvmOk && (m_vg->extentSize == 0 || (m_vg->extentSize & (m_vg->extentSize - 1))))
    status = Fail("extent_size must be a power of two.");
  // Finds the base-2 logarithm, so 8192 gives a shift of 13. The test above also bounds the loop:
  // the largest accepted size, 2^31, stops it at 31, before the shift reaches the width of the
  // type.
  if (status == kLvmOk)
    while ((1u << m_vg->extentShift) < m_vg->extentSize) ++m_vg->extentShift;
  if (status == kLvmOk) status = Number32(vgBody, "max_lv", &m_vg->maxLv);
  if (status == kLvmOk) status = Number32(vgBody, "max_pv", &m_vg->maxPv);
  if (status == kLvmOk) status = Policy(vgBody, kAllocNormal, &m_vg->allocPolicy);

  const LvmConfigNode* pvs = FindLvmNode(vgBody, "physical_volumes");
  if (status == kLvmOk && (!pvs || pvs->kind != LvmConfigNode::kSection))
    status = Fail("Couldn't find physical volumes section.");
  // The initialiser runs even after an earlier failure, when pvs may be null, hence the test on
  // it.
  for (const LvmConfigNode* n = pvs ? pvs->child : nullptr; status == kLvmOk && n; n = n->next)
    if (n->kind == LvmConfigNode::kSection) status = ParsePv(n);

  const LvmConfigNode* lvs = FindLvmNode(vgBody, "logical_volumes");
  if (status == kLvmOk && (!lvs || lvs->kind != LvmConfigNode::kSection))
    status = Fail("Couldn't find logical volumes section.");
  // All LVs first: segments name other LVs (images, logs, snapshots).
  for (const LvmConfigNode* n = lvs ? lvs->child : nullptr; status == kLvmOk && n; n = n->next)
    if (n->kind == LvmConfigNode::kSection) status = ParseLv(n);
  if (status == kLvmOk) {
    // ParseLv appended one LV for each section in the same order, so walking the sections and the
    // LV list together pairs them without a name lookup.
    CLvmLv* lv = m_vg->lvs;
    for (const LvmConfigNode* n = lvs->child; status == kLvmOk && n; n = n->next) {
      if (n->kind != LvmConfigNode::kSection) continue;
      // Fetched before the call, because ParseSegments may move a snapshot LV to the dropped list
      // and overwrite its next pointer.
      CLvmLv* following = lv->next;
      status = ParseSegments(lv, n->child);
      lv = following;
    }
  }
  // The set hasn't seen the group yet, so nothing there needs undoing.
  if (status != kLvmOk) {
    delete m_vg;
    return status;
  }
  CLvmVg** link = &m_set->groups;
  while (*link) link = &(*link)->next;
  *link = m_vg;
  return kLvmOk;
}

// A PV whose device isn't in the set is still added: the group is marked kVgPartial and parsing
// goes on, so segments that name the PV still resolve. CLvmPeItem::Setup later refuses the runs on
// such a PV.
Status MetadataParser::ParsePv(const LvmConfigNode* section) {
  CLvmPv* pv = new (m_memory) CLvmPv;
  if (!pv) return NoMemory();
  CLvmPv** link = &m_vg->pvs;
  while (*link) link = &(*link)->next;
  *link = pv;
  ++m_vg->pvCount;
  pv->vg = m_vg;
  CopyName(pv->name, section->key, section->keyLength, kLvmNameMax);
  const LvmConfigNode* body = section->child;
  Status status = Uuid(body, pv->uuid);
  if (status != kLvmOk) return status;
  std::memcpy(pv->vgUuid, m_vg->uuid, sizeof pv->vgUuid);
  pv->device = m_set->FindDevice(pv->uuid);
  if (!pv->device) {
    char text[kLvmUuidTextSize];
    FormatLvmUuid(pv->uuid, text, sizeof text);
    LvmPrintf("Can't find device for %s", text);
    m_vg->status |= kVgPartial;
  }
  status = Flags(body, kPvFlags, true, &pv->status);
  if (status != kLvmOk) return status;
  // Passed to make dev_size optional; further down it is the size itself that decides whether the
  // device is asked.
  bool hasDevSize = false;
  status = Number(body, "dev_size", &pv->devSize, &hasDevSize);
  if (status == kLvmOk) status = Number(body, "pe_start", &pv->peStart);
  if (status == kLvmOk) status = Number32(body, "pe_count", &pv->peCount);
  if (status != kLvmOk) return status;
  pv->peSize = m_vg->extentSize;
  // Extents all start out free; TakePes lowers freeExtents as segments claim them.
  m_vg->totalExtents += pv->peCount;
  m_vg->freeExtents += pv->peCount;
  // A size of zero or above 2^62 sectors is replaced by the device's data size in 512-byte
  // sectors, for example 1073741824 bytes as 2097152. Without a device the value stays as it is.
  // Extents reaching past the new size only log a warning.
  if ((pv->devSize == 0 || pv->devSize > (u64{1} << 62)) && pv->device) {
    pv->devSize = pv->device->dataSize / 512;
    if (pv->peStart + static_cast<u64>(pv->peCount) * pv->peSize > pv->devSize)
      LvmPrintf("WARNING: Physical Volume %p is too large for underlying device",
                static_cast<void*>(pv));
  }
  // One free run covers the whole PV at first, and TakePes cuts it up later. The runs then still
  // cover extents 0 to peCount - 1 in order and without gaps, a null segment marking a free one. A
  // PV without extents gets no run.
  if (pv->peCount) {
    CLvmArea* free = new (m_memory) CLvmArea;
    if (!free) return NoMemory();
    free->pv = pv;
    free->startPe = 0;
    free->peCount = pv->peCount;
    pv->areas = free;
  }
  return kLvmOk;
}

// First pass over an LV, taking its name, flags and policy. UUID, size and segments wait for
// ParseSegments, when the other LVs can be found by name.
Status MetadataParser::ParseLv(const LvmConfigNode* section) {
  CLvmLv* lv = new (m_memory) CLvmLv;
  if (!lv) return NoMemory();
  CLvmLv** link = &m_vg->lvs;
  while (*link) link = &(*link)->next;
  *link = lv;
  ++m_vg->lvCount;
  lv->vg = m_vg;
  CopyName(lv->name, section->key, section->keyLength, kLvmLvNameMax);
  const LvmConfigNode* body = section->child;
  // The flags must be in place before segments are read, because ParseSegment changes bits on
  // other LVs, such as clearing kLvVisible on a COW LV.
  Status status = Flags(body, kLvFlags, true, &lv->status);
  if (status == kLvmOk) status = Policy(body, kAllocInherit, &lv->allocPolicy);
  if (status != kLvmOk) return status;
  // Tags are only checked for being strings; nothing of them is kept.
  if (const LvmConfigNode* tags = FindLvmNode(body, "tags")) {
    if (tags->kind == LvmConfigNode::kArray) {
      for (const LvmConfigNode* t = tags->child; t; t = t->next)
        if (t->kind != LvmConfigNode::kString) return Fail("Tags must be strings.");
    } else if (tags->kind != LvmConfigNode::kEmptyArray && tags->kind != LvmConfigNode::kString) {
      return Fail("Tags must be strings.");
    }
  }
  return kLvmOk;
}

// Second pass over an LV. The segment sections are read first, because the count check, the size
// and the snapshot test below all use what ParseSegment leaves in the LV.
Status MetadataParser::ParseSegments(CLvmLv* lv, const LvmConfigNode* body) {
  Status status = Uuid(body, lv->uuid);
  if (status != kLvmOk) return status;
  std::memcpy(lv->vgUuid, m_vg->uuid, sizeof lv->vgUuid);
  for (const LvmConfigNode* n = body; n; n = n->next) {
    if (n->kind != LvmConfigNode::kSection) continue;
    status = ParseSegment(lv, n);
    if (status != kLvmOk) return status;
  }
  u32 segmentCount = 0;
  status = Number32(body, "segment_count", &segmentCount);
  if (status != kLvmOk) return status;
  if (segmentCount != lv->segmentCount) return Fail("segment_count and actual number of segments disagree.");
  // The size is in 512-byte sectors: 100 extents of 8192 sectors give 819200. The cast comes
  // before the multiplication, as the product can exceed 32 bits.
  lv->size = static_cast<u64>(lv->extentCount) * m_vg->extentSize;
  if (lv->status & kLvFixedMinor) {
    u32 minor = 0, major = 0;
    status = Number32(body, "minor", &minor);
    if (status == kLvmOk) status = Number32(body, "major", &major);
    if (status != kLvmOk) return status;
    // Both numbers go into signed 32-bit fields, so anything above 2147483647 would turn negative.
    if (minor > 0x7FFFFFFF || major > 0x7FFFFFFF) return Fail("Bad device number.");
    lv->minor = static_cast<i32>(minor);
    lv->major = static_cast<i32>(major);
  }
  // ParseSegment sets this bit from the segment type; kLvFlags has no word for it, so the test has
  // to follow the segment loop.
  if (lv->status & kLvSnapshot) {
    // The snapshot LV only links its origin and COW LVs; it leaves the VG.
    if (lv->segmentCount != 1) return Fail("Snapshot LV must have exactly one segment.");
    // Kept on the VG's dropped list: other segments may still point to it.
    CLvmLv** link = &m_vg->lvs;
    while (*link != lv) link = &(*link)->next;
    *link = lv->next;
    --m_vg->lvCount;
    lv->next = m_vg->dropped;
    m_vg->dropped = lv;
  }
  return kLvmOk;
}

// Reads the extents and type, links the segment into the LV, then reads the fields of that type.
// Striped and mirror segments go on to TakeAreas, which needs areaCount and areaLength set; a
// snapshot has no area list and returns earlier.
Status MetadataParser::ParseSegment(CLvmLv* lv, const LvmConfigNode* section) {
  const LvmConfigNode* body = section->child;
  u32 start = 0, count = 0;
  Status status = Number32(body, "start_extent", &start);
  if (status == kLvmOk) status = Number32(body, "extent_count", &count);
  if (status != kLvmOk) return status;
  // Keeps start + count within 32 bits: with a count of 10, start may be at most 4294967285.
  if (count == 0 || start > 0xFFFFFFFFu - count) return Fail("Bad segment extents.");
  // A segment without a type key is read as striped.
  u32 type = kSegStriped;
  if (const LvmConfigNode* t = FindLvmNode(body, "type")) {
    if (t->kind != LvmConfigNode::kString || !Lookup(kSegmentTypes, t->string, t->stringLength, &type)) {
      if (t->kind == LvmConfigNode::kString)
        LvmPrintf("Unknown segment type '%.*s'.", static_cast<int>(t->stringLength), t->string);
      return Fail("Couldn't read segment type.");
    }
  }
  // Only striped, mirror and snapshot segments are read. Any other type,
  // known (linear, zero, error) or not (raid1, thin, ...), makes the whole
  // metadata unusable, so the discovery fails.
  if (type != kSegStriped && type != kSegMirror && type != kSegSnapshot)
    return Fail("Unsupported segment type.");

  CLvmSegment* seg = new (m_memory) CLvmSegment;
  if (!seg) return NoMemory();
  seg->lv = lv;
  seg->startExtent = start;
  seg->extentCount = count;
  seg->type = type;
  // Linked into the LV at once so that it is freed with it on failure.
  CLvmSegment** link = &lv->segments;
  while (*link && (*link)->startExtent <= start) link = &(*link)->next;
  const bool atEnd = *link == nullptr;
  // Segments stay sorted by start extent whatever their order in the text; equal starts keep the
  // text order.
  seg->next = *link;
  *link = seg;
  ++lv->segmentCount;
  if (atEnd) {
    if (lv->extentCount > 0xFFFFFFFFu - count) return Fail("LV too large.");
    lv->extentCount += count;
  }

  const LvmConfigNode* areas = nullptr;
  if (type == kSegStriped) {
    lv->status |= kLvOtherSegment;
    status = Number32(body, "stripe_count", &seg->areaCount);
    if (status != kLvmOk) return status;
    // The stripes share the extents evenly, so 100 extents over 4 stripes take 25 from each area,
    // while 100 over 3 is refused.
    if (seg->areaCount == 0 || count % seg->areaCount) return Fail("Bad stripe count.");
    seg->areaLength = count / seg->areaCount;
    // With one stripe there is nothing to interleave, so stripe_size isn't read. The 1 keeps the
    // field nonzero, as CLvmLeItem::Setup rejects a stripe size of zero.
    if (seg->areaCount == 1) {
      seg->stripeSize = 1;
    } else {
      status = Number32(body, "stripe_size", &seg->stripeSize);
      if (status != kLvmOk) return status;
      if (seg->stripeSize == 0 || seg->stripeSize > 0x7FFFFF) return Fail("Bad stripe size.");
    }
    areas = FindLvmNode(body, "stripes");
    if (!areas) return Fail("Couldn't find stripes array.");
  } else if (type == kSegMirror) {
    lv->status |= kLvMirrored;
    status = Number32(body, "mirror_count", &seg->areaCount);
    if (status != kLvmOk) return status;
    if (seg->areaCount == 0) return Fail("Bad mirror count.");
    // Each image holds the full data, so an area is as long as the whole segment and not a share
    // of it.
    seg->areaLength = count;
    bool present = false;
    status = Number32(body, "extents_moved", &seg->extentsMoved, &present);
    if (status != kLvmOk) return status;
    // The key's presence decides, not its value: extents_moved = 0 sets the bit too.
    if (present) seg->status |= kSegPvmove;
    // region_size is optional by itself but required as soon as mirror_log is given.
    bool hasRegion = false;
    status = Number32(body, "region_size", &seg->regionSize, &hasRegion);
    if (status != kLvmOk) return status;
    if (const LvmConfigNode* log = FindLvmNode(body, "mirror_log")) {
      seg->logLv = LvByString(log);
      if (!seg->logLv) return Fail("Unrecognised mirror log.");
      seg->logLv->status |= kLvMirrorLog;
      if (!hasRegion) return Fail("Missing region size for mirror log.");
    }
    areas = FindLvmNode(body, "mirrors");
    if (!areas) return Fail("Couldn't find mirrors array.");
    if (areas->kind == LvmConfigNode::kArray && areas->child &&
        areas->child->kind == LvmConfigNode::kString &&
        EndsWith(areas->child->string, areas->child->stringLength, "_mimagetmp"))
      lv->status |= kLvMirrorTmpImage;
  } else {  // snapshot
    lv->status |= kLvSnapshot;
    // A max_lv of zero switches this limit off.
    if (m_vg->maxLv && m_vg->lvCount >= m_vg->maxLv) return Fail("Too many LVs for a snapshot.");
    status = Number32(body, "chunk_size", &seg->chunkSize);
    if (status != kLvmOk) return status;
    const LvmConfigNode* cow = FindLvmNode(body, "cow_store");
    const LvmConfigNode* origin = FindLvmNode(body, "origin");
    if (!cow || !origin) return Fail("Snapshot cow storage or origin not specified.");
    seg->cow = LvByString(cow);
    seg->origin = LvByString(origin);
    if (!seg->cow || !seg->origin) return Fail("Unknown logical volume specified for snapshot.");
    if (seg->cow == seg->origin) return Fail("Snapshot and origin are the same LV.");
    // CLvmGroupItem::Build skips LVs without this bit, so the COW LV isn't listed directly under
    // the group.
    seg->cow->status &= ~kLvVisible;
    return kLvmOk;
  }
  return TakeAreas(seg, areas);
}

// Reads the list as pairs of volume name and start extent, such as "pv0", 0, "pv1", 50 for two
// areas. A name is tried as a PV first and as an LV second, so the PV wins if both carry it. PV
// areas claim their extents through TakePes; LV areas record the link and add the segment to the
// LV's users.
Status MetadataParser::TakeAreas(CLvmSegment* seg, const LvmConfigNode* list) {
  if (list->kind != LvmConfigNode::kArray) return Fail("Bad area array.");
  u32 elements = 0;
  for (const LvmConfigNode* e = list->child; e; e = e->next) ++elements;
  // Halving counts whole pairs, so five elements hold two areas; surplus elements are ignored. The
  // test precedes the allocation, so a large areaCount can't ask for more entries than the list
  // has pairs.
  if (elements / 2 < seg->areaCount) return Fail("Bad area array: fewer areas than the segment needs.");
  seg->areas = static_cast<CLvmSegArea*>(
      m_memory->Alloc(static_cast<u32>(sizeof(CLvmSegArea) * seg->areaCount), 1));
  if (!seg->areas) return NoMemory();
  const LvmConfigNode* item = list->child;
  for (u32 i = 0; i < seg->areaCount; ++i) {
    const LvmConfigNode* name = item;
    const LvmConfigNode* number = name ? name->next : nullptr;
    // Both kinds of area keep the start in 32 bits, so a larger number is refused before the casts
    // below.
    if (!name || !number || name->kind != LvmConfigNode::kString ||
        number->kind != LvmConfigNode::kNumber || number->number < 0 ||
        number->number > 0xFFFFFFFFll)
      return Fail("Bad area array: name and extent pairs expected.");
    item = number->next;
    const u64 start = static_cast<u64>(number->number);
    char text[kLvmNameMax + 1];
    CopyName(text, name->string, name->stringLength, kLvmNameMax);
    if (CLvmPv* pv = name->stringLength <= kLvmNameMax ? m_vg->FindPv(text) : nullptr) {
      const Status status = TakePes(seg, i, pv, start);
      if (status != kLvmOk) return status;
      continue;
    }
    CLvmLv* sub = LvByString(name);
    if (!sub) return Fail("Couldn't find volume for segment area.");
    if (sub == seg->lv) return Fail("Segment area refers to its own LV.");
    seg->areas[i].kind = CLvmSegArea::kLv;
    seg->areas[i].lv = sub;
    seg->areas[i].lvStartExtent = static_cast<u32>(start);
    if (seg->type == kSegMirror) sub->status |= kLvMirrorImage;
    bool known = false;
    // A segment is entered once as a user, even if several of its areas lie on the same LV.
    for (CLvmLvUser* u = sub->users; u && !known; u = u->next) known = u->segment == seg;
    if (!known) {
      CLvmLvUser* user = new (m_memory) CLvmLvUser;
      if (!user) return NoMemory();
      user->segment = seg;
      user->next = sub->users;
      sub->users = user;
      LvmPrintf("Adding %s(%p): %x as an user of %s (Lv=%p)", seg->lv->name,
                static_cast<void*>(seg), seg->startExtent, sub->name, static_cast<void*>(sub));
    }
  }
  return kLvmOk;
}

// Claims the segment's areaLength extents from start on. They must lie inside a single free run,
// so a range that another segment already holds fails. From a free run of 0 to 99, start 10 and
// length 20 leave 0 to 9 free, 10 to 29 taken and 30 to 99 free.
Status MetadataParser::TakePes(CLvmSegment* seg, u32 index, CLvmPv* pv, u64 start) {
  const u64 length = seg->areaLength;
  CLvmArea* area = FindLvmArea(pv, static_cast<u32>(start));
  // The sums are done in 64 bits, so a start near 2^32 can't wrap around and seem to fit.
  if (!area || area->segment || start + length > static_cast<u64>(area->startPe) + area->peCount)
    return Fail("Physical extents of a segment area are not free.");
  // Split the free run at both ends of the taken range.
  if (start > area->startPe) {
    // The tail is the part from start onwards. In the example it gets 100 - 10 = 90 extents and
    // the old run keeps 10.
    CLvmArea* tail = new (m_memory) CLvmArea;
    if (!tail) return NoMemory();
    tail->pv = pv;
    tail->startPe = static_cast<u32>(start);
    tail->peCount = area->peCount - (tail->startPe - area->startPe);
    area->peCount = tail->startPe - area->startPe;
    tail->next = area->next;
    area->next = tail;
    area = tail;
  }
  // Cuts off what lies behind the taken range: 90 extents against a length of 20 leave a rest of
  // 70 starting at 30. An exact fit needs no cut.
  if (area->peCount > length) {
    CLvmArea* rest = new (m_memory) CLvmArea;
    if (!rest) return NoMemory();
    rest->pv = pv;
    rest->startPe = area->startPe + static_cast<u32>(length);
    rest->peCount = area->peCount - static_cast<u32>(length);
    area->peCount = static_cast<u32>(length);
    rest->next = area->next;
    area->next = rest;
  }
  // Run and segment now refer to each other: indexInSegment leads from the run back to its entry
  // in seg->areas.
  area->segment = seg;
  area->indexInSegment = index;
  pv->allocated += static_cast<u32>(length);
  m_vg->freeExtents -= length;
  seg->areas[index].kind = CLvmSegArea::kPv;
  seg->areas[index].pe = area;
  return kLvmOk;
}

}  // namespace

Status ParseLvmMetadata(CLvmSet* set, const LvmConfigNode* root) {
  if (!set || !set->memory) return LVM_FAIL(kLvmErrInvalid);
  MetadataParser parser(set);
  return parser.Run(root);
}

// The config tree is needed only during the build and is deleted on success and failure alike; the
// group holds its own copies of the names.
Status ParseLvmMetadataText(CLvmSet* set, const char* text, u32 length) {
  if (!set || !set->memory || !text) return LVM_FAIL(kLvmErrInvalid);
  CLvmConfig* config = new (set->memory) CLvmConfig;
  if (!config) return LVM_FAIL(kLvmErrNoMemory);
  Status status = config->Parse(text, length);
  if (status == kLvmOk) status = ParseLvmMetadata(set, config->Root());
  delete config;
  return status;
}

}  // namespace fdisk
