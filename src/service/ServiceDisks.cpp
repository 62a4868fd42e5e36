#include "service/ServiceDisks.h"

namespace service_disks {

void createTree() {}
void clearTree() {}
uint32_t unmount(uint32_t) { return 0; }
void mount() {}
void attachDevice(std::u16string_view) {}
void detachDevice(std::u16string_view, bool) {}

}  // namespace service_disks
