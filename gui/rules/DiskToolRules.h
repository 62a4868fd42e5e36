#pragma once
// The rules of the disk-tool dialogs that need no widget: the argument lists
// the format, verify and dump tools get, the label check, how a tool's output
// is edited into the output pane, the dump file's free name and the
// "LastCheck" text a finished run leaves behind.
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <functional>

struct DisksControlItemData;

// The pane never keeps more than this: past it, this many characters go.
inline constexpr int kToolPaneLimit = 65536;

// A backspace erases itself and the character before it, except a line break.
QString ApplyBackspaces(const QString& text);
// Longer than the limit: the first kToolPaneLimit characters are dropped.
QString TrimToolPane(const QString& text);
// Deletes every pair of percentages such as "10%45%" (and every U+0002).
QString DropPercentPairs(const QString& text);

// How new output joins the pane's text.
enum class PaneEdit {
  WholeText,      // the whole text is edited again (format)
  LastLine,       // only the text after the last line break (verify)
  LastLinePairs,  // as LastLine, percent pairs dropped, no backspace rule (dump)
};
QString AppendToolOutput(const QString& pane, const QString& output, PaneEdit edit);

// The GUI's file-system code for a target name ("hfs", "ext4", ...); 0 unknown.
unsigned FileSystemCodeForName(const QString& name);
// The format tool's arguments for target `fs` and `label`, device last.
QStringList BuildFormatArguments(const QString& fs, const QString& label, const QString& device);
// The words of the format tool's native command line: each followed by a blank.
QString NativeCommandLine(const QStringList& arguments);
// What the pane's first line shows: the tool, then a blank before each argument.
QString ToolCommandLine(const QString& tool, const QStringList& arguments);
QStringList BuildVerifyArguments(bool autoRepair, bool readOnly, bool force);
QStringList BuildMetasnapArguments(const QString& volumePath, unsigned fsCode, bool force, const QString& target);

// "\\?\Harddisk%1Partition%2".
QString VolumeDevicePath(int diskNumber, int volumeNumber);
// "/dev/sd" + ('a' + disk) + volume: the format picker's device text.
QString PickerDeviceName(int diskNumber, int volumeNumber);
// The format picker's entry for a local-scan row.
QString PickerEntryText(const DisksControlItemData& row);

inline constexpr int kMaxDumpSuffix = 10000;
// The first of base.dmp, base_0.dmp, base_1.dmp ... in `folder` that `exists`
// does not report; past base_9999.dmp that last name.
QString FreeDumpFileName(const QString& folder, const QString& base, const std::function<bool(const QString&)>& exists);

// "NA" after a start failure, the date text after a success, "fail" + the
// date text otherwise.
QString LastCheckValue(bool startFailed, bool successful, const QDateTime& now);

// The nine characters a label may not hold.
inline constexpr char16_t kForbiddenLabelCharacters[] = u"\\/:*?\"<>|";
// A label for target `fs`: no forbidden character, and for ext targets at most
// 14 bytes of UTF-8.
bool IsLabelAcceptable(const QString& label, const QString& fs);
QString RemoveForbiddenLabelCharacters(const QString& label);
