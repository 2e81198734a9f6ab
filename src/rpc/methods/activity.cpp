// The wallet attests a report or an unlock with a VRF proof made by its own key, and the key must
// be the address's: the node checks exactly what the chain will check, so that what it queues is
// not dropped later, and keeps one Step and one Invite report per device and day itself.
#include "rpc/methods/activity.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/rules/activity_points.h"
#include "rpc/detail/day_guard.h"
#include "rpc/detail/text.h"
#include "rpc/log.h"
#include "rpc/params.h"
#include "storage/app_miner_proofs.h"

namespace orvane::rpc {
namespace {

using core::ActivityKind;
using core::TransactionType;

// Handles the wallet's activity calls: two submit attested transactions and two read figures the
// node already holds. A submission is decoded from positional parameters, its key is matched with
// the address, and its proof is checked against a message rebuilt from the payload. Only then is a
// transaction pushed to the pending queue, which is shared through the state. A Step or Invite
// report also claims its device's day just before queueing, and gives the claim back if the queue
// refuses. Days come from the chain's height, not from a clock.
constexpr std::uint8_t kActivityKindCount = 10;

// Absent and unreadable parameters look the same here; the caller decides whether that means a
// default or a refusal.
std::optional<std::uint64_t> u64_at(const Params& params, std::size_t i) {
  return i < params.size() ? param_u64(params[i]) : std::nullopt;
}

// A missing or non-text hex parameter reads as no bytes; "0x" is not stripped.
std::optional<core::Bytes> hex_at(const Params& params, std::size_t i) {
  const std::string* text = param_text(params, i);
  // Null is left to mean undecodable text. A missing key therefore fails later on its length, and
  // a missing signature on being empty, not as bad hex.
  auto bytes = core::decode_hex(text ? std::string_view(*text) : std::string_view());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

using Key32 = std::array<std::uint8_t, 32>;

// The public key, output and signature of an attestation, at params i, i + 1 and i + 2.
struct Attestation {
  // The order of the fields matters: attestation_at fills them by position.
  Key32 public_key{};
  Key32 output{};
  core::Bytes signature;

  // Shows only that the holder of public_key made the proof for this message. Whether that key
  // belongs to the address is the separate check of key_is_the_wallets.
  bool holds_for(core::ByteSpan message) const {
    core::VrfOutput vrf;
    vrf.proof = signature;
    vrf.public_key = public_key;
    vrf.output.bytes = output;
    return core::vrf_verify(vrf, message);
  }
};

// The caller supplies both refusals, so that the answer names the field that was wrong.
ParamResult<Key32> key32(std::optional<core::Bytes> bytes, RpcError bad_hex,
                         std::string_view length_error) {
  if (!bytes) return std::unexpected(std::move(bad_hex));
  // Must come before the copy, which writes as many bytes as it is given into an array of exactly
  // 32.
  if (bytes->size() != 32) return std::unexpected(invalid_params(std::string(length_error)));
  Key32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The fields are checked in order and the first bad one is reported. The signature's length is not
// checked here; both callers refuse an empty one themselves.
ParamResult<Attestation> attestation_at(const Params& params, std::size_t first) {
  auto public_key =
      key32(hex_at(params, first), err_invalid_public_key_hex(), "publicKey must be 32 bytes");
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  auto output =
      key32(hex_at(params, first + 1), err_invalid_output_hex(), "output must be 32 bytes");
  if (!output) return std::unexpected(std::move(output.error()));
  auto signature = hex_at(params, first + 2);
  if (!signature) return std::unexpected(err_invalid_signature_hex());
  return Attestation{*public_key, *output, std::move(*signature)};
}

// Ties the attestation to the account: without it, a valid proof by one key could be submitted for
// the address of another.
std::expected<void, RpcError> key_is_the_wallets(const core::Address& address,
                                                 const Attestation& attestation) {
  if (core::address_from_public_key(attestation.public_key) != address) {
    return std::unexpected(invalid_params("address does not match public key"));
  }
  return {};
}

// A non-negative JSON integer, or decimal text (white space around it, an optional "+").
std::optional<core::u128> unlock_amount(const nlohmann::json& value) {
  // The numeric path ends at 64 bits, so a larger amount, such as 20000000000000000000, has to be
  // sent as text.
  if (const auto number = param_u64(value)) return core::u128{*number};
  if (!value.is_string()) return std::nullopt;
  return parse_u128_plus(detail::trim_white_space(value.get_ref<const std::string&>()));
}

// The answers carry the address as its bytes, not as the text the caller sent.
nlohmann::json address_bytes(const core::Address& address) { return nlohmann::json(address.bytes); }

// Queues the attested transaction of `sender`; its hash, or the queue's refusal.
std::expected<core::Hash, RpcError> queue_unsigned(const RpcState& state, TransactionType kind,
                                                   const core::Address& sender) {
  // No signature is set on the transaction itself; the wallet's proof travels inside the payload.
  core::Transaction tx = core::Transaction::make(state.clock).with_type(std::move(kind));
  tx.sender = sender;
  // Taken once the sender is set, since this is the hash the caller is given to follow the
  // transaction.
  const core::Hash hash = tx.hash();
  if (auto queued = state.pending_transactions->push(tx); !queued)
    return std::unexpected(std::move(queued.error()));
  return hash;
}

}  // namespace

// Text that is missing and text that does not parse get different messages, the second with the
// parser's reason.
ParamResult<core::Address> wallet_address_param(const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected address"));
  auto address = core::Address::from_str(*text);
  if (!address) return std::unexpected(invalid_params(invalid_address_text(address.error())));
  return *address;
}

RpcError err_invalid_signature_hex() { return invalid_params("Invalid signature hex"); }
RpcError err_invalid_public_key_hex() { return invalid_params("Invalid publicKey hex"); }
RpcError err_invalid_output_hex() { return invalid_params("Invalid output hex"); }
RpcError err_bad_activity_kind() { return invalid_params("Unknown activity kind"); }

// Parameters by position: address, kind, count, day, public key, output, signature, device id.
// Count and day may be left out by sending a value that does not read as a number, such as null.
MethodResult submit_activity_report(const RpcState& state, const Params& params) {
  const auto address = wallet_address_param(params);
  if (!address) return std::unexpected(address.error());
  const auto kind_number = u64_at(params, 1);
  if (!kind_number) return std::unexpected(invalid_params("Invalid params: expected kind"));
  // Only the low byte is kept, so 258 is read as kind 2, while 10 to 255 are refused just below.
  const auto kind_index = static_cast<std::uint8_t>(*kind_number & 0xFF);
  if (kind_index >= kActivityKindCount) return std::unexpected(err_bad_activity_kind());
  const auto kind = static_cast<ActivityKind>(kind_index);
  // A count that is missing or unreadable becomes 1; an explicit 0 stays 0.
  const std::uint64_t count = u64_at(params, 2).value_or(1);
  const std::optional<std::uint64_t> day_param = u64_at(params, 3);

  auto attestation = attestation_at(params, 4);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  const std::string* device_text = param_text(params, 7);
  // The trimmed id is the one measured, stored in the payload and used as the claim's key, so
  // surrounding spaces do not make a second device.
  const std::string device_id(
      detail::trim_white_space(device_text ? std::string_view(*device_text) : ""));
  if (device_id.size() > kMaxReportDeviceIdBytes) {
    return std::unexpected(
        invalid_params(fmt::format("device id too long (max {} bytes)", kMaxReportDeviceIdBytes)));
  }
  // The other kinds may come without a device id and take no daily claim.
  const bool per_device = kind == ActivityKind::Step || kind == ActivityKind::Invite;
  if (per_device && device_id.empty())
    return std::unexpected(invalid_params("step/invite report requires a device id"));
  if (attestation->signature.empty()) return std::unexpected(invalid_params("signature required"));
  if (auto matches = key_is_the_wallets(*address, *attestation); !matches)
    return std::unexpected(matches.error());

  const std::uint64_t today = chain_day(state.chain_height->get());
  const std::uint64_t day = day_param.value_or(today);
  // Both ends of the window are allowed. The window is added to day in the second test because
  // today minus the window would wrap around early in the chain's life. A huge day is caught by
  // the first test before that addition could overflow.
  if (day > today + kReportDayWindow || day + kReportDayWindow < today) {
    return std::unexpected(invalid_params("day_index out of range"));
  }

  core::ActivityReportPayload payload;
  payload.address = *address;
  payload.kind = kind;
  payload.count = count;
  payload.day_index = day;
  payload.public_key = attestation->public_key;
  payload.output = attestation->output;
  payload.signature = attestation->signature;
  payload.device_id = device_id;
  // The message is built from the values the node will queue, defaults included, so the wallet
  // must have signed those. The points are not filled in yet at this step.
  if (!attestation->holds_for(storage::activity_report_message(payload))) {
    return std::unexpected(invalid_params("invalid activity attestation"));
  }

  // Claimed after all the checks on the request, so that a refused report does not use up the
  // device's day.
  std::optional<detail::DayClaim> claim;
  if (per_device) {
    // The prefix keeps the two kinds apart: phone "abc" claims "abc" for steps and "inv:abc" for
    // an invite, so one of each is possible per day.
    std::string key = kind == ActivityKind::Invite ? "inv:" + device_id : device_id;
    // Testing and recording happen inside one write, so two simultaneous reports cannot both find
    // the day free. The day claimed is the report's own, which may differ from today.
    claim = state.steps_submit_device_days->write(
        [&](detail::DayMap& days) { return detail::claim_day(days, std::move(key), day); });
    if (!claim) {
      return std::unexpected(RpcError{
          kDailyGuardCode,
          kind == ActivityKind::Invite
              ? "该手机今日已提交过邀请任务，每天仅可提交一次 (this phone has already submitted an "
                "invite task today: once a day only)"
              : "该手机今日已提交过步数任务，每天仅可提交一次 (this phone has already submitted a "
                "steps task today: once a day only)"});
    }
  }
  // The node works out the points from kind and count; the caller has no say in them.
  payload.ap = core::activity_points(kind, count);
  // Copied because the payload is moved into the transaction next, while the log and the answer
  // still need the figure.
  const core::u128 ap = payload.ap;
  const auto hash =
      queue_unsigned(state, TransactionType::ActivityReport{std::move(payload)}, *address);
  if (!hash) {
    // Without this the device would stay blocked for that day although nothing was queued.
    if (claim) detail::release_day(state.steps_submit_device_days, *claim);
    return std::unexpected(hash.error());
  }
  const std::string ap_text = core::u128_to_decimal(ap);
  rpc_log()->info("[ACTIVITY] report {} kind={} count={} ap={} day={} tx=0x{}",
                  address->to_string(), kind_index, count, ap_text, day, core::to_hex(hash->bytes));
  // Count and dayIndex are the values actually used, so a caller who left them out learns the
  // defaults. The points go out as text because they are a 128-bit number.
  return nlohmann::json{{"address", address_bytes(*address)},
                        {"ap", ap_text},
                        {"count", count},
                        {"dayIndex", day},
                        {"kind", kind_index},
                        {"result", "ok"},
                        {"txHash", hash->to_string()}};
}

// Parameters by position: address, amount, public key, output, signature. No day is accepted from
// the caller.
MethodResult submit_activity_unlock(const RpcState& state, const Params& params) {
  const auto address = wallet_address_param(params);
  if (!address) return std::unexpected(address.error());
  // Guards the direct index below and tells a missing amount from an unreadable one.
  if (params.size() < 2)
    return std::unexpected(invalid_params("Invalid params: expected amount (raw u128)"));
  const auto amount = unlock_amount(params[1]);
  if (!amount) return std::unexpected(invalid_params("Invalid amount"));
  if (*amount == 0) return std::unexpected(invalid_params("amount must be > 0"));
  auto attestation = attestation_at(params, 2);
  if (!attestation) return std::unexpected(std::move(attestation.error()));
  if (attestation->signature.empty()) return std::unexpected(invalid_params("signature required"));
  // The chain's current day goes into the payload from which both candidate messages are built.
  const std::uint64_t day = chain_day(state.chain_height->get());
  if (auto matches = key_is_the_wallets(*address, *attestation); !matches)
    return std::unexpected(matches.error());

  core::ActivityUnlockPayload payload;
  payload.address = *address;
  payload.amount = *amount;
  payload.day_index = day;
  payload.public_key = attestation->public_key;
  payload.output = attestation->output;
  payload.signature = attestation->signature;
  // Either message form is enough. The full form is tried only when the short one fails, and the
  // request is refused when neither verifies.
  if (!attestation->holds_for(storage::activity_unlock_message_short(payload)) &&
      !attestation->holds_for(storage::activity_unlock_message_full(payload))) {
    return std::unexpected(invalid_params("invalid unlock attestation"));
  }
  const auto hash =
      queue_unsigned(state, TransactionType::ActivityUnlock{std::move(payload)}, *address);
  // Unlike a report, an unlock holds no daily claim, so there is nothing to undo.
  if (!hash) return std::unexpected(hash.error());
  const std::string amount_text = core::u128_to_decimal(*amount);
  rpc_log()->info("[ACTIVITY] unlock request {} amount_raw={} tx=0x{}", address->to_string(),
                  amount_text, core::to_hex(hash->bytes));
  return nlohmann::json{{"address", address_bytes(*address)},
                        {"amountRaw", amount_text},
                        {"dayIndex", day},
                        {"result", "ok"},
                        {"txHash", hash->to_string()}};
}

// Parameters are ignored, and the value held in the state is the whole answer.
MethodResult get_activity_rate(const RpcState& state, const Params&) {
  return state.activity_stats->get();
}

MethodResult get_activity_points(const RpcState& state, const Params& params) {
  const std::string* given = param_text(params, 0);
  // The lookup and the answer use the caller's own text; the parsed address below serves only to
  // validate it.
  const std::string key = given ? *given : std::string();
  if (given) {
    // A mistyped address is an error, not the empty account of an address nobody holds.
    if (const auto parsed = core::Address::from_str(*given); !parsed) {
      return std::unexpected(invalid_params(invalid_address_text(parsed.error())));
    }
  }
  // The text is copied out inside the read, so nothing refers to the shared map once the read
  // ends.
  std::string points = state.activity_points->read([&](const TextMap<std::string>& view) {
    const auto found = view.find(key);
    // A valid address with no entry has zero points, which is an answer and not an error.
    return found == view.end() ? std::string("0") : found->second;
  });
  return nlohmann::json{{"address", key}, {"points", std::move(points)}};
}

}  // namespace orvane::rpc
