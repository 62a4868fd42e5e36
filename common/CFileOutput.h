#pragma once
// Log file sink: recreated by open(), and past the wrap size the next line is
// written at offset 0 (the file is not truncated; older text stays beyond).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/IOutput.h"
#include "platform/File.h"

class CFileOutput : public IOutput {
 public:
  static constexpr uint64_t kDefaultWrapSize = 104857600;

  explicit CFileOutput(std::string fileName, uint64_t wrapSize = kDefaultWrapSize);
  explicit CFileOutput(std::u16string_view fileName, uint64_t wrapSize = kDefaultWrapSize);

  // 87 for an empty name, otherwise 0 or the Windows error of the create.
  uint32_t open() override;
  // Nothing when the file is not open.
  void write(std::string_view line) override;

 private:
  std::string m_fileName;
  uint64_t m_wrapSize;
  platform::File m_file;
};
