#include "LinkedNodes.h"

#include <sys/stat.h>

#include <algorithm>

namespace platform::dokan {

uint64_t LinkedNodes::entry(uint64_t node, const fuse_attr& attr) {
  if (node == 0 || !S_ISREG(attr.mode)) return node;
  if (auto known = m_kernelOf.find(node); known != m_kernelOf.end()) {
    const uint64_t kernelNode = known->second;
    std::vector<Member>& members = m_groups.at(kernelNode).members;
    auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.node == node; });
    ++it->lookups;
    // The name just looked up is the likeliest to still have a path in libfuse.
    std::rotate(members.begin(), it, it + 1);
    return kernelNode;
  }
  auto numbered = m_byNumber.find(attr.ino);
  if (numbered == m_byNumber.end()) {
    // A file of one name needs no sharing, and cannot gain a name: the
    // mount makes no hard links.
    if (attr.nlink < 2) return node;
    m_kernelOf[node] = node;
    m_byNumber[attr.ino] = node;
    m_groups[node] = Group{attr.ino, {Member{node, 1, 0, 0}}};
    return node;
  }
  const uint64_t kernelNode = numbered->second;
  std::vector<Member>& members = m_groups.at(kernelNode).members;
  m_kernelOf[node] = kernelNode;
  members.insert(members.begin(), Member{node, 1, 0, 0});
  return kernelNode;
}

uint64_t LinkedNodes::serving(uint64_t kernelNode, size_t attempt) const {
  auto group = m_groups.find(kernelNode);
  if (group == m_groups.end()) return attempt == 0 ? kernelNode : 0;
  const std::vector<Member>& members = group->second.members;
  return attempt < members.size() ? members[attempt].node : 0;
}

bool LinkedNodes::settle(Member& member, std::vector<fuse_forget_one>* out) {
  const uint64_t now = member.opens == 0 ? member.owed : std::min(member.owed, member.lookups - 1);
  if (now != 0) {
    out->push_back({member.node, now});
    member.lookups -= now;
    member.owed -= now;
  }
  return member.lookups != 0;
}

void LinkedNodes::dropIfEmpty(uint64_t kernelNode) {
  auto group = m_groups.find(kernelNode);
  if (group == m_groups.end() || !group->second.members.empty()) return;
  auto numbered = m_byNumber.find(group->second.number);
  if (numbered != m_byNumber.end() && numbered->second == kernelNode) m_byNumber.erase(numbered);
  m_groups.erase(group);
}

void LinkedNodes::forget(uint64_t kernelNode, uint64_t count, std::vector<fuse_forget_one>* out) {
  auto group = m_groups.find(kernelNode);
  if (group == m_groups.end()) {
    out->push_back({kernelNode, count});
    return;
  }
  std::vector<Member>& members = group->second.members;
  // Nodes without an open handle give theirs first, the kernel's own id's
  // node last, so that the nodes that must live on are the fewest.
  auto order = [&](const Member& m) { return m.opens != 0 ? 2 : m.node == kernelNode ? 1 : 0; };
  for (int pass = 0; pass < 3 && count != 0; ++pass) {
    for (Member& m : members) {
      if (order(m) != pass || count == 0) continue;
      const uint64_t take = std::min(count, m.lookups - m.owed);
      m.owed += take;
      count -= take;
    }
  }
  // What is left over was never counted here, and no node of libfuse's
  // could take it without being freed under the kernel: it is dropped.
  for (auto it = members.begin(); it != members.end();) {
    if (settle(*it, out)) {
      ++it;
    } else {
      m_kernelOf.erase(it->node);
      it = members.erase(it);
    }
  }
  dropIfEmpty(kernelNode);
}

LinkedNodes::Member* LinkedNodes::member(uint64_t kernelNode, uint64_t node) {
  auto group = m_groups.find(kernelNode);
  if (group == m_groups.end()) return nullptr;
  for (Member& m : group->second.members) {
    if (m.node == node) return &m;
  }
  return nullptr;
}

void LinkedNodes::opened(uint64_t kernelNode, uint64_t node) {
  if (Member* m = member(kernelNode, node)) ++m->opens;
}

void LinkedNodes::released(uint64_t kernelNode, uint64_t node, std::vector<fuse_forget_one>* out) {
  Member* m = member(kernelNode, node);
  if (!m || m->opens == 0) return;
  --m->opens;
  if (settle(*m, out)) return;
  m_kernelOf.erase(node);
  std::vector<Member>& members = m_groups.at(kernelNode).members;
  members.erase(members.begin() + (m - members.data()));
  dropIfEmpty(kernelNode);
}

void LinkedNodes::unentry(uint64_t node, bool opened) {
  auto known = m_kernelOf.find(node);
  if (known == m_kernelOf.end()) return;
  const uint64_t kernelNode = known->second;
  Member* m = member(kernelNode, node);
  if (!m || m->lookups <= m->owed) return;
  if (opened && m->opens != 0) --m->opens;
  if (--m->lookups != 0) return;
  m_kernelOf.erase(known);
  std::vector<Member>& members = m_groups.at(kernelNode).members;
  members.erase(members.begin() + (m - members.data()));
  dropIfEmpty(kernelNode);
}

void LinkedNodes::lastNameGone(uint64_t number) { m_byNumber.erase(number); }

}  // namespace platform::dokan
