/*
 * Exercises the submission and listing of slash evidence over RPC. orv_submitSlashEvidence takes
 * two forms: a JSON object, answered with an unsigned transaction for the reporter to sign, and
 * the hex of a signed transaction, which is checked and queued. The helpers build evidence against
 * one shared offender, and the tests feed it through the method helpers into a fresh RpcState.
 * Draining the pending transactions afterwards shows whether a call queued anything. The last test
 * fills a staking vault by hand and reads it back through orv_getSlashRecords.
 */
#include <gtest/gtest.h>

#include "consensus/election.h"
#include "core/codec/hex.h"
#include "core/crypto/vrf.h"
#include "fixtures/chain.h"
#include "fixtures/transactions.h"
#include "fixtures/values.h"
#include "governance/staking_vault.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/params.h"
#include "server_support.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using core::SlashOffense;
using core::TransactionType;
using fixtures::account;
using fixtures::test_key;

// The offender of the evidence below, whose key seals its headers.
const fixtures::TestKey& offender_key() {
  // Built once on the first call and then shared, so the address named in a payload and the key
  // that seals the headers belong to the same identity in the whole test program.
  static const fixtures::TestKey key = test_key(2);
  return key;
}

// A header the offender sealed at height 5; `timestamp` tells two apart.
core::BlockHeader sealed_header(std::uint64_t timestamp) {
  // Everything but the timestamp is fixed, so two calls with different timestamps give competing
  // headers for the same height and parent. The fields are filled in before sealing, and the
  // header is copied out of the sealed block.
  core::Block block;
  block.header.version = 1;
  block.header.height = 5;
  block.header.parent_hash = fixtures::filled_hash(0x01);
  block.header.timestamp = timestamp;
  fixtures::seal(block, offender_key());
  return block.header;
}

// Shared by both submission forms: equal headers, differing headers without the offender's
// signature, and genesis-height headers must end in this same text.
constexpr std::string_view kConvictsNobody =
    "Evidence does not convict the offender: it needs two distinct headers the offender signed above height 0";

// Evidence of two genesis-height headers naming the offender that anyone can make: the VRF proof
// under the key derived from the offender's address, and no signature.
core::Transaction forged_genesis_evidence(SlashOffense offense) {
  // Height and signature are left at their defaults. The two timestamps keep the headers distinct,
  // so a rejection cannot be put down to equal headers.
  core::SlashEvidencePayload payload;
  payload.offender = offender_key().address;
  payload.offense = offense;
  // Walks over the addresses of the two optional slots, so that comparing the pointer tells which
  // one is being filled: header_a gets timestamp 1 and header_b gets 2.
  for (auto* slot : {&payload.header_a, &payload.header_b}) {
    core::BlockHeader h;
    h.version = 1;
    h.parent_hash = fixtures::filled_hash(0x01);
    h.timestamp = slot == &payload.header_a ? 1 : 2;
    h.proposer = offender_key().address;
    // The epoch 0 input goes with the genesis height. The key, proof and output of this one VRF
    // run are copied into the header together, so that they belong to each other.
    const core::VrfOutput vrf = core::vrf_prove(fixtures::vrf_key_of(h.proposer).secret,
                                                consensus::epoch_vrf_input(0).span());
    h.vrf_proof.public_key = core::Bytes(vrf.public_key.begin(), vrf.public_key.end());
    h.vrf_proof.proof = vrf.proof;
    h.vrf_proof.output = vrf.output.bytes;
    *slot = h;
  }
  return core::Transaction::make(fixtures::fixed_clock())
      .with_type(TransactionType::SlashEvidence{std::move(payload)});
}

// A header whose flag is false stays empty, which lets a caller build evidence with both headers,
// one or none. The two timestamps lie one apart, so the headers are distinct when both are
// present. The result carries no signature; callers pass it through signed_by for the raw form.
core::Transaction evidence_tx(const core::Address& offender, SlashOffense offense, bool header_a,
                              bool header_b) {
  core::SlashEvidencePayload payload;
  payload.offender = offender;
  payload.offense = offense;
  if (header_a) payload.header_a = sealed_header(1'700'000'000);
  if (header_b) payload.header_b = sealed_header(1'700'000'001);
  return core::Transaction::make(fixtures::fixed_clock())
      .with_type(TransactionType::SlashEvidence{std::move(payload)});
}

// The positional parameters of the raw form: one hex string without a 0x prefix, since the raw
// form rejects the prefix.
nlohmann::json raw(const core::Transaction& tx) {
  return nlohmann::json::array({core::to_hex(tx.to_bytes())});
}

// Reads the evidence back out of the answer to a request object. Such an answer must carry no
// txHash, because the transaction is not signed or submitted yet. The payload is returned by
// value, as the decoded transaction ends with this function.
core::SlashEvidencePayload payload_of_request(const nlohmann::json& answer) {
  const auto bytes = core::decode_hex(strip_hex_prefixes(answer.at("raw").get<std::string>()));
  EXPECT_TRUE(bytes);
  const auto tx = core::Transaction::from_bytes(*bytes);
  EXPECT_TRUE(tx);
  EXPECT_FALSE(answer.contains("txHash"));
  return *tx->tx_type.get_if<TransactionType::SlashEvidence>()->payload;
}

// Pins which error wins when a request has several faults. The self-report case, for example, also
// lacks both headers and still answers the self-report error, and a null headerA is reported
// before the malformed headerB. Reordering the checks in the method would change these answers.
TEST(SlashEvidence, RequestFormErrorsInTheirOrder) {
  const RpcState state;
  // The parser's own messages are captured here instead of being spelled out, so the cases follow
  // its wording. The assertions make sure there is an error to read before error() is called.
  const auto null_header = core::BlockHeader::from_json(nullptr);
  ASSERT_FALSE(null_header);
  const auto bad_header = core::BlockHeader::from_json(nlohmann::json::object());
  ASSERT_FALSE(bad_header);
  const std::string header = fixtures::sample_header(5).to_json().dump();
  // Differs from the sample header only in its timestamp. Together they pass as two distinct
  // headers, so the last case has to fail for want of the offender's signatures, while the case
  // before it repeats one header.
  core::BlockHeader other = fixtures::sample_header(5);
  other.timestamp += 1;
  const std::string other_header = other.to_json().dump();
  const std::vector<Case> cases = {
      {"orv_submitSlashEvidence", "[]", err(-32602, "Invalid params: expected raw tx hex")},
      {"orv_submitSlashEvidence", "[[1]]", err(-32602, "Invalid params: expected raw tx hex")},
      {"orv_submitSlashEvidence", R"([{"offender":"{A2}","offense":"Downtime"}])",
       err(-32602, "missing or invalid address")},
      {"orv_submitSlashEvidence", R"([{"from":"{A1}","offense":"Downtime"}])",
       err(-32602, "missing or invalid address")},
      {"orv_submitSlashEvidence", R"([{"from":"{A1}","offender":"{A2}"}])",
       err(-32602, "missing offense")},
      {"orv_submitSlashEvidence", R"([{"from":"{A1}","offender":"{A2}","offense":2}])",
       err(-32602, "missing offense")},
      {"orv_submitSlashEvidence", R"([{"from":"{A1}","offender":"{A2}","offense":"downtime"}])",
       err(-32602, "unknown offense: downtime")},
      {"orv_submitSlashEvidence", R"([{"from":"{A1}","offender":"{A1}","offense":"DoubleSign"}])",
       err(-32012, "Self-reporting is not allowed")},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"ForkAttack","headerB":null}])",
       err(-32602, "missing headerA")},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"DoubleSign","headerA":)" + header + "}]",
       err(-32602, "missing headerB")},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"DoubleSign","headerA":null,"headerB":{}}])",
       err(-32602, "invalid headerA: " + null_header.error().message())},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"DoubleSign","headerA":)" + header +
           R"(,"headerB":{}}])",
       err(-32602, "invalid headerB: " + bad_header.error().message())},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"DoubleSign","headerA":)" + header +
           R"(,"headerB":)" + fixtures::sample_header(5).to_json().dump() + "}]",
       err(-32012, std::string(kConvictsNobody))},
      {"orv_submitSlashEvidence",
       R"([{"from":"{A1}","offender":"{A2}","offense":"DoubleSign","headerA":)" + header +
           R"(,"headerB":)" + other_header + "}]",
       err(-32012, std::string(kConvictsNobody))},
  };
  for (const auto& c : cases) EXPECT_EQ(call(state, c.method, c.params), c.expected) << c.params;
  // None of the refused requests may leave a transaction behind.
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// Follows two headers through the whole request form: to JSON, into the request, into the raw
// transaction of the answer and back to a payload, where they must equal the originals. The
// headers really are sealed by the offender, so the conviction check passes.
TEST(SlashEvidence, RequestFormBuildsTheEvidenceForSigning) {
  const RpcState state;
  const auto header_a = sealed_header(1'700'000'000);
  const auto header_b = sealed_header(1'700'000'001);
  nlohmann::json request = {{"from", account(1).to_string()},
                            {"offender", offender_key().address.to_string()},
                            {"offense", "DoubleSign"},
                            {"headerA", header_a.to_json()},
                            {"headerB", header_b.to_json()}};
  auto answer = result_of(state, "orv_submitSlashEvidence", nlohmann::json::array({request}));
  EXPECT_EQ(answer.at("offender"), offender_key().address.to_string());
  EXPECT_EQ(answer.at("offense"), "DoubleSign");
  EXPECT_EQ(answer.at("summary").at("from"), account(1).to_string());
  core::SlashEvidencePayload payload = payload_of_request(answer);
  EXPECT_EQ(payload.offender, offender_key().address);
  EXPECT_EQ(payload.offense, SlashOffense::DoubleSign);
  EXPECT_EQ(payload.header_a, header_a);
  EXPECT_EQ(payload.header_b, header_b);

  // Downtime evidence carries no headers, whether the request gives them or not.
  request["offense"] = "Downtime";
  // For DoubleSign this string would be refused as an invalid headerA. The request still holds the
  // valid headerB from before, so the checks below show that both a bad and a good header are
  // dropped.
  request["headerA"] = "not even a header";
  answer = result_of(state, "orv_submitSlashEvidence", nlohmann::json::array({request}));
  payload = payload_of_request(answer);
  EXPECT_EQ(payload.offense, SlashOffense::Downtime);
  EXPECT_FALSE(payload.header_a);
  EXPECT_FALSE(payload.header_b);
  // Building evidence for signing queues nothing; that is left to the raw form.
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// First submits one piece of evidence of each accepted shape, Downtime without headers and
// DoubleSign with two, then a row of transactions that are each refused for their own reason.
TEST(SlashEvidence, RawFormChecksKindReporterHeadersAndSignature) {
  const RpcState state;
  const auto key = test_key(1);
  const auto downtime = fixtures::signed_by(
      evidence_tx(offender_key().address, SlashOffense::Downtime, false, false), key);
  const auto double_sign = fixtures::signed_by(
      evidence_tx(offender_key().address, SlashOffense::DoubleSign, true, true), key);

  // Set up before the first submission, so that the warnings logged by the calls below are
  // captured.
  LogCapture log;
  for (const auto& tx : {downtime, double_sign}) {
    const auto answer = result_of(state, "orv_submitSlashEvidence", raw(tx));
    const std::string offense(governance::offense_name(
        tx.tx_type.get_if<TransactionType::SlashEvidence>()->payload->offense));
    EXPECT_EQ(answer, (nlohmann::json{{"offender", offender_key().address.to_string()},
                                      {"offense", offense},
                                      {"result", "ok"},
                                      {"txHash", tx.hash().to_string()}}));
    EXPECT_TRUE(
        log.contains(spdlog::level::warn, "[SLASH] evidence submitted: offense=" + offense +
                                              " offender=" + offender_key().address.to_string()));
    // Taking the pending transactions also empties the queue, so the second pass must find its own
    // transaction alone.
    EXPECT_EQ(state.take_pending_transactions(), std::vector{tx});
  }

  // A copy of the accepted downtime evidence that lacks only its signature, which pins the -32000
  // answer to that one difference.
  core::Transaction unsigned_tx = downtime;
  unsigned_tx.signature.reset();
  // The raw form has no "from" field. This evidence differs from the accepted one only in naming
  // the signer's own address as the offender.
  const auto self_report =
      fixtures::signed_by(evidence_tx(key.address, SlashOffense::Downtime, false, false), key);
  // Both are properly signed by the reporter, so the refusal comes from the headers inside and not
  // from the transaction's signature.
  const auto forged_double_sign =
      fixtures::signed_by(forged_genesis_evidence(SlashOffense::DoubleSign), key);
  const auto forged_fork_attack =
      fixtures::signed_by(forged_genesis_evidence(SlashOffense::ForkAttack), key);
  const auto one_header = fixtures::signed_by(
      evidence_tx(offender_key().address, SlashOffense::ForkAttack, true, false), key);
  const auto transfer = fixtures::signed_transfer(key, {fixtures::filled_hash(3), 0, {}},
                                                  offender_key().address, core::Amount{5});
  core::Transaction stale =
      evidence_tx(offender_key().address, SlashOffense::Downtime, false, false);
  // The timestamp changes before signing, so the signature covers the final contents and
  // validation has only the age to object to. The expected message is taken from validate()
  // itself; the assertion below requires that it fails.
  stale.timestamp = 0;
  stale = fixtures::signed_by(stale, key);
  const auto stale_error = stale.validate();
  ASSERT_FALSE(stale_error);
  // Unreadable hex answers -32602, well-formed transactions with unacceptable contents -32012, and
  // a missing signature -32000. In the first case the 'x' of the prefix is the character at
  // position 1.
  const std::vector<std::pair<nlohmann::json, RpcError>> cases = {
      {nlohmann::json::array({"0x" + core::to_hex(downtime.to_bytes())}),
       {-32602, "Invalid hex: Invalid character 'x' at position 1"}},
      {nlohmann::json::array({"0"}), {-32602, "Invalid hex: Odd number of digits"}},
      {raw(transfer), {-32012, "Transaction is not a SlashEvidence tx"}},
      {raw(self_report), {-32012, "Self-reporting is not allowed"}},
      {raw(one_header), {-32012, "Evidence requires two block headers"}},
      {raw(forged_double_sign), {-32012, std::string(kConvictsNobody)}},
      {raw(forged_fork_attack), {-32012, std::string(kConvictsNobody)}},
      {raw(stale), {-32012, "validate_basic failed: " + stale_error.error().to_string()}},
      {raw(unsigned_tx), {-32000, "Transaction signature missing or invalid"}},
  };
  for (const auto& [params, expected] : cases)
    EXPECT_EQ(error_of(state, "orv_submitSlashEvidence", params), expected);
  EXPECT_TRUE(state.take_pending_transactions().empty());
}

// Splits the slashed amount as 40 into 20 burned and 20 for the reporter. Subtracting the burned
// half, rather than halving twice, keeps the sum exact for odd amounts: 7 gives 3 and 4.
governance::SlashOutcome outcome(const core::Address& offender,
                                 std::optional<core::Address> reporter, SlashOffense offense,
                                 std::uint64_t height, core::u128 slashed) {
  governance::SlashOutcome o;
  o.offender = offender;
  o.reporter = reporter;
  o.offense = offense;
  o.height = height;
  o.slashed = slashed;
  o.burned = slashed / 2;
  o.reporter_reward = slashed - slashed / 2;
  o.remaining_stake = 100;
  return o;
}

TEST(SlashRecords, AllOffendersOrOneWithForfeitsAndTotals) {
  const RpcState state;
  state.set_chain_height(77);
  governance::StakingVault vault;
  // Two records for account 2 surround one for account 3, so a filter has something to leave out.
  // The totals set below agree with the history: 40 + 6 + 20 = 66 slashed and 20 + 3 + 10 = 33
  // burned.
  vault.slash_history = {outcome(account(2), account(1), SlashOffense::DoubleSign, 10, 40),
                         outcome(account(3), std::nullopt, SlashOffense::Downtime, 12, 6),
                         outcome(account(2), account(4), SlashOffense::ForkAttack, 15, 20)};
  vault.forfeits[account(2)].outstanding = 3;
  vault.forfeits[account(3)].outstanding = 4;
  vault.total_slashed = 66;
  vault.total_burned = 33;
  state.set_staking_vault(vault);

  // A record without a reporter shows null there, yet its reward share is still listed.
  const nlohmann::json second = {{"burnedRaw", "3"},
                                 {"height", 12},
                                 {"offender", account(3).to_string()},
                                 {"offense", "Downtime"},
                                 {"remainingStakeRaw", "100"},
                                 {"reporter", nullptr},
                                 {"reporterRewardRaw", "3"},
                                 {"slashedRaw", "6"}};
  // A first parameter that is not a string, here 5, is treated like no parameter and lists
  // everything. The outstanding forfeit is then the sum over the offenders, 3 + 4 = 7.
  for (const nlohmann::json& params : {nlohmann::json::array(), nlohmann::json::array({5})}) {
    const auto all = result_of(state, "orv_getSlashRecords", params);
    EXPECT_EQ(all.at("address"), nullptr);
    EXPECT_EQ(all.at("blockNumber"), 77);
    EXPECT_EQ(all.at("burnAddress"), core::gas_burn_address().to_string());
    EXPECT_EQ(all.at("outstandingForfeitRaw"), "7");
    EXPECT_EQ(all.at("totalSlashedRaw"), "66");
    EXPECT_EQ(all.at("totalBurnedRaw"), "33");
    ASSERT_EQ(all.at("records").size(), 3u);
    EXPECT_EQ(all.at("records").at(0).at("reporter"), account(1).to_string());
    EXPECT_EQ(all.at("records").at(1), second);
    EXPECT_EQ(all.at("records").at(2).at("offense"), "ForkAttack");
  }

  // With an address the records and the forfeit narrow to that offender. History order is kept, so
  // the second of the two records is the one at height 15.
  const auto one =
      result_of(state, "orv_getSlashRecords", nlohmann::json::array({account(2).to_string()}));
  EXPECT_EQ(one.at("address"), account(2).to_string());
  EXPECT_EQ(one.at("outstandingForfeitRaw"), "3");
  ASSERT_EQ(one.at("records").size(), 2u);
  EXPECT_EQ(one.at("records").at(1).at("height"), 15);

  // An address that was never slashed gets an empty list and "0", not an error.
  const auto clean =
      result_of(state, "orv_getSlashRecords", nlohmann::json::array({account(9).to_string()}));
  EXPECT_EQ(clean.at("records"), nlohmann::json::array());
  EXPECT_EQ(clean.at("outstandingForfeitRaw"), "0");

  // Unlike the number above, a string that does not parse as an address is an error and does not
  // fall back to the full list.
  EXPECT_EQ(error_of(state, "orv_getSlashRecords", nlohmann::json::array({"ov1zz"})),
            (RpcError{-32602, core::Address::from_str("ov1zz").error().to_string()}));
}

}  // namespace
}  // namespace orvane::rpc
