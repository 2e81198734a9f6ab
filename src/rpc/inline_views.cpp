// Read-only methods answered from the views the runtime publishes; none touches the database.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "core/records/address.h"
#include "core/rules/reward.h"
#include "rpc/detail/inline_methods.h"
#include "rpc/detail/text.h"
#include "rpc/methods/supply.h"
#include "rpc/params.h"

namespace orvane::rpc::detail {
namespace {

// The network status always shows the nominal reward epoch, whatever the runtime uses.
constexpr std::uint64_t kShownRewardEpochBlocks = 1440;
// The colon belongs to the suffix, so a longer port number that merely ends in these digits does
// not match.
constexpr std::string_view kDefaultPeerPortSuffix = ":30333";

// An address missing from the view reads as "0". The text is copied out, so the result stays valid
// after the read ends.
std::string text_or_zero(const Shared<TextMap<std::string>>& view, const std::string& address) {
  return view->read([&](const TextMap<std::string>& map) {
    const auto found = map.find(address);
    return found == map.end() ? std::string("0") : found->second;
  });
}

// The port after the last ':', read as an unsigned 32-bit decimal; 0 when it does not read.
std::uint32_t port_of(std::string_view address) {
  // Without a ':' `rfind` gives npos, and adding 1 wraps it to 0, so the whole text is then read
  // as the port.
  const auto port = parse_unsigned(address.substr(address.rfind(':') + 1), 10);
  return port && *port <= UINT32_MAX ? static_cast<std::uint32_t>(*port) : 0;
}

}  // namespace

// Looks one address up in four balance views. Each view is read on its own, one after the other,
// so an update between two reads can show in one figure and not in another.
MethodResult get_balance(const RpcState& state, const Params& params) {
  // A mistyped address must not read as an empty account.
  const auto parsed = parse_address_param(params.empty() ? nullptr : &params[0]);
  if (!parsed) return std::unexpected(parsed.error());
  // Lookups use the address as the parser writes it back, while the reply repeats the caller's own
  // spelling.
  const std::string address = parsed->to_string();
  nlohmann::json out = {
      {"address", params[0].get<std::string>()},
      {"balance", text_or_zero(state.balances, address)},
      {"lockedBalance", text_or_zero(state.locked_balances, address)},
      {"governanceLocked", text_or_zero(state.governance_locked_balances, address)},
      {"stakeLocked", text_or_zero(state.stake_locked_balances, address)}};
  out["blockNumber"] = state.chain_height->get();
  return out;
}

MethodResult get_block_number(const RpcState& state, const Params&) {
  return nlohmann::json{{"blockNumber", state.chain_height->get()}};
}

MethodResult get_network_status(const RpcState& state, const Params&) {
  // The local height is the chain's own, as orv_getBlockNumber answers it: the sync state's
  // applied height lags behind blocks the node produced itself, and a peerless node never syncs.
  const std::uint64_t local_height = state.chain_height->get();
  return state.network_status->read([&](const network::NetworkStatus& status) {
    // JSON has no NaN or infinity, so a progress that is not finite is sent as null.
    return nlohmann::json{
        {"connectedPeers", status.connected_peer_count},
        {"knownPeers", status.known_peer_count},
        {"localHeight", local_height},
        {"remoteHeight", status.best_remote_height},
        {"syncProgress",
         std::isfinite(status.progress) ? nlohmann::json(status.progress) : nlohmann::json()},
        {"rewardEpochBlocks", kShownRewardEpochBlocks}};
  });
}

// Shows one entry for each known host, however many ports it was seen on, followed by one for each
// inbound connection. "peers" and "details" are filled in step, so the same index means the same
// peer in both.
MethodResult get_peers(const RpcState& state, const Params&) {
  // Both lists are copied in a single read, so they belong to the same status, and the grouping
  // below runs after that read has ended.
  const auto [addresses, inbound] = state.network_status->read(
      [](const network::NetworkStatus& s) { return std::pair(s.known_peers, s.inbound_peers); });
  std::map<std::string, std::vector<std::string>> by_host;
  for (const auto& address : addresses) {
    // The last colon splits host from port, so "[::1]:30333" belongs to host "[::1]". An address
    // with no colon is left out and not counted.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) continue;
    by_host[address.substr(0, colon)].push_back(address);
  }
  nlohmann::json peers = nlohmann::json::array();
  nlohmann::json details = nlohmann::json::array();
  for (auto& [host, group] : by_host) {
    // This is text order, not port order: "h:10000" comes before "h:9000".
    std::sort(group.begin(), group.end());
    const auto default_port = std::find_if(group.begin(), group.end(), [](const std::string& a) {
      return a.ends_with(kDefaultPeerPortSuffix);
    });
    // A host counts as external when one of its addresses has the default port, and that address
    // then stands for it.
    const bool external = default_port != group.end();
    std::string chosen;
    if (external) {
      chosen = *default_port;
    } else {
      std::uint32_t best = 0;
      for (const auto& a : group) {
        // Without the default port the highest one wins: of "h:10000" and "h:9000" the first is
        // kept, as 9000 is below 10000. `best` starts at 0, so a host whose ports do not read
        // still gets an address.
        if (const std::uint32_t port = port_of(a); chosen.empty() || port >= best) {
          best = port;
          chosen = a;
        }
      }
    }
    peers.push_back(chosen);
    // "ports" holds the host's full addresses, not bare port numbers.
    details.push_back(
        {{"address", chosen}, {"external", external}, {"inbound", false}, {"ports", group}});
  }
  // A peer that dialed in is listed by its connection, each on its own: its port is no listener.
  for (const auto& connection : inbound) {
    peers.push_back(connection);
    details.push_back(
        {{"address", connection}, {"external", false}, {"inbound", true}, {"ports", {connection}}});
  }
  // Equals the length of "peers": one for each host plus one for each inbound connection.
  return nlohmann::json{{"count", by_host.size() + inbound.size()},
                        {"peers", std::move(peers)},
                        {"details", std::move(details)}};
}

// The banned list is read while the validators are still held, so both parts of the answer fit
// together. Code that holds both views at once should take them in this order, or two threads
// could wait on each other.
MethodResult get_validators(const RpcState& state, const Params&) {
  return state.validators->read([&](const ValidatorList& validators) {
    return state.banned_validators->read([&](const ValidatorList& banned) {
      std::map<std::string, std::uint64_t> banned_until;
      // If an address is banned twice, the later entry decides the height shown beside the
      // validator, while the "banned" list below keeps both.
      for (const auto& [address, until] : banned) banned_until[address] = until;
      nlohmann::json listed = nlohmann::json::array();
      // Banned validators stay listed and counted; a null "bannedUntilHeight" marks one with no
      // entry in the banned list.
      for (const auto& [address, weight] : validators) {
        const auto found = banned_until.find(address);
        listed.push_back(
            {{"address", address},
             {"weight", weight},
             {"bannedUntilHeight",
              found == banned_until.end() ? nlohmann::json() : nlohmann::json(found->second)}});
      }
      nlohmann::json banned_list = nlohmann::json::array();
      for (const auto& [address, until] : banned) {
        banned_list.push_back({{"address", address}, {"bannedUntilHeight", until}});
      }
      return nlohmann::json{{"count", validators.size()},
                            {"validators", std::move(listed)},
                            {"banned", std::move(banned_list)}};
    });
  });
}

MethodResult get_proposals(const RpcState& state, const Params&) {
  auto list = state.proposals->get();
  // Taken before the list is moved into the reply, which leaves it without a dependable size.
  const std::size_t count = list.size();
  return nlohmann::json{{"count", count}, {"proposals", std::move(list)}};
}

MethodResult get_proposal(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  // The wanted id loses its hex prefix and both sides are lowered before comparing, so the caller
  // may write it in either case.
  const std::string wanted = ascii_lower(strip_hex_prefixes(text ? *text : std::string()));
  // A missing parameter or a bare prefix leaves nothing to search for and ends in "not found", so
  // it cannot match a proposal whose id is empty.
  if (!wanted.empty()) {
    auto found = state.proposals->read(
        [&](const std::vector<nlohmann::json>& list) -> std::optional<nlohmann::json> {
          for (const auto& proposal : list) {
            if (!proposal.is_object()) continue;
            const auto id = proposal.find("proposalId");
            // The type is tested before `get_ref`, which throws when the value is not a string.
            if (id != proposal.end() && id->is_string() &&
                ascii_lower(id->get_ref<const std::string&>()) == wanted) {
              // Returned as a copy, since the list may change once the read is over.
              return proposal;
            }
          }
          return std::nullopt;
        });
    if (found) return std::move(*found);
  }
  return std::unexpected(RpcError{kNodeRefusalCode, "Proposal not found"});
}

MethodResult get_balance_ranking(const RpcState& state, const Params&) {
  return state.balances->read([&](const TextMap<std::string>& balances) {
    auto entries = collect_positive_amount_entries(balances);
    // Largest balance first; equal balances keep their collected order and still get different
    // ranks, so two tied leaders are 1 and 2.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const double supply = static_cast<double>(paid_emission(state.chain_height->get())) / 1e18;
    nlohmann::json ranking = nlohmann::json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The share is a fraction, not a percentage: a balance of 5 in a supply of 200 gives 0.025.
      // It needs both in the same unit, and is 0 while nothing has been emitted.
      const auto& [address, balance] = entries[i];
      ranking.push_back({{"rank", i + 1},
                         {"address", address},
                         {"balance", balance},
                         {"share", supply > 0.0 ? balance / supply : 0.0}});
    }
    return nlohmann::json{{"ranking", std::move(ranking)}, {"total_holders", entries.size()}};
  });
}

// An address with no stake is not an error: it answers with zero stake, factor 1 and zero weight.
// The total is summed over all stakes on each call, so the cost grows with their number.
MethodResult get_ve_info(const RpcState& state, const Params& params) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected address"));
  const auto address = core::Address::from_str(*text);
  if (!address) return std::unexpected(invalid_params(invalid_address_text(address.error())));
  return state.staking_vault->read([&](const governance::StakingVault& vault) {
    // Points into the vault, so it may be used only inside this read.
    const governance::StakeRecord* record = vault.stake_record(*address);
    const core::u128 staked = record ? record->amount : 0;
    const std::uint64_t factor = record ? record->max_tier() : 1;
    const core::u128 weight = record ? record->ve_weight() : 0;
    core::u128 total_weight = 0;
    for (const auto& [owner, r] : vault.stakes)
      total_weight = core::saturating_add(total_weight, r.ve_weight());
    // Multiplies before dividing to keep the fraction: weight 1 of 3 gives 1000 / 3 = 333, where
    // dividing first would give 0. With no weight at all the share is 0, which also avoids
    // dividing by zero.
    const core::u128 permille =
        total_weight == 0 ? 0 : core::saturating_mul(weight, 1000) / total_weight;
    return nlohmann::json{{"address", *text},
                          {"staked", core::u128_to_decimal(staked)},
                          {"veFactor", factor},
                          {"veWeight", core::u128_to_decimal(weight)},
                          {"totalVeWeight", core::u128_to_decimal(total_weight)},
                          {"veSharePermille", static_cast<std::uint64_t>(permille)},
                          {"totalStaked", core::u128_to_decimal(vault.total_staked)},
                          {"blockNumber", state.chain_height->get()}};
  });
}

}  // namespace orvane::rpc::detail
