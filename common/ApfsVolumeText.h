#pragma once
// What a list record says of one volume of an APFS container, in words: its
// role and its state, as tesscli prints them and a GUI may show them.
#include <cstdint>
#include <string>

#include "common/PipeReplies.h"

// "System", "Data", ...; "no role" for none; "role 0x3c0" for a value this
// build does not know.
std::string apfsRoleText(uint16_t role);

// "readable", "unlocked", "locked", "locked: key in a security chip",
// "sealed", "damaged: <reason>", each followed by ", snapshots" when the
// volume has some.
std::string apfsStateText(uint32_t stateBits);

// Why a damaged volume is refused ("its superblock fails its checks", ...).
std::string apfsDamageText(VolumeDamage damage);
