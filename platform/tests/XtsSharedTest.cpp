// Large AES-XTS decryptions shared among the process's threads: the same bytes
// as unit by unit on the caller's thread, whatever the run's length against
// the pieces it is cut into, and several callers at once, each with its own
// key, objects made and dropped while the threads work for others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "platform/Crypto.h"

using platform::crypto::kXtsUnitBytes;
using platform::crypto::Xts;

namespace {

std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Encrypted one unit per call, the way no run is ever shared.
std::vector<uint8_t> SealUnitByUnit(Xts& xts, uint64_t firstUnit, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> sealed(plain.size());
  for (size_t at = 0; at < plain.size(); at += kXtsUnitBytes)
    EXPECT_TRUE(xts.encrypt(firstUnit + at / kXtsUnitBytes, plain.data() + at, sealed.data() + at, kXtsUnitBytes));
  return sealed;
}

}  // namespace

// The threads take part however busy the machine running the tests is.
class XtsShared : public ::testing::Test {
 protected:
  void SetUp() override { platform::crypto::shareLargeDecryptions(platform::crypto::Sharing::kAlways); }
  void TearDown() override { platform::crypto::shareLargeDecryptions(platform::crypto::Sharing::kWhenCoresAreFree); }
};

TEST_F(XtsShared, LongRunsGiveTheBytesOfUnitByUnitDecryption) {
  const std::vector<uint8_t> key = Noise(64, 1);
  auto xts = Xts::create(key);
  ASSERT_NE(xts, nullptr);
  constexpr uint64_t kFirst = 0x123456789ULL;
  const std::vector<uint8_t> plain = Noise((1 << 20) + 3 * kXtsUnitBytes, 2);
  const std::vector<uint8_t> sealed = SealUnitByUnit(*xts, kFirst, plain);
  // Just under, at and over the size that is shared; a piece cut short; a megabyte and a bit.
  for (const size_t bytes : {Xts::kSharedBytes - kXtsUnitBytes, Xts::kSharedBytes, Xts::kSharedBytes + kXtsUnitBytes,
                             200 * 1024 + 3 * kXtsUnitBytes, plain.size()}) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> run(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(bytes));
    ASSERT_TRUE(xts->decrypt(kFirst, run.data(), run.data(), bytes));
    EXPECT_TRUE(std::equal(run.begin(), run.end(), plain.begin()));
    // Into another buffer, as the caller may ask.
    std::vector<uint8_t> into(bytes);
    ASSERT_TRUE(xts->decrypt(kFirst, sealed.data(), into.data(), bytes));
    EXPECT_EQ(into, run);
  }
  // Runs begun one after another, at their own units, and waited for once.
  std::vector<uint8_t> copy = sealed;
  const size_t cuts[] = {0, 100 * kXtsUnitBytes, 101 * kXtsUnitBytes, 700 * kXtsUnitBytes, copy.size()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i)
    ASSERT_TRUE(xts->beginDecrypt(kFirst + cuts[i] / kXtsUnitBytes, copy.data() + cuts[i], cuts[i + 1] - cuts[i]));
  EXPECT_FALSE(xts->beginDecrypt(kFirst, copy.data(), 1000)) << "part of a unit is refused and nothing begun";
  ASSERT_TRUE(xts->finishDecrypts());
  EXPECT_EQ(copy, plain);
  EXPECT_TRUE(xts->finishDecrypts()) << "nothing left to wait for";
}

TEST_F(XtsShared, CallersAtOnceEachGetTheirOwnKeysBytes) {
  constexpr int kCallers = 4, kRounds = 6;
  const std::vector<uint8_t> plain = Noise(3 * 96 * 1024, 3);
  std::vector<std::thread> callers;
  std::vector<int> wrong(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        // A fresh object each round: one is dropped as soon as its runs are done.
        const std::vector<uint8_t> key = Noise(c % 2 ? 32 : 64, 100 + static_cast<uint32_t>(c));
        auto xts = Xts::create(key);
        if (!xts) {
          ++wrong[c];
          return;
        }
        const uint64_t first = static_cast<uint64_t>(c) << 40;
        std::vector<uint8_t> data = SealUnitByUnit(*xts, first, plain);
        if (round % 2) {
          if (!xts->decrypt(first, data.data(), data.data(), data.size())) ++wrong[c];
        } else {
          const size_t third = data.size() / 3;
          for (size_t at = 0; at < data.size(); at += third)
            if (!xts->beginDecrypt(first + at / kXtsUnitBytes, data.data() + at, third)) ++wrong[c];
          if (!xts->finishDecrypts()) ++wrong[c];
        }
        if (data != plain) ++wrong[c];
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(kCallers, 0));
}
