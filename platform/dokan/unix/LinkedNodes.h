#pragma once
// One FUSE node id for all names of a hard-linked file.
//
// libfuse's high-level layer keeps a node for each name, so the kernel would
// keep an inode, a page cache and cached attributes for each name of one
// file: what was written through one name would be read through another at
// the old size until the attributes time out. The request loop therefore
// hands the kernel one node id for every name of a regular file (the node of
// the name looked up first), and serves each request on that id through one
// of libfuse's nodes for the file. Folders keep a node id for each name: a
// folder reached by two names (a damaged volume's loop) would otherwise be
// one folder with two parents, which the kernel refuses.
//
// libfuse counts the lookups of each of its nodes, and frees a node (and
// aborts on an id it does not know) once the kernel forgets them all. The
// kernel forgets the lookups of the shared id in one sum, which is handed
// back to libfuse's nodes one by one; a node with a handle still open keeps
// one lookup until its last release, since libfuse releases a handle on the
// node it was opened on.
#include <linux/fuse.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace platform::dokan {

class LinkedNodes {
 public:
  bool empty() const { return m_groups.empty(); }

  // An entry in a reply names libfuse's node `node` with these attributes
  // (attr.ino is the volume's number of the object); the node id the kernel
  // is to get for it, counted as one lookup of `node`.
  uint64_t entry(uint64_t node, const fuse_attr& attr);
  // A reply that counted a lookup of `node` (and, when `opened`, opened a
  // handle on it) did not reach the kernel: libfuse forgets and releases
  // them itself.
  void unentry(uint64_t node, bool opened);
  // The `attempt`-th of libfuse's nodes that may serve a request on the
  // kernel's node id, the most recently looked up first; 0 when there is no
  // other. An id of one name only is served by itself.
  uint64_t serving(uint64_t kernelNode, size_t attempt) const;
  bool shared(uint64_t kernelNode) const { return m_groups.count(kernelNode) != 0; }
  // The kernel forgets `count` lookups of its node id: the lookups libfuse
  // is to forget now go to `out`.
  void forget(uint64_t kernelNode, uint64_t count, std::vector<fuse_forget_one>* out);
  // A handle of the kernel's node id was opened on libfuse's `node`, or released.
  void opened(uint64_t kernelNode, uint64_t node);
  void released(uint64_t kernelNode, uint64_t node, std::vector<fuse_forget_one>* out);
  // The file of this number lost its last name: a later object of the same
  // number (the volume may reuse it once the file is gone) is another file.
  void lastNameGone(uint64_t number);

 private:
  struct Member {
    uint64_t node;
    uint64_t lookups;  // what libfuse counts for the node
    uint64_t owed;     // forgotten by the kernel, not yet handed to libfuse
    uint32_t opens;
  };
  struct Group {
    uint64_t number;
    std::vector<Member> members;  // the most recently looked up first
  };

  // Hands the member's owed lookups to libfuse as far as its opens allow;
  // false when the member is gone then.
  static bool settle(Member& member, std::vector<fuse_forget_one>* out);
  void dropIfEmpty(uint64_t kernelNode);
  Member* member(uint64_t kernelNode, uint64_t node);

  std::unordered_map<uint64_t, Group> m_groups;        // by the kernel's node id
  std::unordered_map<uint64_t, uint64_t> m_byNumber;   // a file's number → the kernel's node id
  std::unordered_map<uint64_t, uint64_t> m_kernelOf;   // libfuse's node → the kernel's node id
};

}  // namespace platform::dokan
