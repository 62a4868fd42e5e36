#pragma once
// The secret a developer tool hands the engine for an encrypted APFS volume.
// A password never comes from the command line: standard input
// (--password-stdin, --recovery-key-stdin) or the terminal, echo off, with
// the volume's hint shown. It lives in secret memory and is wiped by Wipe()
// or when the object goes; the process does not dump core once it holds one.
#include <cstdint>
#include <string>

#include "apfs/CApfsKeys.h"
#include "platform/SecretInput.h"
#include "unixfs/api/IDeviceRWBlock.h"

class ToolUnlock {
 public:
  ToolUnlock();
  // True when arg is one of the unlock options (and takes it).
  bool TakeOption(const char* arg);
  static const char* Usage() { return "[--password-stdin | --recovery-key-stdin]"; }
  // Reads the secret from standard input when an option asked for it.
  bool ReadGiven(std::string* error);
  // What the engine is given: the host's cryptography always (so that a
  // volume's state can be told without a secret), and the secret once read.
  const TORV::apfs::ApfsSecret* Secret() const { return &m_secret; }
  // After a mount answered "locked" and no secret came on standard input:
  // asks on the terminal, showing the hint stored on the volume of `device`
  // that a mount with `options` (the probe's, a slot among them) chooses.
  // False when there is no terminal or nothing was typed.
  bool AskOnTerminal(api::IDeviceRWBlock* device, std::uint32_t options, const char* program, std::string* error);
  void Wipe();

 private:
  platform::SecretText m_text;
  TORV::apfs::ApfsSecret m_secret;
  bool m_fromStdin = false;
};

// What a user is told for an encrypted volume the engine refused, or null
// for any other status.
const char* UnlockRefusal(std::uint32_t status, bool recoveryKey);

// The hint stored on the volume of the APFS container on `device` that a
// mount with `options` chooses ("" when it has none or cannot be read).
std::string ApfsVolumeHint(api::IDeviceRWBlock* device, std::uint32_t options);
