// The system report of a support request: "sys_info.txt" from the system
// facts and "sys_events.evtx", the journal's entries of the product's own
// programs. Runs on a pool thread; nothing is reported, whatever fails.
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include "GuiHelpers.h"
#include "SystemInformation.h"
#include "platform/PathFacts.h"
#include "platform/PrivateFile.h"
#include "report/CSendReportDialog.h"

namespace {

// The programs whose journal entries the report carries.
const char* const kEventProviders[] = {"corvane_service", "tessgui", "tessory-net"};
// The kernel modules the product relies on, after the FUSE device.
const char* const kDrivers[] = {"dokan", "fuse", "loop", "sd_mod", "usb_storage", "uas", "nvme", "dm_mod"};

}  // namespace

QStringList CSendReportDialog::SystemReportQueries() {
  QStringList queries = {
      QStringLiteral("Select * from Win32_OperatingSystem"), QStringLiteral("Select * from Win32_BIOS"),
      QStringLiteral("Select * from Win32_DiskDrive"), QStringLiteral("Select * from Win32_DiskPartition"),
      QStringLiteral("Select * from Win32_Service WHERE Name = '") + GetServiceName() + "'"};
  for (const char* driver : kDrivers)
    queries << QStringLiteral("Select * from Win32_SystemDriver WHERE Name = '%1'").arg(QLatin1String(driver));
  return queries;
}

void CSendReportDialog::CollectSystemReport(const QString& folder, int exportTimeoutMs) {
  const QStringList queries = SystemReportQueries();
  // A block is the query's text and one line feed, so it ends in an empty line.
  auto block = [](const QString& query) { return QueryWmiText(query); };

  int fd = platform::createPrivateFile((folder + "sys_info.txt").toStdString());
  QFile info;
  if (fd >= 0 && info.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    QTextStream out(&info);
    auto line = [&](const QString& text) { out << text << "\n"; out.flush(); };
    line("******************************** SYSTEM SUMMARY **********************************");
    line("******************************* OPERATION SYSTEM *********************************");
    line(block(queries[0]));
    line("********************************** SYSTEM BIOS ***********************************");
    line("BiosMode = " + GetFirmwareTypeName());
    line(block(queries[1]));
    line("********************************* DISKS DRIVES ***********************************");
    line(block(queries[2]));
    line("********************************** SYSTEM PART ***********************************");
    line(block(queries[3]));
    line("*************************** PRODUCT COMPONENTS DATA ******************************");
    line("******************************* PRODUCT SERVICES *********************************");
    line(block(queries[4]));
    line("******************************** PRODUCT DRIVERS *********************************");
    for (int i = 5; i < queries.size(); ++i) line(block(queries[i]));
    line("*********************************** END INFO ************************************");
    info.close();
  } else if (fd >= 0) {
    platform::closeDescriptor(fd);
  }

  // The export goes to a private file that exists even when the journal has
  // nothing to give.
  const QString events = folder + "sys_events.evtx";
  int eventsFd = platform::createPrivateFile(events.toStdString());
  if (eventsFd < 0) return;
  platform::closeDescriptor(eventsFd);
  QStringList arguments = {"--system", "-o", "export", "--no-pager"};
  for (const char* provider : kEventProviders) arguments << QStringLiteral("SYSLOG_IDENTIFIER=") + provider;
  QProcess exporter;
  exporter.setStandardOutputFile(events, QIODevice::Append);
  exporter.setStandardInputFile(QProcess::nullDevice());
  exporter.setStandardErrorFile(QProcess::nullDevice());
  exporter.start(QStringLiteral("journalctl"), arguments);
  if (!exporter.waitForStarted(exportTimeoutMs)) return;
  if (!exporter.waitForFinished(exportTimeoutMs)) {
    exporter.kill();
    exporter.waitForFinished(-1);
  }
}
