/*
 * Gives a test its own uniquely named folder under the system's temporary path, with helpers to
 * name and fill files in it.
 */
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace backoffice::test {

// A private folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "backoffice-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in the string's own buffer and returns null on
    // failure, which leaves the path empty.
    char* made = ::mkdtemp(pattern.data());
    m_path = made != nullptr ? made : "";
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  // A copy would remove the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string path(const std::string& name) const { return m_path + "/" + name; }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  const std::string& root() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace backoffice::test
