/*
 * Follows a steps voucher from orv_requestStepsVoucher, where the node signs a capped step count
 * for one address and day, to orv_submitStepsTask, which checks it and queues an unlock
 * transaction. The state keeps two maps, from wallet and from device to the last day used, and a
 * redemption must pass both. Tests run on a clock they set themselves, so the day index is
 * predictable and can be moved on. Signing and redeeming both need the validator key in the state;
 * without it both methods refuse.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app_miner_support.h"
#include "core/crypto/sha256.h"
#include "fixtures/keys.h"
#include "fixtures/values.h"
#include "method_calls.h"
#include "rpc/rpc_state.h"
#include "storage/storage.h"
#include "temp_store.h"

namespace orvane::rpc {
namespace {

using namespace testing;
using fixtures::test_key;
using nlohmann::json;

// 2026-12-16T01:00:00Z, 09:00 at UTC+8.
constexpr std::uint64_t kNow = 1'797'382'800;
// Days are counted from midnight at UTC+8, hence the shift of 28,800 seconds before the division:
// (1,797,382,800 + 28,800) / 86,400 = 20,803. Without the shift the day would change at 08:00
// local time.
constexpr std::uint64_t kToday = (kNow + 28'800) / 86'400;

// A node that runs with its validator's header-signing secret, which signs its vouchers.
const core::Keypair kValidatorKey = test_key(9).keypair;
struct ValidatorNode : ClockedState {
  explicit ValidatorNode(std::uint64_t start) : ClockedState(start) {
    state.steps_signer_key->set(kValidatorKey);
  }
};

// The refusals in full: wallets match the Chinese text at the start, people read the English after it.
const RpcError kWalletUsed{
    -32010,
    "今日步数任务已提交，每天仅可提交一次 (this wallet has already submitted its steps task "
    "today: once a day only)"};
const RpcError kDeviceUsed{
    -32016,
    "该手机今日已提交过步数任务，每天仅可提交一次 (this phone has already submitted a steps "
    "task today: once a day only)"};
const RpcError kTooFewSteps{-32011,
                            "步数不足 10 步，无法解锁 (fewer than 10 steps: nothing to unlock)"};
const RpcError kVoucherExpired{
    -32013,
    "步数凭证已过期，请重新获取 (the step voucher has expired (it is not for today): "
    "request a new one)"};
const RpcError kForeignSigner{
    -32014,
    "步数凭证签发方不符，请从本节点重新获取凭证 (the step voucher was signed by another "
    "key: request a new voucher from this node)"};
// Shares the code -32014 with the foreign signer refusal, so just the text tells the two apart,
// and the tests compare whole errors rather than codes.
const RpcError kVoucherInvalid{
    -32014, "步数凭证无效，请重新获取 (the step voucher is not valid: request a new one)"};
const RpcError kNoDeviceId{
    -32602,
    "步数任务必须携带设备指纹（params[6] device id） (a steps task must carry the device id "
    "in params[6])"};

// Rebuilds the signed bytes apart from the node's own code, so a change to the layout there makes
// the signature checks here fail. The signer's key is part of the message, which binds a voucher
// to its signer, and the address, the one part whose length can vary, comes last.
core::Bytes voucher_message(const core::PublicKey& signer, std::uint64_t steps, std::uint64_t day,
                            std::string_view address) {
  core::Bytes m(signer.begin(), signer.end());
  append_text(m, "orvane-steps-v1");
  append_le64(m, steps);
  append_le64(m, day);
  append_text(m, address);
  return m;
}

core::PublicKey public_key_of(const json& voucher) {
  const auto bytes = core::decode_hex(voucher.at("publicKey").get<std::string>());
  // EXPECT records a failure but does not return, so the copy below is guarded again; a bad field
  // yields a zeroed key and a failed test instead of a write past the array.
  EXPECT_TRUE(bytes && bytes->size() == 32);
  core::PublicKey key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// The params of a redemption of `voucher` by `address` from `device`.
json redemption(const json& voucher, const std::string& address, const std::string& device) {
  // The order is the wire contract: 0 address, 1 steps, 2 day, 3 signature, 4 public key, 5
  // output, 6 device id. Other tests replace or cut parameters by these indexes, so reordering
  // them here would change what those cases check.
  return json::array({address, voucher.at("steps"), voucher.at("dayIndex"), voucher.at("signature"),
                      voucher.at("publicKey"), voucher.at("output"), device});
}

// Walks through one wallet's day, then a second wallet's, then the next day, on a single state, so
// each step depends on the marks left by the ones before it.
TEST(StepsVoucher, RoundTripWithTheDayGuards) {
  ValidatorNode clocked(kNow);
  const RpcState& state = clocked.state;
  const std::string a = test_key(1).address.to_string();
  const std::string b = test_key(2).address.to_string();

  // The 30,000 requested steps are cut to the cap of 25,000. The signature covers the cut figure,
  // so redeeming with 30,000 could not work.
  const json voucher = result_of(state, "orv_requestStepsVoucher", json::array({a, 30000}));
  EXPECT_EQ(voucher.at("steps"), 25000);
  EXPECT_EQ(voucher.at("requestedSteps"), 30000);
  EXPECT_EQ(voucher.at("cap"), 25000);
  EXPECT_EQ(voucher.at("dayIndex"), kToday);
  EXPECT_EQ(voucher.at("address"), a);
  EXPECT_EQ(voucher.at("result"), "ok");
  // The signature is the signer's Ed25519 signature of its key, the tag, LE64 steps, LE64 day
  // and the address text; the output is its SHA-256.
  const core::PublicKey signer = public_key_of(voucher);
  const auto signature = core::decode_hex(voucher.at("signature").get<std::string>());
  ASSERT_TRUE(signature && signature->size() == 64);
  core::Signature raw{};
  std::copy(signature->begin(), signature->end(), raw.begin());
  EXPECT_TRUE(core::verify_signature(signer, voucher_message(signer, 25000, kToday, a), raw));
  EXPECT_EQ(voucher.at("output"), core::to_hex(core::sha256(*signature).bytes));

  // No locked balance is set for the wallet, so unlockCoins is 0 although the redemption itself
  // succeeds and is queued.
  const json redeemed = result_of(state, "orv_submitStepsTask", redemption(voucher, a, "d1"));
  const auto queued = state.take_pending_transactions();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(redeemed, (json{{"address", a},
                            {"result", "ok"},
                            {"steps", 25000},
                            {"txHash", queued[0].hash().to_string()},
                            {"unlockCoins", 0}}));
  const auto* kind = queued[0].tx_type.get_if<core::TransactionType::StepUnlockRequest>();
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->payload->address, test_key(1).address);
  EXPECT_EQ(kind->payload->steps, 25000u);
  EXPECT_EQ(kind->payload->day_index, kToday);
  EXPECT_EQ(kind->payload->public_key, signer);
  EXPECT_EQ(kind->payload->signature, *signature);
  EXPECT_EQ(queued[0].sender, test_key(1).address);
  // The queued transaction carries no signature of its own; its payload holds the voucher's
  // signature and signer key instead. The timestamp comes from the test clock, not the system
  // time.
  EXPECT_FALSE(queued[0].signature);
  EXPECT_EQ(queued[0].timestamp, kNow);

  EXPECT_EQ(error_of(state, "orv_submitStepsTask", redemption(voucher, a, "d2")), kWalletUsed);
  // The wallet's refusal left d2 free for another wallet today.
  const json for_b = result_of(state, "orv_requestStepsVoucher", json::array({b, "+15"}));
  EXPECT_EQ(for_b.at("steps"), 15);
  // Wallet b has not submitted today, but d1 was used by wallet a, so the device mark alone
  // refuses it.
  EXPECT_EQ(error_of(state, "orv_submitStepsTask", redemption(for_b, b, "d1")), kDeviceUsed);
  // The device id is trimmed before it is compared and stored: " d2 " passes and is kept as "d2".
  // Otherwise added spaces would make one phone count as several.
  EXPECT_EQ(result_of(state, "orv_submitStepsTask", redemption(for_b, b, " d2 ")).at("result"),
            "ok");
  EXPECT_EQ(state.steps_submit_days->get(), (TextMap<std::uint64_t>{{a, kToday}, {b, kToday}}));
  EXPECT_EQ(state.steps_submit_device_days->get(),
            (TextMap<std::uint64_t>{{"d1", kToday}, {"d2", kToday}}));

  // Yesterday's voucher is stale before anything else is looked at; the next day both pass.
  clocked.advance(86'400);
  EXPECT_EQ(error_of(state, "orv_submitStepsTask", redemption(voucher, a, "d1")), kVoucherExpired);
  const json tomorrow = result_of(state, "orv_requestStepsVoucher", json::array({a, 30000}));
  EXPECT_EQ(tomorrow.at("dayIndex"), kToday + 1);
  EXPECT_EQ(public_key_of(tomorrow), signer);
  // The marks hold the last day used, so wallet a and device d1 pass again with a new voucher once
  // the day index has grown by one.
  EXPECT_EQ(result_of(state, "orv_submitStepsTask", redemption(tomorrow, a, "d1")).at("result"),
            "ok");
}

// A step count may be a whole JSON number or a string of digits, with "+15" accepted in the test
// above. Fractions, exponents, a leading space, null and a missing parameter don't get an error of
// their own: they are answered as too few steps, just like 9. The lower bound is inclusive, so 10
// passes.
TEST(StepsVoucher, StepCountForms) {
  const ValidatorNode node(kNow);
  const RpcState& state = node.state;
  const std::string a = test_key(1).address.to_string();
  for (const json& steps :
       {json(9), json(12.5), json(-5), json("1e3"), json("12.5"), json(" 15"), json(nullptr)}) {
    EXPECT_EQ(error_of(state, "orv_requestStepsVoucher", json::array({a, steps})), kTooFewSteps)
        << steps;
  }
  EXPECT_EQ(error_of(state, "orv_requestStepsVoucher", json::array({a})), kTooFewSteps);
  EXPECT_EQ(result_of(state, "orv_requestStepsVoucher", json::array({a, 10})).at("steps"), 10);
  EXPECT_EQ(result_of(state, "orv_requestStepsVoucher", json::array({a, "25000"})).at("steps"),
            25000);
  EXPECT_EQ(error_of(state, "orv_requestStepsVoucher", json::array({})),
            (RpcError{-32602, "Invalid params: expected address"}));
  EXPECT_EQ(error_of(state, "orv_requestStepsVoucher", json::array({"ov1zz"}))
                .message.rfind("Invalid address: ", 0),
            0u);
}

// Each case changes one thing in a good redemption and expects the error of the first check it
// trips. All cases share one state, so a refusal that marked the wallet or the device would spoil
// the cases after it.
TEST(StepsTask, ChecksInOrder) {
  ValidatorNode clocked(kNow);
  const RpcState& state = clocked.state;
  const auto key = test_key(1);
  const std::string a = key.address.to_string();
  const json voucher = result_of(state, "orv_requestStepsVoucher", json::array({a, 500}));
  const json good = redemption(voucher, a, "d1");
  auto with = [&](std::size_t i, json value) {
    json p = good;
    p[i] = std::move(value);
    return p;
  };
  // Keeps the first `keep` parameters, so without_tail(2) ends after steps and dayIndex is the
  // first one missing.
  auto without_tail = [&](std::size_t keep) {
    json p = json::array();
    for (std::size_t i = 0; i < keep; ++i) p.push_back(good[i]);
    return p;
  };
  // A key of another signer, and a signature forged by it over the same voucher.
  const core::Keypair stranger = core::keypair_from_seed(fixtures::filled32(77));
  const auto forged = attest(stranger.secret, voucher_message(stranger.public_key, 500, kToday, a));
  // Steps and day are judged before the signature: 9, 25001 and yesterday's day get their own
  // errors although the signature doesn't cover them. 499 passes the range check but was not
  // signed, so it fails as an invalid voucher. "abcd" and "00" are good hex of the wrong length,
  // two bytes and one instead of 32. A stranger's key is refused as foreign, while a stranger's
  // signature beside the node's key is merely invalid.
  const std::vector<std::pair<json, RpcError>> cases = {
      {without_tail(1), {-32602, "Invalid params: expected steps"}},
      {with(1, 12.5), {-32602, "Invalid params: expected steps"}},
      {with(1, "1e3"), {-32602, "Invalid params: expected steps"}},
      {with(1, 9), kTooFewSteps},
      {with(1, 25001), {-32012, "步数超过每日上限 25000 (more steps than the daily cap of 25000)"}},
      {without_tail(2), {-32602, "Invalid params: expected dayIndex"}},
      {without_tail(3), {-32602, "Invalid params: expected signature"}},
      {with(3, 5), {-32602, "Invalid params: expected signature"}},
      {with(2, kToday - 1), kVoucherExpired},
      {with(3, "0x" + good[3].get<std::string>()), {-32602, "Invalid signature hex"}},
      {with(4, "q"), {-32602, "Invalid publicKey hex"}},
      {with(4, "abcd"), {-32602, "Invalid publicKey length"}},
      {with(4, forged.public_key), kForeignSigner},
      {with(5, "0x00"), {-32602, "Invalid output hex"}},
      {with(5, "00"), {-32602, "Invalid output length"}},
      {with(1, 499), kVoucherInvalid},
      {with(3, forged.signature), kVoucherInvalid},
      {with(6, "   "), kNoDeviceId},
      {without_tail(6), kNoDeviceId},
      {with(6, std::string(65, 'x')), {-32602, "device id too long (max 64 bytes)"}},
  };
  for (const auto& [params, error] : cases) {
    EXPECT_EQ(error_of(state, "orv_submitStepsTask", params), error) << params.dump();
  }
  // None of the refusals may leave a mark or a queued transaction. The redemption below relies on
  // it, as it uses the same wallet and the same device d1.
  EXPECT_TRUE(state.steps_submit_days->get().empty());
  EXPECT_TRUE(state.steps_submit_device_days->get().empty());
  EXPECT_TRUE(state.take_pending_transactions().empty());

  // Without publicKey and output the node's key and the signature's digest stand in.
  json bare = without_tail(4);
  // Neither null nor 7 is a string, so both count as absent. They are still needed as fillers,
  // because the device id is read at index 6.
  bare.push_back(nullptr);
  bare.push_back(7);
  bare.push_back("d1");
  EXPECT_EQ(result_of(state, "orv_submitStepsTask", bare).at("steps"), 500);
}

// An address can be written in upper or lower case. If the day mark were kept under the text as
// sent, one wallet could redeem twice by changing the case.
TEST(StepsTask, AnotherSpellingOfTheAddressRedeemsTheSameVoucherOnce) {
  ValidatorNode clocked(kNow);
  const RpcState& state = clocked.state;
  const std::string canonical = test_key(1).address.to_string();
  std::string upper = canonical;
  // Starts at 3 to leave the "ov1" prefix in lower case and changes just the part after it.
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));

  // Issued for the upper-case spelling, the voucher signs the canonical text the chain rebuilds.
  const json voucher = result_of(state, "orv_requestStepsVoucher", json::array({upper, 100}));
  EXPECT_EQ(voucher.at("address"), canonical);
  const core::PublicKey signer = public_key_of(voucher);
  const auto signature = core::decode_hex(voucher.at("signature").get<std::string>());
  core::Signature raw{};
  std::copy(signature->begin(), signature->end(), raw.begin());
  EXPECT_TRUE(core::verify_signature(signer, voucher_message(signer, 100, kToday, canonical), raw));

  EXPECT_EQ(result_of(state, "orv_submitStepsTask", redemption(voucher, upper, "d1")).at("address"),
            canonical);
  // Device d2 is unused, so the refusal can only come from the wallet mark, which was stored under
  // the canonical spelling.
  EXPECT_EQ(error_of(state, "orv_submitStepsTask", redemption(voucher, canonical, "d2")),
            kWalletUsed);
  EXPECT_EQ(state.steps_submit_days->get(), (TextMap<std::uint64_t>{{canonical, kToday}}));
}

// The figure is the smaller of the 300 steps and the whole locked coins. 12.75 is cut to 12, and
// 99,999 is bounded to 300. Negative, non-numeric and unreadable balances count as 0 without
// failing the redemption. 1e30 doesn't fit a 64-bit integer, yet it must still come out as 300.
TEST(StepsTask, LockedCoinsBoundTheUnlockFigure) {
  const std::string a = test_key(1).address.to_string();
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"12.75", 12}, {"99999.00", 300}, {"-3.00", 0}, {"nan", 0}, {"junk", 0}, {"1e30", 300}};
  for (const auto& [locked, coins] : cases) {
    // A fresh node for each case, since the same wallet and device could not redeem twice on one
    // day.
    ValidatorNode clocked(kNow);
    clocked.state.locked_balances->set({{a, locked}});
    const json voucher = result_of(clocked.state, "orv_requestStepsVoucher", json::array({a, 300}));
    EXPECT_EQ(result_of(clocked.state, "orv_submitStepsTask", redemption(voucher, a, "d"))
                  .at("unlockCoins"),
              coins)
        << locked;
  }
}

// The day marks must not outlive a redemption that never reached the queue, or the user would lose
// the day for nothing. The device starts with yesterday's mark to show that the old value is put
// back, not merely erased; the wallet had no mark and must end with none.
TEST(StepsTask, ARedemptionTheQueueRefusesGivesBothDaysBack) {
  ValidatorNode clocked(kNow);
  RpcState& state = clocked.state;
  const std::string a = test_key(1).address.to_string();
  state.steps_submit_device_days->set({{"d1", kToday - 1}});
  const json voucher = result_of(state, "orv_requestStepsVoucher", json::array({a, 300}));
  const auto queue = state.pending_transactions;
  // A queue with both limits at zero accepts nothing, which makes the redemption fail at its last
  // step. The real queue is kept aside and put back below, where the same voucher then succeeds.
  state.pending_transactions = std::make_shared<RpcTxQueue>(detail::QueueLimits{0, 0});
  EXPECT_EQ(error_of(state, "orv_submitStepsTask", redemption(voucher, a, "d1")).code, -32000);
  EXPECT_TRUE(state.steps_submit_days->get().empty());
  EXPECT_EQ(state.steps_submit_device_days->get(), (TextMap<std::uint64_t>{{"d1", kToday - 1}}));
  state.pending_transactions = queue;
  EXPECT_EQ(result_of(state, "orv_submitStepsTask", redemption(voucher, a, "d1")).at("result"),
            "ok");
}

// Eight wallets, each with its own valid voucher, submit from one device at the same time.
// Checking and marking the device must be one step; with a gap between them, two threads could
// both find it unused.
TEST(StepsTask, OneDeviceTwoWalletsAtOnceOnlyOnePasses) {
  ValidatorNode clocked(kNow);
  const RpcState& state = clocked.state;
  std::vector<json> vouchers;
  // The vouchers are issued before any thread starts, so the threads race on the submission alone.
  for (std::uint8_t n = 1; n <= 8; ++n) {
    const std::string address = test_key(n).address.to_string();
    vouchers.push_back(redemption(
        result_of(state, "orv_requestStepsVoucher", json::array({address, 100})), address, "d"));
  }
  std::atomic<int> passed = 0;
  std::vector<std::thread> threads;
  for (const json& params : vouchers) {
    threads.emplace_back([&, params] {
      if (!respond(state, "orv_submitStepsTask", params).error) ++passed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(passed.load(), 1);
  // One wallet mark is left, so the seven refused wallets were not charged their day.
  EXPECT_EQ(state.steps_submit_days->get().size(), 1u);
}

// The outer result tells whether the read worked, the inner optional whether the key exists. A
// failed read is recorded as a test failure and then returned as absent.
std::optional<core::Bytes> stored_seed(const storage::Storage& store) {
  const auto value = store.tree_get(storage::kChainStateTree, text_bytes("steps_signer_seed"));
  EXPECT_TRUE(value);
  return value ? *value : std::nullopt;
}

// A voucher of any key but the node's validator key would credit steps on nobody's authority.
TEST(StepsSigner, VouchersAreSignedWithTheValidatorKeyAndWithoutItThereAreNone) {
  const std::string a = test_key(1).address.to_string();
  const ValidatorNode validator(kNow);
  const json voucher = result_of(validator.state, "orv_requestStepsVoucher", json::array({a, 100}));
  EXPECT_EQ(public_key_of(voucher), kValidatorKey.public_key);
  EXPECT_EQ(
      result_of(validator.state, "orv_submitStepsTask", redemption(voucher, a, "d")).at("result"),
      "ok");

  // Without it: no voucher, no redemption, and a seed an older node stored stays as it was.
  TempStore store;
  const core::Bytes old_seed(32, 7);
  ASSERT_TRUE(store.storage().tree_insert(storage::kChainStateTree, text_bytes("steps_signer_seed"),
                                          old_seed));
  // This state gets a database but no signer key, so the seed stored above is the one thing a key
  // could have been derived from.
  ClockedState plain(kNow);
  plain.state.set_database(store.storage());
  const std::string missing =
      ": this node signs no step vouchers: it runs without the header-signing secret of its "
      "validator address (--node-secret-file)";
  EXPECT_EQ(error_of(plain.state, "orv_requestStepsVoucher", json::array({a, 100})),
            (RpcError{-32000, "orv_requestStepsVoucher" + missing}));
  // The voucher is genuine, and wallet and device are unused on this state, so the missing key is
  // the sole reason for the refusal. The message begins with the name of the called method.
  EXPECT_EQ(error_of(plain.state, "orv_submitStepsTask", redemption(voucher, a, "e")),
            (RpcError{-32000, "orv_submitStepsTask" + missing}));
  // The key is still unset after both calls, so the stored seed was not turned into a signer.
  EXPECT_FALSE(plain.state.steps_signer_key->get());
  EXPECT_EQ(stored_seed(store.storage()), old_seed);
  EXPECT_TRUE(plain.state.pending_transactions->take_all().empty());
}

// At clock 0 the day is (0 + 28,800) / 86,400 = 0, a valid index like any other. The redemption
// must pass, so a wallet or device without a mark may not be mistaken for one already used on day
// 0.
TEST(StepsSigner, AClockBefore1970IsDayZero) {
  ValidatorNode node(0);
  const std::string a = test_key(1).address.to_string();
  const json voucher = result_of(node.state, "orv_requestStepsVoucher", json::array({a, 100}));
  EXPECT_EQ(voucher.at("dayIndex"), 0);
  EXPECT_EQ(result_of(node.state, "orv_submitStepsTask", redemption(voucher, a, "d")).at("result"),
            "ok");
}

}  // namespace
}  // namespace orvane::rpc
