#include "core/crypto/keyed_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <unordered_set>

namespace orvane::core {
namespace {

// Addresses a sender can write without any key: the same leading payload bytes, so any hash of a
// fixed slice of them would put all of them in one bucket.
Address crafted(std::uint32_t n) {
  AddressPayload payload{};
  payload.fill(0x5a);
  payload[28] = static_cast<std::uint8_t>(n);
  payload[29] = static_cast<std::uint8_t>(n >> 8);
  payload[30] = static_cast<std::uint8_t>(n >> 16);
  return Address::account_from_payload(payload);
}

TEST(KeyedHash, CraftedAddressesSpreadOverTheBucketsOfATable) {
  constexpr std::uint32_t kAddresses = 4096;
  std::set<std::uint64_t> low_bits;  // bucket indices of a table of 65,536 buckets
  std::set<std::uint64_t> values;
  for (std::uint32_t n = 0; n < kAddresses; ++n) {
    const Address address = crafted(n);
    const std::uint64_t value = AddressKeyedHash{}(address);
    EXPECT_EQ(value, AddressKeyedHash{}(address));
    values.insert(value);
    low_bits.insert(value & 0xffff);
  }
  EXPECT_EQ(values.size(), kAddresses);
  // 4,096 keys thrown at random into 65,536 buckets land in about 3,970 of them.
  EXPECT_GT(low_bits.size(), 3800u);

  std::unordered_set<Address, AddressKeyedHash> table;
  for (std::uint32_t n = 0; n < kAddresses; ++n) table.insert(crafted(n));
  std::size_t largest = 0;
  for (std::size_t b = 0; b < table.bucket_count(); ++b)
    largest = std::max(largest, table.bucket_size(b));
  EXPECT_LT(largest, 12u);
}

}  // namespace
}  // namespace orvane::core
