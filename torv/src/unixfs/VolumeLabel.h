#pragma once
// Volume labels for the fixed-size label fields of on-disk superblocks.
#include "unixfs/Status.h"
#include "unixfs/Types.h"
#include "unixfs/api/IStringManager.h"

namespace TORV {

// The longest label field this converts into.
inline constexpr u32 kMaxLabelField = 64;

// Converts name (terminated, in encoding) to UTF-8 into field, zero-filled
// after the label; bytes receives the label's length. A label that does not
// fit is refused whole with kErrNameTooLong: cut to the field it could end in
// half a character. An encoding the engine does not know gives kErrBadEncoding.
Status LabelToUtf8(api::IStringManager* strings, u32 encoding, const void* name, u8* field, u32 fieldBytes,
                   u32* bytes);

}  // namespace TORV
