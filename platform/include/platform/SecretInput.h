#pragma once
// Passwords typed or piped in: read byte by byte straight into secret memory
// (no stdio buffer keeps a copy), never echoed, wiped when dropped.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kMaxSecretBytes = 1024;

class SecretText {
 public:
  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const uint8_t* data() const { return m_data; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  // Wipes the text; the memory stays for another one.
  void clear();
  // False when the secret memory could not be had or the text is full.
  bool push(uint8_t byte);
  // Wipes and drops the last byte.
  void popBack();

 private:
  uint8_t* m_data = nullptr;
  size_t m_size = 0;
};

// One line of standard input, without its line end (a final line without
// one counts). False, with `error` saying why, when nothing or only an empty
// line comes, or the line is longer than kMaxSecretBytes.
bool readSecretLine(SecretText& out, std::string* error);
// Asks on the controlling terminal with echo off: writes `prompt` there and
// reads one line. False when the process has no terminal or it fails.
bool askSecretOnTerminal(const std::string& prompt, SecretText& out, std::string* error);
// True when a person sits at the program: its standard input and its
// standard error are a terminal. A script that reads the program's messages
// is never asked (it would wait for ever).
bool hasTerminal();
// True when standard input is a terminal (what is typed there would be echoed
// unless asked for with askSecretOnTerminal).
bool standardInputIsTerminal();

}  // namespace platform
