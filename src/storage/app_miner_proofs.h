// The messages that the app-miner proofs sign, built from the payloads the chain checks. The RPC
// methods that issue or accept these proofs build the same bytes from the same payloads, so a
// proof the node accepts is one the chain accepts.
#pragma once

#include <string_view>

#include "core/base/bytes.h"
#include "core/records/transaction_payloads.h"

namespace orvane::storage {

inline constexpr std::string_view kStepVoucherTag = "orvane-steps-v1";
inline constexpr std::string_view kActivityUnlockTag = "orvane-activity-unlock-v1";

// The message a step voucher signs: the tag, steps, day index and the address's text.
core::Bytes step_voucher_message(const core::StepUnlockRequestPayload& payload);

// The message an activity report's proof signs: kind index, count, day index, address text and
// the device id as given.
core::Bytes activity_report_message(const core::ActivityReportPayload& payload);

// The two message forms an activity unlock's proof may sign: the amount as its low 64 bits, or
// in full.
core::Bytes activity_unlock_message_short(const core::ActivityUnlockPayload& payload);
core::Bytes activity_unlock_message_full(const core::ActivityUnlockPayload& payload);

}  // namespace orvane::storage
