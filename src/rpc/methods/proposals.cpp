// Proposals and votes. Both are checked against the node's published views, completed from the
// fee outputs the client names and handed to two-phase signing; the governance ledger judges
// them again once a block carries them.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "core/rules/lock_data.h"
#include "governance/governance_ledger.h"
#include "governance/governance_transactions.h"
#include "governance/staking_vault.h"
#include "rpc/methods/governance.h"
#include "rpc/methods/signing.h"
#include "rpc/params.h"

namespace orvane::rpc {
namespace {

using core::TransactionType;

// Shortens the error returns: every early exit below hands its RpcError through here, so it
// converts to whatever expected type the caller returns.
std::unexpected<RpcError> refused(RpcError error) { return std::unexpected(std::move(error)); }

// One code point from the front of valid UTF-8 text (the JSON reader admits nothing else).
char32_t next_code_point(std::string_view& text) {
  // Needs a non-empty text, since the first byte is read at once. That byte gives the sequence
  // length, and the mask keeps its payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For E3 80 80 the length is 3 and the lead gives 3; the two following bytes shift it to
  // 0xC0 and then to 0x3000, the ideographic space.
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t point = length == 1 ? lead : lead & (0x3F >> (length - 1));
  // The second bound stops a sequence cut off by the end of the text from being read past it;
  // remove_prefix is clamped for the same reason. At least one byte is removed per call, which is
  // what makes the loop in is_blank end.
  for (std::size_t i = 1; i < length && i < text.size(); ++i) {
    point = (point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  text.remove_prefix(std::min(length, text.size()));
  return point;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An empty text counts as blank, so a title of "" and one made of spaces get the same refusal.
bool is_blank(std::string_view text) {
  while (!text.empty()) {
    if (!is_white_space(next_code_point(text))) return false;
  }
  return true;
}

// The span points into params itself and copies nothing, so it must not outlive them. A missing or
// non-array parameter gives an empty list rather than an error.
std::span<const nlohmann::json> fee_list(const Params& params, std::size_t at) {
  if (at >= params.size() || !params[at].is_array()) return {};
  const auto& list = params[at].get_ref<const nlohmann::json::array_t&>();
  return {list.data(), list.size()};
}

// A missing parameter and one that param_u64 cannot read both give none, which leaves the default
// to the caller.
std::optional<std::uint64_t> number_param(const Params& params, std::size_t at) {
  return at < params.size() ? param_u64(params[at]) : std::nullopt;
}

// The parser's own error is dropped here; callers answer with a text that says which address was
// wrong.
std::optional<core::Address> address_param(const Params& params, std::size_t at) {
  const std::string* text = param_text(params, at);
  if (!text) return std::nullopt;
  auto address = core::Address::from_str(*text);
  return address ? std::optional(*address) : std::nullopt;
}

// The transaction is stamped from the system clock on each call, so the one built again in phase 2
// can differ from the one the wallet signed. That is why submit_signed_transaction takes the
// request's "raw" back.
core::Transaction governance_transaction(TransactionType kind, const core::Address& sender) {
  core::Transaction tx = core::Transaction::make(core::system_clock()).with_type(std::move(kind));
  tx.sender = sender;
  return tx;
}

// The signing request gains the method's own keys; the signed answer and errors pass unchanged.
MethodResult finish(const RpcState& state, const core::Transaction& tx, const Params& params,
                    const nlohmann::json& extra) {
  // The key "raw" tells the phases apart: signing_request writes it, while the answer for a queued
  // transaction holds only "txHash".
  auto answer = submit_signed_transaction(state, tx, params);
  if (answer && answer->is_object() && answer->contains("raw")) answer->update(extra);
  return answer;
}

// Gives none when the proposer may go on and the refusal otherwise. The balance comes from the
// published view, keyed by the address text.
std::optional<RpcError> proposer_balance_refusal(const RpcState& state,
                                                 const core::Address& proposer) {
  // Below this height the balance rule does not apply yet, so the view is not even read.
  if (state.chain_height->get() < governance::kProposalBalanceFromHeight) return std::nullopt;
  const std::string key = proposer.to_string();
  // An address missing from the view and a balance text that does not parse both count as 0 coins.
  const double balance = state.balances->read([&](const TextMap<std::string>& view) {
    const auto found = view.find(key);
    return found == view.end() ? 0.0 : parse_f64(found->second).value_or(0.0);
  });
  // The comparison is strict: a balance of exactly the minimum is still refused, in line with
  // "above" in the message.
  if (balance > kProposalMinimumCoins) return std::nullopt;
  return rule_refusal(fmt::format(
      "Proposal submission requires an available balance above {:.0f} ORVANE (currently {:.2f} ORVANE)",
      kProposalMinimumCoins, balance));
}

struct ProposalWindow {
  std::uint64_t created_height = 0;
  std::uint64_t voting_end_height = 0;
};

// The key must already be in lower case, because only the stored id is lowered in the comparison;
// submit_vote prepares it that way. Proposals without a text id are skipped, and the first match
// is taken.
std::optional<ProposalWindow> find_proposal_window(const RpcState& state, const std::string& key) {
  return state.proposals->read(
      [&](const std::vector<nlohmann::json>& proposals) -> std::optional<ProposalWindow> {
        for (const nlohmann::json& proposal : proposals) {
          const nlohmann::json* id = member(proposal, "proposalId");
          if (!id || !id->is_string()) continue;
          const std::string& text = id->get_ref<const std::string&>();
          // The sizes are compared first because std::equal walks the whole stored id and would
          // read past the end of a shorter key.
          const bool same = text.size() == key.size() &&
                            std::equal(text.begin(), text.end(), key.begin(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) == b;
                            });
          if (!same) continue;
          // A height that is missing or unreadable becomes 0. With a votingEndHeight of 0,
          // submit_vote treats the vote as closed at any height above 0.
          const auto height_of = [&](std::string_view name) {
            const nlohmann::json* value = member(proposal, name);
            return value ? param_u64(*value).value_or(0) : 0;
          };
          return ProposalWindow{height_of("createdHeight"), height_of("votingEndHeight")};
        }
        return std::nullopt;
      });
}

constexpr std::string_view kProposalKindRefusal =
    "Invalid proposal kind: expected a whole number 0 to 255 (0 treasury, 1 parameter change, 3 "
    "ecosystem grant, 4 team address; 2 and 5 to 255 are decided by their vote alone)";

}  // namespace

// The parameters are positional: kind, title, description, duration, proposer, execution data, fee
// outputs. The checks run before any fee output is selected, so a refused proposal never reaches
// signing.
MethodResult submit_proposal(const RpcState& state, const Params& params) {
  // A kind that is not a whole number 0 to 255 was read as kind 0, a treasury proposal: the
  // caller would sign a proposal other than the one asked for.
  if (params.empty() || !params[0].is_number_integer() || params[0].get<std::int64_t>() < 0 ||
      params[0].get<std::int64_t>() > 255) {
    return refused(invalid_params(std::string(kProposalKindRefusal)));
  }
  // The check above leaves only 0 to 255, so the cast loses nothing. An unsigned number beyond the
  // signed 64-bit range turns negative in that check and is refused too.
  const auto kind = static_cast<std::uint8_t>(params[0].get<std::int64_t>());
  const std::string* title = param_text(params, 1);
  const std::string* description = param_text(params, 2);
  const std::uint64_t duration = number_param(params, 3).value_or(kDefaultVotingDurationBlocks);
  const auto proposer = params.size() < 5 ? std::nullopt : address_param(params, 4);
  if (!proposer) return refused(invalid_params("Invalid proposer address"));
  core::Bytes execution_data;
  if (const std::string* text = param_text(params, 5)) {
    execution_data = core::decode_hex(strip_hex_prefixes(*text)).value_or(core::Bytes{});
  }
  if (!title || is_blank(*title)) return refused(invalid_params("Title is required"));
  if (auto refusal = proposer_balance_refusal(state, *proposer))
    return refused(std::move(*refusal));
  if (governance::is_team_only_kind(kind) && *proposer != core::team_address()) {
    return refused(RpcError{
        kTeamOnlyProposalCode,
        "Only the team address can submit treasury / ecosystem-grant / team-address proposals"});
  }

  // The title is dereferenced here, which the "Title is required" check above makes valid; the
  // description may be absent and then becomes an empty text.
  const governance::ChainProposalData data{kind, *title, description ? *description : std::string(),
                                           duration, std::move(execution_data)};
  core::Bytes payload = data.to_bytes();
  // The id is derived from the proposer and the serialized payload, so it must be computed before
  // the payload is moved into the transaction below.
  const core::Hash id = governance::proposal_id(*proposer, payload);
  auto tx = select_governance_fee_input(
      state.spendable_utxos,
      governance_transaction(TransactionType::GovernanceProposal{std::move(payload)}, *proposer),
      *proposer, fee_list(params, 6), std::nullopt, kProposalBurn);
  if (!tx) return refused(std::move(tx.error()));
  return finish(state, *tx, params, {{"proposalId", core::to_hex(id.bytes)}});
}

// The form of the id, the voter and the weight are checked first, then the voting window against
// the chain height, and only then are fee outputs selected.
MethodResult submit_vote(const RpcState& state, const Params& params) {
  const std::string* given_id = param_text(params, 0);
  // An absent id becomes an empty text, which cannot pass: if decoding lets it through, the
  // 32-byte check refuses it.
  const std::string_view id_text =
      strip_hex_prefixes(given_id ? std::string_view(*given_id) : std::string_view());
  const auto id_bytes = core::decode_hex(id_text);
  if (!id_bytes) return refused(invalid_params("Invalid proposal id"));
  // This check must stay ahead of the copy below, which writes as many bytes as were decoded into
  // a fixed 32-byte array.
  if (id_bytes->size() != core::Hash{}.bytes.size())
    return refused(invalid_params("Proposal id must be 32 bytes"));
  core::Hash id;
  std::copy(id_bytes->begin(), id_bytes->end(), id.bytes.begin());
  const auto choice = static_cast<std::uint8_t>(number_param(params, 1).value_or(1) & 0xFF);
  const auto voter = params.size() < 3 ? std::nullopt : address_param(params, 2);
  if (!voter) return refused(invalid_params("Invalid voter address"));
  const std::span<const nlohmann::json> fees = fee_list(params, 3);
  const std::string* weight_text = param_text(params, 4);
  const auto weight = weight_text ? parse_u128_plus(*weight_text) : std::nullopt;
  // A missing weight, an unreadable one and zero share this answer. The weight is in base units,
  // so the next check compares it with the units of one whole coin.
  if (!weight || *weight == 0) {
    return refused(rule_refusal("Voting requires locking a weight amount (1 ORVANE minimum)"));
  }
  if (*weight < core::kBaseUnitsPerCoin)
    return refused(rule_refusal("Vote weight must be at least 1 ORVANE"));

  std::string key(id_text);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto window = find_proposal_window(state, key);
  if (!window) return refused(rule_refusal("Proposal not found on this node"));
  const std::uint64_t height = state.chain_height->get();
  const std::uint64_t opens =
      governance::saturating_add_u64(window->created_height, governance::kVotingDelayBlocks);
  // Voting opens at the height `opens` itself. With a creation height of 100 and a delay of 10,
  // height 109 is told 1 more block and height 110 passes. The subtraction in the message cannot
  // wrap, since height is below opens here.
  if (height < opens) {
    return refused(rule_refusal(
        fmt::format("Voting not open yet: starts at height {} ({} more block(s)), now {}", opens,
                    opens - height, height)));
  }
  // The end height still belongs to the window: a vote made exactly at it is accepted.
  if (height > window->voting_end_height) {
    return refused(rule_refusal(fmt::format("Voting already closed at height {} (now {})",
                                            window->voting_end_height, height)));
  }
  // Saturating: a vote whose window ends near the largest height stays locked for good rather
  // than wrapping to a height the chain has already passed.
  const std::uint64_t unlock_height =
      governance::saturating_add_u64(window->voting_end_height, governance::kVoteLockMarginBlocks);

  // The weight is not paid away: it becomes an output to the voter's own address, carrying lock
  // data made for the unlock height. submit_proposal passes no such output.
  const core::TxOutput lock{*voter, core::Amount{*weight}, core::make_gov_lock(unlock_height)};
  auto tx = select_governance_fee_input(
      state.spendable_utxos,
      governance_transaction(TransactionType::GovernanceVote{core::encode_vote_choice(id, choice)},
                             *voter),
      *voter, fees, lock, kVoteBurn);
  if (!tx) return refused(std::move(tx.error()));
  return finish(state, *tx, params,
                {{"choice", choice},
                 {"proposalId", core::to_hex(id.bytes)},
                 {"unlockHeight", unlock_height}});
}

}  // namespace orvane::rpc
