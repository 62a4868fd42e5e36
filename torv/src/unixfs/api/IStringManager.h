#pragma once
// Text services handed to the engine by its host. Encodings are the codes of
// unixfs/Encoding.h; lengths are in units and never include the terminator.
#include <cstdint>

namespace api {

class IBaseStringManager {
 public:
  virtual ~IBaseStringManager() = default;
};

class IStringManager : public IBaseStringManager {
 public:
  // Units before the terminator; 0 for an unsupported encoding.
  virtual std::uint32_t Length(std::uint32_t encoding, const void* s) = 0;
  virtual std::int32_t UpperCase(std::int32_t character) = 0;
  // 0 when equal ignoring case; 0xA0001001 for an unsupported encoding.
  virtual std::int32_t CompareNoCase(std::uint32_t encoding, const void* a, const void* b) = 0;
  virtual const void* FindChar(std::uint32_t encoding, const void* s, std::int32_t character) = 0;
  virtual const void* FindLastChar(std::uint32_t encoding, const void* s,
                                   std::int32_t character) = 0;
  // Converts without writing a terminator; output cut at dstUnits.
  // 0xA0001014 when an encoding is unsupported or the input cannot be converted.
  virtual std::uint32_t Convert(std::uint32_t srcEncoding, const void* src, std::uint32_t srcUnits,
                                std::uint32_t dstEncoding, void* dst, std::uint32_t dstUnits,
                                std::uint32_t* outUnits) = 0;
};

}  // namespace api
