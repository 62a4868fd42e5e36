#pragma once
// Block device of one partition, logical volume or disk. Offsets and sizes in bytes.
#include <cstdint>

namespace api {

class IDeviceRWBlock {
 public:
  // Read flags.
  static constexpr std::uint32_t kReadHint = 0x40000000;    // announce a later read; no data moves
  static constexpr std::uint32_t kReadVerify = 0x20000000;  // verify the range instead of reading

  virtual bool IsReadOnly() = 0;
  virtual std::uint32_t GetSectorSize() = 0;
  virtual std::uint64_t GetSize() = 0;
  // A range past the end: 0xA0001001. A device failure: 0xA000100C.
  virtual std::uint32_t Read(const std::uint64_t* offset, void* buffer, std::uint32_t bytes,
                             std::uint32_t flags) = 0;
  virtual std::uint32_t Write(const std::uint64_t* offset, const void* buffer, std::uint32_t bytes,
                              std::uint32_t flags) = 0;
  virtual std::uint32_t Flush(std::uint32_t flags) = 0;
  virtual std::uint32_t IoControl(std::uint32_t code, const void* in, std::uint32_t inSize,
                                  void* out, std::uint32_t outSize, std::uint32_t* returned) = 0;
  // Drops the caller's reference.
  virtual void Release() = 0;

 protected:
  virtual ~IDeviceRWBlock() = default;
};

}  // namespace api
