// CallStateView: the contract state a dry run (a query or a gas estimate) works on. It is a
// private copy of the contract views the runtime publishes, taken for one request, with an
// overlay of that request's storage writes and deletes. Whatever the contract does lands in the
// copy and is dropped with it: the node's state, the published views and the database never
// change.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "core/base/bytes.h"
#include "rpc/rpc_state.h"
#include "vm/state_access.h"

namespace orvane::rpc {

class CallStateView final : public vm::ContractStateAccess {
 public:
  using StorageKey = std::pair<std::string, core::Bytes>;  // (contract address text, key)

  // Copies the storage, balance and metadata views, holding their three read locks together (in
  // that order) for the copy alone, so no view changes while it is taken. The writer replaces
  // one view at a time, so the three copies may still come from neighbouring publications.
  // Copies of concurrent requests are taken one after another, so the runtime's publication
  // never waits behind more than one of them.
  static CallStateView from_state(const RpcState& state);
  // A view over given contents, for callers that already hold copies.
  CallStateView(ContractStorageView storage, TextMap<core::u128> balances,
                TextMap<core::Bytes> codes);

  std::optional<core::Bytes> storage_read(const core::Address& contract,
                                          core::ByteSpan key) override;
  void storage_write(const core::Address& contract, core::ByteSpan key, core::Bytes value) override;
  void storage_delete(const core::Address& contract, core::ByteSpan key) override;
  bool storage_has(const core::Address& contract, core::ByteSpan key) override;
  core::Amount balance(const core::Address& address) override;
  // "insufficient balance: have {}, need {}" when the sender's copy holds less; nothing changes.
  vm::Result<void> transfer(const core::Address& from, const core::Address& to,
                            core::Amount amount) override;
  std::optional<core::Bytes> contract_code(const core::Address& address) override;

 private:
  ContractStorageView storage_;   // as copied; only read
  TextMap<core::u128> balances_;  // changed in place by transfers
  TextMap<core::Bytes> codes_;
  std::map<StorageKey, core::Bytes> writes_;
  std::set<StorageKey> deleted_;  // never shares a pair with writes_
};

}  // namespace orvane::rpc
