#include "rpc/methods/call_state_view.h"

#include <mutex>

#include <fmt/format.h>

namespace orvane::rpc {
namespace {

CallStateView::StorageKey pair_of(const core::Address& contract, core::ByteSpan key) {
  return {contract.to_string(), core::Bytes(key.begin(), key.end())};
}

}  // namespace

CallStateView::CallStateView(ContractStorageView storage, TextMap<core::u128> balances,
                             TextMap<core::Bytes> codes)
    : storage_(std::move(storage)), balances_(std::move(balances)), codes_(std::move(codes)) {}

CallStateView CallStateView::from_state(const RpcState& state) {
  // One copy at a time. The views' locks let new readers join while others still read, so
  // copies overlapping back to back on many connection threads could keep the runtime's
  // publication waiting for as long as the queries come; taken in turn, the locks fall free
  // after each copy and a waiting publication waits for one copy at most.
  static std::mutex one_copy_at_a_time;
  const std::lock_guard copying(one_copy_at_a_time);
  return state.contract_storage->read([&](const ContractStorageView& storage) {
    return state.contract_balances->read([&](const TextMap<core::u128>& balances) {
      return state.contract_metas->read([&](const TextMap<core::ContractMeta>& metas) {
        TextMap<core::Bytes> codes;
        for (const auto& [address, meta] : metas)
          codes.emplace_hint(codes.end(), address, meta.code);
        return CallStateView(storage, balances, std::move(codes));
      });
    });
  });
}

std::optional<core::Bytes> CallStateView::storage_read(const core::Address& contract,
                                                       core::ByteSpan key) {
  const StorageKey wanted = pair_of(contract, key);
  if (const auto written = writes_.find(wanted); written != writes_.end()) return written->second;
  if (deleted_.contains(wanted)) return std::nullopt;
  const auto stored = storage_.find(wanted.first);
  if (stored == storage_.end()) return std::nullopt;
  const auto value = stored->second.find(wanted.second);
  if (value == stored->second.end()) return std::nullopt;
  return value->second;
}

void CallStateView::storage_write(const core::Address& contract, core::ByteSpan key,
                                  core::Bytes value) {
  StorageKey pair = pair_of(contract, key);
  deleted_.erase(pair);
  writes_.insert_or_assign(std::move(pair), std::move(value));
}

void CallStateView::storage_delete(const core::Address& contract, core::ByteSpan key) {
  StorageKey pair = pair_of(contract, key);
  writes_.erase(pair);
  deleted_.insert(std::move(pair));
}

bool CallStateView::storage_has(const core::Address& contract, core::ByteSpan key) {
  return storage_read(contract, key).has_value();
}

core::Amount CallStateView::balance(const core::Address& address) {
  const auto found = balances_.find(address.to_string());
  return core::Amount{found == balances_.end() ? core::u128{0} : found->second};
}

vm::Result<void> CallStateView::transfer(const core::Address& from, const core::Address& to,
                                         core::Amount amount) {
  const std::string from_text = from.to_string();
  const auto found = balances_.find(from_text);
  const core::u128 have = found == balances_.end() ? 0 : found->second;
  if (have < amount.value) {
    return std::unexpected(vm::SandboxError::fault(
        fmt::format("insufficient balance: have {}, need {}", core::u128_to_decimal(have),
                    core::u128_to_decimal(amount.value))));
  }
  balances_[from_text] -= amount.value;
  // The sender's share is already taken, so a transfer to itself gives the amount back.
  core::u128& receiver = balances_[to.to_string()];
  receiver = core::saturating_add(receiver, amount.value);
  return {};
}

std::optional<core::Bytes> CallStateView::contract_code(const core::Address& address) {
  const auto found = codes_.find(address.to_string());
  if (found == codes_.end()) return std::nullopt;
  return found->second;
}

}  // namespace orvane::rpc
