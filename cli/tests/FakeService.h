#pragma once
// A stand-in for the service on the request pipe: answers list, mount,
// unmount, ugm, unlock and snapshots requests from a script and records what it was sent.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/CServer.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"
#include "common/PipeReplies.h"
#include "common/PipeRequest.h"
#include "platform/SecretInput.h"

class FakeService {
 public:
  // Groups and volumes the list reply carries.
  std::vector<ListReply::Group> groups;
  uint32_t listStatus = 0;
  uint32_t mountStatus = 0;
  uint32_t unmountStatus = 0;
  // Every later reply is replaced by these bytes (a misbehaving service).
  void setRawReply(std::vector<uint8_t> bytes) {
    std::lock_guard lock(m_lock);
    m_rawReply = std::move(bytes);
  }
  // Later requests get no reply at all.
  void setSilent(bool on) {
    std::lock_guard lock(m_lock);
    m_silent = on;
  }
  UgmReply stored{1000, 100, 0644};
  // Unlocking: a service older than code 14 answers {14, 8}; `unlockRefusal`
  // (when not 0) answers every unlock; else an empty secret is "locked",
  // `unlockPassword` (or `unlockRecoveryKey` when byte 40 says so) mounts the
  // volume at G:\ and anything else is a wrong password. Each answer carries
  // `unlockHint`.
  bool canUnlock = true;
  uint32_t unlockRefusal = 0;
  std::string unlockPassword = "right";
  std::string unlockRecoveryKey = "RK-1";
  std::u16string unlockHint = u"the cat's name";
  // Snapshots: a service older than code 17 answers {17, 8}; else every
  // volume has `snapshotList`, `perReply` to a reply, or `snapshotsStatus`.
  // `snapshotPage`, when set, makes every reply from the first index asked.
  bool canListSnapshots = true;
  uint32_t snapshotsStatus = 0;
  std::vector<SnapshotRecord> snapshotList;
  uint32_t perReply = SnapshotsReply::kPerReply;
  uint64_t snapshotsXid = 900;
  std::function<std::vector<uint8_t>(uint32_t first)> snapshotPage;

  explicit FakeService(std::chrono::milliseconds idle = std::chrono::milliseconds(10000)) {
    HandlerTable handlers{};
    handlers[handlerSlot(REQUEST_LIST)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      answer(pipe, r, listMessage());
    };
    handlers[handlerSlot(REQUEST_MOUNT)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      answer(pipe, r, statusMessage(REPLY_MOUNT, mountStatus));
    };
    handlers[handlerSlot(REQUEST_UNMOUNT)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      answer(pipe, r, statusMessage(REPLY_UNMOUNT, unmountStatus));
    };
    handlers[handlerSlot(REQUEST_UGM)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      UgmReply reply;  // a set answers -1 three times
      if (r.uid() == -1 && r.gid() == -1 && r.mode() == -1) {
        reply = stored;
      } else {
        if (r.uid() != -1) stored.uid = r.uid();
        if (r.gid() != -1) stored.gid = r.gid();
        if (r.mode() != -1) stored.mode = r.mode();
      }
      std::vector<uint8_t> bytes(UgmReply::kSize);
      reply.encode(bytes);
      answer(pipe, r, bytes);
    };
    handlers[handlerSlot(REQUEST_UNLOCK)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      answer(pipe, r, unlockMessage(r));
    };
    handlers[handlerSlot(REQUEST_SNAPSHOTS)] = [this](platform::IPipeConnection& pipe, const PipeRequest& r) {
      answer(pipe, r, snapshotsMessage(r.snapshotsFirst()));
    };
    platform::NamedPipeServer::Options options;
    options.idleTimeout = idle;
    m_server = std::make_unique<CServer>(options);
    m_server->start(kRequestPipeName, std::move(handlers));
    m_thread = std::thread([this] { m_server->run(); });
  }
  ~FakeService() {
    m_server->shutDown();
    m_thread.join();
  }

  std::vector<PipeRequest> requests() {
    std::lock_guard lock(m_lock);
    return m_requests;
  }
  std::vector<uint32_t> codes() {
    std::vector<uint32_t> out;
    for (const auto& r : requests()) out.push_back(r.code());
    return out;
  }

  std::vector<uint8_t> listMessage() const {
    std::vector<uint32_t> perGroup;
    for (const auto& g : groups) perGroup.push_back(static_cast<uint32_t>(g.volumes.size()));
    std::vector<uint8_t> bytes(listReplyLength(perGroup), 0);
    ListReplyHeader{REPLY_LIST, listStatus, static_cast<uint32_t>(groups.size())}.encode(bytes);
    size_t offset = ListReplyHeader::kSize;
    for (const auto& g : groups) {
      GroupRecord record = g.record;
      record.volumeCount = static_cast<uint32_t>(g.volumes.size());
      record.encode(bytes, offset);
      offset += GroupRecord::kSize;
      for (const auto& v : g.volumes) {
        v.encode(bytes, offset);
        offset += VolumeRecord::kSize;
      }
    }
    return bytes;
  }

  std::vector<uint8_t> unlockMessage(const PipeRequest& r) {
    if (!canUnlock) return statusMessage(REQUEST_UNLOCK, MOUNTER_NOT_IMPLEMENTED);
    platform::SecretText secret;
    r.secretUtf8(secret);
    const std::string given(secret.data(), secret.data() + secret.size());
    uint32_t status = unlockRefusal;
    if (!status && given.empty()) status = MOUNTER_VOLUME_LOCKED;
    if (!status) {
      const bool right = given == (r.secretKind() == UNLOCK_RECOVERY_KEY ? unlockRecoveryKey : unlockPassword);
      status = right ? MOUNTER_OK : MOUNTER_WRONG_PASSWORD;
    }
    if (status == MOUNTER_OK)
      for (auto& g : groups)
        for (auto& v : g.volumes)
          if (g.record.groupGuid == r.diskGuid() && v.volumeGuid == r.volumeGuid()) {
            v.mounted = true;
            v.mountPoint = u"G:\\";
          }
    std::vector<uint8_t> bytes(UnlockReply::kSize);
    UnlockReply{status, unlockHint}.encode(bytes);
    return bytes;
  }

  std::vector<uint8_t> snapshotsMessage(uint32_t first) {
    if (!canListSnapshots) return statusMessage(REQUEST_SNAPSHOTS, MOUNTER_NOT_IMPLEMENTED);
    if (snapshotPage) return snapshotPage(first);
    SnapshotsReply reply;
    reply.status = snapshotsStatus;
    if (!reply.status) {
      const auto total = static_cast<uint32_t>(snapshotList.size());
      const uint32_t end = std::min(total, first + perReply);
      reply.total = total;
      reply.first = first;
      reply.volumeXid = snapshotsXid;
      reply.records.assign(snapshotList.begin() + first, snapshotList.begin() + end);
      if (end < total) reply.flags = SnapshotsReply::MORE_FOLLOW;
    }
    return reply.encode();
  }

  static std::vector<uint8_t> statusMessage(uint32_t kind, uint32_t status) {
    std::vector<uint8_t> bytes(StatusReply::kSize);
    StatusReply{kind, status}.encode(bytes);
    return bytes;
  }

 private:
  void answer(platform::IPipeConnection& pipe, const PipeRequest& request, const std::vector<uint8_t>& reply) {
    // The test thread may change the canned reply while the server thread is
    // still inside the previous write: send a copy taken under the lock.
    std::vector<uint8_t> bytes;
    {
      std::lock_guard lock(m_lock);
      m_requests.push_back(request);
      if (m_silent) return;
      bytes = m_rawReply ? *m_rawReply : reply;
    }
    pipe.write(bytes);
  }

  std::mutex m_lock;
  std::vector<PipeRequest> m_requests;
  std::optional<std::vector<uint8_t>> m_rawReply;
  bool m_silent = false;
  std::unique_ptr<CServer> m_server;
  std::thread m_thread;
};
