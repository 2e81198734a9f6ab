// A voucher names the wallet by its canonical address text, as the chain rebuilds the message
// from the payload's address: a voucher for another spelling of the same address would be
// accepted here and dropped by the chain. The day guards are keyed by the same canonical text.
#include "rpc/methods/steps.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/crypto/sha256.h"
#include "core/crypto/vrf.h"
#include "rpc/detail/day_guard.h"
#include "rpc/detail/text.h"
#include "rpc/log.h"
#include "rpc/methods/activity.h"
#include "rpc/params.h"
#include "storage/app_miner_proofs.h"

namespace orvane::rpc {
namespace {

using core::TransactionType;

// A non-negative JSON integer, or its decimal text with an optional leading "+".
std::optional<std::uint64_t> steps_number(const Params& params, std::size_t i) {
  // A missing or unreadable parameter gives no value, and each caller decides what that means: the
  // voucher request counts it as 0 steps, the submission refuses it.
  if (i >= params.size()) return std::nullopt;
  if (const auto number = param_u64(params[i])) return number;
  const std::string* text = param_text(params, i);
  return text ? detail::parse_unsigned(*text, 10) : std::nullopt;
}

// Both voucher calls refuse too few steps in the same words, which name the minimum.
static_assert(STEPS_MIN == 10);
// The text spells out the 10, so the assertion above stops the build when STEPS_MIN changes until
// this wording is changed with it.
constexpr const char* kTooFewStepsText =
    "步数不足 10 步，无法解锁 (fewer than 10 steps: nothing to unlock)";

std::unexpected<RpcError> refused(std::int64_t code, std::string message) {
  return std::unexpected(RpcError{code, std::move(message)});
}

// The smaller of the locked coins (whole, truncated; nonsense reads as 0) and the steps.
std::uint64_t unlock_coins(double locked, std::uint64_t steps) {
  // This is 2^64, the first double above the range of a 64-bit integer. Converting a value that
  // large is undefined in C++, so it has to be caught before the cast.
  constexpr double kPastU64 = 18446744073709551616.0;
  std::uint64_t whole = 0;
  if (locked >= kPastU64)
    whole = std::numeric_limits<std::uint64_t>::max();
  else if (locked > 0)
    whole = static_cast<std::uint64_t>(locked);
  // With 123.9 coins locked and 500 steps the result is 123; with 9,000.5 locked and 500 steps it
  // is 500.
  return std::min(whole, steps);
}

enum class GuardOutcome { Passed, DeviceUsed, WalletUsed };

// The claims travel back to the caller because a transaction the queue refuses must give both of
// them up again through release_day.
struct GuardClaims {
  GuardOutcome outcome = GuardOutcome::Passed;
  std::optional<detail::DayClaim> device;
  std::optional<detail::DayClaim> wallet;
};

// The device is tested and claimed under one hold of its lock, the wallet's test and claim nested
// inside it, so of two submissions for one device and day only one passes.
GuardClaims claim_step_guards(const RpcState& state, const std::string& device_id,
                              const std::string& wallet, std::uint64_t day) {
  // The lock order is device map first, wallet map inside it. Code that nested the two the other
  // way round could deadlock with this function.
  return state.steps_submit_device_days->write([&](detail::DayMap& devices) {
    GuardClaims claims;
    const auto used = devices.find(device_id);
    // Only an entry for the same day blocks the device; one left from another day does not.
    if (used != devices.end() && used->second == day) {
      claims.outcome = GuardOutcome::DeviceUsed;
      return claims;
    }
    // The wallet is claimed before the device entry is written, so a refusal for the wallet leaves
    // the device map unchanged and nothing has to be undone.
    claims.wallet = state.steps_submit_days->write(
        [&](detail::DayMap& wallets) { return detail::claim_day(wallets, wallet, day); });
    if (!claims.wallet) {
      claims.outcome = GuardOutcome::WalletUsed;
      return claims;
    }
    claims.device = detail::claim_day(devices, device_id, day);
    return claims;
  });
}

}  // namespace

RpcError err_expected_day_index() { return invalid_params("Invalid params: expected dayIndex"); }
RpcError err_expected_signature() { return invalid_params("Invalid params: expected signature"); }

// Both voucher calls fetch the key here: one signs with it, the other accepts only vouchers made
// with it. A node without the key refuses both calls, and `method` names the refused one in the
// message.
std::expected<core::Keypair, RpcError> steps_signer_keypair(const RpcState& state,
                                                            std::string_view method) {
  if (auto signer = state.steps_signer_key->get()) return *signer;
  return refused(
      kNoVoucherSignerCode,
      fmt::format(
          "{}: this node signs no step vouchers: it runs without the header-signing secret of "
          "its validator address (--node-secret-file)",
          method));
}

// Signs the wallet, the step count and the current day with the node's key and hands the proof to
// the client. It stores nothing and claims no day; submit_steps_task does the claiming, so a
// client can ask for a voucher repeatedly.
MethodResult request_steps_voucher(const RpcState& state, const Params& params) {
  const auto address = wallet_address_param(params);
  if (!address) return std::unexpected(address.error());
  // A missing or unreadable count becomes 0 and so falls under the minimum check, with the same
  // refusal as too few steps.
  const std::uint64_t requested = steps_number(params, 1).value_or(0);
  if (requested < STEPS_MIN) return refused(kTooFewStepsCode, kTooFewStepsText);

  core::StepUnlockRequestPayload voucher;
  voucher.address = *address;
  // Steps above the cap are cut here, while submit_steps_task refuses them. The client therefore
  // has to submit the "steps" of this answer, not its "requestedSteps".
  voucher.steps = std::min(requested, STEPS_DAILY_CAP);
  voucher.day_index = day_index_utc8(state.clock());
  const auto signer = steps_signer_keypair(state, "orv_requestStepsVoucher");
  if (!signer) return std::unexpected(signer.error());
  const core::VrfOutput proof =
      core::vrf_prove(signer->secret, storage::step_voucher_message(voucher));

  const std::string wallet = address->to_string();
  rpc_log()->info("[STEPS] Issued voucher for {}: {} steps (requested {}, capped at {})", wallet,
                  voucher.steps, requested, STEPS_DAILY_CAP);
  return nlohmann::json{{"address", wallet},
                        {"cap", STEPS_DAILY_CAP},
                        {"dayIndex", voucher.day_index},
                        {"output", core::to_hex(proof.output.bytes)},
                        {"publicKey", core::to_hex(proof.public_key)},
                        {"requestedSteps", requested},
                        {"result", "ok"},
                        {"signature", core::to_hex(proof.proof)},
                        {"steps", voucher.steps}};
}

// Checks the parameters and the day first, then the voucher, then the device id, and only then
// claims the day and queues the transaction. Keeping the claim that late means a request refused
// earlier does not use up the wallet's or the phone's daily turn.
MethodResult submit_steps_task(const RpcState& state, const Params& params) {
  const auto address = wallet_address_param(params);
  if (!address) return std::unexpected(address.error());
  const auto steps = steps_number(params, 1);
  if (!steps) return std::unexpected(invalid_params("Invalid params: expected steps"));
  if (*steps < STEPS_MIN) return refused(kTooFewStepsCode, kTooFewStepsText);
  if (*steps > STEPS_DAILY_CAP) {
    return refused(kTooManyStepsCode,
                   fmt::format("步数超过每日上限 {0} (more steps than the daily cap of {0})",
                               STEPS_DAILY_CAP));
  }
  const auto day = steps_number(params, 2);
  if (!day) return std::unexpected(err_expected_day_index());
  const std::string* signature_text = param_text(params, 3);
  if (!signature_text) return std::unexpected(err_expected_signature());
  // The public key and the output are optional. A missing key stands for this node's own, and a
  // missing output is derived from the signature.
  const std::string* public_key_text = param_text(params, 4);
  const std::string* output_text = param_text(params, 5);
  // Tests for equality, so a voucher dated ahead is refused as well as an old one, and a voucher
  // issued just before the day changes is no longer accepted after it.
  if (*day != day_index_utc8(state.clock())) {
    return refused(
        kVoucherExpiredCode,
        "步数凭证已过期，请重新获取 (the step voucher has expired (it is not for today): "
        "request a new one)");
  }

  const auto signer = steps_signer_keypair(state, "orv_submitStepsTask");
  if (!signer) return std::unexpected(signer.error());
  auto signature = core::decode_hex(*signature_text);
  if (!signature) return std::unexpected(err_invalid_signature_hex());

  core::StepUnlockRequestPayload payload;
  payload.address = *address;
  payload.steps = *steps;
  payload.day_index = *day;
  // The payload takes the node's own key in every case; a key sent by the client is only compared
  // with it, to give a clearer refusal.
  payload.public_key = signer->public_key;
  if (public_key_text) {
    const auto key = core::decode_hex(*public_key_text);
    if (!key) return std::unexpected(err_invalid_public_key_hex());
    // The three-iterator std::equal reads as many bytes from the signer's key as the decoded key
    // holds, so the length has to be settled first.
    if (key->size() != 32) return std::unexpected(invalid_params("Invalid publicKey length"));
    if (!std::equal(key->begin(), key->end(), signer->public_key.begin())) {
      return refused(
          kVoucherInvalidCode,
          "步数凭证签发方不符，请从本节点重新获取凭证 (the step voucher was signed by another key: "
          "request a new voucher from this node)");
    }
  }
  if (output_text) {
    const auto output = core::decode_hex(*output_text);
    if (!output) return std::unexpected(err_invalid_output_hex());
    if (output->size() != 32) return std::unexpected(invalid_params("Invalid output length"));
    std::copy(output->begin(), output->end(), payload.output.begin());
  } else {
    // Hashes the decoded signature bytes, not their hex text, and must run before the signature is
    // moved into the payload below.
    payload.output = core::sha256(*signature).bytes;
  }
  payload.signature = std::move(*signature);
  core::VrfOutput proof;
  proof.proof = payload.signature;
  proof.public_key = payload.public_key;
  proof.output.bytes = payload.output;
  // The message is rebuilt from the submitted address, steps and day, not taken from the client,
  // so the proof is checked against the very values the transaction will carry.
  if (!core::vrf_verify(proof, storage::step_voucher_message(payload))) {
    return refused(kVoucherInvalidCode,
                   "步数凭证无效，请重新获取 (the step voucher is not valid: request a new one)");
  }

  const std::string* device_text = param_text(params, 6);
  // A missing id and one made only of white space both end up empty and are refused below.
  // Trimming also makes ids that differ only in outer white space count as one device.
  const std::string device_id(
      detail::trim_white_space(device_text ? std::string_view(*device_text) : ""));
  if (device_id.empty()) {
    return std::unexpected(invalid_params(
        "步数任务必须携带设备指纹（params[6] device id） (a steps task must carry the device id in params[6])"));
  }
  // The limit applies to bytes after trimming, so an id with multi-byte characters reaches it with
  // fewer characters.
  if (device_id.size() > kMaxStepsDeviceIdBytes) {
    return std::unexpected(
        invalid_params(fmt::format("device id too long (max {} bytes)", kMaxStepsDeviceIdBytes)));
  }

  const std::string wallet = address->to_string();
  // Claimed before the transaction is queued, so a second submission arriving in the meantime is
  // already refused.
  const GuardClaims claims = claim_step_guards(state, device_id, wallet, *day);
  if (claims.outcome == GuardOutcome::DeviceUsed) {
    return refused(
        kDailyGuardCode,
        "该手机今日已提交过步数任务，每天仅可提交一次 (this phone has already submitted a steps task "
        "today: once a day only)");
  }
  if (claims.outcome == GuardOutcome::WalletUsed) {
    return refused(
        kWalletDayUsedCode,
        "今日步数任务已提交，每天仅可提交一次 (this wallet has already submitted its steps task "
        "today: once a day only)");
  }

  // The payload is moved away here, which is why the log line and the answer below read `steps`
  // and `wallet` instead.
  core::Transaction tx = core::Transaction::make(state.clock)
                             .with_type(TransactionType::StepUnlockRequest{std::move(payload)});
  tx.sender = *address;
  const core::Hash hash = tx.hash();
  if (auto queued = state.pending_transactions->push(tx); !queued) {
    // A refused transaction gives both claims back, so the same wallet and phone can try again
    // that day. Both claims are dereferenced on the strength of the Passed outcome, the only one
    // that gets this far.
    detail::release_day(state.steps_submit_days, *claims.wallet);
    detail::release_day(state.steps_submit_device_days, *claims.device);
    return std::unexpected(std::move(queued.error()));
  }

  // A wallet with no entry, or with a balance that does not parse, counts as having nothing
  // locked.
  const double locked = state.locked_balances->read([&](const TextMap<std::string>& view) {
    const auto found = view.find(wallet);
    return found == view.end() ? 0.0 : parse_f64(found->second).value_or(0.0);
  });
  // This figure goes only into the log and the answer; the transaction is already queued and does
  // not carry it.
  const std::uint64_t coins = unlock_coins(locked, *steps);
  rpc_log()->info(
      "[STEPS] Daily steps task for {}: {} steps -> locked {:.2f} unlock {} ORVANE, tx=0x{}",
      wallet, *steps, locked, coins, core::to_hex(hash.bytes));
  return nlohmann::json{{"address", wallet},
                        {"result", "ok"},
                        {"steps", *steps},
                        {"txHash", hash.to_string()},
                        {"unlockCoins", coins}};
}

}  // namespace orvane::rpc
