#pragma once
// A temporary TESSORY_ROOT for one test: every system path of the platform
// layer lands inside it. Mode 0755, so that only the layer's own modes decide
// who may reach what.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/tessory-root-XXXXXX";
    m_path = ::mkdtemp(tmpl);
    ::chmod(m_path.c_str(), 0755);
    ::setenv("TESSORY_ROOT", m_path.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("TESSORY_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};
