#pragma once
// Disk whose table is read in extended form (GPT and Apple map): keeps the
// layout and builds partition and free-block children from it.
#include "CItem.h"
#include "DiskContext.h"

namespace fdisk {

class CExPartItem;
class SectorSnapshot;

class CExDiskItem : public CItem {
 public:
  CExDiskItem(CFDiskManager* manager, api::IMemoryManager* memory, void* log, api::IDeviceRWBlock* disk,
              u32 diskIndex, const FDISK_DRIVE_INFO& drive);
  ~CExDiskItem() override;

  Status OpenRWBlock(api::IDeviceRWBlock** out, bool readOnly) override;
  api::IDeviceRWBlock* GetDiskRWBlock() override { return m_disk.device; }

  // Takes a copy of the (sorted) layout and builds the children from it.
  Status Build(const DRIVE_LAYOUT_INFORMATION_EX* layout);
  const DiskContext& Disk() const { return m_disk; }
  const DRIVE_LAYOUT_INFORMATION_EX* Layout() const { return m_layout; }

  // Area the partitions live in.
  virtual u64 AreaStart() const = 0;
  virtual u64 AreaEnd() const = 0;
  virtual CExPartItem* NewPart(const PARTITION_INFORMATION_EX& entry) = 0;
  // A free block of the disk's style.
  virtual PARTITION_INFORMATION_EX FreeEntry(u64 start, u64 length) const = 0;
  CExPartItem* NewFree(u64 start, u64 end) { return NewPart(FreeEntry(start, end - start)); }

  // Write paths of the partition items.
  // Reads the table again and compares it with the children (0x80040406 when they differ).
  Status CheckTable();
  // Writes the table built from the children, every entry marked for rewriting.
  // created (or null) is the partition the caller just made: its first three
  // sectors are zeroed once the table is written. No other partition's sectors
  // are touched. A failure puts back every sector the write changed.
  Status WriteFromTree(const CExPartItem* created = nullptr);
  // Reads the table again and writes the entry of old with a new start and
  // length; *written receives the entry as written.
  Status WriteResized(const PARTITION_INFORMATION_EX& old, u64 start, u64 length, PARTITION_INFORMATION_EX* written);
  // Reads the table again into Layout().
  Status ReloadLayout();
  // Number of partitions (not free blocks) among the children.
  u32 PartitionCount() const;

  // Create rules of the style.
  virtual Status CheckCreate(u32 partitions) const = 0;
  // Whether an offset of distance bytes into a free block keeps the part before as a free block.
  virtual bool KeepsGapBefore(u64 distance) const = 0;
  // Whether a smaller offset is still used (else the partition starts at the block's start).
  virtual bool UsesSmallOffset() const = 0;
  virtual u64 LowestStart() const = 0;
  // Added to start + size before the end is rounded down to a sector.
  virtual u64 EndPad() const = 0;
  // Type, name and (GPT) GUID of a new partition; the device's failure to make a GUID is the result.
  virtual Status NameNewEntry(PARTITION_INFORMATION_EX* entry) const = 0;
  // Word for the resize log line ("gpt", "apt").
  virtual const char* StyleWord() const = 0;

 protected:
  // Style the layout must have.
  virtual u32 Style() const = 0;
  // Reads what the disk keeps besides the layout; runs before the children are built.
  virtual Status TakeLayout(const DRIVE_LAYOUT_INFORMATION_EX& layout) = 0;
  // Keeps the sectors a table write may change.
  virtual Status SaveTable(SectorSnapshot* snapshot) const = 0;
  // Most entries a written table may hold.
  virtual u32 MaxWritten() const = 0;
  // The style's part of a layout header (GPT area, Apple disk size).
  virtual void FillLayoutHeader(DRIVE_LAYOUT_INFORMATION_EX* layout) const = 0;
  // Runs before the table is written from the tree (GPT: the retained MBR).
  virtual Status BeforeTreeWrite(const DRIVE_LAYOUT_INFORMATION_EX&) { return kOk; }
  // Brings the style's own fields of a resized entry in line with its new length.
  virtual void FitResized(PARTITION_INFORMATION_EX*, u64 /*oldLength*/) const {}
  // Runs before a resized entry is written (GPT: the retained MBR).
  virtual Status BeforeResizeWrite(const PARTITION_INFORMATION_EX&, u64, u64) { return kOk; }

  // Disk codes shared by both kinds: 256, 258, 259, 260, 275 and 257 (rescan).
  bool DiskIoCtl(u32 code, void* out, u32 outSize, u32* returned, Status* status);

  DRIVE_LAYOUT_INFORMATION_EX* m_layout = nullptr;
  u32 m_layoutSize = 0;
  DiskContext m_disk;

 private:
  Status Append(CExPartItem* item);
};

}  // namespace fdisk
