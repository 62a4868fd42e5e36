/*
 * Reads one secret, a password for instance, either as a line from standard input or typed at the
 * controlling terminal with echo off. Both ways go through readLine, which fills a SecretText
 * whose fixed-size buffer comes from the crypto allocator and never grows, so no stale copy is
 * left by a reallocation. The public functions then turn an empty result into a failure with its
 * own message.
 */
#include "platform/SecretInput.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/Crypto.h"

namespace platform {

SecretText::SecretText() : m_data(static_cast<uint8_t*>(crypto::allocSecret(kMaxSecretBytes))) {}

SecretText::~SecretText() { crypto::freeSecret(m_data, kMaxSecretBytes); }

void SecretText::clear() {
  crypto::wipe(m_data, m_size);
  m_size = 0;
}

void SecretText::popBack() {
  if (m_size) m_data[--m_size] = 0;
}

bool SecretText::push(uint8_t byte) {
  // A failed allocation shows up here as a null buffer: the byte is refused, just as when the
  // buffer is full.
  if (!m_data || m_size >= kMaxSecretBytes) return false;
  m_data[m_size++] = byte;
  return true;
}

namespace {

// Reads one line from fd into out; false on an error or a line too long.
bool readLine(int fd, SecretText& out, bool* sawAny, std::string* error) {
  out.clear();
  *sawAny = false;
  for (;;) {
    uint8_t byte = 0;
    // One byte per call, so nothing after the newline is taken from the descriptor and lost to a
    // later reader.
    const ssize_t n = ::read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "the secret could not be read";
      out.clear();
      return false;
    }
    if (n == 0) return true;
    *sawAny = true;
    if (byte == '\n') break;
    const bool kept = out.push(byte);
    crypto::wipe(&byte, 1);
    if (!kept) {
      if (error) *error = "the secret is longer than 1024 bytes";
      out.clear();
      return false;
    }
  }
  // A line ended by CR LF.
  if (!out.empty() && out.data()[out.size() - 1] == '\r') out.popBack();
  return true;
}

}  // namespace

bool readSecretLine(SecretText& out, std::string* error) {
  bool sawAny = false;
  if (!readLine(0, out, &sawAny, error)) return false;
  if (out.empty()) {
    if (error) *error = sawAny ? "the secret on standard input is empty" : "no secret on standard input";
    return false;
  }
  return true;
}

bool hasTerminal() { return ::isatty(0) == 1 && ::isatty(2) == 1; }

bool standardInputIsTerminal() { return ::isatty(0) == 1; }

bool askSecretOnTerminal(const std::string& prompt, SecretText& out, std::string* error) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "there is no terminal to ask for the password on";
    return false;
  }
  termios saved{};
  const bool isTty = ::tcgetattr(fd, &saved) == 0;
  if (isTty) {
    termios quiet = saved;
    // Only echo is turned off; ICANON keeps line editing, so erased characters never reach
    // readLine. TCSAFLUSH also drops whatever was typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  [[maybe_unused]] const ssize_t shown = ::write(fd, prompt.data(), prompt.size());
  bool sawAny = false;
  const bool ok = readLine(fd, out, &sawAny, error);
  if (isTty) ::tcsetattr(fd, TCSAFLUSH, &saved);
  [[maybe_unused]] const ssize_t newline = ::write(fd, "\n", 1);
  ::close(fd);
  if (ok && out.empty() && error) *error = "no password was typed";
  return ok && !out.empty();
}

}  // namespace platform
