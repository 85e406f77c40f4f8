/*
 * Checks NewUUIDv4 through the random source it takes as an argument. Fixed supplies known bytes
 * so the exact text can be compared, a failing source shows how its error is passed on, and a call
 * without an argument is tested for shape and distinct results.
 */
#include "agent/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "agent/agent.h"

namespace brinmoor::agent {
namespace {

// The lambda holds its own copy of the bytes, so it can outlive the argument. A default Error
// means success here.
RandomSource Fixed(std::array<std::uint8_t, 16> bytes) {
  return [bytes](std::span<std::uint8_t> buf) {
    EXPECT_EQ(buf.size(), bytes.size());
    std::copy(bytes.begin(), bytes.end(), buf.begin());
    return Error();
  };
}

// Byte 6 keeps its low four bits under a 4, and byte 8 its low six under binary 10: in the last
// case 0x1f becomes 4f and 0x5a becomes 9a.
TEST(NewUUIDv4, SetsVersionAndVariantBits) {
  const struct {
    std::array<std::uint8_t, 16> bytes;
    std::string want;
  } cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xde, 0xad, 0xbe, 0xef, 0, 0, 0x1f, 0xa5, 0x5a, 0, 0, 0, 0, 0, 0, 0xc4},
       "deadbeef-0000-4fa5-9a00-0000000000c4"},
  };
  for (const auto& c : cases) {
    const Result<std::string> got = NewUUIDv4(Fixed(c.bytes));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(NewUUIDv4, FailingSourceFailsTheCall) {
  const Result<std::string> got =
      NewUUIDv4([](std::span<std::uint8_t>) { return Error("getrandom: no entropy", {}, ENOSYS); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "failed to make a random UUID: getrandom: no entropy");
  EXPECT_EQ(got.error().code(), ENOSYS);
}

TEST(NewUUIDv4, SystemSourceGivesDistinctValidIDs) {
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Result<std::string> got = NewUUIDv4();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(std::regex_match(*got, shape)) << *got;
    EXPECT_TRUE(ValidAgentID(*got)) << *got;
    seen.insert(*got);
  }
  // The set drops duplicates, so 200 entries mean that no ID came twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace brinmoor::agent
