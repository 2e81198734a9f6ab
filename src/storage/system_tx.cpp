/*
 * Holds the consensus rules for coinbase splits, dividends, reward unlocks, step vouchers,
 * activity reports and activity unlocks, and the state changes some of them make. The checks only
 * read ChainState and the payload, while the apply functions expect a payload that has passed its
 * check. Where an apply step changes a state map directly, it calls the matching journal or note
 * function first. Signed payloads are rebuilt into exact byte messages and verified as VRF proofs,
 * so the field order and widths in the message builders are part of the rules.
 */
#include "storage/detail/system_tx.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/codec/utf8.h"
#include "core/crypto/keys.h"
#include "core/crypto/vrf.h"
#include "core/rules/activity_points.h"
#include "core/rules/lock_data.h"
#include "core/rules/reward.h"
#include "storage/detail/activity.h"
#include "storage/detail/block_priors.h"
#include "storage/detail/spending.h"
#include "storage/detail/constant_addresses.h"
#include "storage/detail/state_journal.h"
#include "storage/outputs.h"

namespace orvane::storage {

namespace {

using core::u128;

void append_text(core::Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Least significant byte first and always eight bytes, whatever the host's byte order: 258 gives
// 02 01 and then six zero bytes.
void append_u64(core::Bytes& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_u128(core::Bytes& out, u128 value) {
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A payload's signature field serves as the VRF proof here. The claimed output is verified
// together with it, so altering either one, the key or the message makes the check fail.
bool vrf_holds(const std::array<std::uint8_t, 32>& public_key, const core::Bytes& proof,
               const std::array<std::uint8_t, 32>& output, core::ByteSpan message) {
  core::VrfOutput vrf;
  vrf.proof = proof;
  vrf.public_key = public_key;
  std::copy(output.begin(), output.end(), vrf.output.bytes.begin());
  return core::vrf_verify(vrf, message);
}

// Multiplies before dividing and rounds down: 15 percent of 99 is 1485 / 100 = 14. The canonical
// split compares for equality, so this rounding is part of the rule.
u128 percent_of(u128 reward, u128 percent) { return reward * percent / 100; }

// Whether some (hash, index) appears twice: such a list would count one output twice.
template <class List>
bool names_an_output_twice(const List& list) {
  // Only the hash and index identify an output. The third element is ignored, so one output listed
  // with two different values still counts as a repeat.
  std::set<OutPoint> named;
  for (const auto& item : list) {
    if (!named.emplace(std::get<0>(item), std::get<1>(item)).second) return true;
  }
  return false;
}

// These are the code points with Unicode's White_Space property. Zero-width space, U+200B, does
// not have it and so is kept by trimming.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The day windows allow the day before, the day of and the day after the current one.
bool day_outside_window(std::uint64_t day, std::uint64_t current_day) {
  // With current day 10 this lets through 9, 10 and 11. Adding one in 128 bits, rather than
  // subtracting, avoids wrapping at day 0 and at the largest 64-bit day.
  return u128{day} + 1 < current_day || u128{current_day} + 1 < day;
}

}  // namespace

// One pass finds where the first character that is not white space starts and where the last one
// ends. For " ab " begin becomes 1 and end 3, giving "ab"; text of white space alone gives an
// empty view. The result points into the caller's text, so it must not outlive it.
std::string_view trim_device_id(std::string_view device_id) {
  std::size_t begin = device_id.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < device_id.size()) {
    const std::size_t start = pos;
    auto c = core::next_code_point(device_id, pos);
    if (!c) {
      // Not valid UTF-8 from here on: nothing past this point is white space.
      if (begin == device_id.size()) begin = start;
      end = device_id.size();
      break;
    }
    if (is_white_space(*c)) continue;
    if (begin == device_id.size()) begin = start;
    // Moves on with each kept character, so white space between two of them stays in the result.
    end = pos;
  }
  return begin >= end ? std::string_view() : device_id.substr(begin, end - begin);
}

// Accepts either of two exact splits between vault, treasury and team. For a reward of 1000 these
// are 150, 200 and 50, or 200, 290 and 110. Genesis passes without a look, a later block without a
// coinbase fails, and only the first coinbase is examined.
bool is_canonical_reward_split(const core::Block& block) {
  const std::uint64_t height = block.header.height;
  if (height == 0) return true;
  const u128 reward = core::block_reward(height).value;
  auto coinbase = std::find_if(block.transactions.begin(), block.transactions.end(),
                               [](const core::Transaction& tx) { return tx.is_coinbase(); });
  if (coinbase == block.transactions.end()) return false;

  const core::Address& vault = detail::dividend_vault();
  const core::Address& treasury = detail::treasury();
  const core::Address& team = detail::team();
  const core::Address& burn = detail::gas_burn();
  u128 dividend = 0, governance = 0, team_share = 0, total = 0;
  for (const auto& output : coinbase->outputs) {
    const u128 amount = output.amount.value;
    // Every output counts towards the total, whoever receives it. Saturation keeps huge amounts
    // from wrapping round to a sum that fits the reward.
    total = core::saturating_add(total, amount);
    // Comes before the address tests, so an output to the proposer counts towards no share, even
    // if the proposer is one of the fixed addresses.
    if (output.recipient == block.header.proposer) continue;
    if (output.recipient == vault) {
      dividend = core::saturating_add(dividend, amount);
    } else if (output.recipient == treasury) {
      // Governance money must carry the governance lock; a single treasury output without it
      // rejects the block.
      if (!core::lock_data_is(output.lock_data, core::ORVANE_GOVERNANCE)) return false;
      governance = core::saturating_add(governance, amount);
    } else if (output.recipient == team) {
      team_share = core::saturating_add(team_share, amount);
    } else if (output.recipient == burn) {
      return false;
    }
  }
  // The sums are compared, so a share may be divided over several outputs, but it must come out
  // exact. The total may stay below the reward, which lets the proposer take less than the
  // remainder.
  const bool with_app_miners = dividend == percent_of(reward, 15) &&
                               governance == percent_of(reward, 20) &&
                               team_share == percent_of(reward, 5);
  const bool without_app_miners = dividend == percent_of(reward, 20) &&
                                  governance == percent_of(reward, 29) &&
                                  team_share == percent_of(reward, 11);
  return (with_app_miners || without_app_miners) && total <= reward;
}

// Returns the sum of the vault outputs being spent, or nothing when a rule is broken. The
// transaction may pay out less than that sum, but not more.
std::optional<u128> check_dividend_tx(const ChainState& state, const core::Transaction& tx,
                                      std::uint64_t height) {
  const auto* dividend = tx.tx_type.get_if<core::TransactionType::DividendDistribution>();
  if (dividend == nullptr) return std::nullopt;
  const core::DividendPayload& payload = *dividend->payload;
  const core::Address& vault = detail::dividend_vault();
  if (!tx.sender || *tx.sender != vault) return std::nullopt;
  // At three times kDividendEpochBlocks the payload must name epoch 3. Height 0 is excluded by
  // itself because it would pass the remainder test.
  if (height == 0 || height % kDividendEpochBlocks != 0 ||
      payload.epoch != height / kDividendEpochBlocks) {
    return std::nullopt;
  }
  if (names_an_output_twice(payload.vault_utxos)) return std::nullopt;
  u128 vault_total = 0;
  for (const auto& [hash, index, listed] : payload.vault_utxos) {
    if (listed.recipient != vault) return std::nullopt;
    auto it = state.utxos.find(OutPoint{hash, index});
    if (it == state.utxos.end() || it->second.spent || it->second.recipient != vault) {
      return std::nullopt;
    }
    // The amount comes from the state's own entry, not from the copy listed in the payload.
    vault_total = core::saturating_add(vault_total, it->second.amount.value);
  }
  u128 paid = 0;
  for (const auto& output : tx.outputs) paid = core::saturating_add(paid, output.amount.value);
  if (paid > vault_total) return std::nullopt;
  return vault_total;
}

// Returns true to reject. Each listed output must exist unspent, belong to the address, carry the
// reward lock and have exactly the listed value. The values must match because
// reward_unlock_outputs builds the new outputs from the payload alone.
bool is_reward_unlock_invalid(const ChainState& state, const core::RewardUnlockPayload& payload) {
  if (payload.amount == 0 || payload.spent.empty()) return true;
  if (names_an_output_twice(payload.spent)) return true;
  u128 listed_total = 0;
  for (const auto& [hash, index, value] : payload.spent) {
    auto it = state.utxos.find(OutPoint{hash, index});
    if (it == state.utxos.end()) return true;
    const core::UtxoEntry& entry = it->second;
    if (entry.spent || entry.recipient != payload.address ||
        !core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD) ||
        entry.amount.value != value) {
      return true;
    }
    listed_total = core::saturating_add(listed_total, value);
  }
  // The listed outputs may add up to more than the amount; they must not add up to less.
  return listed_total < payload.amount;
}

// Frees outputs in list order and splits the one that passes the amount. Unlocking 70 from outputs
// of 50 and 40 gives 50 free, 20 free and 20 locked again, all to the same address.
std::vector<core::TxOutput> reward_unlock_outputs(const core::RewardUnlockPayload& payload) {
  std::vector<core::TxOutput> outputs;
  u128 remaining = payload.amount;
  for (const auto& [hash, index, value] : payload.spent) {
    if (remaining == 0) break;
    if (value <= remaining) {
      outputs.push_back(core::TxOutput{payload.address, core::Amount{value}, {}});
      remaining -= value;
    } else {
      outputs.push_back(core::TxOutput{payload.address, core::Amount{remaining}, {}});
      outputs.push_back(core::TxOutput{
          payload.address, core::Amount{value - remaining},
          core::Bytes(core::ORVANE_LOCKED_REWARD.begin(), core::ORVANE_LOCKED_REWARD.end())});
      remaining = 0;
    }
  }
  return outputs;
}

// The position in the built list becomes the output index under this transaction's hash, so
// reward_unlock_outputs must give the same order on every node.
void apply_reward_unlock(ChainState& state, const core::Transaction& tx) {
  const auto* unlock = tx.tx_type.get_if<core::TransactionType::RewardUnlock>();
  if (unlock == nullptr) return;
  const core::RewardUnlockPayload& payload = *unlock->payload;
  const core::Hash tx_hash = tx.hash();
  for (const auto& [hash, index, value] : payload.spent)
    detail::mark_output_spent(state, hash, index);
  const std::vector<core::TxOutput> outputs = reward_unlock_outputs(payload);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    add_output_utxo(state, tx_hash, static_cast<std::uint32_t>(i), outputs[i]);
  }
  const u128 taken = take_pending_step_unlock(state, payload.address, payload.amount);
  detail::journal_reward_unlock_deduction(state, tx_hash);
  // Records what was really taken, which is less than the payload's amount when less was pending.
  state.reward_unlock_deductions[tx_hash] = taken;
}

// Takes at most what is pending and returns that. With 100 pending, asking for 30 leaves 70 and
// returns 30; asking for 150 erases the entry and returns 100.
u128 take_pending_step_unlock(ChainState& state, const core::Address& address, u128 amount) {
  detail::note_pending_step_unlock(state, address);
  auto it = state.pending_step_unlocks.find(address);
  const u128 pending = it == state.pending_step_unlocks.end() ? 0 : it->second;
  const u128 taken = std::min(amount, pending);
  // Also covers an address with no entry, so the iterator is used below only when it points at
  // one.
  if (taken == 0) return 0;
  if (amount < pending) {
    it->second = pending - amount;
  } else {
    state.pending_step_unlocks.erase(it);
  }
  return taken;
}

// The layout is the tag, steps and day index as eight bytes each, then the address as text.
// Changing any of it invalidates proofs already made.
core::Bytes step_voucher_message(const core::StepUnlockRequestPayload& payload) {
  core::Bytes message(kStepVoucherTag.begin(), kStepVoucherTag.end());
  append_u64(message, payload.steps);
  append_u64(message, payload.day_index);
  append_text(message, payload.address.to_string());
  return message;
}

// Shows only that the step count is in range and that the payload's key made the proof. Whether
// that key may issue vouchers is for is_voucher_signer to say.
bool is_step_voucher_invalid(const core::StepUnlockRequestPayload& payload) {
  if (payload.steps == 0 || payload.steps > kMaxVoucherSteps) return true;
  return !vrf_holds(payload.public_key, payload.signature, payload.output,
                    step_voucher_message(payload));
}

// The key is turned into an address and looked up among the signers; an empty set accepts nobody.
bool is_voucher_signer(const std::set<core::Address>& signers,
                       const core::StepUnlockRequestPayload& payload) {
  if (signers.empty()) return false;
  return signers.contains(core::address_from_public_key(payload.public_key));
}

void add_pending_step_unlock(ChainState& state, const core::Address& address, u128 amount) {
  // Returns before the lookup below, which would otherwise create an entry holding zero.
  if (amount == 0) return;
  detail::note_pending_step_unlock(state, address);
  u128& pending = state.pending_step_unlocks[address];
  pending = core::saturating_add(pending, amount);
}

// The device id goes in as it was sent, untrimmed, so a proof covers its surrounding white space
// even though the state is keyed by the trimmed form.
core::Bytes activity_report_message(const core::ActivityReportPayload& payload) {
  core::Bytes message;
  message.push_back(static_cast<std::uint8_t>(payload.kind));
  append_u64(message, payload.count);
  append_u64(message, payload.day_index);
  append_text(message, payload.address.to_string());
  append_text(message, payload.device_id);
  return message;
}

// Returns true to reject. The cheap tests run first and the proof, the costly one, last. The
// payload's ap is only tested for zero; the points credited are worked out in
// apply_activity_report.
bool is_activity_report_invalid(const ChainState& state, const core::ActivityReportPayload& p) {
  using core::ActivityKind;
  if (p.ap == 0 || p.signature.empty()) return true;
  if (p.device_id.size() > kMaxDeviceIdBytes) return true;
  const bool per_device = p.kind == ActivityKind::Step || p.kind == ActivityKind::Invite;
  if (per_device && p.device_id.empty()) return true;
  if (day_outside_window(p.day_index, day_index(state.height))) return true;
  // Looks up the trimmed id because that is the form apply_activity_report stores.
  if (p.kind == ActivityKind::Invite &&
      state.invite_devices.contains(std::string(trim_device_id(p.device_id)))) {
    return true;
  }
  if (p.kind == ActivityKind::Step && p.count > kMaxReportedSteps) return true;
  if (p.address != core::address_from_public_key(p.public_key)) return true;
  return !vrf_holds(p.public_key, p.signature, p.output, activity_report_message(p));
}

// A report passes three gates in turn: an invite's device must be new, the device must not have
// reported that day, and the address must be below its daily cap for the kind. One stopped at a
// gate changes no points but is still recorded as credited with 0.
void apply_activity_report(ChainState& state, const core::Transaction& tx) {
  using core::ActivityKind;
  const auto* report = tx.tx_type.get_if<core::TransactionType::ActivityReport>();
  if (report == nullptr) return;
  const core::ActivityReportPayload& p = *report->payload;
  const core::Hash tx_hash = tx.hash();
  const std::uint64_t day = p.day_index;
  const std::string device(trim_device_id(p.device_id));

  if (p.kind == ActivityKind::Invite && state.invite_devices.contains(device)) {
    detail::journal_report_credited(state, tx_hash);
    state.activity_report_credited[tx_hash] = 0;
    return;
  }
  // One report per device and day: a Step report guards the device itself, an invite its own
  // key, so one device may do both on a day.
  std::optional<std::string> guard_key;
  if (!device.empty() && p.kind == ActivityKind::Step) guard_key = device;
  if (!device.empty() && p.kind == ActivityKind::Invite) guard_key = "inv:" + device;
  if (guard_key) {
    auto pair = std::make_pair(*guard_key, day);
    if (state.step_device_day.contains(pair)) {
      detail::journal_report_credited(state, tx_hash);
      state.activity_report_credited[tx_hash] = 0;
      return;
    }
    // The device's day is taken before the cap is looked at, so a report that then meets a full
    // cap has still used it up.
    detail::journal_step_device_day(state, pair);
    detail::journal_applied_step_key(state, tx_hash);
    state.step_device_day.insert(pair);
    // The pair is moved from only now, after the set has taken its own copy.
    state.applied_step_keys[tx_hash] = std::move(pair);
  }

  const core::ActivityActionKey key{p.address, day, static_cast<std::uint8_t>(p.kind)};
  // Noted before the lookup below, which adds a zero count when the key is new.
  detail::note_action_count(state, key);
  std::uint64_t& counted = state.activity_action_counts[key];
  const std::uint64_t cap = activity_daily_cap(p.kind);
  if (counted >= cap) {
    detail::journal_report_credited(state, tx_hash);
    state.activity_report_credited[tx_hash] = 0;
    return;
  }
  // With a cap of 100 and 90 counted, a report of 25 is credited with 10. The subtraction cannot
  // wrap, because a count at or above the cap has already returned.
  const std::uint64_t credited = std::min(p.count, cap - counted);
  counted += credited;
  // An invite turned away by the cap never gets here, so its device stays unmarked and may be
  // invited on another day.
  if (p.kind == ActivityKind::Invite && !device.empty()) {
    detail::journal_invite_device(state, device);
    detail::journal_applied_invite_device(state, tx_hash);
    state.invite_devices.insert(device);
    state.applied_invite_devices[tx_hash] = device;
  }
  // Points follow the credited count, not the reported one. When they come to zero the ledger is
  // left untouched.
  const u128 points = core::activity_points(p.kind, credited);
  detail::journal_report_credited(state, tx_hash);
  state.activity_report_credited[tx_hash] = credited;
  if (points > 0) {
    detail::note_ledger_entry(state, p.address);
    state.activity_ledger.credit(p.address, points, day);
  }
}

// Writes the amount in 8 bytes where the full form uses 16. is_activity_unlock_invalid accepts a
// proof over either form, so both layouts must stay as they are.
core::Bytes activity_unlock_message_short(const core::ActivityUnlockPayload& payload) {
  core::Bytes message(kActivityUnlockTag.begin(), kActivityUnlockTag.end());
  append_text(message, payload.address.to_string());
  append_u64(message, static_cast<std::uint64_t>(payload.amount));
  append_u64(message, payload.day_index);
  return message;
}

core::Bytes activity_unlock_message_full(const core::ActivityUnlockPayload& payload) {
  core::Bytes message(kActivityUnlockTag.begin(), kActivityUnlockTag.end());
  append_text(message, payload.address.to_string());
  append_u128(message, payload.amount);
  append_u64(message, payload.day_index);
  return message;
}

bool is_activity_unlock_invalid(const ChainState& state, const core::ActivityUnlockPayload& p) {
  if (p.amount == 0 || p.signature.empty()) return true;
  if (p.address != core::address_from_public_key(p.public_key)) return true;
  const std::uint64_t current_day = day_index(state.height);
  // The same three-day window as for reports, widened to 128 bits so that neither sum wraps.
  if (u128{p.day_index} > u128{current_day} + 1 || u128{p.day_index} + 1 < current_day) return true;
  if (!vrf_holds(p.public_key, p.signature, p.output, activity_unlock_message_short(p)) &&
      !vrf_holds(p.public_key, p.signature, p.output, activity_unlock_message_full(p))) {
    return true;
  }
  // Having exactly the cost is enough. This comes last because counting the locked-reward holders
  // walks the whole set of unspent outputs.
  return state.activity_ledger.points_of(p.address) <
         core::activity_unlock_cost(p.amount, state.locked_reward_totals());
}

// Returns a number of addresses, not an amount. Unspent locked rewards are first summed by
// recipient, so an address with two outputs of half the threshold each counts once, though neither
// output would reach it alone.
std::uint64_t ChainState::locked_reward_totals() const {
  std::map<core::Address, u128> locked;
  for (const auto& [outpoint, entry] : utxos) {
    if (entry.spent || !core::lock_data_is(entry.lock_data, core::ORVANE_LOCKED_REWARD)) continue;
    u128& sum = locked[entry.recipient];
    sum = core::saturating_add(sum, entry.amount.value);
  }
  // A sum exactly at the threshold counts.
  return static_cast<std::uint64_t>(std::count_if(
      locked.begin(), locked.end(),
      [](const auto& holder) { return holder.second >= kLockedRewardHolderThreshold; }));
}

}  // namespace orvane::storage
