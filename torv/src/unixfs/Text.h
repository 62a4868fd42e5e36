#pragma once
// Text helpers behind api::IStringManager, shared by hosts (service, tests):
// lengths, character search and conversion between the engine's encodings.
#include "unixfs/Encoding.h"
#include "unixfs/Status.h"

namespace TORV {

// Units before the terminator; 0 for an unsupported encoding or a null text.
u32 TextLength(u32 encoding, const void* s);

// First / last unit equal to character, or null.
const void* TextFindChar(u32 encoding, const void* s, i32 character);
const void* TextFindLastChar(u32 encoding, const void* s, i32 character);

// 0 when equal ignoring ASCII case; else the sign of the first difference.
// kErrInvalidArgument (as i32) for an unsupported encoding.
i32 TextCompareNoCase(u32 encoding, const void* a, const void* b);

// Converts srcUnits units without writing a terminator; the output is cut at
// dstUnits (never inside a character). Encodings of the same unit size are
// copied. UTF-8 <-> UTF-16 is strict: malformed input gives kErrBadEncoding,
// as does an unsupported encoding.
Status ConvertText(u32 srcEncoding, const void* src, u32 srcUnits, u32 dstEncoding, void* dst,
                   u32 dstUnits, u32* outUnits);

// Decodes one strict UTF-8 sequence (no overlong form, no surrogate, nothing
// above U+10FFFF). Returns the bytes used, or 0 when malformed.
u32 DecodeUtf8(const u8* s, u32 available, u32* codePoint);

}  // namespace TORV
