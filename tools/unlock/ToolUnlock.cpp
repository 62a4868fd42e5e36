/*
 * Collects the password or recovery key for an encrypted APFS volume and words the refusals shown
 * to the user. An option picks standard input and the kind of secret, ReadGiven then reads it, and
 * AskOnTerminal covers the case where no option was given. Both readers fill m_text and point
 * m_secret at its bytes, so the two must change together.
 */
#include "ToolUnlock.h"

#include <cstring>

#include "apfs/CApfsFileSystem.h"
#include "apfs/CApfsSuperBlock.h"
#include "apfs/CApfsVolume.h"
#include "enginehost/CTORVCryptoManager.h"
#include "enginehost/ToolHost.h"
#include "platform/Crypto.h"
#include "probe/CVolumeProbe.h"

ToolUnlock::ToolUnlock() { m_secret.crypto = &CTORVCryptoManager::instance(); }

// If both options are given, the last one decides the kind of secret.
bool ToolUnlock::TakeOption(const char* arg) {
  if (!std::strcmp(arg, "--password-stdin")) {
    m_fromStdin = true;
    m_secret.recoveryKey = false;
    return true;
  }
  if (!std::strcmp(arg, "--recovery-key-stdin")) {
    m_fromStdin = true;
    m_secret.recoveryKey = true;
    return true;
  }
  return false;
}

bool ToolUnlock::ReadGiven(std::string* error) {
  if (!m_fromStdin) return true;
  // Comes before the read, so that the secret is never in memory while a core dump could still
  // hold it.
  platform::crypto::keepSecretsFromDumps();
  if (!platform::readSecretLine(m_text, error)) return false;
  m_secret.bytes = m_text.data();
  m_secret.length = static_cast<std::uint32_t>(m_text.size());
  return true;
}

bool ToolUnlock::AskOnTerminal(api::IDeviceRWBlock* device, std::uint32_t options, const char* program,
                               std::string* error) {
  // With a stdin option the terminal is never tried, even if there is one.
  if (m_fromStdin || !platform::hasTerminal()) {
    if (error) *error = "give the password with --password-stdin or --recovery-key-stdin, or run on a terminal";
    return false;
  }
  platform::crypto::keepSecretsFromDumps();
  const std::string hint = ApfsVolumeHint(device, options);
  std::string prompt = std::string(program) + ": the volume is encrypted.";
  if (!hint.empty()) prompt += " Hint: " + hint;
  prompt += "\nPassword: ";
  if (!platform::askSecretOnTerminal(prompt, m_text, error)) return false;
  m_secret.bytes = m_text.data();
  m_secret.length = static_cast<std::uint32_t>(m_text.size());
  m_secret.recoveryKey = false;
  return true;
}

// Drops the pointer along with the text, since it would otherwise dangle; the crypto pointer and
// the chosen option stay.
void ToolUnlock::Wipe() {
  m_text.clear();
  m_secret.bytes = nullptr;
  m_secret.length = 0;
}

const char* UnlockRefusal(std::uint32_t status, bool recoveryKey) {
  switch (status) {
    case TORV::kErrVolumeLocked:
      return "the volume is encrypted: give its password (--password-stdin, or on a terminal) or its recovery "
             "key (--recovery-key-stdin)";
    case TORV::kErrWrongPassword:
      return recoveryKey ? "wrong recovery key" : "wrong password";
    case TORV::kErrKeyInSecurityChip:
      return "the volume's key is held by the security chip of the Mac it came from: it can only be opened on that Mac";
    case TORV::kErrKeybagDamaged:
      return "the volume's key records are damaged (the reason follows)";
    default:
      return nullptr;
  }
}

// Does a trial mount without a secret and ignores what Init returns, because a locked volume is
// the expected case.
std::string ApfsVolumeHint(api::IDeviceRWBlock* device, std::uint32_t options) {
  ToolHost host;
  TORV::apfs::CApfsFileSystem* fs = TORV::apfs::CApfsFileSystem::Create(&host.memory, &host.strings, &host.time, &host.log);
  if (!fs) return "";
  TORV::apfs::ApfsSecret cryptoOnly;
  cryptoOnly.crypto = &CTORVCryptoManager::instance();
  fs->SetSecret(&cryptoOnly);
  api::IDeviceRWBlock* devices[] = {device};
  std::uint32_t flags = 0;
  fs->Init(devices, 1, options, &flags);
  std::string hint;
  // The volume the mount chose, whether or not it could be served.
  if (TORV::apfs::CApfsSuperBlock* sb = fs->Container(); sb && fs->ChosenSlot() >= 0)
    if (TORV::apfs::CApfsVolume* volume = sb->Volume(static_cast<std::uint32_t>(fs->ChosenSlot())))
      hint = volume->Hint();
  // The hint is already in a string of its own, so it outlives the file system.
  fs->Release();
  // Shown on a terminal: control characters of a stored hint are not passed on.
  for (char& c : hint)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  // A stored "a", tab, "b" comes back as "a?b"; bytes from 0x80 up, as in UTF-8 text, are kept
  // thanks to the unsigned cast.
  return hint;
}
