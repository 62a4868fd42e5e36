#include "process/CDiskToolProcess.h"

#include <cstdlib>

#include <QCoreApplication>
#include <QTextCodec>
#include <QTextDecoder>

#include "ServiceLayer.h"
#include "rules/DiskToolRules.h"
#include "enginehost/LocalDriveLayout.h"
#include "SystemInformation.h"
#include "platform/CommandLine.h"
#include "platform/Process.h"
#include "platform/User.h"

namespace {
constexpr char kDiskToolSource[] = "src\\utils_ui\\CDiskToolProcess";
constexpr char kPkexec[] = "/usr/bin/pkexec";
// pkexec's own exit codes: the authorisation was dismissed, or refused.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// A QProcess whose child takes one open file as its standard input, opened
// as the caller opened it (for writing too, which QProcess's own input file
// never is).
class HandingProcess : public QProcess {
 public:
  using QProcess::QProcess;
  void setHandedInput(int fd) { m_input = fd; }

 protected:
  void setupChildProcess() override {
    if (m_input >= 0 && !platform::makeStandardInput(m_input)) std::_Exit(127);
  }

 private:
  int m_input = -1;
};
}

DiskToolSystem DiskToolSystem::Default() {
  DiskToolSystem system;
  system.getVolumesList = [](std::vector<DisksControlItemData>& list) { return ServiceLayer::GetVolumesList(list); };
  system.scanLocalVolumes = [](std::vector<DisksControlItemData>& list) { ServiceLayer::ScanLocalVolumes(list); };
  system.isVolumeOffline = &IsVolumeOffline;
  system.onlineVolume = &OnlineVolume;
  system.dismountAndOfflineVolume = &DismountAndOfflineVolume;
  system.locateDevice = [](const QString& name, platform::ToolAccess access) {
    std::string error;
    if (ToolDeviceResolves(name.toStdString(), &error, access)) return true;
    LogError(-3, ("Tool device " + name.toStdString() + ": " + error).c_str(), kDiskToolSource, __LINE__);
    return false;
  };
  system.programFolder = [] { return QCoreApplication::applicationDirPath(); };
  system.elevation = [] { return platform::isUserAnAdmin() ? QStringList() : QStringList{QString::fromLatin1(kPkexec)}; };
  return system;
}

DiskToolSystem& DiskToolSystem::Current() {
  static DiskToolSystem current = Default();
  return current;
}

CDiskToolProcess::CDiskToolProcess(QObject* parent, const QString& volumePath)
    : QObject(parent), m_process(new HandingProcess(this)), m_volumePath(volumePath) {}

CDiskToolProcess::~CDiskToolProcess() {
  // The dialog is going: nobody may hear of the end of a tool killed now.
  m_process->disconnect();
  if (m_process->state() != QProcess::NotRunning) {
    m_process->kill();
    m_process->waitForFinished(10000);
  }
  EndRun();
}

void CDiskToolProcess::onlineStep() {
  DiskToolSystem& system = DiskToolSystem::Current();
  m_broughtOnline = system.isVolumeOffline(m_volumePath) && system.onlineVolume(m_volumePath);
}

void CDiskToolProcess::EndRun() {
  if (m_broughtOnline) {
    m_broughtOnline = false;
    DiskToolSystem::Current().dismountAndOfflineVolume(m_volumePath);
  }
}

bool CDiskToolProcess::Start(const QString& program, const QStringList& arguments, int deviceIndex, Arguments how,
                             Channels channels, platform::ToolAccess access, int input) {
  onlineStep();
  QStringList args = arguments;
  if (how == Arguments::NativeLine) {
    args.clear();
    for (const std::string& word : platform::splitCommandLine(NativeCommandLine(arguments).toStdString()))
      args << QString::fromStdString(word);
  }
  // The tool works on the partition the drive table names, never on a kernel
  // disk that happens to carry the same name; a name that names nothing is no
  // run at all.
  int index = deviceIndex < 0 ? args.size() + deviceIndex : deviceIndex;
  bool located = index >= 0 && index < args.size() && DiskToolSystem::Current().locateDevice(args[index], access);
  if (!located || program.isEmpty()) {
    EndRun();
    return false;
  }
  m_startedArguments = args;

  m_decoder.reset(QTextCodec::codecForName("UTF-8")->makeDecoder());
  if (channels == Channels::Merged) {
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setInputChannelMode(QProcess::ForwardedInputChannel);
  } else {
    // Not read, so not kept either: it goes where the GUI's own errors go.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  }
  QString path = program;
  if (path.startsWith(QLatin1String("./"))) path = DiskToolSystem::Current().programFolder() + path.mid(1);
  static_cast<HandingProcess*>(m_process)->setHandedInput(input);
  // pkexec takes the program by its absolute path, which its polkit action names.
  QStringList elevation = DiskToolSystem::Current().elevation ? DiskToolSystem::Current().elevation() : QStringList();
  m_elevated = !elevation.isEmpty();
  if (m_elevated) {
    args.prepend(path);
    path = elevation.takeFirst();
    args = elevation + args;
  }
  m_process->start(path, args, QIODevice::ReadWrite);
  // Right after start() a missing program is still "starting"; only the
  // start's outcome tells.
  if (!m_process->waitForStarted(30000)) {
    EndRun();
    return false;
  }
  return true;
}

bool CDiskToolProcess::NotAuthorised(int exitCode) const {
  return m_elevated && (exitCode == kPkexecDismissed || exitCode == kPkexecRefused);
}

QString CDiskToolProcess::ReadOutput() {
  QByteArray bytes = m_process->readAllStandardOutput();
  return m_decoder ? m_decoder->toUnicode(bytes) : QString::fromUtf8(bytes);
}

void CDiskToolProcess::Kill() {
  if (m_process->state() != QProcess::NotRunning) m_process->kill();
}
