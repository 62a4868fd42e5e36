// fdisk-dump: builds the partition library's item tree over image files or
// block devices and prints it as JSON, one object per item with its
// information record.
//   fdisk-dump [-v] [--sector-size N] IMAGE...
// Without --sector-size a block device gives its own sector size, an image file 512.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DlUtil.h"
#include "FDiskHooks.h"
#include "IFDiskItem.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/CTORVMemoryManager.h"
#include "platform/Unicode.h"

namespace {
// Set by -v and read by the two hooks, whose parameters carry no context of their own.
bool g_verbose = false;

// JSON text of a byte field up to its first NUL. Bytes above 0x7E stand for
// the characters of those codes unless the field holds UTF-8 (utf8), which passes as it is.
std::string Escape(const char* s, std::size_t n, bool utf8 = false) {
  std::string out;
  // A field that is filled completely has no NUL, so n ends the loop as well.
  for (std::size_t i = 0; i < n && s[i]; ++i) {
    // Unsigned, so that bytes from 0x80 up do not turn negative in the comparisons and the hex
    // output.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || (c > 0x7F && !utf8)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// JSON text of a GPT name: the UTF-16 units up to the first NUL, as UTF-8.
std::string NameText(const char16_t* name, std::size_t units) {
  std::size_t n = 0;
  while (n < units && name[n]) ++n;
  // Converted before escaping, so quotes and control characters are still escaped while multi-byte
  // sequences pass through.
  const std::string utf8 = platform::utf16ToUtf8(std::u16string_view(name, n));
  return Escape(utf8.data(), utf8.size(), true);
}

std::string GuidText(const fdisk::Guid& g) {
  char text[40];
  fdisk::GuidToText(g, text, sizeof text, true);
  return text;
}

// The word for the "kind" member. Types without a word give "other", and PrintItem prints the
// number beside it, so they can still be told apart.
const char* TypeName(std::uint32_t type) {
  switch (type) {
    case fdisk::FDISK_ITEM_COMP: return "computer";
    case fdisk::FDISK_ITEM_MBR_DISK: return "mbr-disk";
    case fdisk::FDISK_ITEM_MBR_PRIMARY: return "mbr-primary";
    case fdisk::FDISK_ITEM_MBR_EXTENDED: return "mbr-extended";
    case fdisk::FDISK_ITEM_MBR_LOGICAL: return "mbr-logical";
    case fdisk::FDISK_ITEM_GPT_DISK: return "gpt-disk";
    case fdisk::FDISK_ITEM_GPT_PART: return "gpt-partition";
    case fdisk::FDISK_ITEM_APT_DISK: return "apm-disk";
    case fdisk::FDISK_ITEM_APT_PART: return "apm-partition";
    case fdisk::FDISK_ITEM_LVM_GROUP: return "lvm-group";
    case fdisk::FDISK_ITEM_LVM_LV: return "lvm-lv";
    case fdisk::FDISK_ITEM_LVM_LE: return "lvm-segment";
    case fdisk::FDISK_ITEM_LVM_PE: return "lvm-pe-run";
    case fdisk::FDISK_ITEM_LVM_DISK: return "lvm-pv-disk";
    default: return "other";
  }
}

// Writes members without braces or a trailing comma, so callers that add more begin their text
// with a comma.
void PrintDrive(const fdisk::FDISK_DRIVE_INFO& d) {
  std::printf("\"diskNumber\": %u, \"bytesPerSector\": %u, \"totalSectors\": %" PRIu64
              ", \"cylinders\": %" PRIu64 ", \"tracksPerCylinder\": %u, \"sectorsPerTrack\": %u",
              d.diskNumber, d.bytesPerSector, d.totalSectors, d.cylinders, d.tracksPerCylinder, d.sectorsPerTrack);
}

// Copied with memcpy because a payload field need not be aligned for its type; the value is taken
// in the host's byte order.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
std::string Text(const std::uint8_t* p, std::size_t n) { return Escape(reinterpret_cast<const char*>(p), n); }

// The type is the index into the table: 1 gives "linear", 5 "striped", and 7 or more "unknown".
const char* SegmentTypeName(std::uint32_t type) {
  static const char* const kNames[] = {"error", "linear", "mirror", "snapshot", "snapshot-origin", "striped", "zero"};
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : "unknown";
}

// The item type decides how the payload bytes are laid out. Only the members are written, since
// PrintItem supplies the braces, and a type without a case leaves the object empty.
void PrintInfo(const fdisk::FDISK_ITEM_INFO& info) {
  const std::uint8_t* p = info.payload;
  switch (info.type) {
    case fdisk::FDISK_ITEM_LVM_GROUP:
      // Read by byte offset: status at 0, name in bytes 4 to 35, UUID in 36 to 75.
      std::printf("\"status\": \"0x%x\", \"name\": \"%s\", \"uuid\": \"%s\"", U32(p), Text(p + 4, 32).c_str(),
                  Text(p + 36, 40).c_str());
      break;
    case fdisk::FDISK_ITEM_LVM_LV:
      // The size takes bytes 0 to 7 and the status 8 to 11. Here the UUID, at 12, comes before the
      // name, at 52.
      std::printf("\"size\": %" PRIu64 ", \"status\": \"0x%x\", \"uuid\": \"%s\", \"name\": \"%s\"", U64(p),
                  U32(p + 8), Text(p + 12, 40).c_str(), Text(p + 52, 32).c_str());
      break;
    case fdisk::FDISK_ITEM_LVM_LE:
      std::printf("\"segmentType\": \"%s\", \"startExtent\": %u, \"extentCount\": %u, \"stripeSize\": %u",
                  SegmentTypeName(U32(p)), U32(p + 4), U32(p + 8), U32(p + 12));
      break;
    case fdisk::FDISK_ITEM_LVM_PE:
      // Two 64-bit values come first, then three 32-bit ones from byte 16, the UUID at 28 and the
      // name at 68.
      std::printf("\"startSector\": %" PRIu64 ", \"sectorCount\": %" PRIu64
                  ", \"disk\": %u, \"startPe\": %u, \"peCount\": %u, \"pvUuid\": \"%s\", \"pvName\": \"%s\"",
                  U64(p), U64(p + 8), U32(p + 16), U32(p + 20), U32(p + 24), Text(p + 28, 40).c_str(),
                  Text(p + 68, 32).c_str());
      break;
    case fdisk::FDISK_ITEM_LVM_DISK: {
      fdisk::FDISK_DRIVE_INFO d;
      std::memcpy(&d, p, sizeof d);
      PrintDrive(d);
      // The drive record stands at the front, and the physical volume's own fields follow from
      // byte 160.
      std::printf(", \"pvStart\": %" PRIu64 ", \"pvSize\": %" PRIu64 ", \"disk\": %u, \"style\": %u, \"pvUuid\": \"%s\"",
                  U64(p + 160), U64(p + 168), U32(p + 176), U32(p + 180), Text(p + 184, 40).c_str());
      break;
    }
    case fdisk::FDISK_ITEM_COMP: {
      fdisk::FDISK_COMP_INFO c;
      // Copied into a local structure instead of casting the byte pointer, which keeps alignment
      // and aliasing rules; the cases below do the same.
      std::memcpy(&c, p, sizeof c);
      std::printf("\"diskSlots\": %u, \"ldmCandidates\": %u, \"gptDisks\": %u, \"apmDisks\": %u, \"lvmCandidates\": %u",
                  c.diskSlots, c.ldmCandidates, c.gptDisks, c.aptDisks, c.lvmCandidates);
      break;
    }
    case fdisk::FDISK_ITEM_MBR_DISK: {
      fdisk::FDISK_DRIVE_INFO d;
      std::uint32_t signature;
      std::memcpy(&d, p, sizeof d);
      // The disk signature follows the drive record, at byte 160.
      std::memcpy(&signature, p + 160, 4);
      PrintDrive(d);
      std::printf(", \"signature\": \"0x%08x\"", signature);
      break;
    }
    case fdisk::FDISK_ITEM_MBR_PRIMARY:
    case fdisk::FDISK_ITEM_MBR_EXTENDED:
    case fdisk::FDISK_ITEM_MBR_LOGICAL: {
      fdisk::FDISK_MBR_PART_INFO m;
      std::memcpy(&m, p, sizeof m);
      // The partition type is printed as hex digits without a prefix, so 0x83 appears as "83".
      std::printf("\"start\": %" PRId64 ", \"length\": %" PRId64
                  ", \"type\": \"%x\", \"boot\": %u, \"recognized\": %u, \"hiddenSectors\": %u, "
                  "\"partitionNumber\": %u, \"tableIndex\": %u",
                  m.entry.startingOffset, m.entry.partitionLength, m.entry.partitionType, m.entry.bootIndicator,
                  m.entry.recognizedPartition, m.entry.hiddenSectors, m.entry.partitionNumber, m.tableIndex);
      break;
    }
    case fdisk::FDISK_ITEM_GPT_DISK: {
      fdisk::FDISK_GPT_DISK_INFO g;
      std::memcpy(&g, p, sizeof g);
      PrintDrive(g.drive);
      std::printf(", \"diskGuid\": \"%s\", \"firstUsable\": %" PRId64 ", \"usableLength\": %" PRId64
                  ", \"maxPartitionCount\": %u, \"retained\": %u",
                  GuidText(g.gpt.diskId).c_str(), g.gpt.startingUsableOffset, g.gpt.usableLength,
                  g.gpt.maxPartitionCount, g.retained);
      break;
    }
    case fdisk::FDISK_ITEM_APT_DISK: {
      fdisk::FDISK_DRIVE_INFO d;
      std::uint64_t size;
      std::memcpy(&d, p, sizeof d);
      std::memcpy(&size, p + 160, 8);
      PrintDrive(d);
      std::printf(", \"mapDiskSize\": %" PRIu64, size);
      break;
    }
    case fdisk::FDISK_ITEM_GPT_PART:
    case fdisk::FDISK_ITEM_APT_PART: {
      // GPT and APM partitions share this record; the item type tells which of its gpt and apt
      // parts is read.
      fdisk::PARTITION_INFORMATION_EX e;
      std::memcpy(&e, p, sizeof e);
      std::printf("\"start\": %" PRId64 ", \"length\": %" PRId64 ", \"partitionNumber\": %u", e.startingOffset,
                  e.partitionLength, e.partitionNumber);
      if (info.type == fdisk::FDISK_ITEM_GPT_PART) {
        // The name field is 36 UTF-16 units long and may lack a NUL, so its length is passed
        // along.
        std::printf(", \"typeGuid\": \"%s\", \"partitionGuid\": \"%s\", \"attributes\": %" PRIu64 ", \"name\": \"%s\"",
                    GuidText(e.gpt.partitionType).c_str(), GuidText(e.gpt.partitionId).c_str(), e.gpt.attributes,
                    NameText(e.gpt.name, 36).c_str());
      } else {
        std::printf(", \"name\": \"%s\", \"type\": \"%s\", \"status\": %u, \"processor\": \"%s\"",
                    Escape(e.apt.name, 32).c_str(), Escape(e.apt.type, 32).c_str(), e.apt.status,
                    Escape(e.apt.processor, 16).c_str());
      }
      break;
    }
    default:
      break;
  }
}

// Prints one item as a JSON object and calls itself for the children, following GetFirstChild and
// then GetNextSibling. Each level is indented by two more spaces.
void PrintItem(fdisk::IFDiskItem* item, int depth) {
  // Zeroed, so that a query that fills nothing still prints defined values. On failure the info
  // object stays empty, but the children are still visited.
  fdisk::FDISK_ITEM_INFO info{};
  std::uint32_t returned = 0;
  const fdisk::Status st = item->IoCtl(fdisk::FDISK_IOCTL_GET_INFO, nullptr, 0, &info, sizeof info, &returned);
  const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
  std::printf("%s{\"type\": %u, \"kind\": \"%s\", \"infoSize\": %u, \"info\": {", pad.c_str(), info.type,
              TypeName(info.type), returned);
  if (st == 0) PrintInfo(info);
  std::printf("}, \"children\": [");
  bool first = true;
  for (fdisk::IFDiskItem* c = item->GetFirstChild(); c; c = c->GetNextSibling()) {
    // The comma is written before each child except the first, so none is left hanging after the
    // last.
    std::printf("%s\n", first ? "" : ",");
    first = false;
    PrintItem(c, depth + 1);
  }
  // An item without children closes on its own line; otherwise the bracket goes on a new line at
  // the item's indentation. The temporary string lives until printf has returned.
  std::printf("%s]}", first ? "" : ("\n" + pad).c_str());
}

int Usage() {
  std::fprintf(stderr, "usage: fdisk-dump [-v] [--sector-size N] IMAGE...\n");
  return 2;
}
}  // namespace

// Stands outside the unnamed namespace so that the library can link to it. It writes to stderr,
// which keeps the JSON on stdout whole.
void FDiskLogHook(const char* format, va_list args) {
  if (!g_verbose) return;
  std::fputs("FDISK: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

// Only reports, and only with -v; main learns of a failure through the status that CreateFDisk
// returns.
void FDiskErrorHook(std::uint32_t status, const char* source, std::uint32_t line) {
  if (g_verbose) std::fprintf(stderr, "FDISK error 0x%x at %s:%u\n", status, source, line);
}

// Opens all the images and builds the item tree before it prints, so a failure in either step
// leaves stdout empty. Returns 2 for wrong arguments and 1 for such a failure.
int main(int argc, char** argv) {
  std::uint32_t sectorSize = 0;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") {
      g_verbose = true;
    } else if (a == "--sector-size" && i + 1 < argc) {
      // Base 0 accepts 4096 and 0x1000 alike. Without a number after it, the option falls to the
      // next branch and ends in the usage text.
      sectorSize = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return Usage();
  struct Release {
    // The disks are given back through Release, so unique_ptr needs this deleter in place of
    // delete.
    void operator()(CFDISKRwBlock* disk) const { disk->Release(); }
  };
  // This list owns the disks, while devices holds plain pointers to the same ones in the same
  // order, as CreateFDisk takes an array of pointers.
  std::vector<std::unique_ptr<CFDISKRwBlock, Release>> disks;
  std::vector<api::IDeviceRWBlock*> devices;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The second argument is the path's position on the command line, so the first image gets 0.
    std::unique_ptr<CFDISKRwBlock, Release> disk(
        CFDISKRwBlock::openPath(paths[i], static_cast<std::uint32_t>(i), true, sectorSize));
    if (!disk) {
      std::fprintf(stderr, "fdisk-dump: %s: cannot open\n", paths[i].c_str());
      // The disks opened so far are released by their owners on this return.
      return 1;
    }
    // The pointer is taken before the move, which leaves disk empty.
    devices.push_back(disk.get());
    disks.push_back(std::move(disk));
  }
  api::IMemoryManager& memory = CTORVMemoryManager::instance();
  fdisk::IFDiskManager* manager = nullptr;
  const fdisk::Status st =
      CreateFDisk(devices.data(), static_cast<std::uint32_t>(devices.size()), &memory, nullptr, &manager);
  if (st) {
    std::fprintf(stderr, "fdisk-dump: CreateFDisk failed: 0x%x\n", st);
    return 1;
  }
  PrintItem(manager->GetRoot(), 0);
  std::printf("\n");
  // Released while the disks it was built over still exist; they go when main returns.
  manager->Release();
  return 0;
}
