#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/PipeRequest.h"
#include "platform/NamedPipe.h"

// A request handler writes its own reply on the pipe; its result is ignored.
using PipeHandler = std::function<void(platform::IPipeConnection& pipe, const PipeRequest& request)>;

// 18 entries in the order: code 0, code 2, code 1, code 3, code 4, ..., code 17.
constexpr size_t kHandlerCount = 18;
using HandlerTable = std::array<PipeHandler, kHandlerCount>;

// The table entry that serves a request code (entries 1 and 2 are swapped).
constexpr size_t handlerSlot(uint32_t code) { return code == 1 ? 2 : code == 2 ? 1 : code; }

class IServer {
 public:
  virtual ~IServer() = default;
  virtual bool connect() = 0;
  virtual bool serveClient() = 0;
  virtual void run() = 0;
  virtual bool start(std::u16string_view pipeName, HandlerTable handlers) = 0;
};

class INotification {
 public:
  virtual ~INotification() = default;
  // 0: a request was handled, 1: the service changed the tree, 2: the service stops.
  virtual void notify(uint32_t kind) = 0;
};
