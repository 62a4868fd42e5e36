#pragma once
// Base of the objects decoded from VBLK records of an LDM database.
#include "LdmDefs.h"
#include "LdmFieldCodec.h"
#include "unixfs/UMemBased.h"

namespace fdisk {

class CLdmDatabase;

class CLdmObject : public TORV::UMemBased {
 public:
  CLdmObject(api::IMemoryManager* memory, CLdmDatabase* database)
      : m_memory(memory), m_database(database) {}
  virtual ~CLdmObject();
  CLdmObject(const CLdmObject&) = delete;
  CLdmObject& operator=(const CLdmObject&) = delete;

  // Decodes length bytes of record data; slotHeader is the 24-byte slot
  // header of the record's first slot. *end receives the bytes decoded.
  virtual Status Parse(const u8* data, u32 length, const u8* slotHeader, u32* end);
  // Encodes the record data into the object's buffer; *end receives its length.
  virtual Status Encode(u32* end);

  u8 Flags() const { return m_slotHeader[0x12]; }
  u8 RecordType() const { return m_slotHeader[0x13]; }
  u8 Revision() const { return m_slotHeader[0x13] >> 4; }
  const u8* Buffer() const { return m_buffer; }

  api::IMemoryManager* m_memory;
  CLdmDatabase* m_database;
  u32 m_slotOffset = 0;            // first slot, from the start of the VMDB area
  u32* m_fragmentSlots = nullptr;  // slot offsets of fragments 1 .. count-1
  u16 m_fragmentCount = 1;
  u8 m_slotHeader[ldm::kSlotHeaderSize] = {};
  u8* m_raw = nullptr;  // record data as read
  u32 m_rawLength = 0;
  u64 m_objectId = 0;
  char m_name[33] = {};
  u64 m_value64 = 0;
  bool m_changed = false;
  bool m_deleted = false;

 protected:
  // The field table of the record (object ID and name first) for the
  // flags and revision of m_slotHeader; returns the row count.
  virtual u32 Rows(LdmFieldRow* rows) = 0;
  // Flag bits the record type knows.
  virtual u8 KnownFlags() const = 0;
  // Adds the object ID and name rows.
  u32 CommonRows(LdmFieldRow* rows);
  // Adds the GUID rows of disk and group records: text before revision 4,
  // two binary GUIDs from revision 4.
  u32 GuidRows(LdmFieldRow* rows, u32 n, LdmGuid* guid, LdmGuid* guid2);

  static constexpr u32 kMaxRows = 32;

 private:
  u8* m_buffer = nullptr;
  u32 m_bufferSize = 0;
};

}  // namespace fdisk
