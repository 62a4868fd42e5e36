// torv-mount IMAGE MOUNTPOINT [--offset BYTES] [--fs auto|apfs|ext|btrfs|xfs] [--rw]
//                            [--ext-driver ext|legacy] [--allow-other] [--volume SLOT|NAME|role:ROLE]
//                            [--password-stdin | --recovery-key-stdin]
// torv-mount IMAGE --volumes [--offset BYTES]
// torv-mount IMAGE --snapshots [--offset BYTES] [--volume SLOT|NAME|role:ROLE]
// Mounts a volume of an image file (or block device) through the engine
// volume wrapper, the Dokan volume manager and the FUSE layer: the service's
// own mount code. The engine's probe picks the driver among those --fs admits
// (APFS by default). Read-only unless --rw is given and the driver can write;
// a writable image is opened by this tool itself (the service's drives are
// read-only by design). Serves in the foreground until SIGINT or SIGTERM, or
// until the mount is unmounted from outside. --ext-driver legacy serves an ext
// volume with the driver over libext2fs instead of the ext driver. Only the
// caller may enter the mount; --allow-other lets every local user in, as far
// as the owners and modes shown allow. Of an APFS container the default
// volume is served (the first Data volume, ...) unless --volume names another;
// --volumes lists them, one line per slot, and mounts nothing. --snapshots
// lists the served volume's snapshots (name, transaction, creation time in
// local time) and mounts nothing; --snapshot NAME|xid:N serves one of them as
// the root. Every snapshot of a mounted volume is also reached, read-only,
// under <mount>/.snapshots/<name>/, a folder the root's listing does not show. The mount shows the owners and
// modes the volume keeps, where its driver keeps them; an object without them
// shows as the caller's, mode 0600 (folders 0700).
// An encrypted APFS volume is unlocked with the password or the recovery key
// read from standard input, or a password asked on the terminal (echo off,
// the hint shown); the secret is wiped once the volume is mounted, and the
// volume key lives in locked memory until the mount ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VolumeChoice.h"
#include "apfs/CApfsFileSystem.h"
#include "ext2fs/extfs/CExtFileSystem.h"
#include "mounter/dokanBridge/torv_thread.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/DeviceWindow.h"
#include "enginehost/ToolHost.h"
#include "platform/Unicode.h"
#include "probe/CVolumeProbe.h"
#include "ExtFeatures.h"
#include "ToolUnlock.h"
#include "apfs/CApfsFileSystem.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: torv-mount IMAGE MOUNTPOINT [--offset BYTES] [--fs auto|apfs|ext|btrfs|xfs] [--rw] "
               "[--ext-driver ext|legacy] [--allow-other] [--volume SLOT|NAME|role:ROLE] [--snapshot NAME|xid:N] "
               "[--password-stdin | --recovery-key-stdin]\n"
               "       torv-mount IMAGE --volumes [--offset BYTES]\n"
               "       torv-mount IMAGE --snapshots [--offset BYTES] [--volume SLOT|NAME|role:ROLE]\n");
  return 2;
}

// The image from `offset` on; writable only when asked (an image file, never
// a block device). A flush makes the written data durable, so an fsync's
// answer outlives a power cut.
api::IDeviceRWBlock* openImage(const char* image, std::uint64_t offset, bool readOnly) {
  api::IDeviceRWBlock* device = CFDISKRwBlock::openPath(image, 0, readOnly);
  if (device && offset) device = DeviceWindow::create(device, offset, readOnly);
  return device;
}

// The type of the first driver of the mask that takes the volume, probed
// read-only (nothing replayed, nothing written); 0 when none does.
// An encrypted APFS volume is opened with `secret`; *status is the probe's answer.
std::uint32_t probeType(const char* image, std::uint64_t offset, std::uint32_t mask, std::uint32_t options,
                        std::uint32_t* flags, const TORV::apfs::ApfsSecret* secret, TORV::Status* status,
                        const char* snapshot) {
  *status = TORV::kErrDeviceRead;
  api::IDeviceRWBlock* device = openImage(image, offset, true);
  if (!device) return 0;
  ToolHost host;
  const api::PlatformRecord record = host.Record();
  TORV::CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  probe.SetApfsSecret(secret);
  probe.SetApfsSnapshot(snapshot);
  api::IDeviceRWBlock* devices[] = {device};
  std::uint32_t type = 0;
  *status = probe.Mount(devices, &host.time, &host.log, &type, flags, mask, options);
  if (*status == TORV::kErrNotFound && snapshot && type == TORV::kFsTypeApfs)
    std::fprintf(stderr, "torv-mount: the volume has no snapshot '%s' (torv-mount IMAGE --snapshots lists them)\n",
                 snapshot);
  probe.Close();
  device->Release();
  return *status == TORV::kOk ? type : 0;
}

// Lists the snapshots of the APFS volume that `options` serve; the exit code.
int listSnapshots(const char* image, std::uint64_t offset, std::uint32_t options) {
  api::IDeviceRWBlock* device = openImage(image, offset, true);
  if (!device) {
    std::fprintf(stderr, "torv-mount: cannot read %s\n", image);
    return 1;
  }
  ToolHost host;
  const api::PlatformRecord record = host.Record();
  TORV::CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  api::IDeviceRWBlock* devices[] = {device};
  std::uint32_t type = 0, flags = 0;
  int rc = 0;
  if (const TORV::Status s = probe.Mount(devices, &host.time, &host.log, &type, &flags, TORV::kFsTypeApfs, options);
      s != TORV::kOk) {
    std::fprintf(stderr, "torv-mount: no APFS volume could be opened: status 0x%08x\n", s);
    rc = 1;
  } else {
    std::vector<std::string> lines;
    auto* fs = static_cast<TORV::apfs::CApfsFileSystem*>(probe.GetFileSystem());
    const TORV::Status listed = apfsls::SnapshotLines(fs->ServedVolume(), &lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (listed != TORV::kOk) {
      std::fprintf(stderr, "torv-mount: the snapshot tree cannot be read whole: status 0x%08x\n", listed);
      rc = 1;
    }
  }
  probe.Close();
  device->Release();
  return rc;
}

// Asks on the terminal for the password of the locked volume at offset.
bool askPassword(ToolUnlock& unlock, const char* image, std::uint64_t offset, std::uint32_t options) {
  api::IDeviceRWBlock* device = openImage(image, offset, true);
  if (!device) return false;
  std::string why;
  const bool typed = unlock.AskOnTerminal(device, options, "torv-mount", &why);
  device->Release();
  return typed;
}

// Why the ext volume cannot be served as asked; empty when nothing stands in the way.
std::string extRefusalOf(const char* image, std::uint64_t offset, bool legacyDriver, bool writable) {
  api::IDeviceRWBlock* device = openImage(image, offset, true);
  std::string reason = extRefusal(device, legacyDriver, writable);
  if (device) device->Release();
  return reason;
}

// The APFS volumes of the image: --volumes prints them (0 when listed); with
// a selector, *slot is the one it names (-1 when it could not be chosen: the
// caller exits with *rc).
int apfsVolumes(const char* image, std::uint64_t offset, const char* selector, TORV::u32* slot, int* rc) {
  api::IDeviceRWBlock* device = openImage(image, offset, true);
  if (!device) {
    std::fprintf(stderr, "torv-mount: cannot read %s\n", image);
    *rc = 1;
    return -1;
  }
  ToolHost host;
  std::vector<TORV::apfs::VolumeEntry> entries;
  const TORV::Status s = apfsls::ListVolumes(device, &host.memory, &host.strings, &host.time, &host.log, &entries);
  device->Release();
  if (s != TORV::kOk) {
    std::fprintf(stderr, "torv-mount: %s is not an APFS container that can be read (status 0x%08x)\n", image, s);
    *rc = 1;
    return -1;
  }
  if (!selector) {
    for (const std::string& line : apfsls::VolumeLines(entries)) std::printf("%s\n", line.c_str());
    *rc = 0;
    return -1;
  }
  std::string error;
  if (!apfsls::ChooseVolume(entries, selector, slot, &error)) {
    std::fprintf(stderr, "torv-mount: %s\n", error.c_str());
    *rc = 2;
    return -1;
  }
  // A volume that cannot be read is refused with its own reason, before any
  // mount is tried; one locked for want of a key goes on to be unlocked.
  if (const TORV::apfs::VolumeEntry& e = entries[*slot];
      e.state != TORV::apfs::VolumeState::kReadable &&
      !(e.state == TORV::apfs::VolumeState::kLocked && e.status == TORV::kErrVolumeLocked)) {
    std::fprintf(stderr, "torv-mount: volume %u%s%s%s is %s: %s\n", *slot, e.hasSuper ? " '" : "",
                 e.hasSuper ? e.name : "", e.hasSuper ? "'" : "", TORV::apfs::StateName(e.state), e.reason);
    *rc = 1;
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[2], "--volumes")) {
    std::uint64_t offset = 0;
    if (argc == 5 && !std::strcmp(argv[3], "--offset")) {
      char* end = nullptr;
      offset = std::strtoull(argv[4], &end, 0);
      if (!end || *end) return usage();
    } else if (argc != 3) {
      return usage();
    }
    TORV::u32 unused = 0;
    int rc = 1;
    apfsVolumes(argv[1], offset, nullptr, &unused, &rc);
    return rc;
  }
  if (argc >= 3 && !std::strcmp(argv[2], "--snapshots")) {
    std::uint64_t offset = 0;
    const char* volume = nullptr;
    for (int i = 3; i < argc; ++i) {
      if (!std::strcmp(argv[i], "--offset") && i + 1 < argc) {
        char* end = nullptr;
        offset = std::strtoull(argv[++i], &end, 0);
        if (!end || *end) return usage();
      } else if (!std::strcmp(argv[i], "--volume") && i + 1 < argc) {
        volume = argv[++i];
      } else {
        return usage();
      }
    }
    std::uint32_t options = TORV::kProbeInitOptions;
    if (volume) {
      TORV::u32 slot = 0;
      int rc = 1;
      if (apfsVolumes(argv[1], offset, volume, &slot, &rc) != 0) return rc;
      options |= TORV::apfs::VolumeSlotOption(slot);
    }
    return listSnapshots(argv[1], offset, options);
  }
  if (argc < 3) return usage();
  std::uint64_t offset = 0;
  std::uint32_t mask = TORV::kFsTypeApfs;
  bool rw = false;
  bool legacyExt = false;
  bool allowOther = false;
  ToolUnlock unlock;
  const char* volume = nullptr;
  const char* snapshot = nullptr;
  for (int i = 3; i < argc; ++i) {
    if (unlock.TakeOption(argv[i])) {
      continue;
    } else if (!std::strcmp(argv[i], "--rw")) {
      rw = true;
    } else if (!std::strcmp(argv[i], "--allow-other")) {
      allowOther = true;
    } else if (!std::strcmp(argv[i], "--volume") && i + 1 < argc) {
      volume = argv[++i];
    } else if (!std::strcmp(argv[i], "--snapshot") && i + 1 < argc) {
      snapshot = argv[++i];
      mask = TORV::kFsTypeApfs;
    } else if (!std::strcmp(argv[i], "--ext-driver") && i + 1 < argc) {
      ++i;
      if (std::strcmp(argv[i], "ext") && std::strcmp(argv[i], "legacy")) return usage();
      legacyExt = !std::strcmp(argv[i], "legacy");
    } else if (!std::strcmp(argv[i], "--offset") && i + 1 < argc) {
      char* end = nullptr;
      offset = std::strtoull(argv[++i], &end, 0);
      if (!end || *end) return usage();
    } else if (!std::strcmp(argv[i], "--fs") && i + 1 < argc) {
      mask = TORV::FsTypeMaskByName(argv[++i]);
      if (!mask) return usage();
    } else {
      return usage();
    }
  }
  // A letter ("X:") names $DRIVES/X; anything else is a directory.
  std::string point = argv[2];
  if (!(point.size() == 2 && point[1] == ':')) {
    std::error_code ec;
    point = std::filesystem::absolute(point, ec).lexically_normal().string();
  }

  platform::PhysicalDrive drive;
  platform::DriveGeometry geometry;
  if (drive.openPath(argv[1], 0) != 0 || drive.geometry(geometry) != 0) {
    std::fprintf(stderr, "torv-mount: cannot read %s\n", argv[1]);
    return 1;
  }
  if (offset >= geometry.sizeBytes || offset % geometry.bytesPerSector != 0) {
    std::fprintf(stderr, "torv-mount: the offset must be a whole sector inside the image\n");
    return 2;
  }
  if (std::string why; !unlock.ReadGiven(&why)) {
    std::fprintf(stderr, "torv-mount: %s\n", why.c_str());
    return 2;
  }
  TORV::u32 slot = 0;
  std::uint32_t options = TORV::kProbeInitOptions;
  if (volume) {
    int rc = 1;
    if (apfsVolumes(argv[1], offset, volume, &slot, &rc) != 0) return rc;
    options |= TORV::apfs::VolumeSlotOption(slot);
    mask = TORV::kFsTypeApfs;
  }
  std::uint32_t probeFlags = 0;
  TORV::Status probeStatus = TORV::kOk;
  std::uint32_t fsType =
      probeType(argv[1], offset, mask, options, &probeFlags, unlock.Secret(), &probeStatus, snapshot);
  // A locked volume on a terminal: asked for, three tries.
  bool asked = false;
  for (int attempt = 0; attempt < 3 && (probeStatus == TORV::kErrVolumeLocked ||
                                        (asked && probeStatus == TORV::kErrWrongPassword));
       ++attempt) {
    if (asked) std::fprintf(stderr, "torv-mount: wrong password\n");
    if (!askPassword(unlock, argv[1], offset, options)) break;
    asked = true;
    fsType = probeType(argv[1], offset, mask, options, &probeFlags, unlock.Secret(), &probeStatus, snapshot);
  }
  if (const char* why = UnlockRefusal(probeStatus, unlock.Secret()->recoveryKey)) {
    unlock.Wipe();
    std::fprintf(stderr, "torv-mount: %s\n", why);
    return 1;
  }
  // A volume the driver cannot serve as asked is refused with its reason: it
  // must neither become read-only without a word nor fail without one.
  if (fsType == TORV::kFsTypeExt2 || (!fsType && mask == TORV::kFsTypeExt2)) {
    if (const std::string reason = extRefusalOf(argv[1], offset, legacyExt, rw); !reason.empty()) {
      std::fprintf(stderr, "torv-mount: %s\n", reason.c_str());
      return rw ? 2 : 1;
    }
  }
  if (!fsType) {
    std::fprintf(stderr, "torv-mount: no volume of the chosen file systems could be mounted (init flags 0x%X)\n",
                 probeFlags);
    return 1;
  }
  if (rw && (fsType & TORV::kReadOnlyFsTypes)) {
    std::fprintf(stderr, "torv-mount: the driver of this volume (type 0x%X) cannot write; mount it without --rw\n",
                 fsType);
    return 2;
  }
  drive.close();
  api::IDeviceRWBlock* device = openImage(argv[1], offset, !rw);
  if (!device) {
    std::fprintf(stderr, "torv-mount: cannot open %s%s\n", argv[1], rw ? " for writing" : "");
    return 1;
  }

  // Signals are taken by this thread only, with sigtimedwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto mounted = std::make_shared<CMountedEvent>();
  std::unique_ptr<CDokanContext> context;
  std::uint32_t initFlags = 0;
  // The caller's alone: a file another user keeps private on the image must
  // not become readable to every user of this machine.
  UgmRecord ugm{static_cast<std::int32_t>(::getuid()), static_cast<std::int32_t>(::getgid()), 0600};
  const std::u16string mountPoint = platform::utf8ToUtf16(point);
  FileSystemFactory factory;
  if (legacyExt && fsType == TORV::kFsTypeExt2) factory = &TORV::ExtFS::CExtFileSystem::Create;
  if (fsType == TORV::kFsTypeApfs)
    factory = [&unlock, volume, slot, snapshot](api::IMemoryManager* memory, api::IStringManager* strings,
                                                api::ITime* time, api::ILog* log) -> TORV::CFileSystem* {
      TORV::apfs::CApfsFileSystem* fs = TORV::apfs::CApfsFileSystem::Create(memory, strings, time, log);
      if (fs) fs->SetSecret(unlock.Secret());
      if (fs) fs->SetSnapshot(snapshot);
      if (fs && volume) fs->SetVolumeSlot(static_cast<int>(slot));
      return fs;
    };
  MounterError result =
      initFileSystem(mountPoint, mounted, ugm, device, fsType, &context, &initFlags, factory);
  // The volume key is the engine's now; the password is not needed again.
  unlock.Wipe();
  // With a mount point and the engine's managers, the device is the engine
  // volume's even when the mount failed: it has released it already.
  if (result != MOUNTER_OK) {
    std::fprintf(stderr, "torv-mount: the volume could not be mounted (%u, init flags 0x%X)\n", result, initFlags);
    // The ext driver names the incompatible features it refuses in the low bits of its flags.
    constexpr std::uint32_t kExtIncompatMmp = 0x100;
    if (fsType == TORV::kFsTypeExt2 && (initFlags & TORV::kInitOutUnsupportedFeatures) && (initFlags & kExtIncompatMmp))
      std::fprintf(stderr,
                   "torv-mount: the volume has multiple-mount protection (MMP), which the driver does not keep: "
                   "it is served only without --rw\n");
    return 1;
  }
  if (rw && context->volume->isReadOnly()) {
    std::fprintf(stderr, "torv-mount: the volume can only be read (init flags 0x%X); mount it without --rw\n",
                 initFlags);
    // The ext driver's flag for a journal it cannot trust or replay; its log names the damage.
    constexpr std::uint32_t kExtJournalUnusable = 0x20000000;
    if (fsType == TORV::kFsTypeExt2 && (initFlags & kExtJournalUnusable))
      std::fprintf(stderr, "torv-mount: its journal cannot be trusted or replayed: check the volume with e2fsck -f\n");
    return 2;
  }
  context->otherUsers = allowOther;
  context->storedOwners = true;
  std::uint64_t total = 0, free = 0;
  std::u16string label;
  updateVolumeInfo(context.get(), &total, &free, &label);

  std::atomic<bool> ended{false};
  MounterError exitCode = MOUNTER_OK;
  std::thread mountThread([&, owned = std::move(context)]() mutable {
    exitCode = torv_thread(std::move(owned));
    ended = true;
    mounted->set();
  });
  mounted->wait(std::chrono::seconds(30));
  if (!ended) {
    std::printf("\"%s\" (%llu of %llu bytes free) mounted on %s\n", platform::utf16ToUtf8(label).c_str(),
                static_cast<unsigned long long>(free), static_cast<unsigned long long>(total),
                platform::dokan::mountPointDirectory(mountPoint.c_str()).c_str());
    std::fflush(stdout);
  }
  const timespec tick{0, 100 * 1000 * 1000};
  while (!ended) {
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) {
      platform::dokan::DokanRemoveMountPoint(mountPoint.c_str());
      break;
    }
  }
  mountThread.join();
  if (exitCode != MOUNTER_OK) std::fprintf(stderr, "torv-mount: the mount ended with %u\n", exitCode);
  return exitCode == MOUNTER_OK ? 0 : 1;
}
