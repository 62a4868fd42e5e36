#pragma once
// A real polkitd on a private system bus, for the service's authorisation
// tests and benchmark. polkitd runs in a mount namespace of its own, where the
// package's action file is bound over /usr/share/polkit-1/actions, empty
// folders over the rules folders (the machine's rules play no part), and a
// folder of this harness over /run/systemd: there a test writes the session
// and user records logind keeps, and a client put into that session's cgroup
// is, to polkitd, in an active local session. Nothing outside the namespace
// changes but the test's own cgroup folders and users.
#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/ServiceHarness.h"

namespace service_test {

inline const std::string kPolicyFile = TESSORY_SOURCE_DIR "/packaging/desktop/com.corvane.tessory.policy";

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A user made for the test (no home, no login), removed at the end.
class TestUser {
 public:
  explicit TestUser(const std::string& tag) {
    m_name = "tess" + tag + std::to_string(::getpid() % 100000);
    removeUser(m_name);
    if (runQuiet("useradd -M -N -r -s /usr/sbin/nologin " + m_name) != 0) return;
    if (const passwd* entry = ::getpwnam(m_name.c_str())) {
      m_uid = entry->pw_uid;
      m_gid = entry->pw_gid;
    }
  }
  ~TestUser() {
    if (m_uid != static_cast<uid_t>(-1)) removeUser(m_name);
  }
  bool valid() const { return m_uid != static_cast<uid_t>(-1); }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }
  const std::string& name() const { return m_name; }

 private:
  static int runQuiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
  static void removeUser(const std::string& name) { runQuiet("userdel " + name); }

  std::string m_name;
  uid_t m_uid = static_cast<uid_t>(-1);
  gid_t m_gid = static_cast<gid_t>(-1);
};

// A dbus-daemon of the system bus's type listening in `dir`, open to every
// user and name; DBUS_SYSTEM_BUS_ADDRESS names it once it listens. Its pid,
// or -1.
inline pid_t startPrivateSystemBus(const std::string& dir) {
  const std::string socket = dir + "/system_bus_socket", config = dir + "/bus.conf";
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << socket
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_type=\"method_call\"/><allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
         "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/><allow receive_type=\"signal\"/>"
         "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/></policy></busconfig>\n";
  const pid_t daemon = spawnProgram({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile"});
  if (daemon <= 0) return -1;
  struct stat st {};
  if (!waitFor([&] { return ::stat(socket.c_str(), &st) == 0; })) {
    ::kill(daemon, SIGKILL);
    waitExit(daemon);
    return -1;
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  return daemon;
}

class PrivatePolkit {
 public:
  PrivatePolkit() {
    char tmpl[] = "/tmp/tessory-polkit-XXXXXX";
    m_dir = ::mkdtemp(tmpl);
    ::chmod(m_dir.c_str(), 0755);
    for (const char* sub : {"actions", "rules", "empty", "systemd", "systemd/sessions", "systemd/users",
                            "systemd/seats", "systemd/machines", "systemd/system"})
      std::filesystem::create_directories(m_dir + "/" + sub);
    std::filesystem::copy_file(kPolicyFile, m_dir + "/actions/com.corvane.tessory.policy");
  }
  ~PrivatePolkit() {
    stopPolkitd();
    if (m_bus > 0) {
      ::kill(m_bus, SIGTERM);
      waitExit(m_bus, std::chrono::seconds(10));
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    for (const std::string& group : m_cgroups) ::rmdir(group.c_str());
    std::filesystem::remove_all(m_dir);
  }

  // The bus and polkitd on it; DBUS_SYSTEM_BUS_ADDRESS names the bus from here on.
  bool start() {
    m_bus = startPrivateSystemBus(m_dir);
    return m_bus > 0 && startPolkitd();
  }

  bool startPolkitd() {
    const std::string script = "mount --bind " + m_dir + "/actions /usr/share/polkit-1/actions && mount --bind " +
                               m_dir + "/rules /etc/polkit-1/rules.d && mount --bind " + m_dir +
                               "/empty /usr/share/polkit-1/rules.d && mount --bind " + m_dir +
                               "/systemd /run/systemd && exec /usr/lib/polkit-1/polkitd --no-debug";
    m_polkitd = spawnProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                             m_dir + "/polkitd.log");
    return m_polkitd > 0 && waitFor([] { return polkitOnBus(); });
  }
  void stopPolkitd() {
    if (m_polkitd <= 0) return;
    ::kill(m_polkitd, SIGTERM);
    waitExit(m_polkitd, std::chrono::seconds(10));
    m_polkitd = -1;
  }

  // Records an active local session of `user` on seat0, as logind writes it,
  // and makes its cgroup; commands run in it with inSession. False when the
  // machine's cgroups cannot be written.
  bool addActiveSession(const TestUser& user) {
    m_session = "tw" + std::to_string(::getpid() % 100000);
    std::ofstream(m_dir + "/systemd/sessions/" + m_session)
        << "UID=" << user.uid() << "\nUSER=" << user.name()
        << "\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nREMOTE=0\nTYPE=x11\nCLASS=user\nSEAT=seat0\n";
    std::ofstream(m_dir + "/systemd/users/" + std::to_string(user.uid()))
        << "NAME=" << user.name() << "\nSTATE=active\nSESSIONS=" << m_session << "\nACTIVE_SESSIONS=" << m_session
        << "\nDISPLAY=" << m_session << "\n";
    std::ofstream(m_dir + "/systemd/seats/seat0") << "ACTIVE=" << m_session << "\nSESSIONS=" << m_session << "\n";
    // The hierarchy logind's library reads: the unified one (alone, or beside
    // the legacy ones).
    std::string base = "/sys/fs/cgroup";
    if (std::filesystem::exists(base + "/unified/cgroup.procs")) base += "/unified";
    if (!std::filesystem::exists(base + "/cgroup.procs")) return false;
    const std::string slice = base + "/user.slice/user-" + std::to_string(user.uid()) + ".slice";
    m_sessionGroup = slice + "/session-" + m_session + ".scope";
    std::error_code error;
    std::filesystem::create_directories(m_sessionGroup, error);
    if (error) return false;
    m_cgroups = {m_sessionGroup, slice, base + "/user.slice"};
    return true;
  }

  // A rule of the machine's administrator that lets `user` do `action`
  // without a password; polkitd reads it when it starts next.
  void allow(const TestUser& user, const std::string& action) {
    std::ofstream(m_dir + "/rules/50-tessory-test.rules", std::ios::app)
        << "polkit.addRule(function(action, subject) {\n  if (action.id == \"" << action << "\" && subject.user == \""
        << user.name() << "\") return polkit.Result.YES;\n});\n";
  }

  // A command line that runs `args` as `user`, in the session when asked.
  std::vector<std::string> asUser(const TestUser& user, const std::vector<std::string>& args, bool inSession) const {
    std::string command;
    if (inSession) command = "echo $$ > " + m_sessionGroup + "/cgroup.procs && ";
    command += "exec /usr/bin/setpriv --reuid " + std::to_string(user.uid()) + " --regid " +
               std::to_string(user.gid()) + " --clear-groups \"$@\"";
    std::vector<std::string> line{"/bin/sh", "-c", command, "sh"};
    line.insert(line.end(), args.begin(), args.end());
    return line;
  }

  static bool polkitOnBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return false;
    sd_bus_message* reply = nullptr;
    int has = 0;
    const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.PolicyKit1") >= 0 &&
                       sd_bus_message_read(reply, "b", &has) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return asked && has;
  }

  const std::string& dir() const { return m_dir; }
  // The active session's cgroup (after addActiveSession).
  const std::string& sessionGroup() const { return m_sessionGroup; }

 private:
  std::string m_dir;
  pid_t m_bus = -1;
  pid_t m_polkitd = -1;
  std::string m_session;
  std::string m_sessionGroup;
  std::vector<std::string> m_cgroups;
};

}  // namespace service_test
