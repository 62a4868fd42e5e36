#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/Configuration.h"
#include "common/Registry.h"
#include "platform/tests/TempRoot.h"
#include "platform/Unicode.h"

namespace {

using namespace std::chrono_literals;
using platform::HKEY_LOCAL_MACHINE;

std::u16string u16(const std::string& s) { return platform::utf8ToUtf16(s); }

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::setRegistryBusyTimeout(5000ms); }
  // The "service" key, as the service opens it.
  std::u16string service = productSubkey(kServiceSubkey);
  TempRoot root;
};

TEST_F(RegistryTest, MissingDatabaseReadsAsAllAbsentAndTheFirstWriteCreatesIt) {
  uint32_t value = 7;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_NO_KEY);
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, service));
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, service, kValueLogging));
  EXPECT_EQ(getProductVersion(), u"1.0.0");

  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 0), REG_RESULT_OK);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(regWriteString(HKEY_LOCAL_MACHINE, productSubkey(kUpdateSubkey), kValueVersion, u"2.1.3"), 0u);
  EXPECT_EQ(getProductVersion(), u"2.1.3");
}

TEST_F(RegistryTest, NamesOfKeysAndValuesIgnoreCase) {
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, u"Automount", 1), 0u);  // as the GUI writes it
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueAutoMount, value), 0u);  // as the service reads it
  EXPECT_EQ(value, 1u);
  std::u16string upper = u"SOFTWARE\\CORVANE SOFTWARE\\tessory by corvane software (preview)\\SERVICE";
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, upper, u"AUTOMOUNT", value), 0u);
  EXPECT_EQ(regWriteString(HKEY_LOCAL_MACHINE, service + u"\\Stra\u00dfe \u00c4", u"x", u"1"), 0u);
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, service + u"\\STRA\u00dfE \u00e4"));

  // One value, still under the name it was first written with.
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, productSubkey(u""), platform::KEY_READ, &key), 0u);
  std::u16string name;
  EXPECT_EQ(platform::RegEnumKey(key, 0, name), 0u);
  EXPECT_EQ(name, u"service");
  EXPECT_EQ(platform::RegEnumKey(key, 1, name), platform::WIN_NO_MORE_ITEMS);
  platform::RegCloseKey(key);
}

TEST_F(RegistryTest, ValuesOfTheWrongTypeOrSize) {
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, service, platform::KEY_ALL_ACCESS, &key), 0u);
  const uint8_t two[] = {1, 2}, four[] = {1, 2, 3, 4}, eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  platform::RegSetValueEx(key, u"two", platform::REG_BINARY, two);
  platform::RegSetValueEx(key, u"four", platform::REG_BINARY, four);
  platform::RegSetValueEx(key, u"eight", platform::REG_DWORD, eight);
  platform::RegSetValueEx(key, u"empty", platform::REG_SZ, {});
  ASSERT_EQ(regWriteString(key, u"", u"long text", u"hello"), 0u);
  ASSERT_EQ(regWriteString(key, u"", u"short text", u"a"), 0u);  // 4 bytes with its NUL

  struct Case {
    const char16_t* name;
    uint32_t result;
    uint32_t value;
  } cases[] = {
      {u"two", REG_RESULT_NO_VALUE, 0},      {u"four", 0, 0x04030201},
      {u"eight", REG_RESULT_NO_VALUE, 0},    {u"long text", REG_RESULT_NO_VALUE, 0},
      {u"short text", 0, 0x00000061},        {u"empty", REG_RESULT_NO_VALUE, 0},
      {u"missing", REG_RESULT_NO_VALUE, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, c.name, value), c.result) << platform::utf16ToUtf8(c.name);
    EXPECT_EQ(value, c.value) << platform::utf16ToUtf8(c.name);
  }
  std::u16string text;
  EXPECT_EQ(regReadString(key, u"", u"empty", text), 0u);
  EXPECT_EQ(text, u"");
  EXPECT_EQ(regReadString(key, u"", u"two", text), 0u);  // type not examined
  EXPECT_EQ(text, u"\u0201");
  platform::RegCloseKey(key);

  // An existing REG_SZ value keeps its type when a DWORD is written over it.
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, u"long text", 5), 0u);
  uint32_t type = 0;
  EXPECT_EQ(regQueryValueType(HKEY_LOCAL_MACHINE, service, u"long text", type), 0u);
  EXPECT_EQ(type, platform::REG_SZ);
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, u"long text", value), 0u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(regQueryValueType(HKEY_LOCAL_MACHINE, service, u"missing", type), REG_RESULT_NO_VALUE);
  EXPECT_EQ(regQueryValueType(HKEY_LOCAL_MACHINE, service + u"\\nokey", u"x", type), REG_RESULT_NO_KEY);
}

TEST_F(RegistryTest, KeyCreationAndBadArguments) {
  std::u16string ugm = service + u"\\" + std::u16string(kUgmSubkey);
  EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, ugm), REG_RESULT_OK);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, ugm, kValueUid, kDefaultUid), 0u);
  EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, ugm), REG_RESULT_KEY_EXISTS);
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, ugm, kValueUid, value), 0u);
  EXPECT_EQ(value, kDefaultUid);

  uint32_t type = 0;
  std::u16string text;
  EXPECT_EQ(regCreateKey(nullptr, ugm), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, u""), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regReadDword(nullptr, ugm, kValueUid, value), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, ugm, u"", value), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, ugm, u"", 1), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regWriteString(nullptr, ugm, u"x", u"y"), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, ugm, u"", text), REG_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(regQueryValueType(nullptr, ugm, u"x", type), REG_RESULT_BAD_ARGUMENT);
  EXPECT_FALSE(RegKeyExists(nullptr, ugm));
  EXPECT_FALSE(regValueExists(HKEY_LOCAL_MACHINE, ugm, u""));
}

TEST_F(RegistryTest, KeyHandlesAndDeletion) {
  HKEY group = nullptr;
  std::u16string groupPath = service + u"\\{11223344-5566-7788-99AA-BBCCDDEEFF01}";
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, groupPath + u"\\vol", platform::KEY_ALL_ACCESS, &group), 0u);
  platform::RegCloseKey(group);
  ASSERT_EQ(platform::RegOpenKeyEx(HKEY_LOCAL_MACHINE, groupPath, platform::KEY_QUERY_VALUE, &group), 0u);
  const uint8_t one[] = {1};
  EXPECT_EQ(platform::RegSetValueEx(group, u"label", platform::REG_SZ, one), platform::WIN_ACCESS_DENIED);
  EXPECT_EQ(platform::RegDeleteKey(HKEY_LOCAL_MACHINE, groupPath), platform::WIN_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(platform::RegDeleteKey(HKEY_LOCAL_MACHINE, groupPath + u"\\VOL"), 0u);
  EXPECT_EQ(platform::RegDeleteKey(HKEY_LOCAL_MACHINE, groupPath), 0u);
  uint32_t size = 0;
  EXPECT_EQ(platform::RegQueryValueEx(group, u"label", nullptr, nullptr, &size), platform::WIN_KEY_DELETED);
  platform::RegCloseKey(group);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, groupPath));
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kValues = 150, kKeys = 30;
  ASSERT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, service), 0u);  // the database exists before the race
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      bool ok = true;
      for (int i = 0; i < kValues; ++i) {
        ok &= regWriteDword(HKEY_LOCAL_MACHINE, service, u16("p" + std::to_string(c) + "-" + std::to_string(i)),
                            static_cast<uint32_t>(c * 1000 + i)) == 0;
        if (i % (kValues / kKeys) == 0) {
          // Both create the same keys; only one of them may see it as new.
          std::u16string k = service + u16("\\k" + std::to_string(i));
          uint32_t r = regCreateKey(HKEY_LOCAL_MACHINE, k);
          ok &= r == 0 || r == REG_RESULT_KEY_EXISTS;
          if (r == 0) ok &= regWriteDword(HKEY_LOCAL_MACHINE, k, u16("winner" + std::to_string(c)), 1) == 0;
        }
      }
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < kValues; ++i) {
      uint32_t value = 0;
      ASSERT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, u16("p" + std::to_string(c) + "-" + std::to_string(i)), value),
                0u);
      EXPECT_EQ(value, static_cast<uint32_t>(c * 1000 + i));
    }
  for (int i = 0; i < kValues; i += kValues / kKeys) {
    std::u16string k = service + u16("\\k" + std::to_string(i));
    EXPECT_NE(regValueExists(HKEY_LOCAL_MACHINE, k, u"winner0"), regValueExists(HKEY_LOCAL_MACHINE, k, u"winner1"))
        << i;
  }
}

TEST_F(RegistryTest, CorruptDatabaseGivesResultCodes) {
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 1), 0u);
  {
    std::ofstream db(platform::registryDatabasePath(), std::ios::binary | std::ios::trunc);
    db << std::string(8192, '\x5a');
  }
  uint32_t value = 0;
  std::u16string text;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OPEN_FAILED);
  EXPECT_EQ(regReadString(HKEY_LOCAL_MACHINE, service, kValueLogging, text), REG_RESULT_OPEN_FAILED);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 1), REG_RESULT_OPEN_FAILED);
  EXPECT_EQ(regCreateKey(HKEY_LOCAL_MACHINE, service), REG_RESULT_KEY_EXISTS);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, service));
  EXPECT_EQ(getProductVersion(), u"1.0.0");
}

TEST_F(RegistryTest, LockedDatabaseFailsAfterTheBusyTimeout) {
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 1), 0u);
  platform::setRegistryBusyTimeout(100ms);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(platform::registryDatabasePath().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  auto t0 = std::chrono::steady_clock::now();
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OPEN_FAILED);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 2), REG_RESULT_OPEN_FAILED);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  // Far below the default busy time-out's twice 5 s, and far above the 200 ms
  // asked for however loaded the machine.
  EXPECT_LT(took, 6s);

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 2), 0u);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), 0u);
  EXPECT_EQ(value, 2u);
}

}  // namespace

namespace {

// A process of user `nobody` that holds whatever it can of the registry's
// folder: a shared lock on every file it may open, and a read transaction on
// every database among them. Its pid, and the names it holds, once it holds them.
struct Intruder {
  FILE* pipe = nullptr;
  pid_t pid = 0;
  std::string held;

  explicit Intruder(const std::string& folder) {
    const std::string script =
        "import fcntl, os, sqlite3, sys, time\n"
        "d = sys.argv[1]; keep = []; names = []\n"
        "for n in sorted(os.listdir(d)):\n"
        "  p = os.path.join(d, n)\n"
        "  try: f = open(p, 'rb')\n"
        "  except OSError: continue\n"
        "  keep.append(f); names.append(n)\n"
        "  try: fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
        "  except OSError: pass\n"
        "  try:\n"
        "    c = sqlite3.connect('file:' + p + '?mode=ro', uri=True, isolation_level=None)\n"
        "    c.execute('BEGIN'); c.execute('SELECT count(*) FROM sqlite_master').fetchall(); keep.append(c)\n"
        "  except sqlite3.Error: pass\n"
        "print(os.getpid(), *names, flush=True)\n"
        "time.sleep(120)\n";
    const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c \"" +
                                script + "\" " + folder;
    pipe = ::popen(command.c_str(), "r");
    char line[4096] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) {
      held = line;
      pid = static_cast<pid_t>(std::atol(line));
    }
  }
  ~Intruder() {
    if (pid > 0) ::kill(pid, SIGTERM);
    if (pipe) ::pclose(pipe);
  }
};

// Runs `f` as user nobody in a child; its exit code.
template <typename F>
int asNobody(F&& f) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(100);
    _exit(f());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Every user may read the registry, and none may stop root writing it: a user
// who holds all they can of its folder open and locked leaves every write of
// root's to succeed at once, and reads what was written.
TEST_F(RegistryTest, NoOtherUserCanHoldALockThatStopsAWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 1), REG_RESULT_OK);
  struct stat info {};
  ASSERT_EQ(::stat(platform::registryDatabasePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Far below the default: a write that waits for the user fails at once.
  platform::setRegistryBusyTimeout(300ms);
  const Intruder intruder(root.path() + "/var/lib/tessory");
  ASSERT_GT(intruder.pid, 0) << "the user's process did not start";
  EXPECT_EQ(intruder.held.find("registry.db "), std::string::npos) << intruder.held;
  EXPECT_EQ(intruder.held.find("registry.db\n"), std::string::npos) << intruder.held;
  for (uint32_t value = 2; value < 5; ++value)
    ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK) << value;
  ASSERT_EQ(regWriteString(HKEY_LOCAL_MACHINE, productSubkey(kUpdateSubkey), kValueVersion, u"2.1.3"), REG_RESULT_OK);

  // The user reads the last write, and may write nothing.
  EXPECT_EQ(asNobody([&] {
              uint32_t logging = 0;
              if (regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, logging) != REG_RESULT_OK) return 1;
              if (logging != 4) return 2;
              if (getProductVersion() != u"2.1.3") return 3;
              if (regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 9) == REG_RESULT_OK) return 4;
              return 0;
            }),
            0);
}

// A database made readable by all (before it was kept private) moves to a new
// private file at root's first open, away from any descriptor a user kept on
// the old one, with its contents.
TEST_F(RegistryTest, ADatabaseOnceReadableByAllIsMovedAwayFromItsReaders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ASSERT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 1), REG_RESULT_OK);
  const std::string path = platform::registryDatabasePath();
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  platform::setRegistryBusyTimeout(300ms);
  const Intruder intruder(root.path() + "/var/lib/tessory");
  ASSERT_NE(intruder.held.find("registry.db"), std::string::npos) << intruder.held;
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueLogging, 2), REG_RESULT_OK);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK);
  EXPECT_EQ(value, 2u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The value `name` (ASCII) of the service key as the copy published for other
// users holds it; -1 when it holds none.
int64_t publishedDword(std::u16string_view name) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  std::string fold;
  for (char16_t c : name) fold += static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c);
  if (sqlite3_open_v2(platform::registryPublicCopyPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT data FROM vals WHERE fold=?", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, fold.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_bytes(stmt, 0) == 4) {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
      value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<int64_t>(bytes[3]) << 24;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close_v2(db);
  return value;
}

// A process that holds a key (as the service holds its own) while another
// process rebuilds the database under it goes on with the new file: its
// writes land there, and what it publishes never turns the copy other users
// read back to the old file's values.
TEST_F(RegistryTest, AKeyHeldAcrossARebuildWritesTheNewDatabaseAndNeverPublishesAStaleCopy) {
  HKEY held = nullptr;
  ASSERT_EQ(platform::RegCreateKeyEx(HKEY_LOCAL_MACHINE, service, platform::KEY_ALL_ACCESS, &held), 0u);
  ASSERT_EQ(regWriteDword(held, u"", kValueLogging, 1), REG_RESULT_OK);
  const std::string path = platform::registryDatabasePath();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // Another process finds the file readable by all, rebuilds it and writes.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const pid_t other = ::fork();
  if (other == 0) ::_exit(regWriteDword(HKEY_LOCAL_MACHINE, service, kValueAutoMount, 7) == REG_RESULT_OK ? 0 : 1);
  int status = -1;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_EQ(status, 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_NE(after.st_ino, before.st_ino) << "the other process did not rebuild the database";
  EXPECT_EQ(publishedDword(kValueAutoMount), 7);

  // The held key writes and reads through the new file.
  ASSERT_EQ(regWriteDword(held, u"", kValueLogging, 2), REG_RESULT_OK);
  uint32_t value = 0;
  EXPECT_EQ(regReadDword(held, u"", kValueAutoMount, value), REG_RESULT_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(regReadDword(HKEY_LOCAL_MACHINE, service, kValueLogging, value), REG_RESULT_OK);
  EXPECT_EQ(value, 2u) << "the write went to the replaced file";
  // The copy holds both writes, not the old file's values.
  EXPECT_EQ(publishedDword(kValueAutoMount), 7);
  EXPECT_EQ(publishedDword(kValueLogging), 2);
  platform::RegCloseKey(held);
}

}  // namespace
