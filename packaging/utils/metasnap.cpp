// metasnap VOLUME [-fs:ext | -fs:hfs] [--force] --dump -f:FILE [--fd:N]
// Writes a text dump of a volume's file-system metadata into FILE, for
// support cases: for APFS the container superblock, the checkpoint, the
// container's object map and its tree counts, and every volume superblock
// with its object map's tree counts; for ext what the engine reports of the
// volume. --force adds the first and last 4 KiB of the partition in hex.
// The volume is read through a read-only loop device; FILE must not exist
// yet. With --fd:N the dump goes into the open file N that the caller made
// and handed over, and FILE only names it: the GUI, running as the user,
// makes the file in the user's folder itself and hands it over as standard
// input (--fd:0) to this program, which pkexec runs as root; nothing here
// follows a name that user could change. Started for a user (pkexec, sudo),
// it refuses to write to a name at all, and the handed file must be an empty
// regular file open for writing. Progress shows as percentages on one line.

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ToolRunner.h"
#include "apfs/ApfsFormat.h"
#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "enginehost/CFDISKRwBlock.h"
#include "enginehost/ToolHost.h"
#include "probe/CVolumeProbe.h"
#include "unixfs/Encoding.h"
#include "unixfs/Endian.h"
#include "platform/File.h"
#include "platform/System.h"

using namespace TORV;
using tooling::Say;

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

std::string UuidText(const u8* b) {
  if (!b) return "";
  return Format("%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4],
                b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void Progress(int percent) {
  const std::string text = std::to_string(percent) + "%";
  platform::writeStandardOutput(text);
}

// The tree counts of a physical object map: the map object, then its tree's root.
std::string ObjectMapText(apfs::CApfsSuperBlock* sb, u64 oid, const char* indent) {
  const u32 blockSize = sb->Container().blockSize;
  std::vector<u8> block(blockSize);
  apfs::ObjectMapObject map{};
  if (oid == 0 || sb->ReadBlock(oid, block.data(), 1) != kOk || !apfs::DecodeObjectMap(block, &map))
    return Format("%sObject map: block %" PRIu64 " cannot be read\n", indent, oid);
  std::string text = Format("%sObject map: block %" PRIu64 ", xid %" PRIu64 ", flags 0x%x, snapshots %u, tree block %" PRIu64 "\n",
                            indent, oid, map.header.xid, map.flags, map.snapshotCount, map.treeOid);
  apfs::NodeHeader node{};
  apfs::TreeInfo info{};
  if (sb->ReadBlock(map.treeOid, block.data(), 1) == kOk && apfs::DecodeNodeHeader(block, &node) &&
      (node.flags & apfs::kNodeRoot) && apfs::DecodeTreeInfo(block, &info)) {
    text += Format("%sObject map tree: %" PRIu64 " keys, %" PRIu64 " nodes, root level %u, node size %u\n", indent,
                   info.keyCount, info.nodeCount, node.level, info.nodeSize);
  } else {
    text += Format("%sObject map tree: root block %" PRIu64 " cannot be read\n", indent, map.treeOid);
  }
  return text;
}

std::string ApfsText(apfs::CApfsFileSystem* fs) {
  apfs::CApfsSuperBlock* sb = fs->Container();
  const apfs::ContainerSuper& c = sb->Container();
  std::string text = "\n[Container superblock]\n";
  text += Format("Object id: %" PRIu64 "\nTransaction: %" PRIu64 "\n", c.header.oid, c.header.xid);
  text += Format("UUID: %s\n", UuidText(c.uuid).c_str());
  text += Format("Block size: %u\nBlock count: %" PRIu64 "\nNext transaction: %" PRIu64 "\n", c.blockSize,
                 c.blockCount, c.nextXid);
  text += Format("Space manager: %" PRIu64 "\nMaximum volumes: %u\n", c.spaceManagerOid, c.maxVolumes);
  text += "\n[Checkpoint]\n";
  text += Format("Descriptor area: block %" PRIu64 ", %u blocks%s, first %u, next %u, length %u\n", c.descBase,
                 c.descBlocks, c.descIsTree ? " (tree)" : "", c.descIndex, c.descNext, c.descLength);
  text += Format("Checkpoint map: block %" PRIu64 "\nSuperblock copy: block %" PRIu64 "\n", sb->CheckpointMapBlock(),
                 sb->CheckpointSuperBlock());
  text += "\n[Container object map]\n" + ObjectMapText(sb, c.objectMapOid, "");
  for (u32 i = 0; i < sb->VolumeCount(); ++i) {
    apfs::CApfsVolume* volume = sb->Volume(i);
    if (!volume) continue;
    const apfs::VolumeSuper& v = volume->Super();
    text += Format("\n[Volume %u]\n", v.index);
    text += Format("Name: %s\nUUID: %s\nRole: 0x%x\nSuperblock: block %" PRIu64 ", transaction %" PRIu64 "\n", v.name,
                   UuidText(v.uuid).c_str(), v.role, volume->Block(), v.header.xid);
    text += Format("Features: 0x%" PRIx64 ", read-only compatible 0x%" PRIx64 ", incompatible 0x%" PRIx64 "\n",
                   v.features, v.roCompatFeatures, v.incompatFeatures);
    text += Format("Flags: 0x%" PRIx64 "\nAllocated blocks: %" PRIu64 "\n", v.flags, v.allocatedBlocks);
    text += Format("Files: %" PRIu64 ", folders: %" PRIu64 ", symbolic links: %" PRIu64 ", others: %" PRIu64 "\n",
                   v.fileCount, v.directoryCount, v.symlinkCount, v.otherCount);
    text += Format("File tree: object %" PRIu64 " (type 0x%x), extent reference tree: %" PRIu64 "\n", v.rootTreeOid,
                   v.rootTreeType, v.extentRefTreeOid);
    text += ObjectMapText(sb, v.objectMapOid, "");
  }
  return text;
}

std::string VolumeText(CFileSystem* fs, u32 type) {
  u64 freeBlocks = 0, totalBlocks = 0;
  u32 blockSize = 0, state = 0, sectorSize = 0;
  char name[1024] = {};
  const Status s = fs->GetVolumeInfo(&freeBlocks, &totalBlocks, &blockSize, nullptr, 0, nullptr, kEncodingUtf8, name,
                                     sizeof name - 1, &state, &sectorSize);
  u8 major = 0, minor = 0;
  fs->GetVersion(&major, &minor);
  const char* fsName = fs->GetFsName();
  std::string text = "\n[Volume]\n";
  text += Format("File system: %s (type 0x%x, version %u.%u)\n", fsName ? fsName : "", type, major, minor);
  text += Format("Name: %s\n", s == kOk ? name : "");
  text += Format("Block size: %u\nTotal blocks: %" PRIu64 "\nFree blocks: %" PRIu64 "\n", blockSize, totalBlocks,
                 freeBlocks);
  text += Format("Dirty: %s\n", fs->IsDirty() ? "yes" : "no");
  u8 fsInfo[kFsInfoRecordSize] = {};
  u32 returned = 0;
  if (fs->IoControl(kIoFsInfo, nullptr, 0, fsInfo, sizeof fsInfo, &returned) == kOk && returned >= 192)
    text += Format("Objects: %" PRIu64 " used of %" PRIu64 "\n", LoadLe64(fsInfo + 176), LoadLe64(fsInfo + 184));
  return text;
}

std::string HexText(CFDISKRwBlock& device, u64 offset, u32 length) {
  std::vector<u8> bytes(length);
  if (device.Read(&offset, bytes.data(), length, 0) != 0) return Format("(bytes at %" PRIu64 " cannot be read)\n", offset);
  std::string text;
  for (u32 row = 0; row < length; row += 16) {
    text += Format("%012" PRIx64 ":", offset + row);
    for (u32 i = row; i < row + 16 && i < length; ++i) text += Format(" %02x", bytes[i]);
    text += "\n";
  }
  return text;
}

bool WriteNewFile(const std::string& path, const std::string& text) {
  std::string why;
  switch (platform::writeNewFile(path, text, &why)) {
    case platform::NewFileResult::Written: return true;
    case platform::NewFileResult::CannotCreate: Say("metasnap: cannot create " + path + ": " + why); return false;
    case platform::NewFileResult::CannotWrite: break;
  }
  Say("metasnap: cannot write " + path);
  return false;
}

bool WriteHandedFile(int fd, const std::string& name, const std::string& text) {
  std::string why;
  if (platform::writeOpenFile(fd, text, &why)) return true;
  Say("metasnap: cannot write " + name + ": " + why);
  return false;
}

// The descriptor of --fd:N; -1 when N is not a plain decimal number.
int DescriptorArgument(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(text);
}

}  // namespace

const char* const tooling::kToolName = "metasnap";

int tooling::ToolMain(const std::vector<std::string>& args) {
  std::string file, fsArgument;
  bool force = false, dump = false;
  int handed = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-fs:ext" || a == "-fs:hfs") fsArgument = a.substr(4);
    else if (a == "--force") force = true;
    else if (a == "--dump") dump = true;
    else if (a.rfind("-f:", 0) == 0 && a.size() > 3) file = a.substr(3);
    else if (a.rfind("--fd:", 0) == 0 && (handed = DescriptorArgument(a.substr(5))) >= 0) continue;
    else {
      Say("metasnap: unknown argument " + a);
      return tooling::kToolUnusable;
    }
  }
  if (args.empty() || args[0].empty() || args[0][0] == '-' || !dump || file.empty()) {
    Say("usage: metasnap VOLUME [-fs:ext | -fs:hfs] [--force] --dump -f:FILE [--fd:N]");
    return tooling::kToolUnusable;
  }
  // The handed file is ours alone: the programs started to grant the device get no copy.
  if (handed >= 0 && !platform::keepOpenFileFromChildren(handed)) {
    Say("metasnap: --fd:" + std::to_string(handed) + " is no open file");
    return tooling::kToolUnusable;
  }
  // Run as root for a user, it writes only into the file that user opened:
  // a name would be followed wherever that user points it.
  if (handed < 0 && tooling::StartedForAUser()) {
    Say("metasnap: started for a user, it writes only into a file handed to it (--fd:N), never to a name");
    return tooling::kToolUnusable;
  }
  if (handed >= 0) {
    std::string why;
    if (!platform::isEmptyWritableFile(handed, &why)) {
      Say("metasnap: --fd:" + std::to_string(handed) + " is " + why);
      return tooling::kToolUnusable;
    }
  }
  if (fsArgument == "hfs") {
    Say("metasnap: HFS+ volumes cannot be dumped by this program.");
    return tooling::kToolUnusable;
  }
  platform::ToolDevice device;
  if (!tooling::GrantDevice(args[0], platform::ToolAccess::ReadOnly, device)) return tooling::kToolUnusable;
  std::unique_ptr<CFDISKRwBlock, void (*)(CFDISKRwBlock*)> opened(CFDISKRwBlock::openPath(device.path(), 0),
                                                                 [](CFDISKRwBlock* b) { b->Release(); });
  if (!opened) {
    Say("metasnap: cannot read " + device.path());
    return tooling::kToolUnusable;
  }
  Say("Dumping the metadata of " + args[0] + " (" + device.path() + ") into " + file);
  platform::writeStandardOutput("Reading ");
  Progress(0);
  CFDISKRwBlock& block = *opened;
  ToolHost host;
  const api::PlatformRecord record = host.Record();
  CVolumeProbe probe;
  probe.Init(&host.memory, &record);
  api::IDeviceRWBlock* devices[] = {&block};
  u32 type = 0, flags = 0;
  const u32 mask = fsArgument == "ext" ? kFsTypeExt2 : kFsTypeApfs;
  const Status status = probe.Mount(devices, &host.time, &host.log, &type, &flags, mask);
  Progress(30);
  std::string text = "Metadata dump\nVolume: " + args[0] + "\n";
  text += Format("Size: %" PRIu64 " bytes\n", block.GetSize());
  int code = 0;
  if (status != kOk) {
    text += Format("\nThe volume cannot be opened: status 0x%08x (%s), out flags 0x%08x\n", status, StatusName(status),
                   flags);
    for (const std::string& line : host.log.Lines()) text += "  " + line + "\n";
    code = 1;
  } else {
    CFileSystem* fs = probe.GetFileSystem();
    text += VolumeText(fs, type);
    Progress(60);
    if (type == kFsTypeApfs) text += ApfsText(static_cast<apfs::CApfsFileSystem*>(fs));
    probe.Close();
  }
  Progress(80);
  if (force) {
    const u32 span = static_cast<u32>(std::min<u64>(4096, block.GetSize()));
    text += "\n[First bytes]\n" + HexText(block, 0, span);
    text += "\n[Last bytes]\n" + HexText(block, block.GetSize() - span, span);
  }
  const bool written = handed >= 0 ? WriteHandedFile(handed, file, text) : WriteNewFile(file, text);
  Progress(100);
  Say("");
  if (!written) return tooling::kToolUnusable;
  Say(code == 0 ? "The dump is written." : "The volume cannot be read; what was found is written.");
  return code;
}
