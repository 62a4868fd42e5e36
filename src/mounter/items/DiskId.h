#pragma once
// Where the GUIDs of disks and groups come from.
#include <cstdint>
#include <string_view>

#include "common/Guid.h"

// The identity of drive `number` from its partition table: the GPT disk id, or
// for an MBR disk the signature as Data1 with the rest zero. A drive that
// cannot be read gives the zero GUID, style 0 and size 0; a table without an
// identity (GPT id or signature zero, an Apple map, no table) gets
// the GUID generated from the drive number (generatedDiskId). Always true.
bool getDiskIdFromLayout(std::uint32_t number, GUID& guid, std::uint32_t& style, std::uint64_t& size);

// The GUID made for a drive whose table carries none: the same for the same
// drive number on every run.
GUID generatedDiskId(std::uint32_t number);

// Reads a lower-case 8-4-4-4-12 GUID text position by position; characters
// that are not hexadecimal digits blend into neighbouring bits, as LVM UUIDs
// do. A text shorter than 36 characters gives the zero GUID.
GUID parseGuid(std::string_view text);

bool isZeroGuid(const GUID& guid);
