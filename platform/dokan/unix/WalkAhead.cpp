#include "WalkAhead.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace platform::dokan {

namespace {

// "/a/b" → "/a" and "b"; "/a" → "/" and "a". False for the root.
bool splitPath(const std::string& path, std::string* parent, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return false;
  *parent = slash == 0 ? "/" : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

std::string childPath(const std::string& parent, std::string_view name) {
  std::string path = parent;
  if (parent != "/") path += '/';
  path += name;
  return path;
}

// Whether a thread of this process that leaves the normal scheduling class may
// come back to it: the kernel lets only a process that could take nice 0 do so.
bool mayReturnToNormal() {
  rlimit limit{};
  return ::geteuid() == 0 || (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 20);
}

// How long the loop waits for a folder the thread is listing, when the
// thread cannot be raised to the loop's level.
constexpr auto kMostWaitForLowThread = std::chrono::milliseconds(2);

}  // namespace

WalkAhead::WalkAhead(Prepare prepare, Close close)
    : m_prepare(std::move(prepare)), m_close(std::move(close)), m_thread([this] { run(); }) {
  // Work ahead takes only a processor nothing else wants: the walker and the
  // request loop always come first. When the loop has to wait for the
  // thread, the thread is raised to their level for that time.
  if (mayReturnToNormal()) m_low = setUrgent(false);
}

WalkAhead::~WalkAhead() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_stop = true;
  }
  m_changed.notify_all();
  if (m_low) setUrgent(true);
  m_thread.join();
  for (Ready& ready : m_ready) m_closing.push_back(std::move(ready.file));
  m_ready.clear();
  for (std::unique_ptr<OpenFile>& file : m_closing) m_close(file.release());
  m_closing.clear();
}

WalkAhead::Frame WalkAhead::frameOf(const std::string& path, const OpenFile& dir) {
  Frame frame;
  frame.path = path;
  const auto subfolder = [](const FuseVolume::DirEntry& entry) {
    return S_ISDIR(entry.mode) && entry.name != "." && entry.name != "..";
  };
  size_t names = 0, bytes = 0;
  for (size_t i = 0; i < dir.entries.size(); ++i) {
    const FuseVolume::DirEntry entry = dir.entries[i];
    if (!subfolder(entry)) continue;
    ++names;
    bytes += entry.name.size();
  }
  frame.subfolders.reserve(names, bytes);
  for (size_t i = 0; i < dir.entries.size(); ++i)
    if (const FuseVolume::DirEntry entry = dir.entries[i]; subfolder(entry)) frame.subfolders.add(entry.name);
  return frame;
}

std::string WalkAhead::nextOf(std::vector<Frame>& stack) {
  while (!stack.empty() && stack.back().next >= stack.back().subfolders.size()) stack.pop_back();
  if (stack.empty()) return {};
  Frame& top = stack.back();
  return childPath(top.path, top.subfolders[top.next++]);
}

bool WalkAhead::follow(const std::string& path) {
  std::string parent, name;
  if (!splitPath(path, &parent, &name)) {
    m_walk.clear();
    return false;
  }
  while (!m_walk.empty() && m_walk.back().next >= m_walk.back().subfolders.size()) m_walk.pop_back();
  if (!m_walk.empty()) {
    Frame& top = m_walk.back();
    if (top.path == parent && top.subfolders[top.next] == name) {
      ++top.next;
      return true;
    }
  }
  // Not the folder due: keep the picture from the parent up, if it is in it.
  for (size_t f = m_walk.size(); f-- > 0;) {
    if (m_walk[f].path != parent) continue;
    m_walk.resize(f + 1);
    Frame& frame = m_walk[f];
    for (size_t i = frame.next; i < frame.subfolders.size(); ++i) {
      if (frame.subfolders[i] != name) continue;
      frame.next = i + 1;
      break;
    }
    return false;
  }
  m_walk.clear();
  return false;
}

void WalkAhead::forgetAhead() {
  m_ahead.clear();
  for (Ready& ready : m_ready) m_closing.push_back(std::move(ready.file));
  m_ready.clear();
  ++m_generation;
}

std::unique_ptr<WalkAhead::OpenFile> WalkAhead::opened(const std::string& path) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!follow(path)) {
    m_followed = 0;
    if (!m_ahead.empty() || !m_ready.empty()) {
      forgetAhead();
      m_changed.notify_all();
    }
    return nullptr;
  }
  m_followed = std::min(m_followed + 1, kFollowedOpens);
  // The thread may be listing this very folder.
  if (m_preparing == path) {
    const auto done = [&] { return m_preparing != path; };
    if (!m_low || setUrgent(true)) {
      m_changed.wait(lock, done);
      if (m_low) setUrgent(false);
    } else if (!m_changed.wait_for(lock, kMostWaitForLowThread, done)) {
      // Kept from running by a busy machine: the loop lists it itself.
      forgetAhead();
      m_changed.notify_all();
      return nullptr;
    }
  }
  for (auto it = m_ready.begin(); it != m_ready.end(); ++it) {
    if (it->path != path) continue;
    std::unique_ptr<OpenFile> file = std::move(it->file);
    // Whatever was listed before it, the walk passed by.
    for (auto skipped = m_ready.begin(); skipped != it; ++skipped) m_closing.push_back(std::move(skipped->file));
    m_ready.erase(m_ready.begin(), it + 1);
    m_changed.notify_all();
    return file;
  }
  // Due, yet not listed ahead: the thread's walk is not the loop's. It starts
  // again from the loop's once this folder is listed.
  forgetAhead();
  m_changed.notify_all();
  return nullptr;
}

void WalkAhead::listed(const std::string& path, const OpenFile& dir, uint32_t pid) {
  Frame frame = frameOf(path, dir);
  std::lock_guard<std::mutex> guard(m_lock);
  m_pid = pid;
  if (!m_walk.empty() && m_walk.back().path == path) return;  // listed again from the start
  std::string parent, name;
  const bool child = splitPath(path, &parent, &name) && !m_walk.empty() && m_walk.back().path == parent;
  if (!child) m_walk.clear();
  m_walk.push_back(std::move(frame));
  // A thread with no walk of its own (at the start, or after the walk went
  // elsewhere) takes the loop's; what it is listing now is dropped.
  if (m_followed >= kFollowedOpens && m_ahead.empty() && m_ready.empty()) {
    m_ahead = m_walk;
    ++m_generation;
    m_changed.notify_all();
  }
}

std::unique_ptr<WalkAhead::OpenFile> WalkAhead::release(std::unique_ptr<OpenFile> file) {
  if (!file) return nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A thread kept from running by a busy machine leaves the closing to the loop.
    if (m_closing.size() >= kMostClosing) return file;
    file->entries.release();
    m_closing.push_back(std::move(file));
  }
  m_changed.notify_all();
  return nullptr;
}

bool WalkAhead::setUrgent(bool urgent) {
  sched_param param{};
  return pthread_setschedparam(m_thread.native_handle(), urgent ? SCHED_OTHER : SCHED_IDLE, &param) == 0;
}

void WalkAhead::run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    if (!m_closing.empty()) {
      std::vector<std::unique_ptr<OpenFile>> closing = std::move(m_closing);
      m_closing.clear();
      lock.unlock();
      for (std::unique_ptr<OpenFile>& file : closing) m_close(file.release());
      lock.lock();
      continue;
    }
    if (m_stop) return;
    if (m_followed >= kFollowedOpens && m_ready.size() < kDepth) {
      std::string next = nextOf(m_ahead);
      if (!next.empty()) {
        m_preparing = next;
        const uint64_t generation = m_generation;
        const uint32_t pid = m_pid;
        lock.unlock();
        std::unique_ptr<OpenFile> file;
        Frame frame;
        try {
          file = m_prepare(next, pid);
          if (file) frame = frameOf(next, *file);
        } catch (...) {
          // Left to the loop, which lists the folder itself when it comes to it.
        }
        lock.lock();
        m_preparing.clear();
        if (file && generation == m_generation && !m_stop) {
          if (!frame.subfolders.empty()) m_ahead.push_back(std::move(frame));
          m_ready.push_back({std::move(next), std::move(file)});
        } else if (file) {
          m_closing.push_back(std::move(file));
        }
        m_changed.notify_all();
        continue;
      }
    }
    m_changed.wait(lock);
  }
}

}  // namespace platform::dokan
