// The fee of a governance action: the node never picks coins for it. The client names the
// outputs, each must be one the runtime lists as spendable for the sender, and what they hold
// beyond the burn and the lock goes back to the sender as change.
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "governance/supply.h"
#include "rpc/methods/governance.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first listed position of each (hash text, index) pair, the hash compared without regard to
// ASCII case: a long fee list is then checked in time linear in both lists.
class ListedOutputs {
 public:
  explicit ListedOutputs(std::vector<RpcUtxo> listed) : listed_(std::move(listed)) {
    for (std::size_t i = 0; i < listed_.size(); ++i) {
      first_.try_emplace(key(listed_[i].tx_hash, listed_[i].output_index), i);
    }
  }

  const RpcUtxo* find(std::string_view hash_text, std::uint32_t index) const {
    const auto found = first_.find(key(hash_text, index));
    return found == first_.end() ? nullptr : &listed_[found->second];
  }

 private:
  static std::string key(std::string_view hash_text, std::uint32_t index) {
    return fmt::format("{}:{}", ascii_lower(hash_text), index);
  }

  std::vector<RpcUtxo> listed_;
  std::unordered_map<std::string, std::size_t> first_;
};

std::unexpected<RpcError> refused(RpcError error) { return std::unexpected(std::move(error)); }

}  // namespace

std::expected<core::Transaction, RpcError> select_governance_fee_input(
    const Shared<TextMap<RpcUtxoList>>& spendable_utxos, core::Transaction transaction,
    const core::Address& sender, std::span<const nlohmann::json> fee_inputs,
    const std::optional<core::TxOutput>& lock_output, core::u128 burn_amount) {
  if (fee_inputs.empty()) {
    return refused(
        rule_refusal("Governance action requires selecting a fee UTXO (burns 1 ORVANE)"));
  }
  const std::string sender_text = sender.to_string();
  const ListedOutputs listed(listed_outputs(spendable_utxos, sender_text));

  core::u128 selected = 0;
  for (const nlohmann::json& fee : fee_inputs) {
    const nlohmann::json* hash_value = member(fee, "prev_tx_hash");
    if (!hash_value || !hash_value->is_string()) {
      return refused(invalid_params("Invalid fee UTXO: missing prev_tx_hash"));
    }
    const nlohmann::json* index_value = member(fee, "output_index");
    const auto index = index_value ? param_u64(*index_value) : std::nullopt;
    if (!index) return refused(invalid_params("Invalid fee UTXO: missing output_index"));
    const std::string& hash_text = hash_value->get_ref<const std::string&>();
    const auto output_index = static_cast<std::uint32_t>(*index);
    const RpcUtxo* utxo = listed.find(hash_text, output_index);
    if (!utxo) {
      return refused(rule_refusal(fmt::format("Fee UTXO {}:{} is not an unspent output of {}",
                                              hash_text, output_index, sender_text)));
    }
    const auto amount = parse_u128_plus(utxo->amount);
    if (!amount) return refused(rule_refusal("Invalid fee UTXO amount"));
    selected = core::saturating_add(selected, *amount);
    const auto hash = core::parse_hash_hex(hash_text);
    if (!hash) return refused(invalid_params("Invalid fee UTXO hash"));
    transaction = std::move(transaction).with_input({*hash, output_index, {}});
  }

  const core::u128 lock = lock_output ? lock_output->amount.value : 0;
  const core::u128 need = core::saturating_add(burn_amount, lock);
  if (selected < need) {
    return refused(rule_refusal(fmt::format(
        "Insufficient funds for governance action: need {} raw ({} raw burn + {} lock), selected {} raw units",
        core::u128_to_decimal(need), core::u128_to_decimal(burn_amount),
        core::u128_to_decimal(lock), core::u128_to_decimal(selected))));
  }
  transaction = std::move(transaction)
                    .with_output({governance::burn_address(), core::Amount{burn_amount}, {}});
  if (lock_output) transaction = std::move(transaction).with_output(*lock_output);
  if (selected != need)
    transaction = std::move(transaction).with_output({sender, core::Amount{selected - need}, {}});
  return transaction;
}

}  // namespace orvane::rpc
