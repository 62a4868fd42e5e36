/*
 * Carries one request over a named pipe and collects its reply. transact() runs the whole
 * exchange: connect, write, wait for the reply's size, read into a buffer that large. The first
 * step to fail ends it with its status.
 */
#include "common/CPipeClient.h"

#include "common/ByteOrder.h"
#include "common/MounterError.h"
#include "common/PipeNames.h"

// A failed open is not reported here; the later calls return MOUNTER_CANT_CONNECT for it.
CPipeClient::CPipeClient(std::u16string_view pipeName) { m_pipe.open(pipeName, kPipeWait); }

uint32_t CPipeClient::write(std::span<const uint8_t> record) {
  if (!m_pipe.isOpen()) return MOUNTER_CANT_CONNECT;
  ByteReader in(record);
  uint32_t length = in.u32(PipeRequest::kLengthOffset);
  // The record states its own length, and only that many bytes are sent.
  if (!in.ok() || length > record.size()) return MOUNTER_CANT_SEND;
  return m_pipe.write(record.first(length)) ? MOUNTER_OK : MOUNTER_CANT_SEND;
}

uint32_t CPipeClient::read(std::span<uint8_t> buffer, uint32_t& count) {
  count = 0;
  if (!m_pipe.isOpen()) return MOUNTER_CANT_CONNECT;
  size_t received = 0;
  if (m_pipe.read(buffer, received) != platform::PipeRead::Ok) return MOUNTER_NO_RESPONSE;
  count = static_cast<uint32_t>(received);
  return MOUNTER_OK;
}

uint32_t CPipeClient::querySize(uint32_t& count) {
  count = 0;
  if (!m_pipe.isOpen()) return MOUNTER_CANT_CONNECT;
  // Ends only when bytes are waiting or peek fails; there is no overall time limit.
  for (;;) {
    if (!m_pipe.peek(count)) return MOUNTER_NO_RESPONSE;
    if (count != 0) return MOUNTER_OK;
    m_pipe.waitForData(std::chrono::milliseconds(100));
  }
}

uint32_t CPipeClient::transact(std::u16string_view pipeName, const PipeRequest& request, std::vector<uint8_t>& reply) {
  reply.clear();
  CPipeClient client(pipeName);
  if (uint32_t status = client.write(request)) return status;
  // These two requests finish once sent, leaving the reply empty.
  if (request.code() == REQUEST_REFRESH || request.code() == REQUEST_MOUNT_ALL) return MOUNTER_OK;
  uint32_t size = 0;
  if (uint32_t status = client.querySize(size)) return status;
  reply.assign(size, 0);
  uint32_t count = 0;
  if (uint32_t status = client.read(reply, count)) return status;
  reply.resize(count);
  return MOUNTER_OK;
}
