#pragma once
// The drive table behind "\\.\physicaldrive%u": which file is drive N.
// When TESSORY_DRIVES names files (image files or block devices, separated by
// ':'), entry i is drive i (an empty entry leaves its number unused). Otherwise
// the machine's whole disks under /sys/block, in name order, skipping loop
// devices with no backing file and fixed devices of size 0. Numbers stay stable
// for the life of the process: a disk that arrives later takes the lowest free
// number, one that leaves frees its number.
//
// The service publishes its table ($RUNTIME/drives) whenever it changes, and
// every other process (the GUI, the disk tools) takes the numbers from there
// while that service runs: after disks came and went, a fresh look at
// /sys/block would number them differently, and "disk 1" must mean the same
// disk to the GUI, which shows the service's numbers, and to a tool that
// formats it.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint32_t kMaxDrives = 256;  // drive numbers 0 to 255

class DriveTable {
 public:
  static DriveTable& instance();

  DriveTable() = default;
  DriveTable(const DriveTable&) = delete;
  DriveTable& operator=(const DriveTable&) = delete;

  // The file of a drive number, empty when the number is unused. The table is
  // built on first use.
  std::string path(uint32_t number);
  // Numbers in use, ascending.
  std::vector<uint32_t> numbers();

  // Reads /sys/block again (nothing changes when TESSORY_DRIVES is set): disks
  // that are gone free their numbers, new ones take the lowest free numbers.
  // A table taken from the service is read again from its file instead.
  // Returns the numbers given to new disks.
  std::vector<uint32_t> rescan();
  // A whole disk's kernel name ("sdb", "loop3") seen arriving: its number,
  // added with the lowest free number when it is new. Nothing when the table is
  // full, or when TESSORY_DRIVES is set and does not hold /dev/<name>.
  std::optional<uint32_t> attach(std::string_view kernelName);
  // A disk seen leaving: the number it had, which becomes free (with
  // TESSORY_DRIVES the number stays with its file).
  std::optional<uint32_t> detach(std::string_view kernelName);
  // The number of a disk by kernel name or by path.
  std::optional<uint32_t> numberOf(std::string_view nameOrPath);

  // Forgets everything; the next call builds the table from the environment
  // again (tests change TESSORY_DRIVES between cases).
  void reset();

  // This process owns the numbers: the table is written to `file` now and
  // after every change (not when TESSORY_DRIVES gives it).
  void publishTo(std::string file);
  // Where the service publishes its table.
  static std::string publishedFile();

 private:
  void buildLocked();
  std::optional<uint32_t> findLocked(std::string_view nameOrPath) const;
  std::optional<uint32_t> addLocked(const std::string& path);
  void publishLocked() const;
  bool readPublishedLocked();

  std::mutex m_lock;
  bool m_built = false;
  bool m_fromEnvironment = false;
  bool m_fromPublished = false;
  std::string m_publishFile;
  std::array<std::string, kMaxDrives> m_paths;  // empty = free
};

// Whole disks of this machine under `sysBlock` (normally "/sys/block"), as
// /dev paths in name order, with the skipping rules above.
std::vector<std::string> listWholeDisks(const std::string& sysBlock = "/sys/block");

}  // namespace platform
