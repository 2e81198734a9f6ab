// Registration needs the wallet's own signature unless the operator has switched that off, and
// so does unregistration: a device binding refuses every other wallet for six hours, so whoever
// could bind or unbind devices freely could keep any phone from mining. The status call only
// renews what already exists; it never binds a device to a wallet. A signature costs its maker
// nothing, so registrations are also rationed per client and capped per node, and only those made
// through the operator's token share in the block reward.
#include "rpc/methods/mining.h"

#include <limits>

#include <fmt/format.h>

#include "core/codec/hex.h"
#include "core/crypto/keys.h"
#include "core/rules/reward.h"
#include "rpc/log.h"
#include "rpc/params.h"
#include "rpc/request_source.h"

namespace orvane::rpc {
namespace {

using DeviceBindings = TextMap<std::pair<std::string, std::uint64_t>>;

enum class Registration { Start, Stop };

bool is_stale(std::uint64_t at, std::uint64_t now) {
  return (now > at ? now - at : 0) >= kAppMinerLifetimeSecs;
}

void purge_stale(TextMap<std::uint64_t>& miners, std::uint64_t now) {
  std::erase_if(miners, [&](const auto& entry) { return is_stale(entry.second, now); });
}

void purge_stale(DeviceBindings& bindings, std::uint64_t now) {
  std::erase_if(bindings, [&](const auto& entry) { return is_stale(entry.second.second, now); });
}

std::string mining_message(std::string_view tag, const core::Address& address,
                           std::string_view device_id) {
  return fmt::format("{}|{}|{}", tag, address.to_string(), device_id);
}

std::string_view method_name(Registration which) {
  return which == Registration::Start ? "orv_startMining" : "orv_stopMining";
}

}  // namespace

bool unsigned_mining_calls_from(std::optional<std::string_view> require_sig) {
  return require_sig == std::string_view("0");
}

namespace {

// 96 bytes of hex: the wallet's public key, then its signature of `message`; the key must be the
// address's own.
bool signed_by_wallet(const core::Address& address, std::string_view message,
                      const std::string& hex) {
  const auto bytes = core::decode_hex(hex);
  if (!bytes || bytes->size() != 96) return false;
  core::PublicKey public_key;
  core::Signature signature;
  std::copy(bytes->begin(), bytes->begin() + 32, public_key.begin());
  std::copy(bytes->begin() + 32, bytes->end(), signature.begin());
  const auto* text = reinterpret_cast<const std::uint8_t*>(message.data());
  return core::verify_signature(public_key, core::ByteSpan(text, message.size()), signature) &&
         core::address_from_public_key(public_key) == address;
}

struct RegistrationParams {
  core::Address address;
  const std::string* device_id = nullptr;
};

// The wallet address, the device id and the proof that the wallet asks for the change.
ParamResult<RegistrationParams> registration_params(const RpcState& state, const Params& params,
                                                    Registration which) {
  const std::string* text = param_text(params, 0);
  if (!text) return std::unexpected(invalid_params("Invalid params: expected miner address"));
  const auto address = core::Address::from_str(*text);
  if (!address)
    return std::unexpected(invalid_params("Invalid miner address: " + address.error().to_string()));
  RegistrationParams out{*address, param_text(params, 1)};
  if (out.device_id && out.device_id->size() > kMaxMiningDeviceIdBytes) {
    return std::unexpected(
        invalid_params(fmt::format("device id too long (max {} bytes)", kMaxMiningDeviceIdBytes)));
  }

  const std::string_view device =
      out.device_id ? std::string_view(*out.device_id) : std::string_view();
  const std::string message = which == Registration::Start
                                  ? start_mining_message(out.address, device)
                                  : stop_mining_message(out.address, device);
  const std::string* signature = param_text(params, 2);
  if (signature && !signature->empty()) {
    if (!signed_by_wallet(out.address, message, *signature)) {
      return std::unexpected(RpcError{
          kMiningSignatureCode,
          fmt::format(
              "{} 签名无效：需用该钱包对 address|deviceId 做 ed25519 签名 (the signature is not valid: "
              "the wallet must sign address|deviceId with its ed25519 key)",
              method_name(which))});
    }
  } else if (!state.unsigned_mining_calls) {
    return std::unexpected(RpcError{
        kMiningSignatureCode,
        fmt::format(
            "{0} 需要钱包签名（已设 {1}） (a wallet signature is required: unsigned calls are accepted "
            "only with {1}=0)",
            method_name(which), kMiningRequireSigVar)});
  }
  return out;
}

RpcError registration_refused(std::string message) {
  return RpcError{kMiningRegistrationRefusedCode, std::move(message)};
}

// Counts one registration against the caller's window; the refusal when the window is used up or
// no window is free for a new source. A self-made key is free, so without this one client could
// fill the node's registrations alone.
std::optional<RpcError> take_registration_budget(const RpcState& state, std::uint64_t now) {
  const std::string source = current_request_source().value_or(std::string());
  return state.registration_windows->write([&](TextMap<RegistrationWindow>& windows)
                                               -> std::optional<RpcError> {
    const auto expired = [&](const RegistrationWindow& window) {
      return (now > window.start ? now - window.start : 0) >= kRegistrationWindowSecs;
    };
    auto found = windows.find(source);
    if (found == windows.end()) {
      if (windows.size() >= kMaxRegistrationSources) {
        std::erase_if(windows, [&](const auto& entry) { return expired(entry.second); });
      }
      if (windows.size() >= kMaxRegistrationSources) {
        return registration_refused(
            "orv_startMining refused: too many clients are registering; try again later");
      }
      found = windows.emplace(source, RegistrationWindow{now, 0}).first;
    }
    RegistrationWindow& window = found->second;
    if (expired(window)) window = RegistrationWindow{now, 0};
    if (window.count >= kRegistrationsPerSource) {
      return registration_refused(fmt::format(
          "orv_startMining refused: at most {} registrations per {} s from one client; try again later",
          kRegistrationsPerSource, kRegistrationWindowSecs));
    }
    ++window.count;
    return std::nullopt;
  });
}

// The refusal when the node already keeps its most registrations and this wallet is not one.
std::optional<RpcError> registrations_full(const RpcState& state, const std::string& wallet,
                                           std::uint64_t now) {
  const bool full = state.active_miners->write([&](TextMap<std::uint64_t>& miners) {
    purge_stale(miners, now);
    return miners.size() >= kMaxLiveAppMiners && !miners.contains(wallet);
  });
  if (!full) return std::nullopt;
  return registration_refused(
      fmt::format("orv_startMining refused: this node keeps at most {} app-miner registrations",
                  kMaxLiveAppMiners));
}

}  // namespace

std::string start_mining_message(const core::Address& address, std::string_view device_id) {
  return mining_message("orvane-start-mining-v1", address, device_id);
}

std::string stop_mining_message(const core::Address& address, std::string_view device_id) {
  return mining_message("orvane-stop-mining-v1", address, device_id);
}

std::string next_block_reward_text(std::uint64_t height) {
  const std::uint64_t next =
      height == std::numeric_limits<std::uint64_t>::max() ? height : height + 1;
  constexpr core::u128 kCent = core::kBaseUnitsPerCoin / 100;
  const core::u128 cents = (core::block_reward(next).value + kCent / 2) / kCent;
  return fmt::format("{}.{:02}", static_cast<std::uint64_t>(cents / 100),
                     static_cast<unsigned>(cents % 100));
}

MethodResult start_mining(const RpcState& state, const Params& params) {
  auto request = registration_params(state, params, Registration::Start);
  if (!request) return std::unexpected(std::move(request.error()));
  const std::string wallet = request->address.to_string();
  const std::uint64_t now = state.clock();
  // Two calls may both pass the cap before either registers: it is exceeded by at most the
  // calls in flight at once, which the server bounds.
  if (auto full = registrations_full(state, wallet, now)) return std::unexpected(std::move(*full));
  if (auto refused = take_registration_budget(state, now))
    return std::unexpected(std::move(*refused));

  if (request->device_id) {
    // The check and the binding under one hold, so two wallets cannot both take one device.
    std::optional<std::string> bound_elsewhere =
        state.device_miners->write([&](DeviceBindings& bindings) {
          purge_stale(bindings, now);
          const auto found = bindings.find(*request->device_id);
          if (found != bindings.end() && found->second.first != wallet)
            return std::optional(found->second.first);
          bindings[*request->device_id] = {wallet, now};
          return std::optional<std::string>();
        });
    if (bound_elsewhere) {
      return std::unexpected(rule_refusal(fmt::format(
          "此设备已有钱包 {0} 正在挖矿，请先停止后再切换钱包挖矿 (wallet {0} is already mining on this "
          "device: stop it before mining here with another wallet)",
          *bound_elsewhere)));
    }
  }
  state.active_miners->write([&](TextMap<std::uint64_t>& miners) { miners[wallet] = now; });
  // Every call that reaches a method carried the token when the endpoint asks for one.
  const bool backed = state.auth_token.has_value();
  state.backed_miners->write([&](TextMap<std::uint64_t>& miners) {
    if (backed) {
      miners[wallet] = now;
    } else {
      miners.erase(wallet);
    }
  });
  state.app_miner_blocks->write([&](TextMap<std::uint64_t>& blocks) { blocks[wallet] = 0; });
  state.app_miner_rewards->write([&](TextMap<double>& rewards) { rewards[wallet] = 0.0; });
  const std::uint64_t height = state.chain_height->get();
  rpc_log()->info("[MINING] App miner registered: {}", wallet);
  return nlohmann::json{{"address", wallet}, {"blockHeight", height}, {"result", "ok"}};
}

MethodResult stop_mining(const RpcState& state, const Params& params) {
  auto request = registration_params(state, params, Registration::Stop);
  if (!request) return std::unexpected(std::move(request.error()));
  const std::string wallet = request->address.to_string();
  const bool was_mining = state.active_miners->write([&](TextMap<std::uint64_t>& miners) {
    const bool removed = miners.erase(wallet) > 0;
    if (request->device_id) {
      // A device bound to another wallet stays bound: only its own wallet may release it.
      state.device_miners->write([&](DeviceBindings& bindings) {
        const auto found = bindings.find(*request->device_id);
        if (found != bindings.end() && found->second.first == wallet) bindings.erase(found);
      });
    }
    return removed;
  });
  state.backed_miners->write([&](TextMap<std::uint64_t>& miners) { miners.erase(wallet); });
  rpc_log()->info("[MINING] App miner stopped (wasMining={})", was_mining);
  return nlohmann::json{{"result", "ok"}, {"wasMining", was_mining}};
}

MethodResult get_mining_info(const RpcState& state, const Params& params) {
  const std::uint64_t now = state.clock();
  const std::string* address = param_text(params, 0);
  const std::string* device_id = param_text(params, 1);

  std::optional<std::string> chosen;
  state.active_miners->write([&](TextMap<std::uint64_t>& miners) {
    purge_stale(miners, now);
    if (address) {
      const auto found = miners.find(*address);
      if (found == miners.end()) return;
      found->second = now;
      chosen = *address;
    } else if (!miners.empty()) {
      chosen = miners.begin()->first;
    }
  });
  const bool mining = chosen.has_value();

  if (device_id) {
    state.device_miners->write([&](DeviceBindings& bindings) {
      purge_stale(bindings, now);
      if (!mining) return;
      // A heartbeat renews a binding of this miner; binding a device takes the wallet's signature.
      const auto found = bindings.find(*device_id);
      if (found != bindings.end() && found->second.first == *chosen) found->second.second = now;
    });
  }
  const std::size_t network_miners = state.live_app_miners(now).size();

  const std::optional<std::string> looked_up = address ? std::optional(*address) : chosen;
  std::uint64_t blocks_mined = 0;
  double total_rewards = 0.0;
  if (looked_up) {
    blocks_mined = state.app_miner_blocks->read([&](const TextMap<std::uint64_t>& blocks) {
      const auto found = blocks.find(*looked_up);
      return found == blocks.end() ? std::uint64_t{0} : found->second;
    });
    total_rewards = state.app_miner_rewards->read([&](const TextMap<double>& rewards) {
      const auto found = rewards.find(*looked_up);
      return found == rewards.end() ? 0.0 : found->second;
    });
  }
  const std::uint64_t height = state.chain_height->get();
  const auto text_of = [&](const Shared<TextMap<std::string>>& view) {
    if (!looked_up) return std::string("0");
    return view->read([&](const TextMap<std::string>& texts) {
      const auto found = texts.find(*looked_up);
      return found == texts.end() ? std::string("0") : found->second;
    });
  };
  const std::string balance = text_of(state.balances);
  const std::string locked = text_of(state.locked_balances);
  // "mining" and "activeMiner" speak of app miners; the node's own block production is apart.
  const std::optional<std::string> node_miner = state.node_miner->get();

  return nlohmann::json{
      {"activeMiner", chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr)},
      {"appBalance", balance},
      {"appBlocksMined", blocks_mined},
      {"appLockedBalance", locked},
      {"appTotalRewards", fmt::format("{:.2f}", total_rewards)},
      {"blockHeight", height},
      {"blockReward", next_block_reward_text(height)},
      {"mining", mining},
      {"networkMiners", network_miners},
      {"nodeMiner", node_miner ? nlohmann::json(*node_miner) : nlohmann::json(nullptr)},
      {"nodeMining", node_miner.has_value()}};
}

}  // namespace orvane::rpc
