#pragma once
// One outside disk tool's run for the format, verify and dump dialogs: the
// volume brought online for the run (and put back offline once afterwards),
// the tool's device name resolved through the drive table and held until the
// tool ends, the start that counts as failed when the program does not start,
// and the tool's output decoded as UTF-8 across reads.
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "DisksControlItemData.h"

class QTextDecoder;

// A tool device: the node the tool may open, held until `hold` is released.
struct ResolvedToolDevice {
  QString path;
  std::shared_ptr<void> hold;
};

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
  // Empty when the name names no partition of the drive table.
  std::function<std::optional<ResolvedToolDevice>(const QString& deviceName)> resolveDevice;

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

  // Brings an offline volume online (remembered), resolves the argument at
  // `deviceIndex` (negative counts from the end) and starts the program with
  // it in place of the name. False, with the volume back offline and nothing
  // held, when the device does not resolve or the program does not start.
  bool Start(const QString& program, const QStringList& arguments, int deviceIndex, Arguments how,
             Channels channels);
  // The new output since the last call.
  QString ReadOutput();
  void Kill();
  // After the run: puts a volume this run brought online back offline (once)
  // and lets the device go.
  void EndRun();
  // The argument list the program got on the last start.
  QStringList StartedArguments() const { return m_startedArguments; }

 private:
  void onlineStep();

  QProcess* m_process = nullptr;
  QString m_volumePath;
  bool m_broughtOnline = false;
  std::shared_ptr<void> m_device;
  std::unique_ptr<QTextDecoder> m_decoder;
  QStringList m_startedArguments;
};
