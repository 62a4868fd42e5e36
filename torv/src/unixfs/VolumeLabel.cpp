#include "unixfs/VolumeLabel.h"

#include <cstring>

#include "unixfs/Encoding.h"

namespace TORV {

Status LabelToUtf8(api::IStringManager* strings, u32 encoding, const void* name, u8* field, u32 fieldBytes,
                   u32* bytes) {
  *bytes = 0;
  if (!field || fieldBytes > kMaxLabelField) return kErrInvalidArgument;
  if (!strings || !EncodingUnitSize(encoding)) return kErrBadEncoding;
  // Every unit gives at least one UTF-8 byte and at most four: more units than
  // the field holds cannot fit, and that many convert into the buffer whole.
  const u32 units = strings->Length(encoding, name);
  if (units > fieldBytes) return kErrNameTooLong;
  char utf8[4 * kMaxLabelField] = {};
  u32 out = 0;
  if (units)
    if (Status s = strings->Convert(encoding, name, units, kEncodingUtf8, utf8, sizeof utf8, &out); s != kOk) return s;
  if (out > fieldBytes) return kErrNameTooLong;
  std::memset(field, 0, fieldBytes);
  std::memcpy(field, utf8, out);
  *bytes = out;
  return kOk;
}

}  // namespace TORV
