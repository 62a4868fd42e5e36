#pragma once
// The GUI's only road to the service and the registry: requests on the
// service's pipe (one at a time, under one lock), the list reply turned into
// rows, the settings, per-volume values, the GUI log, the notification pipe
// the service announces changes on, and the close event.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DisksControlItemData.h"
#include "common/Configuration.h"
#include "common/Guid.h"
#include "common/PipeRequest.h"

class QObject;
namespace backoffice {
class BackOfficeManager;
}

// Set by the updater or a tessgui started with "-close"; the running GUI quits.
inline constexpr std::u16string_view kCloseEventName = kUiCloseEventName;

struct ProgramSettings {
  std::u16string CheckUpdatePeriod;
  bool Automount = false;
  bool ReadOnly = false;
  bool Logging = true;
  bool CollectAnonymStatistics = true;
  bool AutoUpdate = false;

  bool operator==(const ProgramSettings&) const = default;
};

namespace ServiceLayer {

// Before anything else: the GUI log "DravikUI.log" and its masks from
// "Logging". The log is in the log directory once installed, else in
// `buildTreeFolder` (where a test runs the GUI). Cleanup closes the log.
void Init(const std::string& buildTreeFolder = ".");
// The folder Init put the log in (before Init: where it would put it).
std::string LogFolder();
void Cleanup();

// The object that receives the custom events (null: none).
void AttachApplication(QObject* application);
void DetachApplication();

// Event types posted for notification 6, notification 8 and the close event;
// a negative type posts nothing. The server runs when devicesChanged > 0; its
// pipe takes clients once this returns.
void StartNotifyServer(int devicesChanged, int serviceStopping, int quit);
void StopNotifyServer();

// Request-pipe exchanges. Results are MounterError codes: 0, 14/15/16 from the
// pipe client, 18 for a reply of another kind (or one that cannot be read),
// otherwise the service's status.
uint32_t GetVolumesList(std::vector<DisksControlItemData>& list);
uint32_t MountVolume(const DisksControlItemData& row, std::u16string_view mountPoint, bool readOnly);
uint32_t UnmountVolume(const DisksControlItemData& row);

// Code 14: unlock an encrypted APFS volume with a secret and mount it. The
// request is built where the secret is (the dialog) and sent from a worker;
// sending wipes its bytes, whatever the answer.
enum class UnlockSecret : uint8_t { Password = 0, RecoveryKey = 1 };
struct UnlockResult {
  uint32_t status = 0;
  std::u16string hint;          // the volume's password hint, empty when it has none
  bool serviceTooOld = false;   // the service answered code 14 as unknown ({14, 8})
};
// False (request untouched) when the secret needs more than 259 units. An
// empty secret asks only for the hint: the service answers 30 with it.
bool MakeUnlockRequest(const DisksControlItemData& row, UnlockSecret kind, std::u16string_view secret,
                       PipeRequest& request);
UnlockResult SendUnlock(PipeRequest& request);
uint32_t RefreshDisk(const GUID& diskGuid, int32_t diskNumber, int32_t volumeNumber);
uint32_t SetServiceLogging(bool on);
uint32_t SendRequest(const PipeRequest& request);
// Appends the local partition scan's rows (partitions of other file systems
// that the service does not list, after the header "Unsupported FS") to the
// service's rows given in `list`. Never fails: what cannot be read is left
// out. Returns 0.
uint32_t ScanLocalVolumes(std::vector<DisksControlItemData>& list);
// Rebuilds the list from a list reply; false (list untouched) when its counts
// do not fit the bytes received.
bool ParseVolumesList(std::span<const uint8_t> reply, std::vector<DisksControlItemData>& list);

// The "service" key's values over the defaults (a missing key: defaults and
// one error line). Unless skipped, the updater task's interval, when the task
// exists, replaces the period ("P1D" reads as "PT24H"), and a non-empty one
// turns AutoUpdate on.
void GetSettings(ProgramSettings& settings, bool skipTaskQuery);
// As root: writes the six values, deletes the updater task and registers it
// again when AutoUpdate is on with a period, switches the GUI log's masks and
// sends the service the logging request. As the desktop user: keeps the
// statistics switch in the user's own settings and sends the rest to the
// service in one settings request (which polkit decides, and which makes the
// updater task), then switches the GUI log's masks. 0 when all was stored,
// else a MounterError code (25/26 when not authorised).
uint32_t SetSettings(const ProgramSettings& settings);

// The updater's logon task (every user, highest run level). UpdaterTaskUnitName
// is the name the platform's scheduler knows it by.
bool CreateUpdaterTask(std::u16string_view taskName, std::u16string_view author, std::u16string_view workingFolder,
                       std::u16string_view programPath, std::u16string_view arguments, std::u16string_view delay,
                       std::u16string_view interval);
// False when there is no such task; an interval that is not set reads as empty.
bool QueryUpdaterTask(std::u16string_view taskName, std::u16string& interval);
// False when there was no such task or it could not be removed.
bool DeleteUpdaterTask(std::u16string_view taskName);
std::string UpdaterTaskUnitName(std::u16string_view taskName);
// The folder of the running program (the updater sits beside it).
std::u16string ProgramFolder();
// A volume's value. "Read Only", "No Automount" and "Mount Point" are the
// machine's: root writes them, the desktop user asks the service (polkit
// decides). Any other name (the last check) is, for the desktop user, kept in
// that user's own settings and read from there first.
std::u16string GetVolumeValue(const DisksControlItemData& row, std::u16string_view name);
bool SetVolumeValue(const DisksControlItemData& row, std::u16string_view name, std::u16string_view text);
// The same with the reason: 0 when stored, else a MounterError code (25/26
// when not authorised, MOUNTER_INVALID_PARAMETERS for a disk's row).
uint32_t SetVolumeSetting(const DisksControlItemData& row, std::u16string_view name, std::u16string_view text);

std::u16string GetProductVersion();
// The invoking user (at most 259 characters).
std::u16string GetUserName();
bool IsDriveLetterFree(char16_t letter);
// The stored account credentials, "login\npassword" as bytes, in the file
// "<product data path>:auth" (mode 0600, protected for the invoking user, held
// with an exclusive lock while in use). Saving an empty text empties the file.
// Loading gives an empty text when nothing is stored or it cannot be read
// (missing, held elsewhere, damaged, another user's); only a failed open is
// logged.
void SaveAuthBlob(const std::string& productDataPath, const std::string& text);
// Older versions ran the GUI as root and kept each user's credentials key in
// root's state; the package hands each user's entries over into
// HandedOverFolder(), a folder of that user's that only the user may enter.
// The user's first start takes them: the key becomes the user's own (unless
// the user has one), the stored credentials too when that key opens them
// (unless the user stored some since). What was there is removed either way.
struct HandOver {
  bool key = false;
  bool credentials = false;
};
std::string HandedOverFolder();
HandOver TakeOverHandedEntries(const std::string& productDataPath);
std::string LoadAuthBlob(const std::string& productDataPath);
// The start-up sign-in: the stored credentials, when there are any, split at
// the first line feed into login and password and handed to SignIn. True when
// a session exists afterwards.
bool SignInWithStoredCredentials(backoffice::BackOfficeManager& backOffice);
// The same sign-in, answering SignIn's result, or nothing when no credentials
// are stored.
std::optional<int32_t> SignInWithStoredCredentialsResult(backoffice::BackOfficeManager& backOffice);

}  // namespace ServiceLayer

// The GUI log: errors always, the rest only while "Logging" is on.
int LogError(int code, const char* message, const char* sourceFile, int line);
int LogPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
