// Linked into every test program: before main() the program gets a home and
// XDG folders of its own, removed again when it ends. No test then reads or
// writes the files of the user who runs it (the updater's skipped versions,
// Qt's settings, dumps in ~/Tessory), and two test runs, of one build tree or
// of two, never meet there. A program that a test starts inherits the
// folders: TESSORY_TEST_HOME tells it to keep them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    const char* inherited = std::getenv("TESSORY_TEST_HOME");
    if (inherited && *inherited) return;
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / "tessory-home-XXXXXX").string();
    if (ec || !::mkdtemp(pattern.data())) {
      std::perror("tessory-home");
      std::abort();  // a test that reached the real home would be worse than none
    }
    m_path = pattern;
    m_owner = ::getpid();
    const std::string runtime = m_path + "/run";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("TESSORY_TEST_HOME", m_path.c_str(), 1);
    ::setenv("HOME", m_path.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_path + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_path + "/.local/share").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (m_path + "/.local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (m_path + "/.cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~PrivateHome() {
    // A forked child that exits normally must not take its parent's home.
    if (m_path.empty() || ::getpid() != m_owner) return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::string m_path;
  pid_t m_owner = 0;
};

const PrivateHome g_home;

}  // namespace
