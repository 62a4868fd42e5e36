#pragma once
// A new file made for the invoking user (createInvokingUserFile) that a
// program started as root writes into: the program is handed the open file,
// never its name.
#include <string>

namespace platform {

class InvokingUserFile {
 public:
  InvokingUserFile() = default;
  ~InvokingUserFile();
  InvokingUserFile(const InvokingUserFile&) = delete;
  InvokingUserFile& operator=(const InvokingUserFile&) = delete;

  // False when it cannot be made; error() then says why (an errno value,
  // EEXIST when the name is taken).
  bool create(const std::string& folder, const std::string& name);
  int error() const { return m_error; }
  std::string errorText() const;
  // The file's descriptor as a program started from now on inherits it (the
  // number to hand it), -1 when there is no file.
  int inheritable();
  // The open file (closed on exec), -1 when there is none.
  int descriptor() const { return m_fd; }
  void close();
  // Closes it and removes it from the folder it was made in, for a run that
  // never started.
  void discard();

 private:
  int m_fd = -1;
  int m_folder = -1;
  std::string m_name;
  int m_error = 0;
};

}  // namespace platform
