// ConsensusEngine: the whole consensus state of a node (configuration, validator sets, work-proof
// scores, offenses, the on-chain registry, stake weights, the engine tip and the local identity)
// and the operations that elect proposers, verify headers and keep the scores.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "consensus/participant_table.h"
#include "consensus/records.h"
#include "core/records/address.h"
#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/crypto/hash.h"
#include "core/records/block.h"
#include "core/records/dropped_set.h"
#include "core/records/header.h"
#include "core/records/transaction_payloads.h"
#include "core/records/zelvance_proof.h"
#include "core/crypto/keys.h"

namespace orvane::consensus {

// The chain state's commit of a block the engine has checked: the positions of the transactions
// it dropped, or why it refused the block. The registrations act on the transactions the chain
// state admitted and on no others, exactly as apply_block does when stored blocks are replayed,
// so a live node and a restarted one keep the same registry.
using BlockCommit = std::function<core::Result<core::DroppedSet>()>;

// Blocks a registration lasts: registered at h, it counts below h + 500.
inline constexpr std::uint64_t kLeaseBlocks = 500;

class ConsensusEngine {
 public:
  // A fresh engine over `config` with the placeholder identity (address and key pair from 32
  // zero bytes) until set_local_validator.
  static ConsensusEngine make(ConsensusConfig config);

  // A deep copy; callers take one before applying a block so that they can put it back.
  ConsensusEngine clone() const { return *this; }

  // Installs the node's identity: one active roster slot (score 10000) and one fresh participant
  // for `address`, default multipliers, height and epoch 0. The tip, registry, stake weights and
  // first-seen heights stay.
  void set_local_validator(const core::Address& address, const core::Keypair& keypair);

  // The `--validators` set, in the given order, duplicates kept.
  void set_validators(std::vector<Participant> validators);

  // --- Leader election ---------------------------------------------------------------------

  // sha256("orvane-leader-vrf" || tip VRF output) above height 0 once a tip output exists;
  // otherwise epoch_vrf_input(height).
  core::Hash leader_seed(std::uint64_t height) const;

  // Registered validators old enough to stand at `height`, else the fallback list (live
  // registrations at the tip, else the static set, else the roster), sorted by address.
  std::vector<Participant> committee_candidates(std::uint64_t height) const;

  // The candidates when there are at most 100, otherwise the 100 best committee scores in score
  // order.
  std::vector<Participant> select_committee(std::uint64_t height) const;

  // The VRF proof of the local node when it may propose `height` in a block stamped `timestamp`,
  // else nothing. A fallback member's slot is judged on that timestamp by the verifiers' rule
  // (fallback_timing), so a block proved here is never refused for its fallback timing.
  std::optional<core::VrfProof> prove_leadership(std::uint64_t height, bool allow_fallback,
                                                 std::uint64_t timestamp) const;

  // --- Header verification -----------------------------------------------------------------

  // The full check of a header's VRF proof, signature and leader rule; every rejection is
  // explained in a warning.
  bool verify_header_leader(const core::BlockHeader& header, const core::Address& proposer,
                            const core::VrfProof& vrf_proof, std::uint64_t height,
                            std::uint64_t timestamp) const;

  // The lenient check of reorg replay: empty VRF proofs pass, the header signature is not read,
  // and nothing is logged.
  bool verify_header_leader_relaxed(const core::BlockHeader& header, const core::Address& proposer,
                                    const core::VrfProof& vrf_proof, std::uint64_t height,
                                    std::uint64_t timestamp) const;

  // --- Block acceptance ---------------------------------------------------------------------

  // The consensus gate of a new block on the tip: timestamp window, height, parent, coinbase
  // limits, the strict header check, attestations and work proofs; then `commit`, run only once
  // all of those hold, and with its dropped set the registrations, the epoch transition, the tip
  // and pruning. A refused commit is the result and leaves registry and tip as they were. The
  // engine changes from the work proofs on, so callers keep a clone to put back on failure.
  core::Result<void> validate_and_apply_block(const core::Block& block, const BlockCommit& commit,
                                              const core::Clock& clock = core::system_clock());

  // --- Validator registry --------------------------------------------------------------------

  // Whether apply_block credits the block's work proofs.
  enum class Proofs : std::uint8_t { credit, skip };

  // The unchecked twin of validate_and_apply_block for stored blocks and reorg replay: the
  // credits of the block's work proofs that pass their checks (as acceptance credited them, so a
  // restarted node keeps the scores the chain gave), the registrations of the block's
  // transactions outside `dropped` (their positions in the block, as the chain state's commit or
  // replay of it gave them), the epoch transition, the tip and pruning. Proofs::skip leaves the
  // scores to whoever credited them already, for a copy that only reads the registry after it.
  void apply_block(const core::Block& block, const core::DroppedSet& dropped,
                   Proofs proofs = Proofs::credit);

  // Inserts or renews a registration; the first-seen height of the address never changes.
  void register_validator(const core::Address& address, std::uint64_t expiry_height,
                          std::uint64_t height);
  // Removes the address's registration; true when there was one.
  bool deregister_validator(const core::Address& address);
  // Removes every registration whose expiry is at or below `height`.
  void prune_expired_registrations(std::uint64_t height);
  // Presence only, expired or not.
  bool is_registered_validator(const core::Address& address) const;
  // Registrations live at the tip (expiry above current_height), in address order.
  std::vector<Participant> registered_validators() const;
  // The registered addresses whose registration still counts at `height` (expiry above it).
  std::set<core::Address> validators_registered_at(std::uint64_t height) const;
  // No registration, or one whose expiry is at or below `height`.
  bool registration_lapsed(const core::Address& address, std::uint64_t height) const;

  // --- Zelvance proofs and offenses ------------------------------------------------------------

  // The checks of one work proof against the engine as it stands, crediting nothing: all that a
  // proof gossiped on its own gets, since scores move only with the blocks of the chain.
  core::Result<void> check_zelvance_proof(const core::ZelvanceProof& proof) const;
  // Checks one work proof and, when it passes, credits it; a failure changes nothing.
  core::Result<void> verify_zelvance_proof(const core::ZelvanceProof& proof);

  // Logs the offense, bans for the offense's epochs and cuts the offender's points. The log entry
  // and the ban stay even when it fails with "Participant not found".
  core::Result<void> record_offense(const core::Address& offender, core::SlashOffense offense);

  // True when two distinct headers above height 0, each signed by the offender, convict it of the
  // offense. Depends on the payload alone, so admission asks it as block application does.
  static bool verify_slash_evidence(const core::SlashEvidencePayload& payload);

  // --- Snapshot state --------------------------------------------------------------------------

  // The tip, registry, stake weights and first-seen heights as one blob (see snapshot.h).
  core::Bytes export_snapshot_state() const;
  // Installs a blob made by export_snapshot_state; an empty blob changes nothing. A damaged blob
  // is a SerializationError whose message is "invalid consensus state in snapshot: {decoder
  // message}", and changes nothing.
  core::Result<void> import_snapshot_state(core::ByteSpan blob);
  // Every registration, expired or not, as (address, expiry), in address order.
  std::vector<std::pair<core::Address, std::uint64_t>> snapshot_validators() const;
  // Rebuilds the registry and the first-seen heights from a snapshot's registration list.
  void import_registrations(
      const std::vector<std::pair<core::Address, std::uint64_t>>& registrations);

  // --- Stake weights -----------------------------------------------------------------------

  // Replaces the whole table.
  void set_stake_weights(std::map<core::Address, StakeWeightEntry> weights);

  // 1 + min(stake / unit, 100) for a mature stake of at least 1000 coins, else 1.
  std::uint64_t stake_weight_of(const core::Address& address, std::uint64_t height) const;

  // --- Scores and epochs -------------------------------------------------------------------

  void credit_tx_verification(const core::Address& address, bool good);
  void credit_contract_audit(const core::Address& address, bool good);
  // Credits only an existing participant.
  void credit_challenge_response(const core::Address& address, bool good);
  void credit_block_attestation(const core::Address& address);
  void ensure_participant(const core::Address& address);

  // Settles every participant; (effective score, address) in participant order.
  std::vector<std::pair<std::uint64_t, core::Address>> settle_epoch();
  // (address, rank score), highest first, ties in participant order.
  std::vector<std::pair<core::Address, std::uint64_t>> rank_participants() const;
  // Settles, re-decides the active slots, expires bans and advances current_epoch.
  void end_epoch();

  // --- State, in its fixed field order ---------------------------------------------------------

  std::optional<std::uint64_t> stake_unit_override;
  ConsensusConfig config;
  // In order of first appearance, at most kMaxParticipants of them.
  ParticipantTable participants;
  std::array<double, 7> zelvance_multipliers{};
  std::vector<OffenseRecord> offense_log;
  // Ordered rather than hashed: nothing iterates it observably, and a tree cannot be flooded.
  std::map<core::Address, std::uint64_t> banned_until;
  double equivocation_penalty_factor = 10.0;
  double downtime_penalty_factor = 2.0;
  std::uint64_t equivocation_ban_epochs = 100;
  std::vector<ValidatorSlot> scored_validators;
  std::vector<Participant> static_validators;
  std::uint64_t current_height = 0;
  std::uint64_t current_epoch = 0;
  core::Keypair local_keypair;
  std::map<core::Address, ValidatorEntry> validator_registry;
  std::uint64_t last_block_timestamp = 0;
  core::Hash last_block_hash;
  std::array<std::uint8_t, 32> last_block_vrf_output{};
  std::map<core::Address, StakeWeightEntry> stake_weights;
  std::map<core::Address, std::uint64_t> first_seen_heights;
  core::Address local_address;
  bool quiet_registry_log = false;

 private:
  ConsensusEngine() = default;

  // The first participant with the address (by the table's index), and the first slot with it
  // (a scan of the few roster slots).
  ParticipantScore* find_participant(const core::Address& address);
  ValidatorSlot* find_slot(const core::Address& address);
  // Credits a proof that passed check_zelvance_proof.
  void credit_zelvance_proof(const core::ZelvanceProof& proof);
  // Credits each of the block's proofs that passes its checks, in block order.
  void credit_block_proofs(const core::Block& block);
  void credit_scaled(std::size_t activity, const core::Address& address, bool good,
                     bool create_missing);
  bool check_header(const core::BlockHeader& header, const core::Address& proposer,
                    const core::VrfProof& vrf_proof, std::uint64_t height, std::uint64_t timestamp,
                    bool strict) const;
  // The registration step shared by acceptance and replay.
  void apply_registrations(const core::Block& block, std::uint64_t height,
                           const std::function<bool(std::size_t)>& admitted);
  // Epoch transition, tip and pruning after a block's registrations.
  void finish_block(const core::BlockHeader& header, std::uint64_t height);
  void log_verify_rejection(std::string_view reason, std::uint64_t height,
                            const core::Address& proposer, std::uint64_t timestamp,
                            const std::vector<Participant>& committee) const;
};

// The cryptographic part of header verification without the leader rule, as evidence needs it:
// a well-formed VRF proof over the height's epoch input under the key derived from the proposer,
// and the proposer's signature of the signing bytes at every height, 0 included.
bool verify_header_authenticity(const core::BlockHeader& header);

// The identity of a piece of slash evidence: sha256(offender payload || offense tag ||
// lower header hash || higher header hash); all zero when a header is missing. Symmetric in the
// two headers.
struct SlashEvidence {
  static core::Hash evidence_id(const core::SlashEvidencePayload& payload);
};

// The multipliers of the seven zelvance activities, in activity order.
inline constexpr std::array<double, 7> kDefaultZelvanceMultipliers{1.0, 1.2, 2.0, 0.8,
                                                                   2.5, 0.5, 1.5};

}  // namespace orvane::consensus
