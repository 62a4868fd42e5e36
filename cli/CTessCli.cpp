/*
 * Runs one command line against the mounter service: run() picks the verb, a parser turns the rest
 * into arguments, and an operation exchanges records through m_transport. Operations that name a
 * disk or volume first fetch the list, then look the name or number up in it to get the GUIDs that
 * requests carry. Results go to m_out as text. Each operation returns a status, which finish()
 * turns into a message and an exit code; an operation can set m_explanation beforehand to replace
 * the general message.
 */
#include "cli/CTessCli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "apfs/ApfsSnapshots.h"
#include "common/ApfsVolumeText.h"
#include "common/CPipeClient.h"
#include "common/MounterError.h"
#include "platform/Crypto.h"
#include "platform/SecretInput.h"
#include "platform/DriveLetters.h"
#include "platform/Unicode.h"

namespace {

// Each entry is printed as one line. Where no comma stands between two literals, as for /unlock
// and /snapshots, they join into one entry.
constexpr std::string_view kUsage[] = {
    "Usage: ",
    "\t/list - show ext tree(disk/volume)",
    "\t/mount [/ro - read only] [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - mount volume(s)",
    "\t/umount [disk#,lvm#] [volume#|volume#.#|volume name] [mount point] - unmount volume(s)",
    "\t/ugm [uid value] [gid value] [mode value]",
    "\t/unlock [/recovery - personal recovery key] [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - unlock an encrypted volume and mount it",
    "\t\tthe password is asked on the terminal, or read from standard input when that is not one",
    "\t/snapshots [disk#,lvm#] [volume#|volume#.#|volume name]"
    " - list the snapshots of a volume: name, transaction id, creation time, state",
};

// Tries a person gets on a terminal before /unlock gives up.
constexpr int kUnlockAttempts = 3;

// A request record in secret memory, wiped when it goes: the one copy of the
// secret this program makes besides the line it read.
class SecretRequest {
 public:
  // The record is built in place in the secret memory. When the allocation fails, get() stays
  // null, so a caller must check it before use.
  SecretRequest() : m_memory(platform::crypto::allocSecret(sizeof(PipeRequest))) {
    if (m_memory) m_request = new (m_memory) PipeRequest();
  }
  // The order matters: wipe while the record still exists, then end its life, then give the memory
  // back. The destructor is called by hand because placement new has no matching delete.
  ~SecretRequest() {
    if (!m_memory) return;
    m_request->wipe();
    m_request->~PipeRequest();
    platform::crypto::freeSecret(m_memory, sizeof(PipeRequest));
  }
  SecretRequest(const SecretRequest&) = delete;
  SecretRequest& operator=(const SecretRequest&) = delete;
  PipeRequest* get() { return m_request; }

 private:
  void* m_memory;
  PipeRequest* m_request = nullptr;
};

// A stored hint as one line of a terminal: control characters are not passed on.
std::string printableHint(const std::u16string& hint) {
  // The conversion comes first and the test is on bytes. The cast to unsigned matters: where char
  // is signed, the bytes of a non-ASCII letter (0x80 and up) would be negative, count as less than
  // 0x20 and turn into question marks. A line break in the hint becomes '?', so it cannot start a
  // line of its own.
  std::string text = platform::utf16ToUtf8(hint);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// Tries a listing gets when the volume changes between its replies.
constexpr int kSnapshotListings = 3;

// A text from the pipe as part of one line of a terminal.
std::string printableText(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// The line the tools print of a snapshot, for one the service listed.
std::string snapshotLine(const SnapshotRecord& record) {
  TORV::apfs::SnapshotEntry entry;
  entry.xid = record.xid;
  entry.createTime = record.createTime;
  entry.byName = (record.flags & SnapshotRecord::BY_NAME) != 0;
  // Two states are told apart here: whatever is not READABLE is printed as damaged.
  entry.state = record.state == SnapshotRecord::READABLE ? TORV::apfs::VolumeState::kReadable
                                                         : TORV::apfs::VolumeState::kDamaged;
  entry.status = record.engineStatus;
  // The entry holds bare pointers into these two strings, so they must live until the line is
  // formatted.
  const std::string name = printableText(record.name), reason = printableText(record.reason);
  entry.name = name.c_str();
  entry.reason = reason.c_str();
  char line[640];
  TORV::apfs::FormatSnapshotLine(entry, line, sizeof line);
  return line;
}

std::string lowerCase(std::string_view text) {
  std::string out;
  // The cast keeps std::tolower defined for bytes above 0x7F, which may be negative as plain char.
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool equalNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only a to z are folded, by 32: 'b' (98) becomes 'B' (66). Other letters must match exactly,
    // so "é" and "É" differ.
    char16_t x = a[i] >= u'a' && a[i] <= u'z' ? a[i] - 32 : a[i];
    char16_t y = b[i] >= u'a' && b[i] <= u'z' ? b[i] - 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

// The wanted group: the first non-LVM group with this disk number, or the n-th
// LVM group counting from 1.
const ListReply::Group* findGroup(const ListReply& list, bool lvm, uint32_t number) {
  // The count goes up only when an LVM group is wanted and this is one. With disk0, LVM, disk1,
  // LVM in the list, number 2 finds the fourth entry. Number 0 finds no LVM group, since the first
  // one counts as 1.
  uint32_t lvmSeen = 0;
  for (const auto& group : list.groups) {
    bool isLvm = group.record.groupKind == GROUP_LVM;
    if (lvm && isLvm && ++lvmSeen == number) return &group;
    if (!lvm && !isLvm && group.record.diskNumber == number) return &group;
  }
  return nullptr;
}

// The APFS fields of a record are read only after this flag is checked.
bool isApfs(const VolumeRecord& volume) { return (volume.apfsFlags & VOLUME_APFS_PRESENT) != 0; }

// The volume's slot when it is one volume of an APFS container, else 0.
uint32_t slotOf(const VolumeRecord& volume) { return isApfs(volume) ? volume.apfsSlot : 0; }

// "volumeP", or "volumeP.S" when its container in partition P holds more
// than one volume (or only a later slot).
std::string volumeNumberText(const ListReply::Group& group, const VolumeRecord& volume) {
  // Two volumes in slots 0 and 1 of partition 2 give "volume2.0" and "volume2.1"; a single volume
  // in slot 0 gives "volume2", and a single one in slot 3 gives "volume2.3". findVolume() must
  // take what is printed here, so change both together.
  std::string text = "volume" + std::to_string(volume.partitionNumber);
  bool shared = isApfs(volume) && volume.apfsSlot != 0;
  for (const auto& other : group.volumes)
    if (&other != &volume && isApfs(other) && other.partitionNumber == volume.partitionNumber) shared = true;
  if (shared) text += "." + std::to_string(volume.apfsSlot);
  return text;
}

// "volumeP" names slot 0, as it did before containers were listed by volume.
const VolumeRecord* findVolume(const ListReply::Group& group, uint32_t partition, int32_t slot = -1) {
  // A negative slot means none was typed. "2.1" looks for partition 2 and slot 1, which a volume
  // outside APFS cannot match, as its slot counts as 0.
  const uint32_t wanted = slot < 0 ? 0 : static_cast<uint32_t>(slot);
  for (const auto& volume : group.volumes)
    if (volume.partitionNumber == partition && slotOf(volume) == wanted) return &volume;
  return nullptr;
}

// What /list prints of a volume after its number: size, mount point,
// read-only, and for one volume of an APFS container its name, role and state.
std::string volumeLine(const ListReply::Group& group, const VolumeRecord& volume) {
  // snprintf cuts the first part to the buffer's size instead of running past it. The label is
  // added to the string afterwards, so it is not cut. The size is in units of 2^30 bytes:
  // 1610612736 bytes print as "1.50 Gb".
  char line[1024];
  std::string mountPoint = volume.mounted ? platform::utf16ToUtf8(volume.mountPoint) : std::string();
  std::snprintf(line, sizeof line, "%s  %.2f Gb %s  %s", volumeNumberText(group, volume).c_str(),
                static_cast<double>(volume.totalBytes) / (1ULL << 30), mountPoint.c_str(),
                volume.readOnly ? "read only" : "");
  std::string text = line;
  if (isApfs(volume))
    text += "  \"" + platform::utf16ToUtf8(volume.label) + "\" (" + apfsRoleText(volume.apfsRole) + ", " +
            apfsStateText(volume.stateBits) + ")";
  return text;
}

std::string groupName(const ListReply& list, const ListReply::Group& group) {
  if (group.record.groupKind != GROUP_LVM) return "disk" + std::to_string(group.record.diskNumber);
  // LVM groups are counted up to and including this one, the same numbering findGroup() reads. The
  // group is recognised by its address, so it must be an element of this list and not a copy.
  int lvm = 0;
  for (const auto& g : list.groups) {
    if (g.record.groupKind == GROUP_LVM) ++lvm;
    if (&g == &group) break;
  }
  return "lvm" + std::to_string(lvm);
}

}  // namespace

// Looks in one group, or in all when `only` is null, and succeeds only if a single volume fits.
// Otherwise it prints the candidates and returns an empty choice, which choose() reports as a bad
// volume. The pointers returned lead into `list`, which must outlive them.
CTessCli::Choice CTessCli::chooseByName(const ListReply& list, const ListReply::Group* only, const std::string& name) {
  const std::u16string wanted = platform::utf8ToUtf16(name);
  std::vector<Choice> exact, folded;
  for (const auto& group : list.groups) {
    if (only && &group != only) continue;
    for (const auto& volume : group.volumes) {
      // A volume goes into one of the two sets, never both. With "Data" and "data" present, asking
      // for "data" finds one exact match; asking for "DATA" finds two folded ones and is refused
      // as ambiguous.
      if (volume.label == wanted) exact.push_back({&group, &volume});
      else if (equalNoCase(volume.label, wanted)) folded.push_back({&group, &volume});
    }
  }
  // An exact match first, then one that differs in the case of ASCII letters.
  const std::vector<Choice>& found = exact.empty() ? folded : exact;
  if (found.size() == 1) return found.front();
  if (found.empty())
    m_out << "No volume" << (only ? " of " + groupName(list, *only) : std::string()) << " is named \"" << name
          << "\".";
  else
    m_out << "More than one volume is named \"" << name << "\": give its number instead.";
  m_out << " The volumes are:\n";
  for (const auto& group : list.groups) {
    if (only && &group != only) continue;
    for (const auto& volume : group.volumes)
      m_out << '\t' << groupName(list, group) << ' ' << volumeLine(group, volume) << '\n';
  }
  return {};
}

// MOUNTER_OK does not promise a volume: when neither a name nor a number within a group was given,
// chosen->volume stays null and the caller decides what that means. The group is looked up first,
// because a name is then searched for in that group alone and a number means nothing without one.
uint32_t CTessCli::choose(const ListReply& list, const MountArguments& args, Choice* chosen) {
  if (args.group >= 0) {
    chosen->group = findGroup(list, args.groupIsLvm, static_cast<uint32_t>(args.group));
    if (!chosen->group) return MOUNTER_BAD_GROUP;
  }
  if (!args.volumeName.empty())
    *chosen = chooseByName(list, chosen->group, args.volumeName);
  else if (args.volume >= 0 && chosen->group)
    chosen->volume = findVolume(*chosen->group, static_cast<uint32_t>(args.volume), args.slot);
  else
    return MOUNTER_OK;
  return chosen->volume ? MOUNTER_OK : MOUNTER_BAD_VOLUME;
}

// The name is copied into the transport, which may be called long after the view's characters are
// gone.
CTessCli::CTessCli(std::u16string_view pipeName, std::ostream& out)
    : CTessCli(
          [name = std::u16string(pipeName)](const PipeRequest& request, std::vector<uint8_t>& reply) {
            return CPipeClient::transact(name, request, reply);
          },
          out) {}

CTessCli::CTessCli(Transport transport, std::ostream& out) : m_transport(std::move(transport)), m_out(out) {}

// Statuses 1 to 255 are passed on as they are; larger ones become 255. A system that keeps only
// the low 8 bits of an exit code would otherwise turn 512 into 0, which reads as success.
int CTessCli::exitCode(uint32_t status) {
  if (status == 0) return 0;
  return status % 256 == 0 || status > 255 ? 255 : static_cast<int>(status);
}

void CTessCli::printUsage() {
  for (std::string_view line : kUsage) m_out << line << '\n';
}

int CTessCli::run(std::span<const std::string> args) {
  // Only the verb is folded to lower case, so "/LIST" works; the other arguments reach their
  // parser as typed. No arguments at all give an empty verb, which falls through to the usage
  // text.
  std::string verb = args.empty() ? std::string() : lowerCase(args[0]);
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (verb == "/list") return finish(list());
  if (verb == "/mount") return runParsed(parseMountArguments(rest), &CTessCli::mount);
  if (verb == "/umount" || verb == "/unmount") return runParsed(parseUnmountArguments(rest), &CTessCli::unmount);
  if (verb == "/ugm") return runParsed(parseUgmArguments(rest), &CTessCli::ugm);
  if (verb == "/unlock") return runParsed(parseUnlockArguments(rest), &CTessCli::unlock);
  // The mount parser is reused, so it also takes /ro and a mount point; snapshots() turns those
  // down itself.
  if (verb == "/snapshots") return runParsed(parseMountArguments(rest), &CTessCli::snapshots);
  // These two verbs succeed at once: no request is sent and nothing is printed.
  if (verb == "/fsck" || verb == "/mkfs") return 0;
  printUsage();
  return kUsageExitCode;
}

int CTessCli::finish(uint32_t status) {
  // An explanation replaces the general message for the status, but is printed only on failure.
  if (status != MOUNTER_OK) m_out << (m_explanation.empty() ? mounterErrorMessage(status) : m_explanation) << '\n';
  return exitCode(status);
}

// Arguments that did not parse end here with the usage text, before the service is contacted.
template <typename Arguments>
int CTessCli::runParsed(const std::optional<Arguments>& parsed, uint32_t (CTessCli::*operation)(const Arguments&)) {
  if (!parsed) {
    printUsage();
    return kUsageExitCode;
  }
  return finish((this->*operation)(*parsed));
}

// After MOUNTER_OK the response is set, has the expected kind and holds a status word, so callers
// read *response->status() without a check. The service's own status is not examined here: OK
// means only that an answer came.
uint32_t CTessCli::transact(const CRequest& request, uint32_t kind, std::shared_ptr<CResponse>& response) {
  std::vector<uint8_t> bytes;
  if (uint32_t status = m_transport(*request.record(), bytes)) return status;
  response = std::make_shared<CResponse>(bytes);
  // A reply too short for its kind and status words is no reply of this kind either.
  if (response->kind() != kind || !response->status()) return MOUNTER_TRANSACTION_ERROR;
  return MOUNTER_OK;
}

// The status is checked before decoding, so a refusal is reported as the service gave it and not
// as a broken reply. `list` is changed only on success.
uint32_t CTessCli::fetchList(ListReply& list) {
  std::shared_ptr<CResponse> response;
  if (uint32_t status = transact(CListRequest(), REPLY_LIST, response)) return status;
  if (uint32_t status = *response->status()) return status;
  auto decoded = ListReply::decode(response->reply());
  if (!decoded) return MOUNTER_TRANSACTION_ERROR;
  list = std::move(*decoded);
  return MOUNTER_OK;
}

// For requests whose whole answer is a status: a failure of the exchange and a refusal by the
// service come back the same way.
uint32_t CTessCli::statusOf(const CRequest& request, uint32_t kind) {
  std::shared_ptr<CResponse> response;
  if (uint32_t status = transact(request, kind, response)) return status;
  return *response->status();
}

uint32_t CTessCli::list() {
  ListReply reply;
  if (uint32_t status = fetchList(reply)) return status;
  for (const auto& group : reply.groups) {
    m_out << groupName(reply, group) << '\n';
    for (const auto& volume : group.volumes) m_out << '\t' << volumeLine(group, volume) << '\n';
  }
  return MOUNTER_OK;
}

uint32_t CTessCli::mount(const MountArguments& args) {
  // With neither group nor name, zero GUIDs go out without a list being fetched. This also ensures
  // that a choice without a volume further down does have a group.
  if (args.group < 0 && args.volumeName.empty())
    return statusOf(CMountRequest(GUID{}, GUID{}, args.readOnly, u""), REPLY_MOUNT);
  ListReply list;
  if (uint32_t status = fetchList(list)) return status;
  Choice chosen;
  if (uint32_t status = choose(list, args, &chosen)) return status;
  // A group without a volume mounts the whole group, with an empty mount point: one typed path
  // could not serve several volumes.
  if (!chosen.volume)
    return statusOf(CMountRequest(chosen.group->record.groupGuid, GUID{}, args.readOnly, u""), REPLY_MOUNT);
  return statusOf(
      CMountRequest(chosen.group->record.groupGuid, chosen.volume->volumeGuid, args.readOnly, args.mountPoint),
      REPLY_MOUNT);
}

// Mode by mode, the switch turns the arguments into a pair of GUIDs; `found` records whether
// anything matched, and without a match no request is sent.
uint32_t CTessCli::unmount(const UnmountArguments& args) {
  if (args.mode == UNMOUNT_ALL) return statusOf(CUnmountRequest(GUID{}, GUID{}), REPLY_UNMOUNT);
  ListReply list;
  if (uint32_t status = fetchList(list)) return status;
  GUID groupGuid, volumeGuid;
  bool found = false;
  switch (args.mode) {
    case UNMOUNT_DISK:
    case UNMOUNT_LVM:
      if (const auto* group = findGroup(list, args.mode == UNMOUNT_LVM, args.group)) {
        groupGuid = group->record.groupGuid;
        found = true;
      }
      break;
    case UNMOUNT_VOLUME: {
      const ListReply::Group* only = nullptr;
      for (const auto& group : list.groups) {
        if (group.record.diskNumber != args.group) continue;
        only = &group;
        break;
      }
      if (!args.volumeName.empty()) {
        // A group of 0xFFFFFFFF means none was typed, and the name is then searched for in every
        // group. A number that was typed but is not in the list ends as a bad group instead of
        // widening the search.
        if (!only && args.group != 0xFFFFFFFF) break;
        const Choice chosen = chooseByName(list, only, args.volumeName);
        if (!chosen.volume) return MOUNTER_BAD_VOLUME;
        groupGuid = chosen.group->record.groupGuid;
        volumeGuid = chosen.volume->volumeGuid;
        found = true;
      } else if (only) {
        const VolumeRecord* volume = findVolume(*only, args.volume, args.slot);
        if (!volume) return MOUNTER_BAD_VOLUME;
        groupGuid = only->record.groupGuid;
        volumeGuid = volume->volumeGuid;
        found = true;
      }
      break;
    }
    case UNMOUNT_MOUNT_POINT:
      for (const auto& group : list.groups) {
        for (const auto& volume : group.volumes) {
          if (!equalNoCase(volume.mountPoint, args.mountPoint)) continue;
          groupGuid = group.record.groupGuid;
          volumeGuid = volume.volumeGuid;
          found = true;
          break;
        }
        // The inner break leaves only the volume loop; this one stops the search at the first
        // match.
        if (found) break;
      }
      break;
  }
  if (!found) return MOUNTER_BAD_GROUP;
  return statusOf(CUnmountRequest(groupGuid, volumeGuid), REPLY_UNMOUNT);
}

uint32_t CTessCli::snapshots(const MountArguments& args) {
  const bool named = !args.volumeName.empty();
  // Past this check there is a name, or both a group and a volume number, so choose() either
  // returns an error or sets the volume. The uses of chosen.volume below rely on that.
  if ((!named && (args.group < 0 || args.volume < 0)) || args.readOnly || !args.mountPoint.empty())
    return MOUNTER_BAD_VOLUME;
  ListReply list;
  if (uint32_t status = fetchList(list)) return status;
  // Chosen as a mount chooses: by number, an APFS volume by its slot too, or by name.
  Choice chosen;
  if (uint32_t status = choose(list, args, &chosen)) return status;
  SnapshotsReply all;
  bool tooOld = false;
  const uint32_t status = fetchSnapshots(chosen.group->record.groupGuid, chosen.volume->volumeGuid, all, tooOld);
  // This must be tested before the status, because an older service also comes back with an error
  // status, and would be reported as a failure instead of getting the fallback.
  if (tooOld) {
    m_out << "The service is older than this tesscli: it gives no transaction ids or creation times."
             " The names follow, as the mounted volume shows them.\n";
    return snapshotFolderNames(*chosen.volume);
  }
  if (status) return status;
  for (const SnapshotRecord& record : all.records) m_out << snapshotLine(record) << '\n';
  // The snapshots that could be read are already printed by now; the command still ends with an
  // error, so a script can tell a partial list from a whole one.
  if (all.flags & SnapshotsReply::INCOMPLETE) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "The volume's snapshot tree cannot be read whole (status 0x%08x): the snapshots before the fault"
                  " are listed.",
                  static_cast<unsigned>(all.treeStatus));
    m_explanation = text;
    return MOUNTER_VOLUME_DAMAGED;
  }
  return MOUNTER_OK;
}

// Collects the list page by page. With 5 snapshots and 2 to a page, the requests start at 0, 2 and
// 4, and the page without MORE_FOLLOW ends it. On an error `all` may hold part of a list, so it is
// to be used only after MOUNTER_OK.
uint32_t CTessCli::fetchSnapshots(const GUID& group, const GUID& volume, SnapshotsReply& all, bool& tooOld) {
  tooOld = false;
  for (int listing = 0; listing < kSnapshotListings; ++listing) {
    // A new listing starts empty, so records from before and after a change of the volume are
    // never mixed.
    all = SnapshotsReply{};
    // Each reply starts where the last ended and holds at least one snapshot
    // while more follow; the total is bounded, so this ends.
    for (;;) {
      const uint32_t first = static_cast<uint32_t>(all.records.size());
      std::vector<uint8_t> bytes;
      if (uint32_t status = m_transport(PipeRequest::snapshots(group, volume, first), bytes)) return status;
      CResponse response(bytes);
      if (response.kind() != REPLY_SNAPSHOTS || !response.status()) return MOUNTER_TRANSACTION_ERROR;
      // {17, status} alone: refused before it was handled, or by a service
      // that knows no code 17 ({17, 8}).
      if (bytes.size() == StatusReply::kSize) {
        tooOld = *response.status() == MOUNTER_NOT_IMPLEMENTED;
        // A bare status of 0 carries no snapshots, so it counts as a broken exchange and not as an
        // empty list.
        return *response.status() ? *response.status() : MOUNTER_TRANSACTION_ERROR;
      }
      auto page = SnapshotsReply::decode(bytes);
      if (!page) return MOUNTER_TRANSACTION_ERROR;
      if (page->status) return page->status;
      // A page must start where it was asked to. An empty page that promises more would leave
      // `first` unchanged, and the same request would repeat without end.
      if (page->first != first || (page->records.empty() && (page->flags & SnapshotsReply::MORE_FOLLOW)))
        return MOUNTER_TRANSACTION_ERROR;
      // The first page fixes the total and the volume's transaction id; later pages must agree
      // with both, or they describe another state of the volume.
      if (first == 0) {
        all.total = page->total;
        all.volumeXid = page->volumeXid;
      } else if (page->total != all.total || page->volumeXid != all.volumeXid) {
        break;  // the volume changed: from the first again
      }
      all.flags = page->flags;
      all.treeStatus = page->treeStatus;
      for (SnapshotRecord& record : page->records) all.records.push_back(std::move(record));
      if (!(page->flags & SnapshotsReply::MORE_FOLLOW)) return MOUNTER_OK;
    }
  }
  m_explanation = "The volume changed while its snapshots were listed; try again.";
  return MOUNTER_TRANSACTION_ERROR;
}

uint32_t CTessCli::snapshotFolderNames(const VolumeRecord& volume) {
  // A volume without snapshots is a success with no output, even when it is not mounted; only then
  // does the mount matter.
  if (!(volume.stateBits & VOLUME_STATE_HAS_SNAPSHOTS)) return MOUNTER_OK;
  if (!volume.mounted) return MOUNTER_NOT_MOUNTED;
  // The mount serves every snapshot under this folder, which its root's
  // listing leaves out; a letter stands for its folder.
  const std::u16string& point = volume.mountPoint;
  // A second character ':' marks a drive letter, as in "E:", which is looked up by its letter;
  // anything else is taken as a path.
  const std::string root = point.size() >= 2 && point[1] == u':' ? platform::driveLetterDirectory(point[0])
                                                                  : platform::utf16ToUtf8(point);
  std::error_code error;
  std::vector<std::string> names;
  // Both the opening and each step report through `error` instead of throwing. A failure on the
  // way ends the loop, and no names are printed, not even those already read.
  for (std::filesystem::directory_iterator it(root + "/.snapshots", error), end; !error && it != end;
       it.increment(error))
    names.push_back(it->path().filename().string());
  if (error) return MOUNTER_UNKNOWN_ERROR;
  // Directory order is not specified, so sorting keeps the output the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) m_out << name << '\n';
  return MOUNTER_OK;
}

uint32_t CTessCli::ugm(const UgmArguments& args) {
  std::shared_ptr<CResponse> response;
  if (uint32_t status = transact(CUGMRequest(args.uid, args.gid, args.mode), REPLY_UGM, response)) return status;
  if (uint32_t status = *response->status()) return status;
  auto values = UgmReply::decode(response->reply());
  if (!values) return MOUNTER_TRANSACTION_ERROR;
  // The defaults are printed only when the reply gives all three; a -1 in any of them leaves the
  // output empty, and the command still succeeds. The mode is printed in octal: 493 appears as
  // 755.
  if (values->uid != -1 && values->gid != -1 && values->mode != -1) {
    char line[64];
    std::snprintf(line, sizeof line, "Default UID:  %d\n", values->uid);
    m_out << line;
    std::snprintf(line, sizeof line, "Default GID:  %d\n", values->gid);
    m_out << line;
    std::snprintf(line, sizeof line, "Default Mode: %o\n", static_cast<unsigned>(values->mode));
    m_out << line;
  }
  return MOUNTER_OK;
}

// Called once per attempt. From a terminal it can ask each time; from a pipe or file a second
// attempt returns false with no error text, which makes unlock() stop quietly with the last
// status.
bool CTessCli::askTerminalOrReadStdin(const std::string& prompt, int attempt, platform::SecretText& out,
                                      std::string& error) {
  // This comes before any reading, so that the secret is not in memory before the protection is
  // on.
  platform::crypto::keepSecretsFromDumps();
  if (platform::standardInputIsTerminal()) return platform::askSecretOnTerminal(prompt, out, &error);
  // A script's line is read once: a wrong one is not asked for again.
  if (attempt > 1) return false;
  return platform::readSecretLine(out, &error);
}

// Used both for the first question without a secret and for each attempt with one. `hint` is
// replaced only when a whole reply was decoded; on other paths it keeps its earlier value.
uint32_t CTessCli::sendUnlock(const PipeRequest& request, std::u16string& hint) {
  std::vector<uint8_t> bytes;
  if (uint32_t status = m_transport(request, bytes)) return status;
  CResponse response(bytes);
  if (response.kind() != REPLY_UNLOCK || !response.status()) return MOUNTER_TRANSACTION_ERROR;
  // A service that knows no code 14 answers {14, 8}: it cannot unlock.
  if (bytes.size() == StatusReply::kSize && *response.status() == MOUNTER_NOT_IMPLEMENTED)
    return MOUNTER_NOT_IMPLEMENTED;
  auto reply = UnlockReply::decode(bytes);
  if (!reply) return MOUNTER_TRANSACTION_ERROR;
  hint = reply->hint;
  return reply->status;
}

// Asks the service first without a secret, then up to three times with one, and at the end looks
// up where the volume was mounted. Only a wrong password leads to another attempt; any other
// answer ends the loop.
uint32_t CTessCli::unlock(const UnlockArguments& args) {
  ListReply list;
  if (uint32_t status = fetchList(list)) return status;
  MountArguments which;
  which.groupIsLvm = args.groupIsLvm;
  which.group = args.group;
  which.volume = args.volume;
  which.slot = args.slot;
  which.volumeName = args.volumeName;
  Choice chosen;
  if (uint32_t status = choose(list, which, &chosen)) return status;
  if (!chosen.volume) return MOUNTER_BAD_VOLUME;
  // The GUIDs are copied because they identify the volume again in the second list, after the
  // unlock.
  const GUID groupGuid = chosen.group->record.groupGuid, volumeGuid = chosen.volume->volumeGuid;
  const UnlockSecretKind kind = args.recoveryKey ? UNLOCK_RECOVERY_KEY : UNLOCK_PASSWORD;

  // First without a secret: the service answers "locked" with the hint, or
  // says at once why the volume cannot be unlocked, before anyone types.
  std::u16string hint;
  uint32_t status = sendUnlock(PipeRequest::unlock(groupGuid, volumeGuid, kind), hint);
  if (status == MOUNTER_NOT_IMPLEMENTED) {
    m_explanation = "The service cannot unlock encrypted volumes: it is older than this tesscli. Update the service.";
    return MOUNTER_NOT_IMPLEMENTED;
  }
  // Only "locked" goes on to the prompt. Any other status is final, MOUNTER_OK included, and
  // nobody is asked for a secret.
  if (status != MOUNTER_VOLUME_LOCKED) return status;

  std::string prompt = args.recoveryKey ? "Personal recovery key" : "Password";
  if (!hint.empty()) prompt = "Hint: " + printableHint(hint) + "\n" + prompt;
  prompt += ": ";
  SecretRequest request;
  // Checked before the prompt, so no one types a secret there is no protected place for.
  if (!request.get()) return MOUNTER_UNKNOWN_ERROR;
  for (int attempt = 1; attempt <= kUnlockAttempts; ++attempt) {
    platform::SecretText text;
    std::string error;
    // A person asked again is told why on the terminal, with the question.
    const std::string asked = attempt == 1 ? prompt : std::string(mounterErrorMessage(status)) + "\n" + prompt;
    if (!m_secretSource(asked, attempt, text, error)) {
      if (!error.empty()) m_out << error << '\n';
      // The last answer stands; a secret that never came is a locked volume.
      return attempt == 1 ? MOUNTER_VOLUME_LOCKED : status;
    }
    *request.get() = PipeRequest::unlock(groupGuid, volumeGuid, kind);
    // The typed text is cleared right after the copy, before the result is looked at, so it is
    // gone on the error path too.
    const bool stored = request.get()->setSecretUtf8(text.data(), text.size());
    text.clear();
    if (!stored) {
      m_out << "The " << (args.recoveryKey ? "recovery key" : "password")
            << " is not valid UTF-8 or is longer than 259 characters\n";
      return MOUNTER_INVALID_PARAMETERS;
    }
    status = sendUnlock(*request.get(), hint);
    // Wiped after each send, whatever the answer, so no secret waits in the record while the next
    // prompt is open.
    request.get()->wipe();
    if (status != MOUNTER_WRONG_PASSWORD) break;
  }
  if (status != MOUNTER_OK) return status;
  // Where it went: the service chose the point from the volume's settings.
  ListReply after;
  // The volume is already unlocked, so a failure to fetch this list only leaves out the mount
  // point and does not change the result.
  if (fetchList(after) == MOUNTER_OK)
    for (const auto& g : after.groups)
      for (const auto& v : g.volumes)
        if (g.record.groupGuid == groupGuid && v.volumeGuid == volumeGuid && v.mounted)
          m_out << "Mounted on " << platform::utf16ToUtf8(v.mountPoint) << '\n';
  return MOUNTER_OK;
}
