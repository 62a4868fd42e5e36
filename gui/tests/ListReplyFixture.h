/*
 * Turns a short description of groups and volumes into the bytes of one list reply. listReply()
 * sizes a zeroed buffer, writes the header, then each group's record followed directly by the
 * records of its volumes. Group and volume GUIDs both come from guidOf(), so a test can work out
 * the GUID it expects from the group's tag and the partition number alone.
 */
#pragma once
// List replies built byte by byte with the service's own record encoders, for
// the GUI's parser.
#include <cstdint>
#include <string>
#include <vector>

#include "common/PipeReplies.h"

namespace listfixture {

struct Volume {
  Volume(uint16_t part = 1, std::u16string text = {},
         uint32_t bits = VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES, uint16_t kind = FS_APFS)
      : partition(part), label(std::move(text)), stateBits(bits), fsKind(kind) {}
  uint16_t partition = 1;
  std::u16string label;
  uint32_t stateBits = VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_UNSUPPORTED_FEATURES;
  uint16_t fsKind = FS_APFS;
  // 1 GiB in size and half of it free, which the parser's rows show as 1024 and 512 MiB.
  uint64_t totalBytes = 1ull << 30;
  uint64_t freeBytes = 1ull << 29;
  uint8_t readOnly = 0, mounted = 0, offline = 0, diskOffline = 0;
  std::u16string mountPoint;
  std::u16string deviceName;
  uint8_t apfsSlot = 0, apfsFlags = 0;
  uint16_t apfsRole = 0;
};

struct Group {
  Group(uint16_t k, uint16_t disk, std::vector<Volume> v, uint64_t bytes = 0, uint8_t t = 1)
      : kind(k), diskNumber(disk), volumes(std::move(v)), diskBytes(bytes), tag(t) {}
  uint16_t kind = GROUP_GPT_DISK;
  uint16_t diskNumber = 0;
  std::vector<Volume> volumes;
  uint64_t diskBytes = 0;
  uint8_t tag = 1;  // makes the GUIDs of this group distinct
};

// Volume 0 stands for the group itself, so partitions need numbers from 1 to keep their GUIDs
// apart from their disk's.
inline GUID guidOf(uint8_t group, uint16_t volume) {
  GUID g;
  g.Data1 = 0x10000000u + group;
  g.Data2 = volume;
  g.Data4[7] = group;
  return g;
}

// The message as the service writes it: its length counts `dropped` more groups
// (of one volume each) than it holds, and their bytes stay zero at the end.
inline std::vector<uint8_t> listReply(const std::vector<Group>& groups, size_t dropped = 0) {
  std::vector<uint32_t> counts;
  for (const Group& g : groups) counts.push_back(static_cast<uint32_t>(g.volumes.size()));
  for (size_t i = 0; i < dropped; ++i) counts.push_back(0);
  std::vector<uint8_t> message(listReplyLength(counts), 0);
  // The header counts just the groups written below, so a parser that follows it stops before the
  // zero tail.
  ListReplyHeader{REPLY_LIST, 0, static_cast<uint32_t>(groups.size())}.encode(message);
  size_t offset = ListReplyHeader::kSize;
  for (const Group& g : groups) {
    GroupRecord record{guidOf(g.tag, 0), static_cast<uint32_t>(g.volumes.size()), g.kind, g.diskNumber, g.diskBytes};
    record.encode(message, offset);
    offset += GroupRecord::kSize;
    for (const Volume& v : g.volumes) {
      VolumeRecord r;
      r.totalBytes = v.totalBytes;
      r.freeBytes = v.freeBytes;
      r.volumeGuid = guidOf(g.tag, v.partition);
      r.stateBits = v.stateBits;
      r.partitionNumber = v.partition;
      r.fsKind = v.fsKind;
      r.readOnly = v.readOnly;
      r.mounted = v.mounted;
      r.offline = v.offline;
      r.mountPoint = v.mountPoint;
      r.label = v.label;
      r.reservedDiskOffline = v.diskOffline;
      // An empty name makes the parser derive one from the disk and partition numbers.
      r.reservedDeviceName = v.deviceName;
      r.apfsSlot = v.apfsSlot;
      r.apfsFlags = v.apfsFlags;
      r.apfsRole = v.apfsRole;
      r.encode(message, offset);
      offset += VolumeRecord::kSize;
    }
  }
  return message;
}

}  // namespace listfixture
