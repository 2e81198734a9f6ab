// Slash evidence is only carried here: whether it slashes is decided by the staking fold when a
// block holds it. The checks below keep out what can never count (self-reports, conviction
// evidence without two distinct headers the offender signed above height 0) before a wallet pays
// for a signature; the headers are judged by the same function block application asks.
#include "rpc/methods/slashing.h"

#include <optional>
#include <string>

#include "consensus/engine.h"
#include "core/base/clock.h"
#include "core/codec/hex.h"
#include "governance/staking_vault.h"
#include "rpc/log.h"
#include "rpc/methods/signing.h"
#include "rpc/methods/staking.h"
#include "rpc/params.h"
#include "rpc/staking_views.h"
#include "storage/admission.h"

namespace orvane::rpc {
namespace {

using core::SlashOffense;
using core::TransactionType;

// For requests that can be read but break a staking rule. Malformed parameters are answered
// through invalid_params instead, so clients can tell the two apart by code.
std::unexpected<RpcError> refused(std::string message) {
  return std::unexpected(RpcError{kStakeRefusedCode, std::move(message)});
}

constexpr std::string_view kEvidenceConvictsNobody =
    "Evidence does not convict the offender: it needs two distinct headers the offender signed "
    "above height 0";

// Conviction evidence whose headers could never slash its offender.
bool convicts_nobody(const core::SlashEvidencePayload& evidence) {
  // Downtime evidence is let through here because it is not proved by a pair of headers; for the
  // other offenses the engine judges the pair.
  return evidence.offense != SlashOffense::Downtime &&
         !consensus::ConsensusEngine::verify_slash_evidence(evidence);
}

// Compares with the exact texts of governance::offense_name, so case matters and the spelling
// lives in one place. An offense added to the enum is not accepted until it joins this list.
std::optional<SlashOffense> offense_from_name(std::string_view name) {
  for (const SlashOffense offense :
       {SlashOffense::DoubleSign, SlashOffense::ForkAttack, SlashOffense::Downtime}) {
    if (governance::offense_name(offense) == name) return offense;
  }
  return std::nullopt;
}

// Takes a complete, already signed transaction, so there is no phase 1 on this path. The text is
// decoded as it stands, without stripping a prefix.
MethodResult submit_raw_evidence(const RpcState& state, const std::string& text) {
  const auto bytes = core::decode_hex(text);
  if (!bytes) return std::unexpected(invalid_params("Invalid hex: " + bytes.error().message()));
  const auto tx = core::Transaction::from_bytes_plain(*bytes);
  if (!tx) return std::unexpected(invalid_params("Deserialize failed: " + tx.error().text));
  const auto* kind = tx->tx_type.get_if<TransactionType::SlashEvidence>();
  if (!kind) return refused("Transaction is not a SlashEvidence tx");
  // A reference into tx, used up to the final answer, so tx must stay alive and unmoved until
  // then.
  const core::SlashEvidencePayload& evidence = *kind->payload;
  if (tx->sender && *tx->sender == evidence.offender)
    return refused("Self-reporting is not allowed");
  // Asked ahead of convicts_nobody so that a missing header gets its own message instead of the
  // general one about conviction.
  if (evidence.offense != SlashOffense::Downtime && (!evidence.header_a || !evidence.header_b)) {
    return refused("Evidence requires two block headers");
  }
  if (convicts_nobody(evidence)) return refused(std::string(kEvidenceConvictsNobody));
  if (auto valid = tx->validate(); !valid)
    return refused("validate_basic failed: " + valid.error().to_string());
  // Wrong kind, unusable evidence and broken structure have all been answered by now, so a
  // signature refusal means that the rest of the transaction passed.
  if (!storage::verify_sender_signature(*tx)) {
    return std::unexpected(RpcError{kNodeRefusalCode, "Transaction signature missing or invalid"});
  }
  if (auto queued = state.pending_transactions->push(*tx); !queued)
    return std::unexpected(queued.error());
  const std::string offense = std::string(governance::offense_name(evidence.offense));
  const std::string offender = evidence.offender.to_string();
  rpc_log()->warn("[SLASH] evidence submitted: offense={} offender={}", offense, offender);
  return nlohmann::json{{"offender", offender},
                        {"offense", offense},
                        {"result", "ok"},
                        {"txHash", tx->hash().to_string()}};
}

// Tells an absent header from one that does not parse, and names the key in both messages.
std::expected<core::BlockHeader, RpcError> header_field(const nlohmann::json& request,
                                                        const std::string& key) {
  const nlohmann::json* value = member(request, key);
  if (!value) return std::unexpected(invalid_params("missing " + key));
  auto header = core::BlockHeader::from_json(*value);
  if (!header)
    return std::unexpected(invalid_params("invalid " + key + ": " + header.error().message()));
  return *header;
}

// Builds the evidence transaction from named fields and leaves signing to
// submit_signed_transaction. The whole params are passed along because the signing fields are
// looked up in the last of them.
MethodResult submit_evidence_request(const RpcState& state, const Params& params,
                                     const nlohmann::json& request) {
  const auto from = parse_address_param(member(request, "from"));
  if (!from) return std::unexpected(from.error());
  const auto offender = parse_address_param(member(request, "offender"));
  if (!offender) return std::unexpected(offender.error());
  const nlohmann::json* offense_value = member(request, "offense");
  if (!offense_value || !offense_value->is_string())
    return std::unexpected(invalid_params("missing offense"));
  const std::string& offense_text = offense_value->get_ref<const std::string&>();
  const auto offense = offense_from_name(offense_text);
  if (!offense) return std::unexpected(invalid_params("unknown offense: " + offense_text));
  // The reporter becomes the transaction's sender further down, so this is the same rule that
  // submit_raw_evidence applies to the sender.
  if (*from == *offender) return refused("Self-reporting is not allowed");

  core::SlashEvidencePayload evidence;
  evidence.offender = *offender;
  evidence.offense = *offense;
  // For Downtime the headers stay unset, and any that the request carries are ignored.
  if (*offense != SlashOffense::Downtime) {
    // Both keys are looked up before either header is parsed, so a missing headerB is reported
    // ahead of a malformed headerA.
    if (!member(request, "headerA")) return std::unexpected(invalid_params("missing headerA"));
    if (!member(request, "headerB")) return std::unexpected(invalid_params("missing headerB"));
    auto header_a = header_field(request, "headerA");
    if (!header_a) return std::unexpected(header_a.error());
    auto header_b = header_field(request, "headerB");
    if (!header_b) return std::unexpected(header_b.error());
    evidence.header_a = std::move(*header_a);
    evidence.header_b = std::move(*header_b);
    // Judged before the transaction is built, so no signing request is issued for evidence that
    // could not count.
    if (convicts_nobody(evidence)) return refused(std::string(kEvidenceConvictsNobody));
  }

  // The evidence is moved away here; the lines below use offender and offense_text, which are
  // separate from it.
  core::Transaction tx = core::Transaction::make(core::system_clock())
                             .with_type(TransactionType::SlashEvidence{std::move(evidence)});
  tx.sender = *from;
  // No txHash before phase 2: the id covers the witness.
  auto answer = submit_signed_transaction(state, tx, params);
  // Errors and the answer for a queued transaction go back unchanged; only a signing request gains
  // the two keys.
  if (!answer || !answer->is_object() || !answer->contains("raw")) return answer;
  (*answer)["offender"] = offender->to_string();
  (*answer)["offense"] = offense_text;
  return answer;
}

}  // namespace

// The type of the first parameter picks the path: a text is a signed transaction in hex, an object
// is a request to build one.
MethodResult submit_slash_evidence(const RpcState& state, const Params& params) {
  if (params.empty() || !(params[0].is_string() || params[0].is_object())) {
    return std::unexpected(invalid_params("Invalid params: expected raw tx hex"));
  }
  if (params[0].is_string())
    return submit_raw_evidence(state, params[0].get_ref<const std::string&>());
  // When the request object is the only parameter it is also the last one, so "signatureHex",
  // "pubkeyHex" and "raw" may then sit beside "from" and "offender" in the same object.
  return submit_evidence_request(state, params, params[0]);
}

// The address is optional: without a text as first parameter the answer covers every address. A
// text that is not an address is an error and does not fall back to that.
MethodResult get_slash_records(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  std::optional<core::Address> address;
  if (text) {
    auto parsed = core::Address::from_str(*text);
    if (!parsed) return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
    address = *parsed;
  }
  // Records, forfeits and totals are taken inside one read of the vault, so they describe the same
  // state of it.
  return state.staking_vault->read([&](const governance::StakingVault& vault) -> MethodResult {
    nlohmann::json records = nlohmann::json::array();
    for (auto& record : slash_outcome_to_json(vault.slash_history, address))
      records.push_back(std::move(record));
    core::u128 outstanding = 0;
    if (address) {
      outstanding = vault.outstanding_forfeit(*address);
    } else {
      // Without an address the outstanding forfeits of all offenders are summed. The sum stops at
      // the largest 128-bit value instead of wrapping to a small one.
      for (const auto& [who, forfeit] : vault.forfeits)
        outstanding = core::saturating_add(outstanding, forfeit.outstanding);
    }
    const std::uint64_t height = state.chain_height->get();
    // The address is echoed as the client wrote it, or null when none was given. Both totals cover
    // the whole vault even when an address narrows the rest. Amounts are sent as decimal text
    // because many JSON readers lose digits beyond 2^53.
    return nlohmann::json{{"address", text ? nlohmann::json(*text) : nlohmann::json(nullptr)},
                          {"blockNumber", height},
                          {"burnAddress", core::gas_burn_address().to_string()},
                          {"outstandingForfeitRaw", core::u128_to_decimal(outstanding)},
                          {"records", std::move(records)},
                          {"totalBurnedRaw", core::u128_to_decimal(vault.total_burned)},
                          {"totalSlashedRaw", core::u128_to_decimal(vault.total_slashed)}};
  });
}

}  // namespace orvane::rpc
