#pragma once
// Client end of a pipe conversation: connect (100 ms wait, no retry), write one
// request, learn the reply's size by polling every 100 ms, read it whole.
// Results are MounterError codes: 0, 14 not connected, 15 write failed,
// 16 read failed.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/PipeRequest.h"
#include "platform/NamedPipe.h"

class CPipeClient {
 public:
  explicit CPipeClient(std::u16string_view pipeName);

  bool isConnected() const { return m_pipe.isOpen(); }
  // Writes as many bytes of the record as its u32 at offset 4 says (15 when
  // that is more than the record holds).
  uint32_t write(std::span<const uint8_t> record);
  uint32_t write(const PipeRequest& request) { return write(request.bytes()); }
  // Reads one message into the buffer; a longer message is a failure (16).
  uint32_t read(std::span<uint8_t> buffer, uint32_t& count);
  // Waits, without a time limit, until a reply has arrived; count = its size.
  uint32_t querySize(uint32_t& count);
  void close() { m_pipe.close(); }

  // One whole conversation on a pipe. Codes 10 and 12 get no reply, so none is
  // read for them.
  static uint32_t transact(std::u16string_view pipeName, const PipeRequest& request, std::vector<uint8_t>& reply);

 private:
  platform::NamedPipeClient m_pipe;
};
