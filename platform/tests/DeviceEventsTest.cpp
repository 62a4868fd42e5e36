// Kernel uevents turned into disk arrivals and removals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/DeviceEvents.h"

namespace {

// Puts a zero byte after every part, the last one included, as the kernel closes each string of a
// uevent: {"add@/x"} gives 7 bytes, six letters and the zero.
std::vector<uint8_t> message(const std::vector<std::string>& parts) {
  std::vector<uint8_t> bytes;
  for (const auto& p : parts) {
    bytes.insert(bytes.end(), p.begin(), p.end());
    bytes.push_back(0);
  }
  return bytes;
}

// The first part is the "action@path" header that opens a kernel message; the KEY=value fields
// follow it. DEVNAME carries the bare name, without "/dev/".
std::vector<uint8_t> blockEvent(const std::string& action, const std::string& name, const std::string& type = "disk") {
  return message({action + "@/devices/virtual/block/" + name, "ACTION=" + action, "DEVPATH=/devices/virtual/block/" + name,
                  "SUBSYSTEM=block", "DEVNAME=" + name, "DEVTYPE=" + type});
}

TEST(DeviceEvents, MessagesFromTheKernelOnly) {
  auto fields = platform::parseUeventMessage(blockEvent("add", "sdb"));
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["ACTION"], "add");
  EXPECT_EQ((*fields)["DEVNAME"], "sdb");
  // This header is the one udev puts on its own messages. It has no "action@path" form, so the
  // message is refused although an ACTION field follows.
  EXPECT_FALSE(platform::parseUeventMessage(message({"libudev", "ACTION=add"})));
  EXPECT_FALSE(platform::parseUeventMessage(message({"add@/x"})));  // no ACTION
  EXPECT_FALSE(platform::parseUeventMessage({}));
  // The last field has no closing zero, so the parser has to take it up to the end of the buffer
  // and not drop it.
  std::vector<uint8_t> unterminated = {'a', 'd', 'd', '@', '/', 0, 'A', 'C', 'T', 'I', 'O', 'N', '=', 'x'};
  auto cut = platform::parseUeventMessage(unterminated);
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["ACTION"], "x");
}

TEST(DeviceEvents, ArrivalsAndRemovalsOfWholeDisks) {
  using Kind = platform::DiskEvent::Kind;
  // Sizes known so far, shared by the cases below, so their order matters: the first loop0 change
  // moves its entry from 0 to 2048, and the same event again finds nothing new.
  std::map<std::string, uint64_t> sizes{{"loop0", 0}, {"sdb", 1000}};
  std::map<std::string, uint64_t> now{{"loop0", 2048}, {"sdb", 1000}, {"sdc", 500}, {"loop1", 0}};
  // A name that is not in the map, such as sdc1, is answered with size 0.
  auto sizeNow = [&](const std::string& name) { return now[name]; };
  struct Case {
    std::vector<uint8_t> event;
    std::optional<Kind> kind;
    const char* name;
  };
  const Case cases[] = {
      {blockEvent("change", "loop0"), Kind::Arrival, "loop0"},   // losetup: size 0 -> 2048
      {blockEvent("change", "loop0"), std::nullopt, ""},          // no size change
      {blockEvent("add", "sdc"), Kind::Arrival, "sdc"},
      {blockEvent("add", "loop1"), std::nullopt, ""},             // no backing file
      {blockEvent("add", "sdc1", "partition"), std::nullopt, ""},
      {blockEvent("remove", "sdb"), Kind::Removal, "sdb"},
      {blockEvent("remove", "sdb"), std::nullopt, ""},            // gone already
      {blockEvent("add", "../x"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto fields = platform::parseUeventMessage(c.event);
    ASSERT_TRUE(fields);
    auto event = platform::interpretUevent(*fields, sizes, sizeNow);
    SCOPED_TRACE((*fields)["ACTION"] + " " + (*fields)["DEVNAME"]);
    ASSERT_EQ(event.has_value(), c.kind.has_value());
    if (!event) continue;
    EXPECT_EQ(event->kind, *c.kind);
    EXPECT_EQ(event->name, c.name);
    EXPECT_EQ(event->devicePath, std::string("/dev/") + c.name);
  }
  // losetup -d: a change to size 0 is a removal.
  now["loop0"] = 0;
  // The cases left loop0 known at 2048, so the same "change" action that announced it now reads as
  // 2048 -> 0.
  auto fields = platform::parseUeventMessage(blockEvent("change", "loop0"));
  auto event = platform::interpretUevent(*fields, sizes, sizeNow);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, Kind::Removal);
}

TEST(DeviceEvents, MonitorStartsAndStops) {
  platform::DiskEventMonitor monitor;
  // The callback ignores what it gets, since real disks may come and go on the machine while the
  // monitor runs.
  ASSERT_EQ(monitor.start([](const platform::DiskEvent&) {}), 0u);
  EXPECT_TRUE(monitor.isRunning());
  monitor.stop();
  EXPECT_FALSE(monitor.isRunning());
}

}  // namespace
