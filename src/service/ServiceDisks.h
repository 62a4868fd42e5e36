#pragma once
// What the service's lifecycle asks of the disk manager.
#include <cstdint>
#include <string_view>

namespace service_disks {

constexpr uint32_t kInfinite = 0xFFFFFFFF;

void createTree();
void clearTree();
// Unmounts every volume; 0, or 20 when the time ran out.
uint32_t unmount(uint32_t milliseconds);
// Remounts by the stored settings when "AutoMount" is set.
void mount();
void attachDevice(std::u16string_view devicePath);
void detachDevice(std::u16string_view devicePath, bool forgetRegistration);

}  // namespace service_disks
