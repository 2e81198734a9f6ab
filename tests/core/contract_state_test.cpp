// Contract code digests, derived addresses and the snapshot blob of the contract maps.

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/sha256.h"
#include "core/records/contract.h"
#include "fixtures/bytes.h"
#include "fixtures/values.h"

namespace orvane::core {
namespace {

using fixtures::account;
using fixtures::contract_at;
using fixtures::raw;
using fixtures::text_bytes;

// The expected text is the digest in lowercase hex behind a 0x prefix, so this fixes the printed
// form of the hash as well as its value.
TEST(ContractState, CodeHashIsSha256OfTheCode) {
  // SHA-256 of "abc".
  EXPECT_EQ(contract_code_hash(text_bytes("abc")).to_string(),
            "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The message is the deployer's 42 bytes, then the nonce least significant byte first.
TEST(ContractState, DerivedAddressHashesDeployerAndNonce) {
  const core::Address deployer = account(0x42);
  core::Bytes message = raw(deployer);
  // 257 is 0x0101, so the two low bytes are set and the other six are zero. The nonce takes its
  // full eight bytes in the hashed message, which gives 42 + 8 = 50 bytes.
  const core::Bytes nonce_le = {0x01, 0x01, 0, 0, 0, 0, 0, 0};  // 257
  message.insert(message.end(), nonce_le.begin(), nonce_le.end());
  ASSERT_EQ(message.size(), 50u);
  const core::Address derived = derive_contract_address(deployer, 257);
  EXPECT_EQ(derived, core::Address::new_contract(core::sha256(message).bytes, 0));
  EXPECT_EQ(derived.version(), 1);
  EXPECT_EQ(derived.type(), 0x08);
  EXPECT_TRUE(derived.to_string().starts_with("ovk1"));
  EXPECT_TRUE(core::Address::from_slice(derived.bytes).has_value());

  EXPECT_EQ(derive_contract_address(deployer, 1), derive_contract_address(deployer, 1));
  // Nonce 1 is laid out as 01 00 and then zeros, nonce 256 as 00 01 and then zeros. The byte
  // values are the same, so the digest has to depend on their positions.
  EXPECT_NE(derive_contract_address(deployer, 1), derive_contract_address(deployer, 256));
  EXPECT_NE(derive_contract_address(deployer, 1), derive_contract_address(account(0x43), 1));
}

// Builds a record whose code is three copies of the tag and whose hash really is the digest of
// that code. Deposit, nonce and interface bytes keep their defaults.
core::ContractMeta meta(std::uint8_t tag) {
  core::ContractMeta m;
  m.code = core::Bytes(3, tag);
  m.code_hash = core::sha256(m.code);
  m.owner = account(tag);
  m.created_height = tag;
  return m;
}

TEST(ContractState, EmptyMapsGiveAnEmptyBlob) {
  const core::ContractStateBlob blob = contract_state_blob_from_maps({}, {});
  EXPECT_TRUE(blob.contracts.empty());
  EXPECT_TRUE(blob.kv.empty());
  EXPECT_TRUE(blob.logs.empty());
}

TEST(ContractState, BlobRoundTripKeepsTheRowsAndDropsLogs) {
  ContractMap contracts{{contract_at(1), meta(1)}, {contract_at(2), meta(2)}};
  // The key "a" appears under both contracts with different values, so dropping the contract from
  // the storage key would merge two of these three rows.
  ContractStorageMap storage{{{contract_at(1), text_bytes("a")}, text_bytes("x")},
                             {{contract_at(1), text_bytes("b")}, text_bytes("y")},
                             {{contract_at(2), text_bytes("a")}, text_bytes("z")}};
  core::ContractStateBlob blob = contract_state_blob_from_maps(contracts, storage);
  EXPECT_EQ(blob.contracts.size(), 2u);
  EXPECT_EQ(blob.kv.size(), 3u);
  EXPECT_TRUE(blob.logs.empty());
  // The maps have no place for logs, so one is added by hand; converting back must accept the blob
  // and still return both maps unchanged.
  blob.logs.push_back(core::ContractLog{contract_at(1), {}, text_bytes("log"), 5});
  auto [back_contracts, back_storage] = contract_state_blob_to_maps(blob);
  EXPECT_EQ(back_contracts, contracts);
  EXPECT_EQ(back_storage, storage);
}

TEST(ContractState, LaterRowsReplaceEarlierOnes) {
  core::ContractStateBlob blob;
  blob.contracts = {{contract_at(1), meta(1)}, {contract_at(1), meta(9)}};
  // The row of contract 2 sits between the two of contract 1 and uses the same key bytes.
  // Replacement goes by contract and key together, so three rows become two entries and "second"
  // wins.
  blob.kv = {{contract_at(1), text_bytes("k"), text_bytes("first")},
             {contract_at(2), text_bytes("k"), text_bytes("other")},
             {contract_at(1), text_bytes("k"), text_bytes("second")}};
  auto [contracts, storage] = contract_state_blob_to_maps(blob);
  ASSERT_EQ(contracts.size(), 1u);
  EXPECT_EQ(contracts.at(contract_at(1)), meta(9));
  ASSERT_EQ(storage.size(), 2u);
  EXPECT_EQ(storage.at({contract_at(1), text_bytes("k")}), text_bytes("second"));
}

}  // namespace
}  // namespace orvane::core
