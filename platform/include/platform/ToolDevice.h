#pragma once
// The device an outside disk tool works on. The GUI names a partition the
// Windows way ("\\?\Harddisk1Partition2", "\\.\Harddisk1Partition2") or as
// "/dev/sd" + letter + number, where the letter counts drives from 'a'. Both
// are read as (drive number, partition number) of the drive table, never as a
// kernel device name: "/dev/sdb2" is partition 2 of drive 1, whatever kernel
// disk happens to be called sdb. The partition is then given to the tool as
// the kernel's own partition node when the drive has one, otherwise as a loop
// device over the drive at the partition's offset and length.
//
// Loop devices are made with the kernel's auto-clear flag and held open by the
// ToolDevice: the kernel detaches one when its last user closes it, so a tool
// that is killed (and its wrapper with it) leaves nothing behind. The service
// skips auto-clear loop devices, so it never takes one for a new disk.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ToolDeviceName {
  uint32_t drive = 0;
  uint32_t partition = 0;
  bool operator==(const ToolDeviceName&) const = default;
};

// Nothing for any other text, a drive number past 255, a letter outside a..z,
// a partition number of 0 or with a sign, blanks or more than 9 digits.
std::optional<ToolDeviceName> parseToolDeviceName(std::string_view name);

struct PartitionExtent {
  uint64_t offset = 0;  // bytes from the start of the drive
  uint64_t length = 0;  // bytes
};

// Where a partition of a drive lies: the caller reads the drive's layout (the
// platform layer does not know partition tables). Nothing when the drive has
// no such partition.
using PartitionLocator = std::function<std::optional<PartitionExtent>(uint32_t drive, uint32_t partition)>;

struct ToolDeviceLocation {
  ToolDeviceName name;
  std::string drivePath;  // the drive table's file or block device
  PartitionExtent extent;
};

// Parses the name and finds the drive and the partition; nothing (and a
// one-line reason in *error) when any step fails.
std::optional<ToolDeviceLocation> locateToolDevice(std::string_view name, const PartitionLocator& locate,
                                                   std::string* error);

enum class ToolAccess {
  ReadOnly,   // checks and dumps: the tool cannot change a byte
  ReadWrite,  // formatting and repair: the user asked for the change
};

// An open grant of one partition to one tool run; released by release() or
// the destructor. Moves, never copies.
class ToolDevice {
 public:
  ToolDevice() = default;
  ~ToolDevice() { release(); }
  ToolDevice(ToolDevice&& other) noexcept;
  ToolDevice& operator=(ToolDevice&& other) noexcept;
  ToolDevice(const ToolDevice&) = delete;
  ToolDevice& operator=(const ToolDevice&) = delete;

  // The node the tool opens ("/dev/sdb2", "/dev/loop7"); empty when released.
  const std::string& path() const { return m_path; }
  bool isLoop() const { return m_loopFd >= 0; }
  // Gives the loop device back (the kernel detaches it once the tool has
  // closed it too); nothing for a partition node.
  void release();

 private:
  friend bool ResolveToolDevice(std::string_view, ToolAccess, const PartitionLocator&, ToolDevice&, std::string*);
  std::string m_path;
  int m_loopFd = -1;
};

// Whether a partition may be written now: false, with a reason, when the
// kernel has mounted any of its bytes (through its partition node, the whole
// disk, or a loop device at any offset) or holds its node (the whole disk's,
// where a loop device stands in for the partition) exclusively.
bool toolDeviceWritable(const ToolDeviceLocation& location, std::string* error);

// Resolves a tool's device name into `out`. False, with a one-line reason in
// *error, when the name cannot be parsed, the drive or the partition does not
// exist, a write grant finds the partition in use (toolDeviceWritable), or no
// loop device can be made: the caller must then not start the tool. A read-only grant over a loop device is a read-only loop device; a
// partition node is handed over as it is, and the tool opens it as it needs.
bool ResolveToolDevice(std::string_view name, ToolAccess access, const PartitionLocator& locate, ToolDevice& out,
                       std::string* error);

// Makes an auto-clear loop device over `file` (an image or a block device) at
// `offset` for `length` bytes; the returned descriptor keeps it alive. -1 and
// *error when the kernel refuses (no loop support, no rights).
int attachLoopDevice(const std::string& file, uint64_t offset, uint64_t length, bool readOnly, std::string* path,
                     std::string* error);

}  // namespace platform
