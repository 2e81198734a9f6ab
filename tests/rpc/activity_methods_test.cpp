/*
 * Exercises the JSON-RPC calls that submit activity reports and unlocks, and the ones that read
 * the published activity rate and points. For a submission, a helper builds the byte message, a
 * test key attests it, and the outcome is packed into a positional params array; the call passes
 * only if the handler arrives at the same bytes from those params. Helpers take the signed values
 * apart from the sent ones, so a case can make the two disagree. Accepted calls are checked
 * through the reply, the queued transaction and, for reports, the map of device days. That state
 * is changed even through a const RpcState, so the table-driven cases build a new one each time
 * round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_miner_support.h"
#include "core/crypto/sha256.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "inline_support.h"
#include "method_calls.h"
#include "rpc/rpc_state.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::test_key;
using nlohmann::json;

// The current day follows from the chain height at 17,280 blocks a day, so height 1,728,000 is the
// first block of day 100. A report that gives no usable day is booked on this one.
constexpr std::uint64_t kDay = 100;
constexpr std::uint64_t kHeightOfDay = kDay * 17'280;

// The bytes a wallet attests for a report: one kind byte, count and day as eight little-endian
// bytes each, then the address and device texts. Field order and widths must match what the
// handler builds, or every report here fails its attestation.
core::Bytes report_message(std::uint8_t kind, std::uint64_t count, std::uint64_t day,
                           const core::Address& address, std::string_view device) {
  core::Bytes m{kind};
  append_le64(m, count);
  append_le64(m, day);
  append_text(m, address.to_string());
  append_text(m, device);
  return m;
}

// [address, kind, count, day, publicKey, output, signature, device], attested by `key` over what
// the message fields say (which a case may then change).
json report(const fixtures::TestKey& key, const json& kind, std::uint8_t signed_kind,
            std::uint64_t count, std::uint64_t day, const std::string& device,
            std::string signed_device = "\x01") {
  // The one-byte default is a marker for "sign the device that is sent". An empty string could not
  // serve, because an empty device is itself a valid thing to sign.
  if (signed_device == "\x01") signed_device = device;
  const auto a = attest(key.keypair.secret,
                        report_message(signed_kind, count, day, key.address, signed_device));
  // Positions matter: the tests below overwrite single elements by index, such as 3 for the day, 4
  // for the public key and 7 for the device.
  return json::array(
      {key.address.to_string(), kind, count, day, a.public_key, a.output, a.signature, device});
}

// Sets only the height, which is what puts days 99 to 101 inside the accepted range in the tests
// below.
RpcState state_at_day_100() {
  RpcState state;
  state.set_chain_height(kHeightOfDay);
  return state;
}

TEST(ActivityReport, AStepReportIsQueuedWithItsPointsAndTheWalletsAttestation) {
  const RpcState state = state_at_day_100();
  const auto key = test_key(1);
  const json params = report(key, 0, 0, 5000, kDay, "phone-1");
  const json answer = result_of(state, "orv_submitActivityReport", params);

  const auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  const core::Transaction& tx = queued[0];
  // Points travel as a decimal string while count and day stay numbers, and the address comes back
  // as an array of its 42 bytes, not as text.
  EXPECT_EQ(answer, (json{{"address", json(key.address.bytes)},
                          {"ap", "5000"},
                          {"count", 5000},
                          {"dayIndex", kDay},
                          {"kind", 0},
                          {"result", "ok"},
                          {"txHash", tx.hash().to_string()}}));
  EXPECT_EQ(answer.at("address").size(), 42u);
  EXPECT_EQ(tx.sender, key.address);
  // The transaction itself is unsigned and spends no inputs; the wallet's consent sits in the
  // payload as public key, output and signature.
  EXPECT_FALSE(tx.signature);
  EXPECT_TRUE(tx.inputs.empty());
  const auto* kind = tx.tx_type.get_if<core::TransactionType::ActivityReport>();
  ASSERT_NE(kind, nullptr);
  const core::ActivityReportPayload& p = *kind->payload;
  EXPECT_EQ(p.address, key.address);
  EXPECT_EQ(p.kind, core::ActivityKind::Step);
  EXPECT_EQ(p.count, 5000u);
  EXPECT_EQ(p.ap, 5000u);
  EXPECT_EQ(p.day_index, kDay);
  EXPECT_EQ(p.public_key, key.public_key());
  // The output is bound to the signature as its SHA-256 hash, so neither can be swapped alone.
  EXPECT_EQ(p.output, core::sha256(p.signature).bytes);
  EXPECT_EQ(p.device_id, "phone-1");
}

TEST(ActivityReport, KindIsTheLowByteOfANonNegativeInteger) {
  const auto key = test_key(1);
  struct Case {
    json kind;
    // The kind byte the wallet attests, which may differ from the one sent.
    std::uint8_t signed_kind;
    // Empty means the report must be accepted.
    std::optional<RpcError> error;
  };
  // Only the low byte counts: 256 becomes 0 and 259 becomes 3, and both pass when that byte was
  // signed. The second 259 is signed as 259 % 256 + 1 = 4, so its attestation fails against kind
  // 3. Negative, fractional and text kinds are refused before any reduction.
  const std::vector<Case> cases = {
      {10, 10, RpcError{-32602, "Unknown activity kind"}},
      {255, 255, RpcError{-32602, "Unknown activity kind"}},
      {256, 0, std::nullopt},
      {259, 3, std::nullopt},
      {259, 259 % 256 + 1, RpcError{-32602, "invalid activity attestation"}},
      {-1, 0, RpcError{-32602, "Invalid params: expected kind"}},
      {1.5, 1, RpcError{-32602, "Invalid params: expected kind"}},
      {"1", 1, RpcError{-32602, "Invalid params: expected kind"}},
  };
  for (const Case& c : cases) {
    const RpcState state = state_at_day_100();
    const auto response = respond(state, "orv_submitActivityReport",
                                  report(key, c.kind, c.signed_kind, 3, kDay, "d"));
    if (c.error) {
      ASSERT_TRUE(response.error) << c.kind;
      EXPECT_EQ(*response.error, *c.error) << c.kind;
    } else {
      // The streamed text is evaluated only when the assertion fails, so the error is read only
      // when there is one.
      ASSERT_FALSE(response.error) << c.kind << " " << response.error->message;
      EXPECT_EQ(response.result->at("kind"), c.signed_kind);
    }
  }
  // With both missing, the address is reported first, so it is read before the kind.
  const RpcState state = state_at_day_100();
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", json::array({key.address.to_string()})),
            (RpcError{-32602, "Invalid params: expected kind"}));
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", json::array()),
            (RpcError{-32602, "Invalid params: expected address"}));
}

TEST(ActivityReport, ParamsAreCheckedInOrder) {
  const auto key = test_key(1);
  const auto other = test_key(2);
  const json good = report(key, 0, 0, 7, kDay, "d");
  // Changes one element after signing, so most cases also break the attestation. The expected
  // message therefore shows which check comes first.
  auto with = [&](std::size_t i, json value) {
    json p = good;
    p[i] = std::move(value);
    return p;
  };
  const std::string sixty_four(64, 'x');
  // Moving the day to 102 or 98 no longer matches the signed day 100, yet the range error is the
  // one reported, so the range is checked ahead of the attestation. Likewise another wallet's key
  // gives the address mismatch. Count 8 against a signed 7, or an output that is not the
  // signature's hash, gets as far as the attestation check.
  const std::vector<std::pair<json, RpcError>> cases = {
      {with(4, "zz"), {-32602, "Invalid publicKey hex"}},
      {with(4, "abcd"), {-32602, "publicKey must be 32 bytes"}},
      {with(4, nullptr), {-32602, "publicKey must be 32 bytes"}},
      {with(5, "0x" + good[5].get<std::string>()), {-32602, "Invalid output hex"}},
      {with(5, "00"), {-32602, "output must be 32 bytes"}},
      {with(6, "abc"), {-32602, "Invalid signature hex"}},
      {with(7, std::string(65, 'x')), {-32602, "device id too long (max 64 bytes)"}},
      {with(7, "  \t"), {-32602, "step/invite report requires a device id"}},
      {with(7, 12), {-32602, "step/invite report requires a device id"}},
      {with(6, ""), {-32602, "signature required"}},
      {with(4, core::to_hex(other.public_key())), {-32602, "address does not match public key"}},
      {with(2, 8), {-32602, "invalid activity attestation"}},
      {with(5, core::to_hex(fixtures::filled32(9))), {-32602, "invalid activity attestation"}},
      {with(3, kDay + 2), {-32602, "day_index out of range"}},
      {with(3, kDay - 2), {-32602, "day_index out of range"}},
  };
  for (const auto& [params, error] : cases) {
    const RpcState state = state_at_day_100();
    EXPECT_EQ(error_of(state, "orv_submitActivityReport", params), error) << params.dump();
    EXPECT_TRUE(state.take_pending_transactions().empty());
    // A refused report must not use up the device's day.
    EXPECT_TRUE(state.steps_submit_device_days->get().empty());
  }

  // Trimmed to 64 bytes it passes; a CheckIn needs no device; count and day may be left out.
  const RpcState state = state_at_day_100();
  // The sent device is 66 characters with its space and newline; the length limit and the signed
  // message both apply to the trimmed 64.
  EXPECT_EQ(result_of(state, "orv_submitActivityReport",
                      report(key, 0, 0, 7, kDay, " " + sixty_four + "\n", sixty_four))
                .at("ap"),
            "7");
  // Signed for count 1, day 100 and an empty device, because those are the values the handler
  // falls back to for a null count, a text day and an absent eighth element.
  const auto check_in = attest(key.keypair.secret, report_message(1, 1, kDay, key.address, ""));
  const json answer =
      result_of(state, "orv_submitActivityReport",
                json::array({key.address.to_string(), 1, json(nullptr), "later",
                             check_in.public_key, check_in.output, check_in.signature}));
  EXPECT_EQ(answer.at("count"), 1);
  EXPECT_EQ(answer.at("dayIndex"), kDay);
  EXPECT_EQ(answer.at("ap"), "500");
  // The two edges of the range, one day either side of the current day; kind 2 also passes with an
  // empty device.
  for (const std::uint64_t day : {kDay - 1, kDay + 1}) {
    EXPECT_EQ(
        result_of(state, "orv_submitActivityReport", report(key, 2, 2, 1, day, "")).at("dayIndex"),
        day);
  }
}

TEST(ActivityReport, OneStepAndOneInviteReportPerDeviceAndDay) {
  const auto key = test_key(1);
  const RpcState state = state_at_day_100();
  const RpcError steps_used{
      -32016,
      "该手机今日已提交过步数任务，每天仅可提交一次 (this phone has already submitted a steps "
      "task today: once a day only)"};
  const RpcError invite_used{
      -32016,
      "该手机今日已提交过邀请任务，每天仅可提交一次 (this phone has already submitted an "
      "invite task today: once a day only)"};
  ASSERT_TRUE(
      result_of(state, "orv_submitActivityReport", report(key, 0, 0, 10, kDay, "d")).is_object());
  // A different count makes this a different report, and the padded name trims to the same device,
  // so the refusal comes from the device and day alone.
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", report(key, 0, 0, 11, kDay, " d ", "d")),
            steps_used);
  ASSERT_TRUE(
      result_of(state, "orv_submitActivityReport", report(key, 3, 3, 1, kDay, "d")).is_object());
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", report(key, 3, 3, 2, kDay, "d")),
            invite_used);
  ASSERT_TRUE(result_of(state, "orv_submitActivityReport", report(key, 0, 0, 10, kDay + 1, "d"))
                  .is_object());
  ASSERT_TRUE(
      result_of(state, "orv_submitActivityReport", report(key, 0, 0, 10, kDay, "e")).is_object());
  // The map keeps one day per key. Day 101 has replaced day 100 for "d", and invites live under an
  // "inv:" prefix, so they do not collide with steps.
  EXPECT_EQ(state.steps_submit_device_days->get(),
            (TextMap<std::uint64_t>{{"d", kDay + 1}, {"e", kDay}, {"inv:d", kDay}}));
  // Three step reports and one invite were accepted; the two refused ones queued nothing.
  EXPECT_EQ(state.take_pending_transactions().size(), 4u);
}

TEST(ActivityReport, AReportTheQueueRefusesLeavesTheDayUnused) {
  const auto key = test_key(1);
  RpcState state = state_at_day_100();
  // Zero limits leave no room, so a valid report passes its checks and then fails at the queue.
  state.pending_transactions = std::make_shared<RpcTxQueue>(detail::QueueLimits{0, 0});
  // An earlier day is already on record, so the test can tell restoring the old value from merely
  // erasing the key: after the refusal it must still read 99.
  state.steps_submit_device_days->set({{"d", kDay - 1}});
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", report(key, 0, 0, 10, kDay, "d")).code,
            -32000);
  EXPECT_EQ(state.steps_submit_device_days->get(), (TextMap<std::uint64_t>{{"d", kDay - 1}}));
  EXPECT_EQ(error_of(state, "orv_submitActivityReport", report(key, 3, 3, 1, kDay, "d")).code,
            -32000);
  // Here there was no earlier entry, so none may remain.
  EXPECT_FALSE(state.steps_submit_device_days->get().contains("inv:d"));
}

// The bytes a wallet attests for an unlock. The short form carries the low 64 bits of the amount;
// the full form adds the high 64 bits before the day, which are eight zero bytes for an amount
// like 1000.
core::Bytes unlock_message(const core::Address& address, core::u128 amount, std::uint64_t day,
                           bool full) {
  core::Bytes m;
  append_text(m, "orvane-activity-unlock-v1");
  append_text(m, address.to_string());
  append_le64(m, static_cast<std::uint64_t>(amount));
  if (full) append_le64(m, static_cast<std::uint64_t>(amount >> 64));
  append_le64(m, day);
  return m;
}

// The day is signed but not sent, so the handler has to supply it from its own height.
json unlock(const fixtures::TestKey& key, const json& amount, core::u128 signed_amount,
            std::uint64_t day, bool full) {
  const auto a = attest(key.keypair.secret, unlock_message(key.address, signed_amount, day, full));
  return json::array({key.address.to_string(), amount, a.public_key, a.output, a.signature});
}

TEST(ActivityUnlock, AmountFormsAndBothMessageForms) {
  const auto key = test_key(1);
  // 2^64 + 5 is 18446744073709551621, which needs the high half of the amount and is too large for
  // a JSON integer here, so it is sent as text.
  const core::u128 big = (core::u128{1} << 64) + 5;
  struct Case {
    json amount;
    core::u128 value;
    bool full;
  };
  const std::vector<Case> accepted = {
      {1000, 1000, false},
      {1000, 1000, true},
      {"+1000", 1000, false},
      {" 1000\t", 1000, true},
      {"18446744073709551621", big, true},
  };
  for (const Case& c : accepted) {
    const RpcState state = state_at_day_100();
    const json answer =
        result_of(state, "orv_submitActivityUnlock", unlock(key, c.amount, c.value, kDay, c.full));
    const auto queued = state.take_pending_transactions();
    ASSERT_EQ(queued.size(), 1u) << c.amount;
    EXPECT_EQ(answer, (json{{"address", json(key.address.bytes)},
                            {"amountRaw", core::u128_to_decimal(c.value)},
                            {"dayIndex", kDay},
                            {"result", "ok"},
                            {"txHash", queued[0].hash().to_string()}}));
    const auto* kind = queued[0].tx_type.get_if<core::TransactionType::ActivityUnlock>();
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->payload->amount, c.value);
    EXPECT_EQ(kind->payload->ap_spend, 0u);
    EXPECT_EQ(queued[0].sender, key.address);
  }

  // Most amounts are signed with a plausible value, so the refusal is due to the form sent. The
  // large floating-point literal cannot hold the final 5 and rounds to 2^64. Signing for day 99
  // gives an attestation error, not a range error, since no day is sent that could be
  // range-checked.
  const std::vector<std::pair<json, std::string>> refused = {
      {unlock(key, 0, 0, kDay, false), "amount must be > 0"},
      {unlock(key, "0", 0, kDay, false), "amount must be > 0"},
      {unlock(key, "-5", 5, kDay, false), "Invalid amount"},
      {unlock(key, "1.5", 1, kDay, false), "Invalid amount"},
      {unlock(key, "1e3", 1000, kDay, false), "Invalid amount"},
      {unlock(key, 1.5, 1, kDay, false), "Invalid amount"},
      {unlock(key, true, 1, kDay, false), "Invalid amount"},
      {unlock(key, 18446744073709551621.0, big, kDay, true), "Invalid amount"},
      {json::array({key.address.to_string()}), "Invalid params: expected amount (raw u128)"},
      {unlock(key, 1000, 1000, kDay - 1, false), "invalid unlock attestation"},
      {unlock(key, 1001, 1000, kDay, false), "invalid unlock attestation"},
  };
  for (const auto& [params, message] : refused) {
    const RpcState state = state_at_day_100();
    EXPECT_EQ(error_of(state, "orv_submitActivityUnlock", params), (RpcError{-32602, message}))
        << params.dump();
    EXPECT_TRUE(state.take_pending_transactions().empty());
  }
  // Another wallet's attestation.
  const RpcState state = state_at_day_100();
  // The attestation is genuine for key 2; only the address is replaced, so the mismatch with the
  // public key is what stops it.
  json params = unlock(test_key(2), 5, 5, kDay, false);
  params[0] = key.address.to_string();
  EXPECT_EQ(error_of(state, "orv_submitActivityUnlock", params),
            (RpcError{-32602, "address does not match public key"}));
}

TEST(ActivityViews, CopyWhatTheRuntimePublished) {
  const RpcState state;
  // Before anything is published the rate is null, and a missing or non-text address gives an
  // empty address with zero points instead of an error.
  EXPECT_EQ(call(state, "orv_getActivityRate", "[1]"), ok("null"));
  EXPECT_EQ(call(state, "orv_getActivityPoints", "[]"), ok(R"({"address":"","points":"0"})"));
  EXPECT_EQ(call(state, "orv_getActivityPoints", "[5]"), ok(R"({"address":"","points":"0"})"));
  // The keys are set out of order on purpose of comparison: the JSON object sorts them, so the
  // expected text below is alphabetical.
  state.activity_stats->set(
      json{{"rate", 90}, {"holders", 100}, {"rateOrvaPerAp", 0.9}, {"costApPerOrva", 2}});
  state.activity_points->set({{fixtures::account(1).to_string(), "1234"}});
  EXPECT_EQ(call(state, "orv_getActivityRate", "[]"),
            ok(R"({"costApPerOrva":2,"holders":100,"rate":90,"rateOrvaPerAp":0.9})"));
  EXPECT_EQ(call(state, "orv_getActivityPoints", R"(["{A1}"])"),
            ok(R"({"address":"{A1}","points":"1234"})"));
  // Points are looked up by the exact address text. Upper-casing everything after the first three
  // characters therefore finds no entry and yields "0", not 1234.
  std::string upper = fixtures::account(1).to_string();
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(result_of(state, "orv_getActivityPoints", json::array({upper})).at("points"), "0");
}

}  // namespace
}  // namespace orvane::rpc
