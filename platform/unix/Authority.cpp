/*
 * Asks polkit over the system bus whether a calling process may perform an action, and turns the
 * reply or the failure into an Authorisation. One bus connection is kept between checks and
 * replaced once it is no longer open. A check holds g_busLock from fetching the connection to its
 * end, so checks go one at a time. The deadline is set before the lock is taken, so waiting for
 * another check uses up the time for connecting and calling.
 */
#include "platform/Authority.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr uint32_t kAllowUserInteraction = 1;

std::mutex g_busLock;
sd_bus* g_bus = nullptr;  // under g_busLock

// Clamped at zero: a deadline 3 µs past gives -3, which as an unsigned number would be an almost
// endless wait.
uint64_t microsecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 0;
}

// Call with g_busLock held; clearing the pointer makes the next systemBus() connect afresh.
void dropBus() {
  if (g_bus) sd_bus_flush_close_unref(g_bus);
  g_bus = nullptr;
}

// The system bus, connected and greeted before the deadline, or null. The
// library's own open waits for the greeting without a limit, so a bus daemon
// that accepts and never answers would hold the service for good.
sd_bus* systemBus(Clock::time_point deadline) {
  if (g_bus && sd_bus_is_open(g_bus) > 0) return g_bus;
  dropBus();
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (!address || !*address) address = "unix:path=/run/dbus/system_bus_socket";
  if (sd_bus_set_address(bus, address) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  // sd_bus_process() returns more than zero when it made progress, so it is called again at once;
  // at zero there is nothing to do but wait for the socket, no longer than the deadline leaves.
  while (sd_bus_is_ready(bus) <= 0) {
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0 || sd_bus_is_open(bus) <= 0) break;
    if (processed > 0) continue;
    const uint64_t left = microsecondsLeft(deadline);
    if (left == 0 || sd_bus_wait(bus, left) < 0) break;
  }
  if (sd_bus_is_ready(bus) <= 0) {
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  g_bus = bus;
  return bus;
}

bool oneOf(const char* name, std::initializer_list<const char*> names) {
  if (!name) return false;
  for (const char* candidate : names)
    if (std::strcmp(name, candidate) == 0) return true;
  return false;
}

// Polkit's subject is a kind and a dictionary of details. The start time goes with the pid because
// a pid can be reused. Each step runs only if the ones before it succeeded, so r keeps the first
// error.
int appendSubject(sd_bus_message* m, const PipeCaller& caller) {
  int r = sd_bus_message_open_container(m, 'r', "sa{sv}");
  if (r >= 0) r = sd_bus_message_append(m, "s", "unix-process");
  if (r >= 0)
    r = sd_bus_message_append(m, "a{sv}", 3, "pid", "u", caller.pid, "start-time", "t", caller.startTime, "uid", "i",
                              static_cast<int32_t>(caller.uid));
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

Authorisation checkAuthorisation(const PipeCaller& caller, std::string_view actionId, const AuthorityCheck& check) {
  if (!callerStillRuns(caller)) return Authorisation::CallerGone;
  const Clock::time_point deadline = Clock::now() + check.timeout;
  static std::atomic<uint64_t> checks{0};
  // A number of its own for each check, from 1 up, lets a cancellation name this check and no
  // other on the connection.
  const std::string cancellation = "tessory-" + std::to_string(++checks);
  const std::string action(actionId);

  std::lock_guard<std::mutex> guard(g_busLock);
  sd_bus* bus = systemBus(deadline);
  if (!bus) return Authorisation::Unreachable;
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, kPolkit, kAuthorityPath, kAuthorityInterface, "CheckAuthorization");
  if (r >= 0) r = appendSubject(call, caller);
  if (r >= 0)
    r = sd_bus_message_append(call, "sa{ss}us", action.c_str(), 0,
                              check.allowInteraction ? kAllowUserInteraction : 0u, cancellation.c_str());
  if (r < 0) {
    sd_bus_message_unref(call);
    return Authorisation::Refused;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // At least 1 µs, as zero would mean the library's default timeout, not an expired one.
  r = sd_bus_call(bus, call, std::max<uint64_t>(microsecondsLeft(deadline), 1), &error, &reply);
  sd_bus_message_unref(call);

  Authorisation result = Authorisation::Refused;
  if (r < 0) {
    const bool timedOut = r == -ETIMEDOUT || oneOf(error.name, {SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_NO_REPLY});
    if (timedOut) {
      // A password prompt still open would outlive the request it was for.
      sd_bus_call_method_async(bus, nullptr, kPolkit, kAuthorityPath, kAuthorityInterface,
                               "CancelCheckAuthorization", nullptr, nullptr, "s", cancellation.c_str());
      sd_bus_flush(bus);
      // With interaction allowed, silence is taken as a user who did not answer, hence a refusal;
      // without it, as a polkit that does not respond.
      result = check.allowInteraction ? Authorisation::Refused : Authorisation::Unreachable;
    } else if (oneOf(error.name, {SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_NO_SERVER,
                                  SD_BUS_ERROR_DISCONNECTED, SD_BUS_ERROR_UNKNOWN_OBJECT}) ||
               !sd_bus_error_is_set(&error)) {
      // No polkit on the bus, or the connection itself failed (a new one next time).
      result = Authorisation::Unreachable;
      if (!sd_bus_error_is_set(&error)) dropBus();
    }
  } else {
    // sd-bus writes a D-Bus boolean as an int, so bool variables here would be overrun. A
    // challenge without authorisation stays Refused, as does a reply that cannot be read.
    int authorised = 0, challenge = 0;
    if (sd_bus_message_enter_container(reply, 'r', "bba{ss}") >= 0 &&
        sd_bus_message_read(reply, "bb", &authorised, &challenge) >= 0 && authorised)
      result = Authorisation::Allowed;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  // The answer is about the process that connected: if that one has ended
  // since, the pid may name another process now, which polkit judged instead.
  if (!callerStillRuns(caller)) return Authorisation::CallerGone;
  return result;
}

}  // namespace platform
