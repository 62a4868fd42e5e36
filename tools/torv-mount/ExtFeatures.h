#pragma once
// What stands between an ext volume and the driver torv-mount was asked to
// serve it with, named by the volume's feature flags and state, so that a mount that
// cannot be what was asked is refused with its reason instead of becoming
// something else (read-only) without a word.
#include <string>

#include "unixfs/api/IDeviceRWBlock.h"

// One line without a newline: why the ext volume on `device` cannot be served
// by the chosen driver (the legacy one or the ext one), writable when
// `writable`; empty when nothing in its superblock stands in the way or the
// superblock cannot be read (the drivers' own checks then decide).
std::string extRefusal(api::IDeviceRWBlock* device, bool legacyDriver, bool writable);
