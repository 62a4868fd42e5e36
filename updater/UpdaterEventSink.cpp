#include "UpdaterEventSink.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct Attachments {
  std::mutex lock;
  std::vector<UpdaterEventSink*> sinks;
};

// Made on first use and deliberately never freed: a worker thread may still
// post while static objects are being destroyed at the program's exit.
Attachments& attachments() {
  static Attachments* all = new Attachments;
  return *all;
}

}  // namespace

void UpdaterEventSink::attach(UpdaterEventSink* sink) {
  if (!sink) return;
  Attachments& a = attachments();
  std::lock_guard<std::mutex> hold(a.lock);
  if (std::find(a.sinks.begin(), a.sinks.end(), sink) == a.sinks.end()) a.sinks.push_back(sink);
}

void UpdaterEventSink::detach(UpdaterEventSink* sink) {
  Attachments& a = attachments();
  std::lock_guard<std::mutex> hold(a.lock);
  a.sinks.erase(std::remove(a.sinks.begin(), a.sinks.end(), sink), a.sinks.end());
}

bool UpdaterEventSink::post(UpdaterEventSink* sink, int type, uint32_t done, uint32_t total) {
  Attachments& a = attachments();
  std::lock_guard<std::mutex> hold(a.lock);
  if (!sink || std::find(a.sinks.begin(), a.sinks.end(), sink) == a.sinks.end()) return false;
  sink->deliver(type, done, total);
  return true;
}
