// Stand-in used while the disk manager library is not part of the build: an
// empty disk tree, and only the requests that need no tree are served.
#include "service/RequestHandlers.h"
#include "service/ServiceDisks.h"

namespace service_disks {

void createTree() {}
void clearTree() {}
uint32_t unmount(uint32_t) { return 0; }
void mount() {}
void attachDevice(std::u16string_view) {}
void detachDevice(std::u16string_view, bool) {}

}  // namespace service_disks

HandlerTable makeHandlerTable() {
  HandlerTable table;
  table[handlerSlot(REQUEST_LOGGING)] = handleSetLogging;
  return table;
}
