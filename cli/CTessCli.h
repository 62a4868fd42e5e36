#pragma once
// tesscli's verbs: one invocation runs one verb against the service's request
// pipe, writes what it has to say to `out` and returns the exit code.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CRequest.h"
#include "cli/CResponse.h"
#include "cli/CliArguments.h"
#include "common/PipeReplies.h"

namespace platform {
class SecretText;
}

class CTessCli {
 public:
  static constexpr int kUsageExitCode = 1;

  // One request and its reply (a status of 14, 15 or 16 when the pipe fails).
  using Transport = std::function<uint32_t(const PipeRequest& request, std::vector<uint8_t>& reply)>;

  CTessCli(std::u16string_view pipeName, std::ostream& out);
  CTessCli(Transport transport, std::ostream& out);

  // Where /unlock gets its secret: `prompt` (with the volume's hint) is shown
  // when a person is asked. False, with `error` saying why, when none came.
  // `attempt` counts from 1; a source that cannot be asked again (standard
  // input) answers false to a second attempt without an error.
  using SecretSource =
      std::function<bool(const std::string& prompt, int attempt, platform::SecretText& out, std::string& error)>;
  // The terminal with echo off when standard input is one, else one line of
  // standard input.
  static bool askTerminalOrReadStdin(const std::string& prompt, int attempt, platform::SecretText& out,
                                     std::string& error);
  void setSecretSource(SecretSource source) { m_secretSource = std::move(source); }

  // args: the arguments after the program name.
  int run(std::span<const std::string> args);

  // The status as a process exit code: statuses the shell cannot carry (0 modulo
  // 256) become 255, so that a failure never reads as success.
  static int exitCode(uint32_t status);

 private:
  void printUsage();
  // Prints the status text and gives the exit code.
  int finish(uint32_t status);
  template <typename Arguments>
  int runParsed(const std::optional<Arguments>& parsed, uint32_t (CTessCli::*operation)(const Arguments&));

  // A volume and the group it is listed in.
  struct Choice {
    const ListReply::Group* group = nullptr;
    const VolumeRecord* volume = nullptr;
  };
  // The volume named `name` in `only` (or in any group when null): one whose
  // label is the name exactly, else one that differs in the case of ASCII
  // letters. When none or more than one is, says so, lists the volumes
  // there are and gives no volume.
  Choice chooseByName(const ListReply& list, const ListReply::Group* only, const std::string& name);
  // The group and volume `args` name: MOUNTER_BAD_GROUP for a group that is
  // not listed, MOUNTER_BAD_VOLUME for a volume that is not; no volume when
  // `args` names none.
  uint32_t choose(const ListReply& list, const MountArguments& args, Choice* chosen);

  uint32_t list();
  uint32_t mount(const MountArguments& args);
  uint32_t unmount(const UnmountArguments& args);
  uint32_t ugm(const UgmArguments& args);
  uint32_t unlock(const UnlockArguments& args);
  // One code-14 conversation; the reply's status, hint kept in `hint`. A
  // service that cannot unlock (it answers {14, 8}) gives MOUNTER_NOT_IMPLEMENTED.
  uint32_t sendUnlock(const PipeRequest& request, std::u16string& hint);
  // The snapshots of one volume as the service lists them: one line each,
  // with its transaction id and creation time.
  uint32_t snapshots(const MountArguments& args);
  // Every snapshot of a volume, in code-17 replies from the first on. A
  // service that knows no code 17 sets tooOld and gives MOUNTER_NOT_IMPLEMENTED.
  uint32_t fetchSnapshots(const GUID& group, const GUID& volume, SnapshotsReply& all, bool& tooOld);
  // The names alone, as a mounted volume's .snapshots folder shows them
  // (for a service that cannot list snapshots).
  uint32_t snapshotFolderNames(const VolumeRecord& volume);

  // One pipe conversation; the reply must be of `kind` (else 18).
  uint32_t transact(const CRequest& request, uint32_t kind, std::shared_ptr<CResponse>& response);
  // The list reply, decoded.
  uint32_t fetchList(ListReply& list);
  // Status word of an 8-byte reply of `kind`.
  uint32_t statusOf(const CRequest& request, uint32_t kind);

  Transport m_transport;
  std::ostream& m_out;
  SecretSource m_secretSource = askTerminalOrReadStdin;
  // Printed instead of the status's own text when a verb knows better.
  std::string m_explanation;
};
