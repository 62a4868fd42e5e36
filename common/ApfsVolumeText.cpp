/*
 * Turns the numeric role, state bits and damage reason of an APFS volume into short English text.
 * apfsStateText picks one main state and calls apfsDamageText for the reason held above the state
 * bits. Values without a name come out as numbers.
 */
#include "common/ApfsVolumeText.h"

#include <cstdio>

std::string apfsRoleText(uint16_t role) {
  // The values volumes store: the first six are bits, the later ones small
  // numbers shifted past them.
  struct Role {
    uint16_t value;
    const char* name;
  };
  static constexpr Role kRoles[] = {
      {0x0000, "no role"},  {0x0001, "System"},   {0x0002, "User"},     {0x0004, "Recovery"},
      {0x0008, "VM"},       {0x0010, "Preboot"},  {0x0020, "Installer"}, {0x0040, "Data"},
      {0x0080, "Baseband"}, {0x00C0, "Update"},   {0x0100, "xART"},     {0x0140, "Hardware"},
      {0x0180, "Backup"},   {0x0240, "Enterprise"}, {0x02C0, "Prelogin"},
  };
  // Whole values are compared, not bits: 0x00C0 is 3 << 6 and means "Update", not "Data" plus
  // "Baseband".
  for (const Role& r : kRoles)
    if (r.value == role) return r.name;
  char text[24];
  std::snprintf(text, sizeof text, "role 0x%x", static_cast<unsigned>(role));
  return text;
}

std::string apfsDamageText(VolumeDamage damage) {
  switch (damage) {
    case VOLUME_DAMAGE_SUPERBLOCK: return "its superblock is missing or fails its checks";
    case VOLUME_DAMAGE_TREE: return "its object map or file-system tree fails its checks";
    case VOLUME_DAMAGE_FEATURES: return "it uses features that cannot be read";
    case VOLUME_DAMAGE_KEYBAG: return "its key bag is damaged";
    default: return "reason " + std::to_string(static_cast<unsigned>(damage));
  }
}

std::string apfsStateText(uint32_t stateBits) {
  std::string text;
  // The first match wins, so damage hides the other main states, and a volume with both the chip
  // and the locked bit gets the chip text.
  if (stateBits & VOLUME_STATE_APFS_DAMAGED)
    text = "damaged: " + apfsDamageText(static_cast<VolumeDamage>(stateBits >> kVolumeDamageShift));
  else if (stateBits & VOLUME_STATE_APFS_SEALED)
    text = "sealed";
  else if (stateBits & VOLUME_STATE_APFS_KEY_IN_CHIP)
    text = "locked: key in a security chip";
  else if (stateBits & VOLUME_STATE_APFS_LOCKED)
    text = "locked";
  else if (stateBits & VOLUME_STATE_APFS_UNLOCKED)
    text = "unlocked";
  else
    text = "readable";
  // Outside the chain, so it follows any main state, even "damaged".
  if (stateBits & VOLUME_STATE_HAS_SNAPSHOTS) text += ", snapshots";
  return text;
}
