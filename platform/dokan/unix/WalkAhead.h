#pragma once
// Lists, on a thread of its own, the folders a walk of a read-only mount will
// open next, while the walker is still busy with the folder it has.
//
// A walker such as find, du or cp -r lists a folder and then opens its
// subfolders one after the other in the order of the listing, depth first.
// The request loop tells WalkAhead each folder it opens and each listing it
// gets. Once the opens have followed that order a few times, the thread opens,
// lists and primes the next folders in the same order, and the loop takes each
// one ready instead of doing that work while the walker waits for it. Opens in
// any other order (ls -R sorts the names first) stop the thread until the walk
// is followed again, so no other use of the mount pays for work it never asked
// for. Opens the walk did not take, and those the loop is done with, are
// closed on the thread.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FuseVolume.h"

namespace platform::dokan {

class WalkAhead {
 public:
  using OpenFile = FuseVolume::OpenFile;
  // Opens the folder at a Linux path, lists it and primes its first reply, on
  // behalf of the process `pid`; null when it cannot.
  using Prepare = std::function<std::unique_ptr<OpenFile>(const std::string& path, uint32_t pid)>;
  using Close = std::function<void(OpenFile* file)>;

  // How many folders are kept listed ahead of the walker.
  static constexpr size_t kDepth = 2;
  // Opens in the walk's order before the thread starts listing ahead.
  static constexpr int kFollowedOpens = 2;
  // Opens waiting to be closed on the thread, at most.
  static constexpr size_t kMostClosing = 64;

  WalkAhead(Prepare prepare, Close close);
  // Stops the thread and closes every open it still holds.
  ~WalkAhead();
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;

  // The loop opens the folder at `path`: the open listed ahead for it, or null
  // (then the loop opens and lists it itself).
  std::unique_ptr<OpenFile> opened(const std::string& path);
  // The folder opened at `path` has its listing now (`pid` asked for it).
  void listed(const std::string& path, const OpenFile& dir, uint32_t pid);
  // An open the loop is done with, closed on the thread; given back (for the
  // loop to close) when too many wait for it already.
  [[nodiscard]] std::unique_ptr<OpenFile> release(std::unique_ptr<OpenFile> file);

 private:
  // Names in the order they were added, kept end to end in one buffer: a folder of many
  // subfolders costs two allocations, not one per name, on every listing the loop reports.
  class Names {
   public:
    void reserve(size_t names, size_t bytes) {
      m_ends.reserve(names);
      m_text.reserve(bytes);
    }
    void add(std::string_view name) {
      m_text.append(name);
      m_ends.push_back(m_text.size());
    }
    size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    std::string_view operator[](size_t i) const {
      const size_t begin = i == 0 ? 0 : m_ends[i - 1];
      return std::string_view(m_text).substr(begin, m_ends[i] - begin);
    }

   private:
    std::string m_text;
    std::vector<size_t> m_ends;  // where each name ends in m_text
  };
  // One folder of a depth-first walk: its subfolders, and the next one due.
  struct Frame {
    std::string path;
    Names subfolders;  // Linux names, in listing order
    size_t next = 0;
  };
  struct Ready {
    std::string path;
    std::unique_ptr<OpenFile> file;
  };

  static Frame frameOf(const std::string& path, const OpenFile& dir);
  // The next folder a depth-first walk at `stack` opens, advancing it; empty at the end.
  static std::string nextOf(std::vector<Frame>& stack);
  // Follows an open of `path` in the loop's picture of the walk; whether it
  // was the folder the walk was due to open next.
  bool follow(const std::string& path);
  // Drops what was listed ahead (the walk went elsewhere); under m_lock.
  void forgetAhead();
  // Whether the thread runs like the loop, or only on a processor nothing
  // else wants; false when the kernel refuses.
  bool setUrgent(bool urgent);
  void run();

  Prepare m_prepare;
  Close m_close;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  std::vector<Frame> m_walk;   // the walk as the loop saw it
  int m_followed = 0;          // opens in a row that followed it
  std::vector<Frame> m_ahead;  // the thread's walk, ahead of the loop's
  uint64_t m_generation = 0;   // bumped when what was ahead is dropped
  uint32_t m_pid = 0;
  std::deque<Ready> m_ready;
  std::string m_preparing;  // the folder the thread is listing now
  std::vector<std::unique_ptr<OpenFile>> m_closing;
  std::thread m_thread;
  bool m_low = false;  // the thread runs only on processors nothing else wants
};

}  // namespace platform::dokan
