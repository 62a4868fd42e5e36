// The package download against a real HTTPS server on 127.0.0.1: what counts
// as a whole package, the progress reports, and that every failure leaves no
// package behind.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InstallSteps.h"
#include "InstallerDownload.h"
#include "UpdateTestServer.h"
#include "platform/tests/TempRoot.h"

namespace {

namespace fs = std::filesystem;
using Report = std::pair<uint64_t, uint64_t>;  // (total, done)
constexpr uint64_t MiB = 1048576;

// The stream-buffer iterators copy each byte as it is, with no whitespace skipped. A file that
// cannot be opened gives an empty vector, so callers check the size before the contents.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own folder, server and work folder. A test writes the server's next answer
// with serve(), then runs a download whose reports and failure text are kept in the members, since
// the downloader itself is gone when download() returns.
class InstallerDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server.start();
    ASSERT_TRUE(why.empty()) << why;
    // The space in the folder name puts every download in this fixture through a path that
    // contains one.
    work = root.path() + "/work folder";
    fs::create_directories(work);
  }

  // The temporary stream is closed at the end of the statement, so the answer is on disk before
  // the next request is made. A second call replaces the first answer.
  void serve(const std::string& json) { std::ofstream(root.path() + "/download.json") << json; }
  std::string link(const std::string& name = "tessory_2.0_amd64.deb") const {
    return server.origin() + "/download/" + name;
  }

  // Runs a download, keeping its reports.
  int download(const std::string& url, long stallSeconds = 30) {
    // The flag is overwritten at each report, so after the run it tells whether the package
    // existed at the last one.
    CInstallerDownload d(url, work, [this](uint64_t total, uint64_t done) {
      reports.emplace_back(total, done);
      packageSeenAtReport = fs::exists(work + "/Installer.deb");
    });
    d.setStallSeconds(stallSeconds);
    int result = d.run();
    failure = d.failure();
    return result;
  }

  TempRoot root;
  // Built from root.path(), so root has to be declared first. Destruction runs the other way
  // round, and the server goes before its folder does.
  UpdateTestServer server{root.path()};
  std::string work;
  std::vector<Report> reports;
  bool packageSeenAtReport = false;
  std::string failure;
};

TEST_F(InstallerDownloadTest, AWholePackageIsReadyWithProgressInMebibyteSteps) {
  // Three and a half MiB crosses three whole-MiB marks. With the opening and the completing report
  // that makes the five expected below.
  const uint64_t size = 3 * MiB + MiB / 2;
  serve(R"({"mode": "file", "size": )" + std::to_string(size) + "}");
  ASSERT_EQ(download(link()), CInstallerDownload::kReadyToInstall) << failure;

  std::vector<uint8_t> bytes = readBytes(work + "/Installer.deb");
  ASSERT_EQ(bytes.size(), size);
  // The pattern repeats every 251 bytes, which divides no power of two, so a lost or repeated
  // block shows up: dropping 4096 bytes shifts the values by 4096 % 251 = 80. ASSERT stops at the
  // first wrong byte instead of printing millions.
  for (size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], i % 251) << "byte " << i;
  EXPECT_FALSE(fs::exists(work + "/Installer.deb.part"));

  // (total, 0) first, one report after each whole MiB, and the completing one
  // only once the package is in place.
  ASSERT_EQ(reports.size(), 5u);
  EXPECT_EQ(reports.front(), Report(size, 0));
  // A report may come some way past its mark, so for k = 1 any count from 1048576 to 2097151
  // passes.
  for (uint64_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(reports[k].first, size);
    EXPECT_GE(reports[k].second, k * MiB);
    EXPECT_LT(reports[k].second, (k + 1) * MiB);
  }
  EXPECT_EQ(reports.back(), Report(size, size));
  EXPECT_TRUE(packageSeenAtReport);
}

TEST_F(InstallerDownloadTest, WithoutALengthOnlyDoneIsReportedAndAnEmptyPackageIsStillWhole) {
  serve(R"({"mode": "nolength", "size": 70000})");
  ASSERT_EQ(download(link()), CInstallerDownload::kReadyToInstall) << failure;
  // 70000 bytes is below the first MiB step and the total is not known beforehand, so the
  // completing report, with the final count as its total, is the only one.
  EXPECT_EQ(reports, (std::vector<Report>{{70000, 70000}}));
  EXPECT_EQ(fs::file_size(work + "/Installer.deb"), 70000u);

  // Reports pile up over all downloads of one test, so they are cleared before the next
  // expectation.
  reports.clear();
  serve(R"({"mode": "file", "size": 0})");
  ASSERT_EQ(download(link()), CInstallerDownload::kReadyToInstall) << failure;
  // For an empty package the opening and completing reports would both be (0, 0); just one is
  // expected.
  EXPECT_EQ(reports, (std::vector<Report>{{0, 0}}));
}

TEST_F(InstallerDownloadTest, AnythingButAWholePackageIsTheUpdateErrorAndLeavesNoPackage) {
  // Each row pairs a server answer with a link. The rows with a bad scheme or extension offer a
  // good 100-byte file, so only the link can make them fail. Dropping the five letters of "https"
  // and putting "http" in front gives the same address under the other scheme.
  const struct {
    const char* what;
    std::string json;
    std::string url;
  } cases[] = {
      {"404 with an error page", R"({"mode": "file", "status": 404, "size": 500})", link()},
      {"500", R"({"mode": "file", "status": 500, "size": 0})", link()},
      {"cut-off body", R"({"mode": "truncated", "size": 300000, "sent": 200000})", link()},
      {"stalled server", R"({"mode": "stall", "size": 300000, "sent": 1000, "seconds": 120})", link()},
      {"http link", R"({"mode": "file", "size": 100})", "http" + link().substr(5)},
      {"other extension", R"({"mode": "file", "size": 100})", link("tessory.msi")},
      {"query after the extension", R"({"mode": "file", "size": 100})", link("tessory.deb?x=1")},
      {"no extension", R"({"mode": "file", "size": 100})", server.origin() + "/download/package"},
      {"nothing listening", R"({})", "https://127.0.0.1:1/download/tessory.deb"},
  };
  for (const auto& c : cases) {
    // An earlier good package must not survive as if it were this one.
    std::ofstream(work + "/Installer.deb") << "old";
    serve(c.json);
    reports.clear();
    auto started = std::chrono::steady_clock::now();
    // The one-second stall limit ends the stalled row long before the server would. EXPECT lets
    // the remaining rows run after a failure.
    EXPECT_EQ(download(c.url, 1), CInstallerDownload::kUpdateError) << c.what;
    // A hang guard, far below the stalled server's two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.what;
    EXPECT_FALSE(fs::exists(work + "/Installer.deb")) << c.what;
    EXPECT_FALSE(fs::exists(work + "/Installer.deb.part")) << c.what;
    // Equal numbers are how a finished download reports itself, even (0, 0) for an empty one.
    for (const Report& r : reports) EXPECT_NE(r.first, r.second) << c.what << ": a report completed the download";
  }
}

TEST_F(InstallerDownloadTest, CancelEndsAStalledDownloadPromptly) {
  serve(R"({"mode": "stall", "size": 300000, "sent": 1000, "seconds": 120})");
  CInstallerDownload d(link(), work, {});
  d.setStallSeconds(600);  // only the cancel can end it within the guard
  // run() blocks the test's thread, so the cancel has to come from another. The lambda refers to d
  // and must be joined before d goes; the check on run() is therefore an EXPECT, as an early
  // return with the thread unjoined would terminate the program.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(d.run(), CInstallerDownload::kUpdateError);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_NE(d.failure().find("cancelled"), std::string::npos) << d.failure();
  EXPECT_FALSE(fs::exists(work + "/Installer.deb.part"));
}

TEST_F(InstallerDownloadTest, ALengthOverTheCapOrAnUnwritableFolderFails) {
  serve(R"({"mode": "file", "size": 200000})");
  CInstallerDownload d(link(), work, {});
  d.setMaxBytes(100000);
  EXPECT_EQ(d.run(), CInstallerDownload::kUpdateError);
  EXPECT_NE(d.failure().find("too large"), std::string::npos) << d.failure();

  // The folder is never made, and the download is expected to fail rather than create it.
  CInstallerDownload nowhere(link(), work + "/missing", {});
  EXPECT_EQ(nowhere.run(), CInstallerDownload::kUpdateError);
  EXPECT_NE(nowhere.failure().find("cannot be created"), std::string::npos) << nowhere.failure();
}

// The window as the download thread sees it: its events, in order.
class DownloadWindow : public UpdaterEventSink {
 public:
  // The order is done, then total, the reverse of Report.
  struct Event {
    int type;
    uint32_t done, total;
    bool operator==(const Event&) const = default;
  };
  DownloadWindow() { attach(this); }
  // Detaching here, in the derived destructor, happens while the mutex and the event list still
  // exist. In the base destructor they would already be destroyed.
  ~DownloadWindow() override { detach(this); }
  void deliver(int type, uint32_t done, uint32_t total) override {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back({type, done, total});
    changed.notify_all();
  }
  bool waitFor(int type) {
    std::unique_lock<std::mutex> hold(lock);
    // The condition looks at the last event only, so it suits the event that ends a download. It
    // is tested before the first wait, so an event already delivered is not missed; false means 30
    // seconds passed.
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return !events.empty() && events.back().type == type; });
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Event> events;
};

TEST_F(InstallerDownloadTest, TheDownloadThreadPostsProgressThenReady) {
  const uint32_t size = 2 * MiB + 5;
  serve(R"({"mode": "file", "size": )" + std::to_string(size) + "}");
  InstallContext context;
  context.workFolder = work;
  context.record.link = link();
  DownloadWindow window;
  startDownloadThread(context, &window);
  ASSERT_TRUE(window.waitFor(kEventReadyToInstall));
  using E = DownloadWindow::Event;
  // At 2097157 bytes the last step is only five bytes past the second MiB mark and still gets its
  // own report. The list is read without the lock, which relies on the ready event being the last
  // one posted.
  EXPECT_EQ(window.events, (std::vector<E>{{kEventDownloadProgress, 0, size},
                                           {kEventDownloadProgress, uint32_t(MiB), size},
                                           {kEventDownloadProgress, uint32_t(2 * MiB), size},
                                           {kEventDownloadProgress, size, size},
                                           {kEventReadyToInstall, 0, 0}}));
  EXPECT_EQ(fs::file_size(context.packagePath()), size);

  // An http link: the update error and nothing else.
  DownloadWindow second;
  context.record.link = "http" + link().substr(5);
  startDownloadThread(context, &second);
  ASSERT_TRUE(second.waitFor(kEventUpdateError));
  EXPECT_EQ(second.events.size(), 1u);
}

// A window closed while its download runs: the thread, never joined, finds
// it gone when the download ends and posts nothing to it (under ASan, a post
// to the freed window would be reported).
TEST_F(InstallerDownloadTest, ADownloadThatOutlivesItsWindowPostsNothingToIt) {
  serve(R"({"mode": "truncated", "size": 300000, "sent": 1000})");
  InstallContext context;
  context.workFolder = work;
  context.record.link = link();
  // On the heap, so that the test can end the window's life while the download is still running.
  auto* window = new DownloadWindow;
  startDownloadThread(context, window);
  delete window;
  // The cut-off download ends by itself; a loaded machine may take a while.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // With no thread to join, the disappearing .part file marks the end of the download. The sleep
  // before it gives the file time to appear, as the loop would otherwise stop at once. 1500 waits
  // of 20 ms bound it at 30 seconds.
  for (int i = 0; i < 1500 && fs::exists(work + "/Installer.deb.part"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(work + "/Installer.deb.part"));
  EXPECT_FALSE(fs::exists(work + "/Installer.deb"));
}

TEST(InstallerDownloadText, ProgressTexts) {
  EXPECT_EQ(CInstallerDownload::progressText(10 * MiB, MiB + MiB / 2), "1.5 MB / 10.0 MB");
  // A total of 0 stands for an unknown length, so only the done part is shown. Sizes are divided
  // by 1048576 and given one decimal.
  EXPECT_EQ(CInstallerDownload::progressText(0, 3 * MiB), "3.0 MB");
  EXPECT_EQ(CInstallerDownload::progressText(MiB, 0, "Mo"), "0.0 Mo / 1.0 Mo");
}

}  // namespace
