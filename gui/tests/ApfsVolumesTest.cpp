// The volumes of a Mac's disk in the GUI: role names, state icons and their
// words, which rows fold under "Show system volumes", the list reply's APFS
// bytes, "Browse snapshots…" and a Time Machine volume's tooltip, and
// unlocking a locked volume through code 14 against stand-ins for the service
// (one that speaks code 14, and an older one that does not).
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <chrono>
#include <functional>
#include <string>

#include "ApfsVolumeRows.h"
#include "DravikQtGuiClient.h"
#include "GuiEvents.h"
#include "GuiHelpers.h"
#include "GuiTestSupport.h"
#include "ListReplyFixture.h"
#include "MacDiskRows.h"
#include "ModalDriver.h"
#include "ServiceLayer.h"
#include "UnlockFakeService.h"
#include "cli/tests/FakeService.h"
#include "common/ByteOrder.h"
#include "dialogs/CMessageDialog.h"
#include "dialogs/CUnlockDialog.h"
#include "platform/DriveLetters.h"
#include "platform/tests/TempRoot.h"
#include "widgets/CSysTrayWindow.h"
#include "widgets/CVolumeItemTrayWidget.h"
#include "widgets/CVolumeItemWidget.h"

namespace {

// Gives UTF-8 so that expectations can be plain literals and a failed check prints readable text.
std::string narrow(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }

// Above 0x80 a role is a number and not a set of flags: 0xC0 is "Update", though its bits are
// those of Data (0x40) and Baseband (0x80) together. For the same reason 0x3 is not read as System
// plus User but shown as a number. Role 0 gives an empty name, so a row has nothing to show.
TEST(ApfsVolumeRows, RoleNames) {
  struct Case {
    uint16_t role;
    const char* name;
  } cases[] = {{0, ""},          {0x1, "System"},     {0x2, "User"},       {0x4, "Recovery"},  {0x8, "VM"},
               {0x10, "Preboot"}, {0x20, "Installer"}, {0x40, "Data"},     {0x80, "Baseband"}, {0xC0, "Update"},
               {0x100, "xART"},   {0x140, "Hardware"}, {0x180, "Backup"},  {0x1C0, "Sidecar"}, {0x200, "Enterprise"},
               {0x240, "Reserved"}, {0x280, "Prelogin"},
               // Not ours to name: the number, never a wrong name.
               {0x3, "0x3"},      {0x2C0, "0x2C0"},    {0xFFFF, "0xFFFF"}};
  for (const Case& c : cases) EXPECT_EQ(narrow(ApfsRoleName(c.role)), c.name) << c.role;
}

// One icon is chosen even when several state bits are set. The combined cases at the end of the
// table fix the order: damage wins over a lock, a key in the chip wins over a lock, and a lock
// wins over a seal. Snapshots and a read-only file system give no icon. A damage reason without
// words of its own is shown by its number, as with 200.
TEST(ApfsVolumeRows, StateIconsAndTheirReasons) {
  struct Case {
    uint32_t bits;
    ApfsStateIcon icon;
    const char* tooltip;
  } cases[] = {
      {0, ApfsStateIcon::None, ""},
      {VOLUME_STATE_HAS_SNAPSHOTS | VOLUME_STATE_READ_ONLY_FS, ApfsStateIcon::None, ""},
      {VOLUME_STATE_APFS_LOCKED, ApfsStateIcon::Locked,
       "Locked: encrypted. Mounting it asks for its password or recovery key"},
      {VOLUME_STATE_APFS_UNLOCKED, ApfsStateIcon::Unlocked,
       "Unlocked: its key is held while it is mounted and forgotten at unmount"},
      {VOLUME_STATE_APFS_SEALED, ApfsStateIcon::Sealed,
       "Sealed: the Mac's signed System volume, which this version cannot read"},
      {damaged(VOLUME_DAMAGE_SUPERBLOCK), ApfsStateIcon::Damaged, "Damaged: its superblock fails its checks"},
      {damaged(VOLUME_DAMAGE_TREE), ApfsStateIcon::Damaged, "Damaged: its object map or file tree fails its checks"},
      {damaged(VOLUME_DAMAGE_FEATURES), ApfsStateIcon::Damaged, "Damaged: it uses features this version cannot read"},
      {damaged(VOLUME_DAMAGE_KEYBAG), ApfsStateIcon::Damaged, "Damaged: its key bag fails its checks"},
      {VOLUME_STATE_APFS_DAMAGED | (200u << kVolumeDamageShift), ApfsStateIcon::Damaged, "Damaged: reason 200"},
      {VOLUME_STATE_APFS_DAMAGED, ApfsStateIcon::Damaged, "Damaged: reason 0"},
      {VOLUME_STATE_APFS_KEY_IN_CHIP | VOLUME_STATE_APFS_LOCKED, ApfsStateIcon::KeyInChip,
       "Encrypted with a key held by the security chip of the Mac it came from: it can only be opened on that Mac"},
      // What decides a mount wins: a damaged key bag on a locked volume is damage.
      {damaged(VOLUME_DAMAGE_KEYBAG) | VOLUME_STATE_APFS_LOCKED, ApfsStateIcon::Damaged,
       "Damaged: its key bag fails its checks"},
      {VOLUME_STATE_APFS_LOCKED | VOLUME_STATE_APFS_SEALED, ApfsStateIcon::Locked,
       "Locked: encrypted. Mounting it asks for its password or recovery key"},
  };
  for (const Case& c : cases) {
    ApfsStateView view = ApfsVolumeState(c.bits);
    EXPECT_EQ(view.icon, c.icon) << std::hex << c.bits;
    EXPECT_EQ(narrow(view.tooltip), c.tooltip) << std::hex << c.bits;
    // An icon resource exists for every state in the table but None, so a new state needs a
    // picture as well as a tooltip.
    EXPECT_EQ(std::string(ApfsStateIconResource(c.icon)).empty(), c.icon == ApfsStateIcon::None);
  }
}

// The lines as "D" (disk), the volume's name, or "+N"/"-N" for a switch that
// shows or folds N system volumes.
std::vector<std::string> lines(const std::vector<DisksControlItemData>& rows, const std::vector<GUID>& expanded) {
  // Reduces the arranged rows to short strings, so a whole arrangement is compared in one check. A
  // switch is handled before any look at `rows`, since it stands for a line of its own and not for
  // a volume: four folded volumes give "+4", the same four shown give "-4".
  std::vector<std::string> out;
  for (const ArrangedRow& a : ArrangeRows(rows, expanded)) {
    if (a.systemSwitch)
      out.push_back((a.expanded ? "-" : "+") + std::to_string(a.systemVolumes));
    else
      out.push_back(rows[a.row].isDisk ? "D" : narrow(rows[a.row].name));
  }
  return out;
}

TEST(ApfsVolumeRows, SystemVolumesFoldUnderTheirDisk) {
  // The fixture's order matters below: the header is at index 0, then Macintosh HD, its Data
  // volume, Preboot, Recovery and VM. All but Data are system volumes, hence the 4 in the
  // switches.
  std::vector<DisksControlItemData> mac = macDisk(1);
  std::vector<DisksControlItemData> second = macDisk(2);
  // A plain disk: an ext4 partition and an APFS volume of no role.
  DisksControlItemData plainDisk;
  plainDisk.isDisk = true;
  plainDisk.diskGuid = listfixture::guidOf(3, 0);
  DisksControlItemData ext4;
  ext4.name = u"home";
  // The disk's GUID ties a volume to its header, and it is also what the list of expanded disks
  // holds. The two volumes copied from this one inherit it.
  ext4.diskGuid = plainDisk.diskGuid;
  DisksControlItemData noRole = ext4;
  noRole.name = u"Backup";
  noRole.apfsFlags = VOLUME_APFS_PRESENT;
  // A system flag without the APFS flag is no APFS volume: never folded.
  DisksControlItemData stray = ext4;
  stray.name = u"stray";
  stray.apfsFlags = VOLUME_APFS_SYSTEM_ROLE;

  std::vector<DisksControlItemData> all = mac;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), {plainDisk, ext4, noRole, stray});

  using L = std::vector<std::string>;
  // Unfolding goes by disk, so naming the second disk leaves the first one folded. A GUID in the
  // list whose disk has no system volumes changes nothing and adds no switch.
  const GUID macGuid = mac[0].diskGuid;
  struct Case {
    const char* what;
    std::vector<DisksControlItemData> rows;
    std::vector<GUID> expanded;
    L want;
  } cases[] = {
      {"folded", mac, {}, L{"D", "Macintosh HD - Data", "+4"}},
      {"shown, in the service's order", mac, {macGuid}, L{"D", "Macintosh HD", "Macintosh HD - Data", "Preboot",
                                                           "Recovery", "VM", "-4"}},
      {"each disk its own", all, {second[0].diskGuid},
       L{"D", "Macintosh HD - Data", "+4", "D", "Macintosh HD", "Macintosh HD - Data", "Preboot", "Recovery", "VM",
         "-4", "D", "home", "Backup", "stray"}},
      {"a disk without system volumes has no switch", {plainDisk, ext4, noRole}, {macGuid}, L{"D", "home", "Backup"}},
      {"nothing", {}, {}, L{}},
      // Rows before any header (none from the service) are never hidden.
      {"no header", {mac[1], mac[2]}, {}, L{"Macintosh HD", "Macintosh HD - Data"}},
  };
  // The shown order is the service's own: unfolding puts Macintosh HD back in front of Data and
  // does not add the system volumes at the end.
  for (const Case& c : cases) EXPECT_EQ(lines(c.rows, c.expanded), c.want) << c.what;
}

TEST(ApfsVolumeRows, ListReplyCarriesEachVolumesNameRoleAndState) {
  using namespace listfixture;
  // The first three volumes share the leading 2, as volumes of one container do, so only the slot
  // (0, 1 and 4) tells them apart.
  Volume system{2, u"Macintosh HD", VOLUME_STATE_READ_ONLY_FS | VOLUME_STATE_APFS_SEALED};
  system.apfsFlags = VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE;
  system.apfsRole = 0x1;
  Volume data{2, u"Macintosh HD - Data", VOLUME_STATE_APFS_LOCKED | VOLUME_STATE_HAS_SNAPSHOTS};
  data.apfsSlot = 1;
  data.apfsFlags = VOLUME_APFS_PRESENT;
  data.apfsRole = 0x40;
  // Carries the unsupported-features bit together with a damage reason, to show that an APFS
  // volume keeps its own name where another volume with that bit is called "Unsupported".
  Volume broken{2, u"VM", damaged(VOLUME_DAMAGE_TREE) | VOLUME_STATE_UNSUPPORTED_FEATURES};
  broken.apfsSlot = 4;
  broken.apfsFlags = VOLUME_APFS_PRESENT | VOLUME_APFS_SYSTEM_ROLE;
  broken.apfsRole = 0x8;
  // An older service: the bytes are zero, the record reads as before.
  Volume old{3, u"", VOLUME_STATE_UNSUPPORTED_FEATURES};
  // Bytes 44..47 without the APFS flag are not taken for an APFS volume.
  Volume noFlag{4, u"x", 0};
  noFlag.apfsRole = 0x40;
  noFlag.apfsSlot = 3;
  std::vector<DisksControlItemData> rows;
  ASSERT_TRUE(ServiceLayer::ParseVolumesList(listReply({{GROUP_GPT_DISK, 1, {system, data, broken, old, noFlag}}}), rows));
  // One header and five volumes, so the index of a row below is also the volume's place in the
  // reply, counted from 1.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(narrow(rows[1].name), "Macintosh HD");
  EXPECT_TRUE(IsSystemVolumeRow(rows[1]));
  EXPECT_EQ(rows[1].apfsState & VOLUME_STATE_APFS_SEALED, VOLUME_STATE_APFS_SEALED);
  EXPECT_FALSE(rows[1].isWritableFs);
  EXPECT_EQ(narrow(rows[2].name), "Macintosh HD - Data");
  EXPECT_EQ(rows[2].apfsSlot, 1);
  EXPECT_EQ(rows[2].apfsRole, 0x40);
  EXPECT_TRUE(IsLockedApfsRow(rows[2]));
  EXPECT_FALSE(IsSystemVolumeRow(rows[2]));
  EXPECT_FALSE(rows[2].hasStateBits);  // its state has its own icon: no "unmountable" badge
  // Its own name, though its features are not all supported.
  EXPECT_EQ(narrow(rows[3].name), "VM");
  // Shifting down must give the bare reason, so nothing else may be stored above the damage bits
  // in the parsed state.
  EXPECT_EQ(rows[3].apfsState >> kVolumeDamageShift, VOLUME_DAMAGE_TREE);
  EXPECT_TRUE(rows[3].hasStateBits);
  EXPECT_EQ(narrow(rows[4].name), "Unsupported");
  // Without the APFS flag the flags and the state stay zero in the row, although the record had a
  // state bit set; the role and the slot of the last volume are dropped in the same way.
  EXPECT_EQ(rows[4].apfsFlags, 0);
  EXPECT_EQ(rows[4].apfsState, 0u);
  EXPECT_EQ(rows[5].apfsRole, 0);
  EXPECT_EQ(rows[5].apfsSlot, 0);
  EXPECT_FALSE(IsLockedApfsRow(rows[5]));
}

// Two separate questions about one row. Browsing depends on the APFS flag, the snapshot bit and
// whether the volume is mounted, while the tooltip depends on the backup role. That is why a Mac's
// Data volume can offer browsing without any tooltip.
TEST(ApfsVolumeRows, WhoOffersBrowseSnapshotsAndWhatABackupVolumesTooltipSays) {
  DisksControlItemData apfs;
  apfs.apfsFlags = VOLUME_APFS_PRESENT;
  // 0x180 is the Backup role; the cases start from it and change the role only where another kind
  // of volume is meant.
  apfs.apfsRole = 0x180;
  struct Case {
    const char* what;
    std::function<void(DisksControlItemData&)> change;
    SnapshotBrowsing browsing;
    const char* tooltip;
  } cases[] = {
      {"backup volume, mounted, with snapshots",
       [](DisksControlItemData& r) {
         r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS;
         r.isMounted = true;
       },
       SnapshotBrowsing::Offered,
       "Time Machine backup volume. Its backups are snapshots: open them with Browse snapshots\u2026"},
      {"backup volume, not mounted", [](DisksControlItemData& r) { r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS; },
       SnapshotBrowsing::MountFirst,
       "Time Machine backup volume. Its backups are snapshots: mount it, then choose Browse snapshots\u2026"},
      {"backup volume without a backup yet", [](DisksControlItemData& r) { r.isMounted = true; },
       SnapshotBrowsing::NotOffered, "Time Machine backup volume. Its backups are snapshots; it holds none yet"},
      {"a Mac's Data volume with local snapshots",
       [](DisksControlItemData& r) {
         r.apfsRole = 0x40;
         r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS | VOLUME_STATE_APFS_UNLOCKED;
         r.isMounted = true;
       },
       SnapshotBrowsing::Offered, ""},
      {"locked, with snapshots: mounting unlocks it first",
       [](DisksControlItemData& r) {
         r.apfsRole = 0;
         r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS | VOLUME_STATE_APFS_LOCKED;
       },
       SnapshotBrowsing::MountFirst, ""},
      // The bits mean nothing outside an APFS volume's record.
      {"not an APFS volume",
       [](DisksControlItemData& r) {
         r.apfsFlags = 0;
         r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS;
         r.isMounted = true;
       },
       SnapshotBrowsing::NotOffered, ""},
      {"a disk's header",
       [](DisksControlItemData& r) {
         r.isDisk = true;
         r.apfsState = VOLUME_STATE_HAS_SNAPSHOTS;
         r.isMounted = true;
       },
       SnapshotBrowsing::NotOffered, ""},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so what one case changed cannot reach the next.
    DisksControlItemData row = apfs;
    c.change(row);
    const SnapshotBrowsing browsing = SnapshotBrowsingOf(row);
    EXPECT_EQ(browsing, c.browsing) << c.what;
    // Only MountFirst has a hint to show; the other two answers give an empty text.
    EXPECT_EQ(SnapshotBrowsingHint(browsing).empty(), browsing != SnapshotBrowsing::MountFirst) << c.what;
    EXPECT_EQ(narrow(ApfsRowTooltip(row)), c.tooltip) << c.what;
  }
}

// The result is handed to the desktop to be opened, so only an absolute path without "." or ".."
// parts and without control characters is accepted. Repeated and trailing slashes are folded, and
// a drive path such as "E:\tm" is translated into the drive's directory first. Names that merely
// contain two dots, such as "..x", are ordinary folders and pass.
TEST(ApfsVolumeRows, SnapshotsFolderJoinsOnlyAPlainAbsoluteMountPoint) {
  const QString drive = QString::fromStdString(platform::driveLetterDirectory(u'E'));
  struct Case {
    QString mountPoint;
    QString folder;  // empty: refused
  } cases[] = {
      {"/media/ann/Backups", "/media/ann/Backups/.snapshots"},
      {"/media/ann/Backups/", "/media/ann/Backups/.snapshots"},
      {"//media//ann Backups", "/media/ann Backups/.snapshots"},
      {"/", "/.snapshots"},
      {"/media/..x/x..", "/media/..x/x../.snapshots"},
      {"E:\\", drive + "/.snapshots"},
      {"E:\\tm", drive + "/tm/.snapshots"},
      {"/media/ann/../../etc", ""},
      {"/media/./ann", ""},
      {"/media/ann/..", ""},
      {QStringLiteral("/media/a\nb"), ""},
      {QString::fromUtf16(u"/media/a\x7f"), ""},
      {"media/ann", ""},
      {"-x", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapshotsFolder(c.mountPoint), c.folder) << c.mountPoint.toStdString();
}

// Every status the service sends for a volume or an unlock has its words.
TEST(ApfsVolumeRows, NoStatusWeSendReadsAsUnknown) {
  // Only the wording is checked here: each status must give a text, and neither that text nor the
  // unlock dialog's answer may fall back to the unknown one.
  for (uint32_t status : {21u, 24u, 25u, 26u, 27u, 28u, 29u, 30u, 31u, 35u, 36u, 37u, 38u, 39u}) {
    const QString text = ServiceStatusText(status);
    EXPECT_FALSE(text.isEmpty()) << status;
    EXPECT_FALSE(text.contains(QStringLiteral("Unknown"))) << status;
    const QString answer = CUnlockDialog::AnswerText({status, {}, false}, false);
    EXPECT_FALSE(answer.contains(QStringLiteral("Unknown"))) << status;
  }
  EXPECT_EQ(ServiceStatusText(36), QStringLiteral("The volume's key is held by the security chip of the Mac it came "
                                                  "from: it can only be opened on that Mac."));
  EXPECT_EQ(CUnlockDialog::AnswerText({35, {}, false}, false), QStringLiteral("Wrong password"));
  // The last argument says whether a recovery key was tried. The status is the same 35 either way,
  // so the dialog has to supply this itself.
  EXPECT_EQ(CUnlockDialog::AnswerText({35, {}, false}, true), QStringLiteral("Wrong recovery key"));
  EXPECT_EQ(CUnlockDialog::AnswerText({0, {}, false}, false), QString());
  // The too-old flag decides the text here, before the status 8 that came with it.
  EXPECT_TRUE(CUnlockDialog::AnswerText({8, {}, true}, false).startsWith(QStringLiteral("The running service cannot")));
  EXPECT_EQ(CUnlockDialog::AnswerText({14, {}, false}, false), QStringLiteral("Can not connect to a service."));
}

// Index 2 of the fixture is "Macintosh HD - Data", its locked volume.
DisksControlItemData lockedData() { return macDisk()[2]; }

// Follows one secret from the request's bytes to the service and then checks that the request no
// longer holds it. The copy `kept` takes the second path, where no service answers, because
// sending wipes the request it is given.
TEST(UnlockRequest, TheSecretTravelsInTheMountRecordsTextFieldAndIsWipedOnceSent) {
  TempRoot root;
  DisksControlItemData volume = lockedData();
  PipeRequest request;
  ASSERT_TRUE(ServiceLayer::MakeUnlockRequest(volume, ServiceLayer::UnlockSecret::RecoveryKey, u"ABCD-\u00e9", request));
  const auto& b = request.bytes();
  ByteReader r(b);
  EXPECT_EQ(r.u32(0), 14u);
  EXPECT_EQ(r.u32(4), kMountRequestLength);
  EXPECT_EQ(request.diskGuid(), volume.diskGuid);
  EXPECT_EQ(request.volumeGuid(), volume.volumeGuid);
  // Byte 40 tells the kind of secret, 1 for a recovery key and 0 for a password; the three bytes
  // after it must stay zero.
  EXPECT_EQ(b[40], 1);
  EXPECT_EQ(b[41] | b[42] | b[43], 0);
  EXPECT_EQ(request.mountPoint(), u"ABCD-\u00e9");
  // The text starts at byte 44 and has six units of two bytes, so its closing zero is at 44 + 12 =
  // 56.
  EXPECT_EQ(r.u16(44 + 2 * 6), 0u);

  // Too long for the field: refused, the request as it was.
  PipeRequest kept = request;
  // The field must also hold the closing zero, so kMountPointUnits characters are refused and one
  // fewer is the longest secret that fits.
  EXPECT_FALSE(ServiceLayer::MakeUnlockRequest(volume, ServiceLayer::UnlockSecret::Password,
                                               std::u16string(kMountPointUnits, u'x'), kept));
  EXPECT_EQ(kept.bytes(), request.bytes());
  // This fills the text field to its limit, so the wipe checked at the end has the longest
  // possible secret to remove.
  EXPECT_TRUE(ServiceLayer::MakeUnlockRequest(volume, ServiceLayer::UnlockSecret::Password,
                                              std::u16string(kMountPointUnits - 1, u'x'), kept));

  {
    // The second argument is the number of requests the fake answers. The block ends its life, so
    // the send after it finds no service.
    UnlockFakeService service({}, 1);
    ServiceLayer::UnlockResult result = ServiceLayer::SendUnlock(request);
    EXPECT_EQ(result.status, MOUNTER_WRONG_PASSWORD);
    EXPECT_EQ(service.secretOf(0), u"ABCD-\u00e9");
  }
  // The whole request must be zero, the command and the GUIDs included, and not just the secret's
  // field. A request therefore cannot be sent twice; a retry has to build a new one.
  EXPECT_EQ(request.bytes(), (std::array<uint8_t, kPipeRequestSize>{}));
  // Nothing listens now: the pipe's status, and the bytes wiped all the same.
  EXPECT_EQ(ServiceLayer::SendUnlock(kept).status, MOUNTER_CANT_CONNECT);
  EXPECT_EQ(kept.bytes(), (std::array<uint8_t, kPipeRequestSize>{}));
}

TEST(UnlockRequest, AnswersOfTheServiceAndOfAnOlderOne) {
  TempRoot root;
  DisksControlItemData volume = lockedData();
  // Builds a new request for each call, since the one before was wiped when it was sent.
  auto send = [&](ServiceLayer::UnlockSecret kind, std::u16string_view secret) {
    PipeRequest request;
    EXPECT_TRUE(ServiceLayer::MakeUnlockRequest(volume, kind, secret, request));
    return ServiceLayer::SendUnlock(request);
  };
  using K = ServiceLayer::UnlockSecret;
  // An empty secret is how a caller asks for the state and the hint without trying anything: the
  // answer is "locked", not "wrong password". The right password sent as a recovery key is still
  // wrong, so the kind has to travel with the secret.
  struct Case {
    K kind;
    std::u16string secret;
    uint32_t status;
  } cases[] = {{K::Password, u"", MOUNTER_VOLUME_LOCKED},
               {K::Password, u"wrong", MOUNTER_WRONG_PASSWORD},
               {K::RecoveryKey, u"correct horse battery", MOUNTER_WRONG_PASSWORD},
               {K::Password, u"correct horse battery", MOUNTER_OK},
               {K::RecoveryKey, u"ABCD-EFGH-JKLM-NPQR-STUV-WXYZ", MOUNTER_OK}};
  {
    // One service answers the whole table in turn, so the count must equal the number of cases.
    UnlockFakeService service({}, static_cast<int>(std::size(cases)));
    for (const Case& c : cases) {
      ServiceLayer::UnlockResult result = send(c.kind, c.secret);
      EXPECT_EQ(result.status, c.status) << narrow(c.secret);
      // The hint comes with every one of these answers, the successful ones included.
      EXPECT_EQ(result.hint, u"the usual phrase");
      EXPECT_FALSE(result.serviceTooOld);
    }
  }
  {
    UnlockFakeService::Script script;
    script.status = MOUNTER_KEY_IN_SECURITY_CHIP;
    script.hint.clear();
    UnlockFakeService service(script, 1);
    ServiceLayer::UnlockResult result = send(K::Password, u"anything");
    EXPECT_EQ(result.status, MOUNTER_KEY_IN_SECURITY_CHIP);
    EXPECT_EQ(result.hint, u"");
  }
  {
    // A reply of the right kind too short to hold the hint.
    UnlockFakeService::Script script;
    // Twelve bytes with a valid unlock header and status 0. The result must be a transaction
    // error, so a reply cut short is not mistaken for a successful unlock.
    std::vector<uint8_t> shortReply(12, 0);
    StatusReply{REPLY_UNLOCK, 0}.encode(shortReply);
    script.reply = shortReply;
    UnlockFakeService service(script, 1);
    EXPECT_EQ(send(K::Password, u"x").status, MOUNTER_TRANSACTION_ERROR);
  }
  {
    // A service from before code 14: {14, 8}.
    FakeService older;
    older.canUnlock = false;  // answers code 14 as a service without its handler does
    ServiceLayer::UnlockResult result = send(K::Password, u"");
    // The flag, beside the status, lets callers explain that the service is too old and not that
    // the secret was refused.
    EXPECT_TRUE(result.serviceTooOld);
    EXPECT_EQ(result.status, MOUNTER_NOT_IMPLEMENTED);
  }
}

// One dialog goes through an empty try, a wrong password, a wrong recovery key and the right
// password. It must stay open and usable after a refusal and close by itself only on success.
TEST(UnlockDialog, SaysWrongPasswordInTheDialogAndTheRetryUnlocks) {
  TempRoot root;
  // Three answers for four tries, because the empty one must not reach the service.
  UnlockFakeService service({}, 3);
  CUnlockDialog dialog(nullptr, lockedData(), QStringLiteral("the usual phrase"));
  dialog.show();
  EXPECT_EQ(dialog.ui.HintLabel->text(), QStringLiteral("Hint: the usual phrase"));
  EXPECT_TRUE(dialog.ui.TitleLabel->text().contains(QStringLiteral("Macintosh HD - Data")));
  EXPECT_EQ(dialog.ui.SecretEdit->echoMode(), QLineEdit::Password);

  // Nothing typed: said, nothing sent.
  QTest::mouseClick(dialog.ui.UnlockButton, Qt::LeftButton);
  EXPECT_EQ(dialog.ui.MessageLabel->text(), QStringLiteral("Enter the password."));
  EXPECT_TRUE(service.requests().empty());

  QTest::keyClicks(dialog.ui.SecretEdit, QStringLiteral("wrong one"));
  QTest::mouseClick(dialog.ui.UnlockButton, Qt::LeftButton);
  EXPECT_TRUE(dialog.ui.SecretEdit->text().isEmpty());  // taken out as soon as it is sent
  // The answer arrives through the event loop, so the click returns before it. LastStatus is
  // negative until the first answer is in.
  ASSERT_TRUE(processEventsUntil([&] { return dialog.LastStatus() >= 0; }));
  EXPECT_EQ(dialog.LastStatus(), MOUNTER_WRONG_PASSWORD);
  EXPECT_EQ(dialog.ui.MessageLabel->text(), QStringLiteral("Wrong password"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.ui.UnlockButton->isEnabled());
  EXPECT_TRUE(dialog.ui.SecretEdit->isEnabled());

  // The recovery key this time, by the Enter key.
  dialog.ui.RecoveryKeyButton->setChecked(true);
  QTest::keyClicks(dialog.ui.SecretEdit, QStringLiteral("wrong key"));
  QTest::keyClick(dialog.ui.SecretEdit, Qt::Key_Return);
  // LastStatus cannot be waited for this time, as it still holds the first answer. The number of
  // requests and the end of sending show that the second one has been dealt with.
  ASSERT_TRUE(processEventsUntil([&] { return !dialog.IsSending() && service.requests().size() == 2; }));
  ASSERT_TRUE(processEventsUntil([&] { return dialog.ui.MessageLabel->text() == QStringLiteral("Wrong recovery key"); }));

  dialog.ui.PasswordButton->setChecked(true);
  QTest::keyClicks(dialog.ui.SecretEdit, QStringLiteral("correct horse battery"));
  QTest::mouseClick(dialog.ui.UnlockButton, Qt::LeftButton);
  // The dialog hides itself once the service accepts, so the test waits for that and does not
  // close it.
  ASSERT_TRUE(processEventsUntil([&] { return !dialog.isVisible(); }));
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.LastStatus(), 0);

  auto sent = service.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(service.secretOf(0), u"wrong one");
  // Byte 40 follows the radio button at the time of sending: 0 for the password, 1 for the
  // recovery key.
  EXPECT_EQ(sent[0][40], 0);
  EXPECT_EQ(service.secretOf(1), u"wrong key");
  EXPECT_EQ(sent[1][40], 1);
  EXPECT_EQ(service.secretOf(2), u"correct horse battery");
  // The last request is decoded again to check that it names the volume the dialog was opened for.
  EXPECT_EQ(PipeRequest::fromMessage(sent[2]).volumeGuid(), lockedData().volumeGuid);
}

// Counts the events of one type posted to the application.
class PostedEvents : public QObject {
 public:
  // A filter on the application object sees the events of every object in its thread, so
  // eventFilter must narrow them down itself.
  explicit PostedEvents(int type) : m_type(type) { QCoreApplication::instance()->installEventFilter(this); }
  ~PostedEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
  bool eventFilter(QObject* target, QEvent* e) override {
    // Counts only events addressed to the application itself. Counting happens on delivery and not
    // on posting, so a test must let the event loop run before it reads the count. Returning false
    // passes the event on as if nobody had looked.
    if (target == QCoreApplication::instance() && e->type() == m_type) ++count;
    return false;
  }
  int count = 0;

 private:
  int m_type;
};

// UnlockAndMount sends two requests: one with an empty secret, whose answer brings the hint, and
// one from the dialog with the secret typed. When the first answer shows that a password would not
// help, a message box takes the dialog's place and the status is returned.
TEST(UnlockDialog, MountingALockedVolumeAsksForTheHintFirst) {
  TempRoot root;
  // Lives through both parts of the test, so the last check can show that the failures added
  // nothing to the one event of the success.
  PostedEvents listAgain(kEventDevicesChanged);
  {
    // Hint, then the password: the dialog shows the hint the service gave.
    UnlockFakeService service({}, 2);
    QString hintShown;
    // Must exist before UnlockAndMount is called, which does not return until its dialog has been
    // dealt with.
    ModalDriver driver({[&](QWidget* w) {
      auto* dialog = qobject_cast<CUnlockDialog*>(w);
      ASSERT_NE(dialog, nullptr);
      hintShown = dialog->ui.HintLabel->text();
      dialog->ui.SecretEdit->setText(QStringLiteral("correct horse battery"));
      dialog->UnlockSlot();
    }});
    EXPECT_EQ(UnlockAndMount(nullptr, lockedData()), 0);
    EXPECT_EQ(hintShown, QStringLiteral("Hint: the usual phrase"));
    // The first secret is empty: that request only asks for the hint.
    EXPECT_EQ(service.secretOf(0), u"");
    EXPECT_EQ(service.secretOf(1), u"correct horse battery");
    // Mounted: the list is asked again.
    EXPECT_TRUE(processEventsUntil([&] { return listAgain.count == 1; }, std::chrono::seconds(5)));
  }
  // Answers that leave nothing to ask: said in a message box, no dialog.
  struct Case {
    const char* what;
    std::optional<uint32_t> status;  // none: an older service
    const char* start;
  } cases[] = {
      {"older service", std::nullopt, "The running service cannot unlock"},
      {"key in the chip", MOUNTER_KEY_IN_SECURITY_CHIP, "The volume's key is held by the security chip"},
      {"not locked any more", MOUNTER_NOT_ENCRYPTED, "The volume is not encrypted."},
      {"not authorised", MOUNTER_NOT_AUTHORISED, "Not authorised"},
  };
  for (const Case& c : cases) {
    // Only one of the two is created, and both pointers are declared outside the branch so that
    // the service lives until the call below has its answer.
    std::unique_ptr<FakeService> older;
    std::unique_ptr<UnlockFakeService> service;
    if (c.status) {
      UnlockFakeService::Script script;
      // A reply of full size, so it is the status that decides and not the reply's length.
      std::vector<uint8_t> reply(UnlockReply::kSize);
      UnlockReply{*c.status, u""}.encode(reply);
      script.reply = reply;
      service = std::make_unique<UnlockFakeService>(script, 1);
    } else {
      older = std::make_unique<FakeService>();
      older->canUnlock = false;
    }
    QString said;
    ModalDriver driver({[&](QWidget* w) {
      // The cast fails on an unlock dialog, so this also proves that no password is asked for.
      auto* box = qobject_cast<CMessageDialog*>(w);
      ASSERT_NE(box, nullptr) << c.what;
      said = box->ui.TextLabel->text();
      box->accept();
    }});
    int64_t status = UnlockAndMount(nullptr, lockedData());
    EXPECT_TRUE(said.startsWith(QString::fromUtf8(c.start))) << c.what << ": " << said.toStdString();
    EXPECT_EQ(status, c.status ? *c.status : MOUNTER_NOT_IMPLEMENTED) << c.what;
  }
  // Delivers whatever is still waiting before the count is read; without it a wrongly posted event
  // could go unnoticed.
  QCoreApplication::processEvents();
  EXPECT_EQ(listAgain.count, 1);
}

// Drives the window with rows given by hand and with replaced unlock and option steps, so no
// dialog opens. It follows a disk from folded to unfolded and back, in the main list and then in
// the tray, whose folding is independent.
TEST(ApfsVolumeWidgets, MainWindowRowsShowRoleAndStateAndFoldTheSystemVolumes) {
  TempRoot root;
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  int unlocks = 0, chosen = 0;
  // -1 stands for a cancelled dialog. The window must then stop: no status is kept and the mount
  // options are not asked for.
  window.SetVolumeUnlocker([&](QWidget*, const DisksControlItemData& v) {
    ++unlocks;
    EXPECT_EQ(narrow(v.name), "Macintosh HD - Data");
    return int64_t{-1};
  });
  // Returning false cancels as well, so the count shows who was asked and no mount follows.
  window.SetMountOptionsChooser([&](QWidget*, const DisksControlItemData&, bool, bool&, std::u16string&) {
    ++chosen;
    return false;
  });
  std::vector<DisksControlItemData> rows = macDisk();
  window.UpdateVolumesListInternal(rows, true);
  QListWidget* list = window.disksListWidget;
  ASSERT_EQ(list->count(), 3);  // disk, Data, the switch
  auto* data = qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(1)));
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->RoleLabel->text().contains(QStringLiteral("Data")));
  EXPECT_FALSE(data->ApfsStateLabel->isHidden());
  EXPECT_TRUE(data->ApfsStateLabel->toolTip().startsWith(QStringLiteral("Locked")));
  auto* switchLabel = qobject_cast<QLabel*>(list->itemWidget(list->item(2)));
  ASSERT_NE(switchLabel, nullptr);
  EXPECT_TRUE(switchLabel->text().contains(QStringLiteral("Show system volumes (4)")));

  // A locked volume goes to the unlocker and not to the options chooser; the Preboot row
  // afterwards takes the other way.
  window.DoMountOperation(data->Record());
  EXPECT_EQ(unlocks, 1);
  EXPECT_EQ(window.LastMountStatus(), 0u);  // cancelled: no status
  EXPECT_EQ(chosen, 0);
  window.DoMountOperation(rows[3]);  // Preboot: not locked, the mount options as for any volume
  EXPECT_EQ(chosen, 1);

  // Does what a click on the switch's link would do. The list is rebuilt through the event loop,
  // hence the wait; seven lines are the disk, five volumes and the switch.
  emit switchLabel->linkActivated(QStringLiteral("system"));
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 7; }));
  // The chosen volume stays chosen, though the others share its partition's number.
  ASSERT_NE(window.GetSelectedItemWidget(), nullptr);
  EXPECT_EQ(narrow(window.GetSelectedItemWidget()->Record().name), "Macintosh HD - Data");
  // Unfolded, the rows are the disk at 0, Macintosh HD, Data, Preboot, Recovery, VM at 5 and the
  // switch at 6.
  auto* vm = qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(5)));
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->ApfsStateLabel->toolTip(), QStringLiteral("Damaged: its object map or file tree fails its checks"));
  EXPECT_TRUE(vm->RoleLabel->text().contains(QStringLiteral("VM")));
  auto* system = qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(1)));
  ASSERT_NE(system, nullptr);
  EXPECT_TRUE(system->ApfsStateLabel->toolTip().startsWith(QStringLiteral("Sealed")));
  // A new list from the service keeps the disk unfolded.
  window.UpdateVolumesListInternal(rows, true);
  EXPECT_EQ(list->count(), 7);
  auto* hide = qobject_cast<QLabel*>(list->itemWidget(list->item(6)));
  // Widgets of the list must be looked up again after a rebuild; `switchLabel` belonged to the
  // folded list.
  ASSERT_NE(hide, nullptr);
  EXPECT_TRUE(hide->text().contains(QStringLiteral("Hide system volumes")));
  emit hide->linkActivated(QStringLiteral("system"));
  ASSERT_TRUE(processEventsUntil([&] { return list->count() == 3; }));

  // The tray popup folds them the same way, on its own.
  QListWidget* tray = window.TrayWindow()->ui.listWidget;
  ASSERT_EQ(tray->count(), 3);
  auto* trayData = qobject_cast<CVolumeItemTrayWidget*>(tray->itemWidget(tray->item(1)));
  ASSERT_NE(trayData, nullptr);
  EXPECT_TRUE(trayData->ui.ApfsStateLabel->toolTip().startsWith(QStringLiteral("Locked")));
  EXPECT_TRUE(trayData->ui.FSTypeLabel->text().endsWith(QStringLiteral(", Data")));
  int trayUnlocks = 0;
  // Cancelled, as the main window's was: an answer would have the list asked
  // again, and with no service behind this window that reply could land in
  // the middle of the folding below.
  trayData->unlockVolume = [&](QWidget*, const DisksControlItemData&) {
    ++trayUnlocks;
    return int64_t{-1};
  };
  trayData->DoMountOperation();
  EXPECT_EQ(trayUnlocks, 1);
  auto* traySwitch = qobject_cast<QLabel*>(tray->itemWidget(tray->item(2)));
  ASSERT_NE(traySwitch, nullptr);
  emit traySwitch->linkActivated(QStringLiteral("system"));
  ASSERT_TRUE(processEventsUntil([&] { return tray->count() == 7; }));
  // Unfolding in the tray must leave the main window's list folded.
  EXPECT_EQ(list->count(), 3);
}

// Browse snapshots… in the details pane and in the tray: the exact folder
// each opens, nothing for a volume that is not mounted or has no snapshots,
// and a message when the file manager does not start or the mount point is
// no folder path.
TEST(ApfsVolumeWidgets, BrowseSnapshotsOpensTheMountedVolumesSnapshotsFolder) {
  TempRoot root;
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  QStringList opened;
  bool openerWorks = true;
  // Records each target, failed attempts included, and reports success as `openerWorks` says. Both
  // are captured by reference, so the test can change the outcome between clicks.
  auto opener = [&](const QString& target) {
    opened << target;
    return openerWorks;
  };
  window.openWithDesktop = opener;
  // The rows used below: 1 is mounted and has snapshots, 2 has snapshots but is not mounted, 3 has
  // none.
  std::vector<DisksControlItemData> rows = backupDisk();
  window.UpdateVolumesListInternal(rows, true);
  QListWidget* list = window.disksListWidget;
  ASSERT_EQ(list->count(), 4);
  const QString browse = QString::fromStdU16String(kBrowseSnapshotsText);
  // Selecting a row refills the details pane, so the returned text belongs to the row just chosen.
  auto choose = [&](int i) {
    list->item(i)->setSelected(true);
    return window.VolumeInfoLabel->text();
  };

  QString details = choose(1);
  EXPECT_TRUE(details.contains(QStringLiteral("<a href='snapshots'>") + browse + "</a>")) << details.toStdString();
  auto* backups = qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(1)));
  ASSERT_NE(backups, nullptr);
  EXPECT_TRUE(backups->toolTip().startsWith(QStringLiteral("Time Machine backup volume.")))
      << backups->toolTip().toStdString();
  emit window.VolumeInfoLabel->linkActivated(QStringLiteral("snapshots"));
  EXPECT_EQ(opened, QStringList{"/media/ann/Backups of Ann's Mac/.snapshots"});

  // What the message box said while `action` ran.
  auto said = [](const std::function<void()>& action) {
    QString text;
    ModalDriver driver({[&](QWidget* w) {
      auto* box = qobject_cast<CMessageDialog*>(w);
      ASSERT_NE(box, nullptr);
      text = box->ui.TextLabel->text();
      box->accept();
    }});
    action();
    return text;
  };
  openerWorks = false;
  const QString failed = said([&] { emit window.VolumeInfoLabel->linkActivated(QStringLiteral("snapshots")); });
  EXPECT_TRUE(failed.startsWith(QStringLiteral("Cannot open \"/media/ann/Backups of Ann's Mac/.snapshots\"")))
      << failed.toStdString();
  openerWorks = true;
  // The failed attempt was recorded too; clearing it lets the later checks for an empty list mean
  // that nothing was opened.
  opened.clear();

  details = choose(2);  // not mounted: the words, no link
  EXPECT_FALSE(details.contains(QStringLiteral("href='snapshots'")));
  EXPECT_TRUE(details.contains(browse) && details.contains(QStringLiteral("mount the volume first"))) << details.toStdString();
  // The signal is sent although the text holds no link, so the handler itself has to refuse a
  // volume that is not mounted. The same is done for the volume without snapshots, and one check
  // covers both.
  emit window.VolumeInfoLabel->linkActivated(QStringLiteral("snapshots"));
  details = choose(3);  // no snapshots: nothing said of them
  EXPECT_FALSE(details.contains(browse));
  auto* shared = qobject_cast<CVolumeItemWidget*>(list->itemWidget(list->item(3)));
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(shared->toolTip().isEmpty());
  emit window.VolumeInfoLabel->linkActivated(QStringLiteral("snapshots"));
  EXPECT_TRUE(opened.isEmpty());

  QListWidget* tray = window.TrayWindow()->ui.listWidget;
  ASSERT_EQ(tray->count(), 4);
  // Puts the recording opener into a tray row, since a row does not use the window's. A null row
  // is returned and checked by the caller, because gtest's ASSERT macros cannot be used in a
  // function that returns a value.
  auto trayRow = [&](int i) {
    auto* row = qobject_cast<CVolumeItemTrayWidget*>(tray->itemWidget(tray->item(i)));
    if (row) row->openWithDesktop = opener;
    return row;
  };
  CVolumeItemTrayWidget* trayBackups = trayRow(1);
  ASSERT_NE(trayBackups, nullptr);
  EXPECT_FALSE(trayBackups->ui.SnapshotsLabel->isHidden());
  EXPECT_TRUE(trayBackups->ui.SnapshotsLabel->isEnabled());
  EXPECT_TRUE(trayBackups->ui.FSTypeLabel->toolTip().contains(QStringLiteral("Time Machine backup volume")));
  emit trayBackups->ui.SnapshotsLabel->linkActivated(QStringLiteral("snapshots"));
  EXPECT_EQ(opened, QStringList{"/media/ann/Backups of Ann's Mac/.snapshots"});
  opened.clear();
  CVolumeItemTrayWidget* trayOld = trayRow(2);
  ASSERT_NE(trayOld, nullptr);
  EXPECT_FALSE(trayOld->ui.SnapshotsLabel->isHidden());
  // Shown but disabled, so the user still sees the entry and its tooltip can say what to do first.
  // A volume without snapshots hides the entry instead.
  EXPECT_FALSE(trayOld->ui.SnapshotsLabel->isEnabled());
  EXPECT_TRUE(trayOld->ui.SnapshotsLabel->toolTip().startsWith(QStringLiteral("Mount the volume first")));
  // Called directly, past the disabled label: the method must check the volume's state for itself.
  trayOld->DoBrowseSnapshots();
  CVolumeItemTrayWidget* trayShared = trayRow(3);
  ASSERT_NE(trayShared, nullptr);
  EXPECT_TRUE(trayShared->ui.SnapshotsLabel->isHidden());
  trayShared->DoBrowseSnapshots();
  EXPECT_TRUE(opened.isEmpty());

  // A mount point that is not a plain folder path is not handed on.
  DisksControlItemData odd = rows[1];
  // A ".." part makes SnapshotsFolder return an empty path, which has to end in a message and not
  // in a call to the opener.
  odd.mountPoint = u"/media/ann/../../etc";
  // A row made outside any list, so a mount point the window was not given can be tried.
  CVolumeItemTrayWidget oddRow(nullptr, odd);
  oddRow.openWithDesktop = opener;
  const QString refused = said([&] { oddRow.DoBrowseSnapshots(); });
  EXPECT_TRUE(refused.contains(QStringLiteral("is not a folder path"))) << refused.toStdString();
  EXPECT_TRUE(opened.isEmpty());
}

// A long name and mount point wrap the details' title over several lines:
// the window makes room for every line, the link on the last one included;
// the row shortens the name with an ellipsis.
TEST(ApfsVolumeWidgets, DetailsOfALongNameAreNotCutOff) {
  TempRoot root;
  DravikQtGuiClient window(nullptr, nullptr);
  window.StopFollowingDisks();
  std::vector<DisksControlItemData> rows = backupDisk();
  rows[1].name = u"Backups of the MacBook Pro in the office downstairs, kept since the spring of last year";
  rows[1].mountPoint = u"/media/ann/Backups of the MacBook Pro in the office downstairs, kept since the spring of last "
                       u"year";
  window.UpdateVolumesListInternal(rows, true);
  window.disksListWidget->item(1)->setSelected(true);  // chosen before the window first shows, as at start-up
  window.show();
  ASSERT_TRUE(processEventsUntil([&] { return window.isVisible(); }));
  QLabel* details = window.VolumeInfoLabel;
  // heightForWidth is the height the wrapped text needs at the label's present width. The layout
  // may take several passes to settle after the window shows, so the condition is polled for up to
  // five seconds.
  EXPECT_TRUE(processEventsUntil([&] { return details->height() >= details->heightForWidth(details->width()); },
                                 std::chrono::seconds(5)))
      << details->height() << " < " << details->heightForWidth(details->width());
  // The row's name line ends in an ellipsis; hovering it gives the whole
  // line, and still says what the volume is.
  auto* row = qobject_cast<CVolumeItemWidget*>(window.disksListWidget->itemWidget(window.disksListWidget->item(1)));
  ASSERT_NE(row, nullptr);
  // U+2026 is the single ellipsis character, not three dots.
  EXPECT_TRUE(row->VolumeLabel->text().endsWith(QChar(0x2026))) << row->VolumeLabel->text().toStdString();
  const QString full = QString::fromStdU16String(rows[1].name + u" (" + rows[1].mountPoint + u")");
  // The label's own tooltip hides the row's while the mouse is over the name, so it has to repeat
  // the row's text after the full line.
  EXPECT_EQ(row->VolumeLabel->toolTip(), full + u'\n' + row->toolTip());
  EXPECT_TRUE(row->toolTip().startsWith(QStringLiteral("Time Machine backup volume.")));
}

}  // namespace
