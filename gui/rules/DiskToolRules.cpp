/*
 * Turns the dialogs' choices into tool arguments and a tool's raw output into pane text. The
 * functions keep no state between calls: the caller passes the pane's text in and stores what
 * comes back. AppendToolOutput picks the part of the pane to edit, applies the backspace or the
 * percentage rule to it and trims the result. The label check and the label clean-up read the same
 * character table, so a cleaned label always passes the character part of the check.
 */
#include "rules/DiskToolRules.h"

#include <QRegularExpression>

#include "DisksControlItemData.h"

namespace {
constexpr QChar kBackspace(0x0008);
constexpr QChar kMarker(0x0002);
}  // namespace

QString ApplyBackspaces(const QString& text) {
  // One pass over the text: each backspace acts on what is left before it,
  // which is what erasing the first backspace again and again comes to.
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    // "ab\b\bc" becomes "c", while "a\n\bb" keeps its break and becomes "a\nb". A backspace with
    // nothing before it just disappears.
    if (c != kBackspace)
      out.append(c);
    else if (!out.isEmpty() && out.back() != QLatin1Char('\n'))
      out.chop(1);
  }
  return out;
}

// A text of 65536 characters stays whole; one of 65537 keeps only its last character.
QString TrimToolPane(const QString& text) { return text.size() > kToolPaneLimit ? text.mid(kToolPaneLimit) : text; }

QString DropPercentPairs(const QString& text) {
  static const QRegularExpression pair(QStringLiteral("[0-9,.]+%[0-9,.]+%"));
  QString out = text;
  // Pairs are matched from left to right without overlap: "10%45%50%" loses "10%45%" and keeps
  // "50%".
  out.replace(pair, QString(kMarker));
  out.remove(kMarker);
  return out;
}

QString AppendToolOutput(const QString& pane, const QString& output, PaneEdit edit) {
  if (edit == PaneEdit::WholeText) return TrimToolPane(ApplyBackspaces(pane + output));
  int lastBreak = pane.lastIndexOf(QLatin1Char('\n'));
  // For "ab\ncd" the break is at 2, so "ab\n" is left alone and "cd" is edited together with the
  // new output. With no break, or one only at index 0, the whole pane is edited.
  int headLength = lastBreak > 0 ? lastBreak + 1 : 0;
  QString tail = pane.mid(headLength) + output;
  tail = edit == PaneEdit::LastLine ? ApplyBackspaces(tail) : DropPercentPairs(tail);
  return TrimToolPane(pane.left(headLength) + tail);
}

unsigned FileSystemCodeForName(const QString& name) {
  static const struct {
    const char* name;
    unsigned code;
  } table[] = {{"hfs", GUI_FS_HFS},   {"ext2", GUI_FS_EXT2}, {"ext3", GUI_FS_EXT3},
               {"ext4", GUI_FS_EXT4}, {"xfs", GUI_FS_XFS},   {"btrfs", GUI_FS_BTRFS}};
  for (const auto& entry : table)
    if (name == QLatin1String(entry.name)) return entry.code;
  return GUI_FS_UNKNOWN;
}

QStringList BuildFormatArguments(const QString& fs, const QString& label, const QString& device) {
  QStringList args;
  // The quotes are part of the argument itself, since the command line builders below join the
  // words without adding any.
  QString quoted = QLatin1Char('"') + label + QLatin1Char('"');
  if (fs == QLatin1String("hfs")) {
    args << QStringLiteral("-f") << QStringLiteral("--type:7") << QStringLiteral("--nopercents");
    if (!label.isEmpty()) args << QStringLiteral("-v:") + quoted;
  } else if (fs.startsWith(QLatin1String("ext"), Qt::CaseSensitive)) {
    args << QStringLiteral("-t") << fs;
    if (!label.isEmpty()) args << QStringLiteral("-L") << quoted;
  }
  args << device;
  return args;
}

QString NativeCommandLine(const QStringList& arguments) {
  QString line;
  for (const QString& a : arguments) line += a + QLatin1Char(' ');
  return line;
}

QString ToolCommandLine(const QString& tool, const QStringList& arguments) {
  QString line = tool;
  for (const QString& a : arguments) line += QLatin1Char(' ') + a;
  return line;
}

QStringList BuildVerifyArguments(bool autoRepair, bool readOnly, bool force) {
  QStringList args;
  if (autoRepair) args << QStringLiteral("-y");
  if (readOnly) args << QStringLiteral("-n");
  if (force) args << QStringLiteral("-f");
  return args;
}

QStringList BuildMetasnapArguments(const QString& volumePath, unsigned fsCode, bool force, const QString& target) {
  QStringList args{volumePath};
  QString fsArgument;
  // The range test relies on the ext2, ext3 and ext4 codes being consecutive. For another file
  // system no type is passed, and `--force` is added whatever the caller asked.
  if (fsCode == GUI_FS_HFS)
    fsArgument = QStringLiteral("-fs:hfs");
  else if (fsCode >= GUI_FS_EXT2 && fsCode <= GUI_FS_EXT4)
    fsArgument = QStringLiteral("-fs:ext");
  if (!fsArgument.isEmpty()) args << fsArgument;
  if (fsArgument.isEmpty() || force) args << QStringLiteral("--force");
  args << QStringLiteral("--dump") << QStringLiteral("-f:") + target;
  return args;
}

QString VolumeDevicePath(int diskNumber, int volumeNumber) {
  return QStringLiteral("\\\\?\\Harddisk%1Partition%2").arg(diskNumber).arg(volumeNumber);
}

QString PickerDeviceName(int diskNumber, int volumeNumber) {
  return QStringLiteral("/dev/sd%1%2").arg(QChar(u'a' + diskNumber)).arg(volumeNumber);
}

QString PickerEntryText(const DisksControlItemData& row) {
  QString text = row.isVolumeOffline || row.isDiskOffline ? QStringLiteral("*") : QString();
  // The file system name is filled in last, because a "%1" inside text inserted earlier would be
  // taken for a placeholder. The volume's name is appended outside the pattern for the same
  // reason.
  text += QStringLiteral("Disk%1 Volume%2 FS \"%3\" ")
              .arg(row.diskNumber)
              .arg(row.volumeNumber)
              .arg(QString::fromStdU16String(row.fsName));
  if (!row.name.empty()) text += QLatin1Char('"') + QString::fromStdU16String(row.name) + QLatin1Char('"');
  return text;
}

QString FreeDumpFileName(const QString& folder, const QString& base,
                         const std::function<bool(const QString&)>& exists) {
  // Bounded: a folder where every name looks taken (one that cannot be read)
  // must not hang the dialog; the tool then fails on the last name tried.
  QString suffix;
  // With base.dmp and base_0.dmp taken, n = 0 sets "_0", n = 1 sets "_1", and base_1.dmp is free.
  for (int n = 0; n < kMaxDumpSuffix && exists(folder + QLatin1Char('/') + base + suffix + QStringLiteral(".dmp")); ++n)
    suffix = QStringLiteral("_%1").arg(n);
  return base + suffix + QStringLiteral(".dmp");
}

QString LastCheckValue(bool startFailed, bool successful, const QDateTime& now) {
  if (startFailed) return QStringLiteral("NA");
  QString date = now.toString(Qt::TextDate);
  return successful ? date : QStringLiteral("fail") + date;
}

bool IsLabelAcceptable(const QString& label, const QString& fs) {
  for (QChar c : label)
    for (const char16_t* f = kForbiddenLabelCharacters; *f; ++f)
      if (c == QChar(*f)) return false;
  // Bytes count, not characters: seven two-byte letters fit, eight do not.
  if (fs.startsWith(QLatin1String("ext"), Qt::CaseSensitive)) return label.toUtf8().size() <= 14;
  return true;
}

QString RemoveForbiddenLabelCharacters(const QString& label) {
  QString out;
  for (QChar c : label) {
    bool forbidden = false;
    for (const char16_t* f = kForbiddenLabelCharacters; *f; ++f) forbidden = forbidden || c == QChar(*f);
    if (!forbidden) out.append(c);
  }
  return out;
}
