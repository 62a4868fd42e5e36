/*
 * Turns the volumes and snapshots of an APFS container into text lines, and a user's selector into
 * a slot. ListVolumes opens the container for the length of the call and copies its entries out;
 * VolumeLines and ChooseVolume then work on that copy alone. SnapshotLines needs a volume that is
 * already open.
 */
#include "VolumeChoice.h"

#include "apfs/CApfsSuperBlock.h"

namespace apfsls {

using namespace TORV;
using apfs::VolumeEntry;
using apfs::VolumeState;

Status ListVolumes(api::IDeviceRWBlock* device, api::IMemoryManager* memory, api::IStringManager* strings,
                   api::ITime* time, api::ILog* log, std::vector<VolumeEntry>* out, const apfs::ApfsSecret* secret,
                   int slot) {
  out->clear();
  auto* sb = new (memory) apfs::CApfsSuperBlock(memory, log);
  if (!sb) return kErrNoMemory;
  sb->SetSecret(secret);
  const Status s = sb->Init(device, strings, time, nullptr);
  if (s == kOk && secret && secret->bytes) {
    // Its refusal is the chosen volume's entry, listed below.
    if (const int chosen = slot >= 0 ? slot : sb->ChooseDefault(); chosen >= 0) sb->Serve(static_cast<u32>(chosen));
  }
  // Taken away before OpenAllVolumes, so that the secret is used for the chosen volume alone.
  sb->SetSecret(nullptr);
  if (s == kOk) {
    // A listing shows also the volumes whose trees fail their checks.
    sb->OpenAllVolumes();
    // The entries are reached through sb, so they are copied before it is deleted.
    out->assign(sb->Entries(), sb->Entries() + sb->VolumeCount());
  }
  delete sb;
  return s;
}

std::vector<std::string> VolumeLines(const std::vector<VolumeEntry>& entries) {
  std::vector<std::string> lines;
  char line[640];
  for (const VolumeEntry& e : entries) {
    // Skipped slots leave gaps, so a line's position is not its slot number.
    if (e.state == VolumeState::kAbsent) continue;
    apfs::FormatVolumeLine(e, line, sizeof line);
    lines.emplace_back(line);
  }
  return lines;
}

bool ChooseVolume(const std::vector<VolumeEntry>& entries, const char* selector, u32* slot, std::string* error) {
  const Status s = apfs::ResolveVolume(entries.data(), static_cast<u32>(entries.size()), selector, slot);
  if (s == kOk) return true;
  *error = std::string(s == kErrInvalidArgument && *selector ? "more than one volume is named '" : "no volume is named '") +
           selector + "'; use its slot. The volumes are:";
  for (const std::string& line : VolumeLines(entries)) *error += "\n  " + line;
  if (VolumeLines(entries).empty()) *error += " none";
  return false;
}

Status SnapshotLines(apfs::CApfsVolume* volume, std::vector<std::string>* lines) {
  lines->clear();
  // The status is held back until the snapshots that were read have been turned into lines.
  const Status s = volume->ReadSnapshots();
  char line[640];
  for (u32 i = 0; i < volume->SnapshotCount(); ++i) {
    apfs::FormatSnapshotLine(volume->Snapshots()[i], line, sizeof line);
    lines->emplace_back(line);
  }
  return s;
}

}  // namespace apfsls
