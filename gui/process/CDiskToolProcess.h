#pragma once
// One outside disk tool's run for the format, verify and dump dialogs: the
// volume brought online for the run (and put back offline once afterwards),
// the tool's device name checked against the drive table before the start,
// the start that counts as failed when the program does not start, and the
// tool's output decoded as UTF-8 across reads.
//
// The tools get the device name as the dialogs build it: each tool grants
// itself the partition through the same drive table for as long as it runs.
// The check here keeps a name that names no partition of the table (disk 26
// gives "/dev/sd{1") from starting a tool at all.
//
// The GUI runs as the desktop user; each tool is a narrow helper that pkexec
// starts as root for its own polkit action, with the tool's absolute path. A
// file the user chose reaches the tool as its standard input, already open:
// pkexec closes every other descriptor, and the tool follows no name.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "DisksControlItemData.h"
#include "platform/ToolDevice.h"

class QTextDecoder;

// What the disk-tool dialogs need of the service and the machine; tests
// replace parts of it.
struct DiskToolSystem {
  // The service's rows (its status; the list stays as it was on failure).
  std::function<uint32_t(std::vector<DisksControlItemData>& list)> getVolumesList;
  // Appends the partitions the service does not list.
  std::function<void(std::vector<DisksControlItemData>& list)> scanLocalVolumes;
  std::function<bool(const QString& volumePath)> isVolumeOffline;
  std::function<bool(const QString& volumePath)> onlineVolume;
  std::function<bool(const QString& volumePath)> dismountAndOfflineVolume;
  // True when the name is a partition of the drive table (for writing: one
  // nothing has mounted).
  std::function<bool(const QString& deviceName, platform::ToolAccess access)> locateDevice;
  // The folder a tool named "./utils/NAME" is found in: the program's own,
  // never the working folder (the desktop starts the GUI in the user's home).
  std::function<QString()> programFolder;
  // The program (with its arguments) that starts a tool with root's rights
  // for a user: pkexec for a process that is not root, nothing for root.
  std::function<QStringList()> elevation;

  // The machine's own answers.
  static DiskToolSystem Default();
  // The one the dialogs use.
  static DiskToolSystem& Current();
};

class CDiskToolProcess : public QObject {
  Q_OBJECT

 public:
  // How the arguments reach the program.
  enum class Arguments {
    List,           // one argument each
    NativeLine,     // joined into one command line and split by the Windows rules
  };
  enum class Channels {
    OutputOnly,     // standard error is not read
    Merged,         // standard error joins the output; input comes from ours
  };

  CDiskToolProcess(QObject* parent, const QString& volumePath);
  // The volume of the next run (the dump dialog's runs differ).
  void SetVolumePath(const QString& volumePath) { m_volumePath = volumePath; }
  ~CDiskToolProcess() override;

  QProcess* Process() const { return m_process; }

  // Brings an offline volume online (remembered), checks the argument at
  // `deviceIndex` (negative counts from the end) against the drive table for
  // the access the tool takes and
  // starts the program ("./" names a program in the program folder). False,
  // with the volume back offline, when the device is not there or the program
  // does not start.
  // `input`, when not negative, is an open file that becomes the tool's
  // standard input (the caller keeps its own copy and closes it).
  bool Start(const QString& program, const QStringList& arguments, int deviceIndex, Arguments how,
             Channels channels, platform::ToolAccess access, int input = -1);
  // True when the finished run's exit code is the elevation's refusal (the
  // password was not given, or polkit said no) rather than the tool's.
  bool NotAuthorised(int exitCode) const;
  // The new output since the last call.
  QString ReadOutput();
  void Kill();
  // After the run: puts a volume this run brought online back offline (once).
  void EndRun();
  // The argument list the program got on the last start.
  QStringList StartedArguments() const { return m_startedArguments; }

 private:
  void onlineStep();

  QProcess* m_process = nullptr;
  QString m_volumePath;
  bool m_elevated = false;
  bool m_broughtOnline = false;
  std::unique_ptr<QTextDecoder> m_decoder;
  QStringList m_startedArguments;
};
