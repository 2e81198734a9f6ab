/*
 * Gives a contract run its state from three public maps, which a test can fill before the run and
 * inspect afterwards. The storage methods all look up the pair of contract address and key bytes,
 * so two contracts can use the same key without clashing. Writes and transfers change the maps at
 * once and keep no undo record, so rolling back a failed run is up to the caller.
 */
#pragma once
// An in-memory ContractStateAccess for the VM's tests: storage, balances and deployed code in
// ordered maps, and a transfer that refuses to overdraw.

#include <map>
#include <string>
#include <utility>

#include "vm/state_access.h"

namespace orvane::vm::testing {

class MemoryState : public ContractStateAccess {
 public:
  std::map<std::pair<core::Address, core::Bytes>, core::Bytes> storage;
  std::map<core::Address, core::u128> balances;
  std::map<core::Address, core::Bytes> code;

  std::optional<core::Bytes> storage_read(const core::Address& contract,
                                          core::ByteSpan key) override {
    auto it = storage.find({contract, core::Bytes(key.begin(), key.end())});
    if (it == storage.end()) return std::nullopt;
    return it->second;
  }
  void storage_write(const core::Address& contract, core::ByteSpan key,
                     core::Bytes value) override {
    // Replaces an existing value. An empty value is still an entry: storage_has then reports true,
    // unlike after storage_delete.
    storage.insert_or_assign({contract, core::Bytes(key.begin(), key.end())}, std::move(value));
  }
  void storage_delete(const core::Address& contract, core::ByteSpan key) override {
    storage.erase({contract, core::Bytes(key.begin(), key.end())});
  }
  bool storage_has(const core::Address& contract, core::ByteSpan key) override {
    return storage.contains({contract, core::Bytes(key.begin(), key.end())});
  }
  core::Amount balance(const core::Address& address) override {
    auto it = balances.find(address);
    // An unknown address reads as 0 and, unlike with operator[], gains no entry.
    return core::Amount{it == balances.end() ? 0 : it->second};
  }
  Result<void> transfer(const core::Address& from, const core::Address& to,
                        core::Amount amount) override {
    // Checked before either balance changes, so a refusal moves nothing; with 100 held, 11 leaves
    // 89 and 101 is refused. operator[] adds a zero entry for an unknown sender.
    if (balances[from] < amount.value)
      return std::unexpected(SandboxError::fault("insufficient balance"));
    balances[from] -= amount.value;
    balances[to] += amount.value;
    return {};
  }
  std::optional<core::Bytes> contract_code(const core::Address& address) override {
    auto it = code.find(address);
    if (it == code.end()) return std::nullopt;
    return it->second;
  }

  // Test conveniences.
  std::optional<std::string> text_at(const core::Address& contract, std::string_view key) {
    auto v = storage_read(
        contract, core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    if (!v) return std::nullopt;
    return std::string(v->begin(), v->end());
  }
  void put_text(const core::Address& contract, std::string_view key, std::string_view value) {
    storage_write(contract,
                  core::ByteSpan(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                  core::Bytes(value.begin(), value.end()));
  }
};

}  // namespace orvane::vm::testing
