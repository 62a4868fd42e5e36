// apfs-ls IMAGE [--offset BYTES] [--info]
// Opens the APFS container in an image file (at a byte offset) through the
// engine's volume probe. --info prints the container and volume information;
// otherwise the tree of the first volume is listed.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "probe/CVolumeProbe.h"
#include "testhost/FileBlockDevice.h"
#include "testhost/TestHost.h"
#include "unixfs/CEntryNumerator.h"
#include "unixfs/CUnixDir.h"
#include "unixfs/Encoding.h"
#include "unixfs/FileInfo.h"

using namespace TORV;

namespace {

int Usage() {
  std::fprintf(stderr, "usage: apfs-ls IMAGE [--offset BYTES] [--info]\n");
  return 2;
}

// Prints the 16 bytes in stored order, with no swapping of the first groups. The text takes 36
// characters and a NUL.
std::string UuidText(const u8* b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Expects a file system with a served volume; main calls it only after a successful mount.
void PrintInfo(apfs::CApfsFileSystem* fs) {
  apfs::CApfsSuperBlock* sb = fs->Container();
  apfs::CApfsVolume* volume = fs->ServedVolume();
  u64 freeBlocks = 0, totalBlocks = 0;
  u32 blockSize = 0;
  fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, nullptr, 0, nullptr, kEncodingUtf8, nullptr, 0, nullptr,
                    nullptr);
  u32 volumes = 0;
  // Slots can be empty, so those with a volume are counted: volumes in slots 0 and 2 of three give
  // 2.
  for (u32 i = 0; i < sb->VolumeCount(); ++i) volumes += sb->Volume(i) != nullptr;
  std::printf("Container UUID: %s\n", UuidText(sb->Uuid()).c_str());
  std::printf("Volumes: %u\n", volumes);
  std::printf("Volume name: %s\n", volume->Name());
  std::printf("Volume UUID: %s\n", UuidText(volume->Super().uuid).c_str());
  std::printf("Case: %s\n", volume->IsCaseInsensitive() ? "insensitive" : "sensitive");
  std::printf("Block size: %u\n", blockSize);
  std::printf("Total blocks: %" PRIu64 "\n", totalBlocks);
  std::printf("Free blocks: %" PRIu64 "\n", freeBlocks);
}

// Prints each entry before its children, with the path built up in prefix, which is empty or ends
// in a slash. A folder that cannot be opened or searched keeps its own line and shows nothing
// below it.
void PrintTree(CDir* dir, const std::string& prefix, int depth) {
  CEntryNumerator* enumerator = nullptr;
  // The depth test ends the recursion on a volume whose folders form a loop. It comes before
  // StartFind, so no enumerator is left to release.
  if (depth > 64 || dir->StartFind(&enumerator, 0) != kOk) return;
  FileInfo info{};
  while (dir->FindNext(enumerator, &info) == kOk) {
    const std::string name(reinterpret_cast<const char*>(info.name), info.nameLength);
    // Following these would walk the same folder or its parent again.
    if (name == "." || name == "..") continue;
    const bool isDir = (info.attributes & kAttrDirectory) != 0;
    // Whatever is neither a folder nor a symbolic link is shown as 'f'.
    std::printf("%c %06o %12" PRIu64 " %s%s\n", isDir ? 'd' : ((info.mode & kModeTypeMask) == kModeSymlink ? 'l' : 'f'),
                info.mode, info.size, prefix.c_str(), name.c_str());
    if (isDir) {
      CFSObject* child = nullptr;
      if (dir->OpenDir(kEncodingUtf8, name.data(), static_cast<u32>(name.size()), &child, nullptr) == kOk) {
        PrintTree(static_cast<CDir*>(child), prefix + name + "/", depth + 1);
        // Closed only after its subtree is printed, since the recursive call works on this object.
        dir->CloseChild(child);
      }
    }
  }
  enumerator->Release();
}

}  // namespace

// Returns 2 for wrong arguments, 1 when the image cannot be opened or mounted, and 0 otherwise.
int main(int argc, char** argv) {
  const char* image = nullptr;
  u64 offset = 0;
  bool info = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--info")) {
      info = true;
    } else if (!std::strcmp(argv[i], "--offset") && i + 1 < argc) {
      // Base 0 accepts 20480 and 0x5000 alike, while a leading 0 means octal. An --offset without
      // a value after it matches no branch and ends in the usage text.
      offset = std::strtoull(argv[++i], nullptr, 0);
    } else if (argv[i][0] != '-' && !image) {
      image = argv[i];
    } else {
      return Usage();
    }
  }
  if (!image) return Usage();
  testhost::FileBlockDevice device(image, offset);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "apfs-ls: cannot open %s\n", image);
    return 1;
  }
  testhost::Host host;
  const api::PlatformRecord record = host.Record();
  CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  api::IDeviceRWBlock* devices[] = {&device};
  u32 type = 0, flags = 0;
  const Status s = probe.Mount(devices, &host.time, &host.log, &type, &flags);
  if (s != kOk) {
    std::fprintf(stderr, "apfs-ls: %s: status 0x%08x (%s)%s\n", image, s, StatusName(s),
                 flags & apfs::kInitFlagUnsupportedFeatures ? ", unsupported features" : "");
    // Of the collected log, only lines that begin with ERROR are shown, to explain the status.
    for (const std::string& line : host.log.Lines())
      if (line.rfind("ERROR", 0) == 0) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  auto* fs = static_cast<apfs::CApfsFileSystem*>(probe.GetFileSystem());
  if (info) {
    PrintInfo(fs);
  } else {
    PrintTree(fs->GetRoot(), "", 0);
  }
  // The file system was obtained from the probe, so the probe is closed after the last use of fs.
  probe.Close();
  return 0;
}
