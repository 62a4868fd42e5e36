// The disk-tool dialogs' rules without widgets: argument lists, the label
// check, the output pane's editing, dump file names and "LastCheck" texts.
#include <gtest/gtest.h>

#include <QSet>

#include "DisksControlItemData.h"
#include "rules/DiskToolRules.h"

namespace {

// Held as a QString rather than a QChar so that an expression such as "50%" + kBs joins text
// instead of doing arithmetic on a char pointer.
const QString kBs(QChar(0x0008));

TEST(DiskToolRules, FormatArguments) {
  struct Case {
    const char* fs;
    const char* label;
    const char* device;
    // The double quotes around a label belong to the argument itself: hfs carries them inside one
    // -v: word, the ext types in a word of their own after -L. An empty label drops the option
    // altogether, and the device comes last in each row.
    QStringList expected;
    // Looked up from the name alone, apart from the arguments: xfs and btrfs have codes of their
    // own although their argument list is just the device and their label is dropped.
    unsigned code;
  } cases[] = {
      {"", "MyVolume1", "/dev/sdb2", {"/dev/sdb2"}, GUI_FS_UNKNOWN},
      {"hfs", "My Disk", "/dev/sdc1", {"-f", "--type:7", "--nopercents", "-v:\"My Disk\"", "/dev/sdc1"}, GUI_FS_HFS},
      {"hfs", "", "/dev/sdc1", {"-f", "--type:7", "--nopercents", "/dev/sdc1"}, GUI_FS_HFS},
      {"ext4", "", "/dev/sdb2", {"-t", "ext4", "/dev/sdb2"}, GUI_FS_EXT4},
      {"ext3", "My Vol", "/dev/sdb2", {"-t", "ext3", "-L", "\"My Vol\"", "/dev/sdb2"}, GUI_FS_EXT3},
      {"ext2", "a", "d", {"-t", "ext2", "-L", "\"a\"", "d"}, GUI_FS_EXT2},
      {"xfs", "Data", "/dev/sdb2", {"/dev/sdb2"}, GUI_FS_XFS},
      {"btrfs", "Data", "/dev/sdb2", {"/dev/sdb2"}, GUI_FS_BTRFS},
      {"Ext4", "Data", "/dev/sdb2", {"/dev/sdb2"}, GUI_FS_UNKNOWN},  // the "ext" test is case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildFormatArguments(c.fs, c.label, c.device), c.expected) << c.fs << " " << c.label;
    EXPECT_EQ(FileSystemCodeForName(c.fs), c.code) << c.fs;
  }
  // The native line: every word followed by one blank, quotes kept.
  EXPECT_EQ(NativeCommandLine({"-t", "ext4", "-L", "\"My Vol\"", "/dev/sdb2"}), "-t ext4 -L \"My Vol\" /dev/sdb2 ");
  // Blanks stand only between words here, while the native line above also ends in one.
  EXPECT_EQ(ToolCommandLine("./utils/extforge", {"-t", "ext4"}), "./utils/extforge -t ext4");
  EXPECT_EQ(ToolCommandLine("", {"/dev/sdb2"}), " /dev/sdb2") << "no tool: the line begins with a blank";
}

TEST(DiskToolRules, VerifyAndMetasnapArguments) {
  // The first flag gives -y, the second -n, and the third adds -f after the mode.
  EXPECT_EQ(BuildVerifyArguments(true, false, true), (QStringList{"-y", "-f"}));
  EXPECT_EQ(BuildVerifyArguments(false, true, false), (QStringList{"-n"}));
  EXPECT_EQ(BuildVerifyArguments(true, false, false), (QStringList{"-y"}));

  // Both numbers go into this path unchanged, unlike the picker's device name, where disk 1
  // becomes the letter b.
  const QString path = VolumeDevicePath(1, 2);
  EXPECT_EQ(path, "\\\\?\\Harddisk1Partition2");
  const QString target = "C:/App/Disk1Volume2.dmp";
  struct Case {
    unsigned code;
    // Decides about --force for HFS only. The APFS and unknown rows carry --force with either
    // value, and they have no -fs: option.
    bool force;
    QStringList expected;
  } cases[] = {
      {GUI_FS_HFS, false, {path, "-fs:hfs", "--dump", "-f:" + target}},
      {GUI_FS_HFS, true, {path, "-fs:hfs", "--force", "--dump", "-f:" + target}},
      {GUI_FS_EXT4, false, {path, "-fs:ext", "--dump", "-f:" + target}},
      {GUI_FS_APFS, false, {path, "--force", "--dump", "-f:" + target}},
      {GUI_FS_APFS, true, {path, "--force", "--dump", "-f:" + target}},
      {GUI_FS_UNKNOWN, false, {path, "--force", "--dump", "-f:" + target}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BuildMetasnapArguments(path, c.code, c.force, target), c.expected) << c.code << " " << c.force;
}

TEST(DiskToolRules, PickerDevicesAndEntries) {
  // The disk number counts letters from a, so 0 gives sda and 25 gives sdz, the last single
  // letter; the volume number is appended as it is.
  EXPECT_EQ(PickerDeviceName(0, 1), "/dev/sda1");
  EXPECT_EQ(PickerDeviceName(1, 2), "/dev/sdb2");
  EXPECT_EQ(PickerDeviceName(25, 3), "/dev/sdz3");

  DisksControlItemData row;
  row.diskNumber = 1;
  row.volumeNumber = 2;
  row.fsName = u"NTFS";
  // With no name set the entry still ends in the blank after the file system, and no empty pair of
  // quotes follows.
  EXPECT_EQ(PickerEntryText(row), "Disk1 Volume2 FS \"NTFS\" ");
  row.name = u"Data";
  EXPECT_EQ(PickerEntryText(row), "Disk1 Volume2 FS \"NTFS\" \"Data\"");
  row.isDiskOffline = true;
  EXPECT_EQ(PickerEntryText(row), "*Disk1 Volume2 FS \"NTFS\" \"Data\"");
  // Cleared first so that the star checked below can come only from the volume's own flag.
  row.isDiskOffline = false;
  row.isVolumeOffline = true;
  EXPECT_TRUE(PickerEntryText(row).startsWith('*'));
}

TEST(DiskToolRules, OutputPaneEditing) {
  struct Case {
    const char* what;
    // The pane is the text already shown and the output is the newly read chunk. Editing works
    // across the seam: "12" followed by a backspace and "3" loses the 2 and becomes "13".
    QString pane, output;
    // Sets how far the editing reaches. With LastLine, a pane of "ab\n" has an empty tail, so two
    // backspaces find nothing to erase and "c" is simply added. LastLinePairs removes adjacent
    // percentages, as in "10%45%", and leaves backspaces in place.
    PaneEdit edit;
    QString expected;
  } cases[] = {
      {"backspaces rewrite a percentage", "", "50%" + kBs + kBs + kBs + "75%", PaneEdit::WholeText, "75%"},
      {"a line break survives a backspace", "", "ab\n" + kBs + "c", PaneEdit::WholeText, "ab\nc"},
      {"a backspace at the start goes alone", "", kBs + "x", PaneEdit::WholeText, "x"},
      {"split across reads", "12", kBs + "3", PaneEdit::WholeText, "13"},
      {"split across reads, last line only", "cmd\n12", kBs + "3", PaneEdit::LastLine, "cmd\n13"},
      {"verify never reaches into earlier lines", "ab\n", kBs + kBs + "c", PaneEdit::LastLine, "ab\nc"},
      {"a pane whose only break is at 0 is all tail", "\nab", kBs + "c", PaneEdit::LastLine, "\nac"},
      {"percent pairs go, blanks stay", "cmd\n", "Reading 10%45% done", PaneEdit::LastLinePairs,
       "cmd\nReading  done"},
      {"a lone percentage stays", "", "45%", PaneEdit::LastLinePairs, "45%"},
      {"pairs with separators", "", "1,5%2.5%x", PaneEdit::LastLinePairs, "x"},
      {"pairs split across reads", "cmd\nat 10%", "45% end", PaneEdit::LastLinePairs, "cmd\nat  end"},
      {"the dump keeps backspaces", "", "a" + kBs, PaneEdit::LastLinePairs, "a" + kBs},
      {"U+0002 from the tool goes too", "", QString("a") + QChar(2) + "b", PaneEdit::LastLinePairs, "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendToolOutput(c.pane, c.output, c.edit), c.expected) << c.what;
}

// The cut is a whole block, not just the excess: 65536 characters stay untouched, but one more
// drops the first 65536 and leaves a single character.
TEST(DiskToolRules, PaneTrimDropsTheFirst65536Characters) {
  QString at = QString(65536, 'a');
  EXPECT_EQ(TrimToolPane(at), at);
  EXPECT_EQ(TrimToolPane(at + "z"), "z");
  QString big = QString(65536, 'a') + QString(4464, 'b');
  EXPECT_EQ(TrimToolPane(big), QString(4464, 'b')) << "70000 characters keep their last 4464";
  // The limit applies to pane and output together, in each edit mode: 65536 + 1 characters leave
  // only the "z".
  for (PaneEdit edit : {PaneEdit::WholeText, PaneEdit::LastLine, PaneEdit::LastLinePairs})
    EXPECT_EQ(AppendToolOutput(QString(65536, 'a'), "z", edit), "z");
}

TEST(DiskToolRules, BackspaceRuleIsLinear) {
  // A tool rewriting a counter a hundred thousand times in one read.
  QString output;
  // Each backspace erases the 9 just before it, so 200000 characters shrink to nothing. Cutting
  // them out of the middle one by one would move the remaining text each time, and the cost would
  // grow with the square of the length.
  for (int i = 0; i < 100000; ++i) output += "9" + kBs;
  output += "done";
  EXPECT_EQ(ApplyBackspaces(output), "done");
}

TEST(DiskToolRules, DumpFileNames) {
  QSet<QString> present;
  // Captures the set by reference, so names inserted between the calls below count as present in
  // the next one. It is asked for the full path, while the function returns the bare file name.
  auto exists = [&](const QString& path) { return present.contains(path); };
  EXPECT_EQ(FreeDumpFileName("C:/App", "Disk1Volume2", exists), "Disk1Volume2.dmp");
  present.insert("C:/App/Disk1Volume2.dmp");
  EXPECT_EQ(FreeDumpFileName("C:/App", "Disk1Volume2", exists), "Disk1Volume2_0.dmp");
  present.insert("C:/App/Disk1Volume2_0.dmp");
  EXPECT_EQ(FreeDumpFileName("C:/App", "Disk1Volume2", exists), "Disk1Volume2_1.dmp");
  // A folder where every name looks taken ends the search instead of hanging.
  EXPECT_EQ(FreeDumpFileName("/x", "D", [](const QString&) { return true; }), "D_9999.dmp");
}

TEST(DiskToolRules, LastCheckValues) {
  QDateTime when(QDate(2026, 12, 1), QTime(10, 0, 5));
  // Formatted from the same value, so the checks compare the prefix and the choice of text, not
  // the spelling of a date.
  QString date = when.toString(Qt::TextDate);
  EXPECT_EQ(LastCheckValue(true, false, when), "NA");
  EXPECT_EQ(LastCheckValue(true, true, when), "NA") << "a start failure wins";
  EXPECT_EQ(LastCheckValue(false, true, when), date);
  // The word and the date are joined without a blank.
  EXPECT_EQ(LastCheckValue(false, false, when), "fail" + date);
}

TEST(DiskToolRules, Labels) {
  struct Case {
    QString label;
    // Selects the length limit, which counts UTF-8 bytes: under ext3, seven é take 14 bytes and
    // pass, eight take 16 and fail. Sixteen letters pass for "hfs" and for "Ext4", since the match
    // is case-sensitive. Forbidden characters are refused even with an empty name.
    const char* fs;
    bool acceptable;
  } cases[] = {
      {"MyVolume1", "", true},
      {"a:b", "", false},
      {"what?", "hfs", false},
      {"a/b", "", false},
      {"q\"", "", false},
      {"pipe|", "", false},
      {"back\\slash", "", false},
      {"star*", "", false},
      {"<>", "", false},
      {QString(14, 'x'), "ext4", true},
      {QString(15, 'x'), "ext4", false},
      {QString(7, QChar(0x00e9)), "ext3", true},   // 14 bytes
      {QString(8, QChar(0x00e9)), "ext3", false},  // 16 bytes
      {QString(16, 'x'), "hfs", true},
      {QString(16, 'x'), "Ext4", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLabelAcceptable(c.label, c.fs), c.acceptable) << c.label.toStdString();
  // Characters are removed with nothing put in their place, so the text on both sides closes up.
  EXPECT_EQ(RemoveForbiddenLabelCharacters("a/b"), "ab");
  EXPECT_EQ(RemoveForbiddenLabelCharacters("\\/:*?\"<>|ok"), "ok");
}

}  // namespace
