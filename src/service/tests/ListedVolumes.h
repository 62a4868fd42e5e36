#pragma once
// The service's list of groups and volumes as a client reads it, for the
// service tests that check the records.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/Guid.h"
#include "common/PipeReplies.h"
#include "common/tests/ServiceHarness.h"

namespace service_test {

inline ListReply listReply() {
  std::vector<uint8_t> reply;
  EXPECT_TRUE(ServiceRoot::transact(ServiceRoot::listRequest(), reply));
  return ListReply::decode(reply).value_or(ListReply{});
}

// The groups in which two records share a GUID (a request could not tell them apart).
inline std::vector<std::u16string> groupsWithSharedGuids(const ListReply& list) {
  std::vector<std::u16string> shared;
  for (const auto& group : list.groups) {
    std::set<std::u16string> guids;
    for (const auto& volume : group.volumes) guids.insert(guidToString(volume.volumeGuid));
    if (guids.size() != group.volumes.size()) shared.push_back(guidToString(group.record.groupGuid));
  }
  return shared;
}

}  // namespace service_test
