#pragma once
// The engine's text services. One-byte encodings (1, 8, 16) are handled as
// UTF-8, two-byte encodings (2, 4) as UTF-16; case rules are those of the C
// locale (ASCII letters only).
#include "unixfs/api/IStringManager.h"

class CTORVStringManager : public api::IStringManager {
 public:
  static CTORVStringManager& instance();

  std::uint32_t Length(std::uint32_t encoding, const void* s) override;
  std::int32_t UpperCase(std::int32_t character) override;
  std::int32_t CompareNoCase(std::uint32_t encoding, const void* a, const void* b) override;
  const void* FindChar(std::uint32_t encoding, const void* s, std::int32_t character) override;
  const void* FindLastChar(std::uint32_t encoding, const void* s, std::int32_t character) override;
  std::uint32_t Convert(std::uint32_t srcEncoding, const void* src, std::uint32_t srcUnits,
                        std::uint32_t dstEncoding, void* dst, std::uint32_t dstUnits,
                        std::uint32_t* outUnits) override;
};
