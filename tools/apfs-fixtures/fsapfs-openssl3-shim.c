/* Preload library of ours that lets Debian 12's packaged libfsapfs tools (fsapfsinfo,
 * fsapfsmount) decrypt against OpenSSL 3, so that they can check the encrypted fixtures.
 *
 * Their bundled AES layer runs AES-ECB one 16-byte block per call and expects each call to hand
 * back its block. It asks for padding on each context before it has chosen a cipher, which
 * OpenSSL 3 refuses (no cipher yet), and the tools give up on any keybag; a decrypting context
 * with padding would also hold each block back until a final call that fails on its padding.
 * Here such a context is answered with success and, once it has its cipher, gets padding off:
 * single blocks in, single blocks out. Every other call goes to OpenSSL untouched.
 *
 *   LD_PRELOAD=fsapfs-openssl3-shim.so fsapfsinfo -p PASSWORD IMAGE
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/evp.h>
#include <stddef.h>

#define PENDING_SLOTS 64

static EVP_CIPHER_CTX *pending[PENDING_SLOTS];

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

static int real_set_padding(EVP_CIPHER_CTX *ctx, int padding) {
  static int (*real)(EVP_CIPHER_CTX *, int);
  if (real == NULL) real = (int (*)(EVP_CIPHER_CTX *, int))next("EVP_CIPHER_CTX_set_padding");
  return real != NULL ? real(ctx, padding) : 0;
}

int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *ctx, int padding) {
  if (ctx != NULL && EVP_CIPHER_CTX_get0_cipher(ctx) == NULL) {
    int free_slot = -1;
    for (int i = 0; i < PENDING_SLOTS; ++i) {
      if (pending[i] == ctx) return 1;
      if (pending[i] == NULL && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return 0;
    pending[free_slot] = ctx;
    return 1;
  }
  return real_set_padding(ctx, padding);
}

static void apply_pending(EVP_CIPHER_CTX *ctx) {
  for (int i = 0; i < PENDING_SLOTS; ++i)
    if (pending[i] == ctx && EVP_CIPHER_CTX_get0_cipher(ctx) != NULL) real_set_padding(ctx, 0);
}

static void forget(EVP_CIPHER_CTX *ctx) {
  for (int i = 0; i < PENDING_SLOTS; ++i)
    if (pending[i] == ctx) pending[i] = NULL;
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, ENGINE *impl, const unsigned char *key,
                      const unsigned char *iv, int enc) {
  static int (*real)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *,
                     int);
  if (real == NULL) real = (int (*)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *,
                                    const unsigned char *, int))next("EVP_CipherInit_ex");
  int result = real != NULL ? real(ctx, type, impl, key, iv, enc) : 0;
  if (result == 1) apply_pending(ctx);
  return result;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, ENGINE *impl, const unsigned char *key,
                       const unsigned char *iv) {
  return EVP_CipherInit_ex(ctx, type, impl, key, iv, 1);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *type, ENGINE *impl, const unsigned char *key,
                       const unsigned char *iv) {
  return EVP_CipherInit_ex(ctx, type, impl, key, iv, 0);
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) {
  static void (*real)(EVP_CIPHER_CTX *);
  if (real == NULL) real = (void (*)(EVP_CIPHER_CTX *))next("EVP_CIPHER_CTX_free");
  forget(ctx);
  if (real != NULL) real(ctx);
}
