// Encrypts an empty folder of a mounted ext4 volume with the kernel's
// file-name and contents encryption (v2 policy), for the encrypted-folder
// fixture. A fixed test key: the fixture's names differ from build to build
// only by the folder's random nonce.
//   fscrypt-key add MOUNT          adds the key to MOUNT, prints its identifier
//   fscrypt-key policy DIR ID      encrypts the empty folder DIR with key ID
//   fscrypt-key remove MOUNT ID    removes key ID (names are then shown encrypted)
#include <fcntl.h>
#include <linux/fscrypt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kKeyBytes = 64;  // AES-256-XTS needs 64 bytes of key

int Fail(const char* what, const char* path) {
  std::fprintf(stderr, "fscrypt-key: %s %s: %s\n", what, path, std::strerror(errno));
  return 1;
}

bool ParseIdentifier(const char* hex, __u8* out) {
  if (std::strlen(hex) != 2 * FSCRYPT_KEY_IDENTIFIER_SIZE) return false;
  for (unsigned i = 0; i < FSCRYPT_KEY_IDENTIFIER_SIZE; ++i) {
    unsigned value = 0;
    if (std::sscanf(hex + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<__u8>(value);
  }
  return true;
}

// Runs one ioctl on the folder `path`.
int FolderIoctl(const char* path, unsigned long request, void* arg, const char* what) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Fail("cannot open", path);
  const int rc = ioctl(fd, request, arg);
  const int error = errno;
  close(fd);
  errno = error;
  return rc == 0 ? 0 : Fail(what, path);
}

int AddKey(const char* mount) {
  std::vector<unsigned char> buffer(sizeof(fscrypt_add_key_arg) + kKeyBytes, 0);
  auto* arg = reinterpret_cast<fscrypt_add_key_arg*>(buffer.data());
  arg->key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  arg->raw_size = kKeyBytes;
  for (unsigned i = 0; i < kKeyBytes; ++i) arg->raw[i] = static_cast<__u8>(i * 7 + 3);
  if (int rc = FolderIoctl(mount, FS_IOC_ADD_ENCRYPTION_KEY, arg, "FS_IOC_ADD_ENCRYPTION_KEY on"); rc) return rc;
  for (unsigned i = 0; i < FSCRYPT_KEY_IDENTIFIER_SIZE; ++i)
    std::printf("%02x", arg->key_spec.u.identifier[i]);
  std::printf("\n");
  return 0;
}

int SetPolicy(const char* dir, const char* id) {
  fscrypt_policy_v2 policy{};
  policy.version = FSCRYPT_POLICY_V2;
  policy.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
  policy.filenames_encryption_mode = FSCRYPT_MODE_AES_256_CTS;
  policy.flags = FSCRYPT_POLICY_FLAGS_PAD_16;
  if (!ParseIdentifier(id, policy.master_key_identifier)) {
    std::fprintf(stderr, "fscrypt-key: '%s' is no key identifier\n", id);
    return 2;
  }
  return FolderIoctl(dir, FS_IOC_SET_ENCRYPTION_POLICY, &policy, "FS_IOC_SET_ENCRYPTION_POLICY on");
}

int RemoveKey(const char* mount, const char* id) {
  fscrypt_remove_key_arg arg{};
  arg.key_spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
  if (!ParseIdentifier(id, arg.key_spec.u.identifier)) {
    std::fprintf(stderr, "fscrypt-key: '%s' is no key identifier\n", id);
    return 2;
  }
  return FolderIoctl(mount, FS_IOC_REMOVE_ENCRYPTION_KEY, &arg, "FS_IOC_REMOVE_ENCRYPTION_KEY on");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "add" && argc == 3) return AddKey(argv[2]);
  if (verb == "policy" && argc == 4) return SetPolicy(argv[2], argv[3]);
  if (verb == "remove" && argc == 4) return RemoveKey(argv[2], argv[3]);
  std::fprintf(stderr, "usage: fscrypt-key add MOUNT | policy DIR ID | remove MOUNT ID\n");
  return 2;
}
