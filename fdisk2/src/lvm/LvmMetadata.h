#pragma once
// Builds a volume group from the parse tree of one PV's metadata text.
#include "CLvmConfig.h"
#include "CLvmSet.h"

namespace fdisk {

// Parses the VG described by the tree and appends it to the set. A VG whose
// UUID the set already holds (a copy from another PV) is dropped with
// success. Any other failure gives 0xA0001001 (0xA0001007 without memory).
Status ParseLvmMetadata(CLvmSet* set, const LvmConfigNode* root);

// Parses text and builds its VG into the set.
Status ParseLvmMetadataText(CLvmSet* set, const char* text, u32 length);

}  // namespace fdisk
