// torv-ls IMAGE [--fs auto|apfs|ext|btrfs|xfs] [--ext-driver ext|legacy] [--offset BYTES] [--rw] [--info]
//              [--volumes] [--volume SLOT|NAME|role:ROLE] [--snapshots] [--snapshot NAME|xid:N]
//              [--password-stdin | --recovery-key-stdin]
// Mounts a volume of an image file (at a byte offset) through the engine's
// volume probe with the chosen drivers. --volumes lists the volumes of an
// APFS container, one line per slot; --snapshots lists the served volume's
// snapshots, and --snapshot serves one of them as the root (by its name or
// its transaction id); --volume serves the one named instead of
// the default one (a name is matched exactly, then ignoring case). Without --rw the device is read-only,
// so nothing is written (a journal that needs replaying is left alone and the
// out flags say so). --info prints the volume's answers and the out flags;
// otherwise the tree is listed in the format of list-tree. Built as apfs-ls
// it admits APFS alone (as if --fs apfs were given).
// --ext-driver legacy (or TORV_EXT_DRIVER=legacy) serves an ext volume with
// the driver over libext2fs instead, so both ext drivers can be compared on
// the same image.
// An encrypted APFS volume is unlocked with the password or the personal
// recovery key read from standard input, or with a password asked on the
// terminal (echo off, the volume's hint shown) when it has one.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ToolUnlock.h"
#include "TreeListing.h"
#include "VolumeChoice.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#ifndef TORV_LS_APFS_ONLY
#include "ext2fs/extfs/CExtFileSystem.h"
#endif
#include "probe/CVolumeProbe.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/DeviceWindow.h"
#include "enginehost/ToolHost.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"

using namespace TORV;

namespace {

#ifdef TORV_LS_APFS_ONLY
constexpr const char* kProgram = "apfs-ls";
#else
constexpr const char* kProgram = "torv-ls";
#endif

int Usage() {
  std::fprintf(stderr,
               "usage: %s IMAGE [--fs auto|apfs|ext|btrfs|xfs] [--ext-driver ext|legacy] [--offset BYTES] [--rw] "
               "[--info] [--volumes] [--volume SLOT|NAME|role:ROLE] [--snapshots] [--snapshot NAME|xid:N] %s\n",
               kProgram, ToolUnlock::Usage());
  return 2;
}

std::string Hex(const u8* bytes, u32 length) {
  std::string text;
  char two[3];
  for (u32 i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

std::string UuidText(const u8* b) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// The container and the served volume of an APFS mount.
void PrintApfsInfo(apfs::CApfsFileSystem* fs) {
  apfs::CApfsSuperBlock* sb = fs->Container();
  apfs::CApfsVolume* volume = fs->ServedVolume();
  u32 volumes = 0;
  for (u32 i = 0; i < sb->VolumeCount(); ++i) volumes += sb->Volume(i) != nullptr;
  std::printf("Container UUID: %s\n", UuidText(sb->Uuid()).c_str());
  std::printf("Volumes: %u\n", volumes);
  std::printf("Volume slot: %u\n", volume->Slot());
  char role[16];
  apfs::RoleText(volume->Super().role, role, sizeof role);
  std::printf("Volume role: %s\n", role);
  std::printf("Volume UUID: %s\n", UuidText(volume->Super().uuid).c_str());
  std::printf("Case: %s\n", volume->IsCaseInsensitive() ? "insensitive" : "sensitive");
  volume->ReadSnapshotRecords();
  std::printf("Snapshots: %u\n", volume->SnapshotCount());
  if (const u16 view = fs->ServedView(); view != 0 && view <= volume->SnapshotCount())
    std::printf("Snapshot served: %s (xid %llu)\n", volume->Snapshots()[view - 1].name,
                static_cast<unsigned long long>(volume->Snapshots()[view - 1].xid));
}

void PrintInfo(CFileSystem* fs, u32 type, u32 flags, bool readOnlyDevice) {
  u64 freeBlocks = 0, totalBlocks = 0;
  u32 blockSize = 0, state = 0, sectorSize = 0;
  char name[1024] = {};
  const Status s = fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, nullptr, 0, nullptr, kEncodingUtf8, name,
                                     sizeof name - 1, &state, &sectorSize);
  u8 major = 0, minor = 0;
  fs->GetVersion(&major, &minor);
  u32 idLength = 0;
  const u8* id = fs->GetVolumeId(&idLength);
  u8 fsInfo[kFsInfoRecordSize] = {};
  u32 returned = 0;
  const Status infoStatus = fs->IoControl(kIoFsInfo, nullptr, 0, fsInfo, sizeof fsInfo, &returned);
  const char* fsName = fs->GetFsName();
  std::printf("File system: %s\n", fsName ? fsName : "");
  std::printf("Type: 0x%x\n", type);
  std::printf("Version: %u.%u\n", major, minor);
  std::printf("Volume name: %s\n", s == kOk ? name : "");
  std::printf("Volume id: %s\n", id ? Hex(id, idLength).c_str() : "");
  std::printf("Block size: %u\n", blockSize);
  std::printf("Sector size: %u\n", sectorSize);
  std::printf("Total blocks: %" PRIu64 "\n", totalBlocks);
  std::printf("Free blocks: %" PRIu64 "\n", freeBlocks);
  std::printf("Dirty: %s\n", fs->IsDirty() ? "yes" : "no");
  std::printf("Max file size: %" PRIu64 "\n", fs->GetMaxFileSize());
  std::printf("Max name length: %u\n", fs->GetMaxNameLength());
  if (infoStatus == kOk && returned >= 192) {
    const u32 fsFlags = LoadLe32(fsInfo + 172);
    std::printf("Read-only: %s\n", (fsFlags & 0x80000) || readOnlyDevice ? "yes" : "no");
    std::printf("Objects: %" PRIu64 " used of %" PRIu64 "\n", LoadLe64(fsInfo + 176), LoadLe64(fsInfo + 184));
  }
  std::printf("Out flags: 0x%08x\n", flags);
  if (type == kFsTypeApfs) PrintApfsInfo(static_cast<apfs::CApfsFileSystem*>(fs));
}

// The tree in list-tree's format; 1 when it could not be listed whole (a
// folder that contains itself, or one too deep), which is said on stderr.
int PrintTree(CFileSystem* fs) {
  const std::vector<std::string> lines = apfsls::ListTree(fs);
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  if (!apfsls::ListingIncomplete(lines)) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: the tree is not listed whole: a folder that contains itself (a damaged volume) or "
               "one too deep; see the '?' lines\n", kProgram);
  return 1;
}

void PrintErrorLines(const CollectedLog& log) {
  for (const std::string& line : log.Lines())
    if (line.rfind("ERROR", 0) == 0) std::fprintf(stderr, "  %s\n", line.c_str());
}

#ifndef TORV_LS_APFS_ONLY
// The legacy ext driver on its own: created and initialised as the probe
// would; the probe's paths need the common Unix layer, which it does not use.
int RunLegacyExt(ToolHost& host, api::IDeviceRWBlock* device, const char* image, bool info, bool rw) {
  CFileSystem* fs = ExtFS::CExtFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return 1;
  api::IDeviceRWBlock* devices[] = {device};
  u32 flags = 0;
  const Status s = fs->Init(devices, 1, kProbeInitOptions, &flags);
  int rc = 0;
  if (s != kOk) {
    std::fprintf(stderr, "%s: %s: status 0x%08x (%s), type 0x%x, out flags 0x%08x\n", kProgram, image, s,
                 StatusName(s), kFsTypeExt2, flags);
    PrintErrorLines(host.log);
    rc = 1;
  } else if (info) {
    PrintInfo(fs, kFsTypeExt2, flags, !rw);
  } else {
    rc = PrintTree(fs);
  }
  fs->Release();
  return rc;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* image = nullptr;
  u64 offset = 0;
  bool info = false, rw = false, listVolumes = false, listSnapshots = false;
  const char* volume = nullptr;
  const char* snapshot = nullptr;
  const char* extDriver = std::getenv("TORV_EXT_DRIVER");
#ifdef TORV_LS_APFS_ONLY
  u32 mask = kFsTypeApfs;
#else
  u32 mask = kAllFsTypes;
#endif
  ToolUnlock unlock;
  for (int i = 1; i < argc; ++i) {
    if (unlock.TakeOption(argv[i])) {
      continue;
    } else if (!std::strcmp(argv[i], "--info")) {
      info = true;
    } else if (!std::strcmp(argv[i], "--rw")) {
      rw = true;
    } else if (!std::strcmp(argv[i], "--volumes")) {
      listVolumes = true;
    } else if (!std::strcmp(argv[i], "--volume") && i + 1 < argc) {
      volume = argv[++i];
    } else if (!std::strcmp(argv[i], "--snapshots")) {
      listSnapshots = true;
    } else if (!std::strcmp(argv[i], "--snapshot") && i + 1 < argc) {
      snapshot = argv[++i];
    } else if (!std::strcmp(argv[i], "--offset") && i + 1 < argc) {
      char* end = nullptr;
      offset = std::strtoull(argv[++i], &end, 0);
      if (!end || *end) return Usage();
    } else if (!std::strcmp(argv[i], "--fs") && i + 1 < argc) {
      mask = FsTypeMaskByName(argv[++i]);
      if (!mask) return Usage();
    } else if (!std::strcmp(argv[i], "--ext-driver") && i + 1 < argc) {
      extDriver = argv[++i];
    } else if (argv[i][0] != '-' && !image) {
      image = argv[i];
    } else {
      return Usage();
    }
  }
  if (!image) return Usage();
  if (std::string why; !unlock.ReadGiven(&why)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
    return 2;
  }
  const bool legacyExt = extDriver && !std::strcmp(extDriver, "legacy");
  if (extDriver && *extDriver && !legacyExt && std::strcmp(extDriver, "ext") != 0) return Usage();
  api::IDeviceRWBlock* opened = CFDISKRwBlock::openPath(image, 0, !rw);
  if (opened && offset) opened = DeviceWindow::create(opened, offset, !rw);
  if (!opened) {
    std::fprintf(stderr, "%s: cannot open %s%s\n", kProgram, image, rw ? " for writing" : "");
    return 1;
  }
  std::unique_ptr<api::IDeviceRWBlock, void (*)(api::IDeviceRWBlock*)> device(
      opened, [](api::IDeviceRWBlock* d) { d->Release(); });
  ToolHost host;
#ifndef TORV_LS_APFS_ONLY
  if (legacyExt && (mask & kFsTypeExt2)) return RunLegacyExt(host, device.get(), image, info, rw);
#endif
  u32 options = kProbeInitOptions;
  if (listSnapshots || snapshot) mask = kFsTypeApfs;
  if (listVolumes || volume) {
    std::vector<apfs::VolumeEntry> entries;
    if (const Status s = apfsls::ListVolumes(device.get(), &host.memory, &host.strings, &host.time, &host.log, &entries);
        s != kOk) {
      std::fprintf(stderr, "%s: %s: not an APFS container that can be read: status 0x%08x (%s)\n", kProgram, image, s,
                   StatusName(s));
      PrintErrorLines(host.log);
      return 1;
    }
    if (listVolumes) {
      // A secret given is tried on the volume that would be served (or the one named).
      if (unlock.Secret()->bytes) {
        u32 slot = 0;
        std::string error;
        if (volume && !apfsls::ChooseVolume(entries, volume, &slot, &error)) {
          std::fprintf(stderr, "%s: %s: %s\n", kProgram, image, error.c_str());
          return 2;
        }
        apfsls::ListVolumes(device.get(), &host.memory, &host.strings, &host.time, &host.log, &entries, unlock.Secret(),
                            volume ? static_cast<int>(slot) : -1);
        unlock.Wipe();
      }
      for (const std::string& line : apfsls::VolumeLines(entries)) std::printf("%s\n", line.c_str());
      return 0;
    }
    u32 slot = 0;
    std::string error;
    if (!apfsls::ChooseVolume(entries, volume, &slot, &error)) {
      std::fprintf(stderr, "%s: %s: %s\n", kProgram, image, error.c_str());
      return 2;
    }
    options |= apfs::VolumeSlotOption(slot);
    mask = kFsTypeApfs;
  }
  const api::PlatformRecord record = host.Record();
  CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  probe.SetApfsSecret(unlock.Secret());
  probe.SetApfsSnapshot(snapshot);
  api::IDeviceRWBlock* devices[] = {device.get()};
  u32 type = 0, flags = 0;
  Status s = probe.Mount(devices, &host.time, &host.log, &type, &flags, mask, options);
  // A locked volume on a terminal: asked for, three tries.
  bool asked = false;
  for (int attempt = 0; attempt < 3 && (s == kErrVolumeLocked || (asked && s == kErrWrongPassword)); ++attempt) {
    if (asked) std::fprintf(stderr, "%s: wrong password\n", kProgram);
    if (std::string why; !unlock.AskOnTerminal(device.get(), options, kProgram, &why)) break;
    asked = true;
    s = probe.Mount(devices, &host.time, &host.log, &type, &flags, mask, options);
    unlock.Wipe();
  }
  // The volume key is the engine's now; the password is not needed again.
  unlock.Wipe();
  if (s != kOk) {
    if (const char* why = UnlockRefusal(s, unlock.Secret()->recoveryKey)) std::fprintf(stderr, "%s: %s\n", kProgram, why);
    // 0x100000: the driver knows the volume but not all of its features.
    std::fprintf(stderr, "%s: %s: status 0x%08x (%s), type 0x%x, out flags 0x%08x%s\n", kProgram, image, s,
                 StatusName(s), type, flags, flags & 0x100000 ? ", unsupported features" : "");
    PrintErrorLines(host.log);
    return 1;
  }
  CFileSystem* fs = probe.GetFileSystem();
  int rc = 0;
  if (listSnapshots) {
    std::vector<std::string> lines;
    const Status ls = apfsls::SnapshotLines(static_cast<apfs::CApfsFileSystem*>(fs)->ServedVolume(), &lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (ls != kOk) {
      std::fprintf(stderr, "%s: %s: the snapshot tree cannot be read whole: status 0x%08x (%s)\n", kProgram, image, ls,
                   StatusName(ls));
      rc = 1;
    }
  } else if (info) {
    PrintInfo(fs, type, flags, !rw);
  } else {
    rc = PrintTree(fs);
  }
  probe.Close();
  return rc;
}
