/*
 * Encodes, decodes and prints a transaction kind as its variant index followed by its payload, if
 * it has one. Writing visits the kind held, while reading uses the index to pick a decoder from a
 * table built from the same variant, so both sides share one numbering.
 */
#include "core/records/transaction_type.h"

#include <array>
#include <utility>

#include "core/codec/record_codec.h"

namespace orvane::core {
namespace {

using Kind = TransactionType::Kind;

// Entry i must name alternative i of Kind; reordering the variant without this list would mislabel
// kinds in debug text.
constexpr std::array<std::string_view, TransactionType::kVariantCount> kKindNames{
    "Transfer",
    "Coinbase",
    "ZelvanceSubmission",
    "GovernanceVote",
    "GovernanceProposal",
    "TreasuryWithdraw",
    "ComplianceOperation",
    "RegisterValidator",
    "RegisterValidatorLease",
    "DeregisterValidator",
    "Stake",
    "Unstake",
    "DelegateVote",
    "SlashEvidence",
    "ContractDeployment",
    "ContractExecution",
    "DividendDistribution",
    "RewardUnlock",
    "ContractUpgrade",
    "StepUnlockRequest",
    "ActivityReport",
    "ActivityUnlock",
};

// Detection is by the member name payload. A kind whose data had another name would compile but be
// encoded as a bare index.
template <class K>
concept WithPayload = requires(K& k) {
  k.payload;
};

template <class K>
DecodeResult<TransactionType> decode_kind(Reader& r) {
  // Value-initialized, so a boxed payload already owns a default record for the read to fill.
  K kind{};
  if constexpr (WithPayload<K>) {
    if (auto s = FieldCodec::read(r, kind.payload); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return TransactionType(std::move(kind));
}

using KindDecoder = DecodeResult<TransactionType> (*)(Reader&);

template <std::size_t... I>
constexpr std::array<KindDecoder, sizeof...(I)> make_kind_decoders(std::index_sequence<I...>) {
  // One decoder per alternative in variant order: entry 0 decodes Transfer, entry 10 decodes
  // Stake.
  return {&decode_kind<std::variant_alternative_t<I, Kind>>...};
}

constexpr auto kKindDecoders =
    make_kind_decoders(std::make_index_sequence<TransactionType::kVariantCount>{});

}  // namespace

std::string_view TransactionType::name() const { return kKindNames[kind_.index()]; }

std::uint64_t TransactionType::encoded_size() const {
  // A Transfer takes 4 bytes; a RegisterValidatorLease takes 4 + 8 = 12. The lambda's return type
  // is spelled out because std::visit needs the same type from every branch.
  return encoded_size::kEnumTag + std::visit(
                                      [](const auto& k) -> std::uint64_t {
                                        if constexpr (WithPayload<std::decay_t<decltype(k)>>) {
                                          return FieldCodec::size(k.payload);
                                        } else {
                                          return 0;
                                        }
                                      },
                                      kind_);
}

void TransactionType::encode(Writer& w) const {
  w.enum_tag(index());
  std::visit(
      [&](const auto& k) {
        if constexpr (WithPayload<std::decay_t<decltype(k)>>) FieldCodec::write(w, k.payload);
      },
      kind_);
}

DecodeResult<TransactionType> TransactionType::decode(Reader& r) {
  auto index = r.enum_tag(kVariantCount);
  if (!index) return std::unexpected(std::move(index.error()));
  // The tag was checked against kVariantCount above, so this lookup stays inside the table.
  return kKindDecoders[*index](r);
}

std::string TransactionType::debug() const {
  std::string out(name());
  std::visit(
      [&](const auto& k) {
        // Kinds without a payload print as the bare name, with no empty parentheses.
        if constexpr (WithPayload<std::decay_t<decltype(k)>>) {
          out += '(';
          out += FieldCodec::debug(k.payload);
          out += ')';
        }
      },
      kind_);
  return out;
}

}  // namespace orvane::core
