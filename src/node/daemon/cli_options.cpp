/*
 * Holds one constant table of the global command-line options and hands it out as a read-only
 * span. A row carries everything the table knows about an option: its spelling, value name, kind,
 * default text and help. Rows are reached by position through the GlobalOption constants, so the
 * row order is part of the contract with the code that uses those indices. The table is data only:
 * it parses nothing and checks no values. Relations such as --rpc-auth being used ahead of
 * --rpc-auth-file, or the network names that are listed, appear in the help wording and in no
 * field of a row.
 */
#include "node/daemon/detail/cli_options.h"

#include <array>

namespace orvane::node::detail {

namespace {

using enum OptionKind;

// Row i must describe the option whose GlobalOption constant equals i: kMine is 2, so --mine is
// the third row. The array size catches one row too many, but two swapped rows still compile, and
// a missing row leaves an empty last entry of kind Text. A new option therefore needs its enum
// constant and its row at the same position. The five Text rows repeat the default member values
// of Cli, so a changed default has to be edited in both places. The kind has to suit the Cli
// field, for example OptU32 for the optional 32-bit log_rotate_keep.
constexpr std::array<OptionSpec, kGlobalOptionCount> kSpecs{{
    {"--data-dir", "DATA_DIR", Text, "./orvane-data", "Data directory"},
    {"--network", "NETWORK", Text, "devnet", "Network (devnet, testnet, mainnet)"},
    {"--mine", "MINE", Flag, "", "Enable mining mode"},
    {"--p2p-listen", "P2P_LISTEN", Text, "/ip4/0.0.0.0/tcp/30333", "P2P listen address"},
    {"--rpc-listen", "RPC_LISTEN", Text, "127.0.0.1:8545", "RPC listen address"},
    {"--bootnode", "BOOTNODE", List, "", "Bootstrap peer multiaddresses"},
    {"--external-address", "EXTERNAL_ADDRESS", List, "",
     "Public/external address(es) to advertise to peers (e.g. the NAT public IP) so that other "
     "peers can dial this node directly. Required when the node sits behind a NAT and its "
     "auto-detected listen addresses are private. Must be the external IP with the same port the "
     "node listens on, e.g. /ip4/<PUBLIC_IP>/tcp/30333"},
    {"--no-p2p", "P2P_DISABLED", Flag, "",
     "Disable the P2P network layer and run the node as an isolated single node: no peer "
     "discovery, no block or transaction propagation and no consensus message exchange"},
    {"--http-sync-peers", "HTTP_SYNC_PEERS", CommaList, "",
     "\"Degraded\" corporate-firewall sync mode: a static list of peer RPC URLs (e.g. "
     "http://<peer>:8545) from which the node pulls blocks and transactions over plain HTTP "
     "instead of the P2P protocol. Use together with --no-p2p when deep packet inspection drops "
     "the encrypted P2P handshake"},
    {"--log-level", "LOG_LEVEL", Text, "info", "Log level (error, warn, info, debug, trace)"},
    {"--log-file", "LOG_FILE", OptText, "",
     "Write logs to this file with automatic size-based rotation (no external logrotate needed). "
     "When unset, logs go to stderr as before. Rotation keeps `--log-rotate-keep` files (default "
     "3) of `--log-rotate-size` bytes each (default 10 MiB = 10485760). Every line is also "
     "mirrored to standard output; when using this flag do NOT also redirect standard output to "
     "the same file (that would write every line twice)"},
    {"--log-rotate-size", "LOG_ROTATE_SIZE", OptU64, "",
     "Max size per rotated log file in bytes (default 10485760 = 10 MiB)"},
    {"--log-rotate-keep", "LOG_ROTATE_KEEP", OptU32, "",
     "Number of log files to keep including the active one (default 3 -> active file + 2 "
     "archives named `<file>.1`, `<file>.2`)"},
    {"--miner-address", "MINER_ADDRESS", OptText, "",
     "Miner address (receives block rewards). Auto-generated if not set"},
    {"--validators", "VALIDATORS", OptText, "",
     "Shared validator set for VRF leader election: `<address>:<weight>` entries separated by "
     "commas (the weight defaults to 1), addresses as `rezevav key generate` prints them (ov1...). "
     "MUST be identical on every block-producing node so they agree on the elected block "
     "proposer"},
    {"--resync-threshold", "RESYNC_THRESHOLD", OptU32, "",
     "Number of 5s ticks with no applied-height progress before a full re-sync from genesis is "
     "forced (0 = use the built-in default of 60, i.e. ~5 minutes of no progress). Raise this to "
     "make the node more tolerant of transient stalls; lower it to clear forked chains faster"},
    {"--sync-batch-size", "SYNC_BATCH_SIZE", OptU64, "",
     "Blocks per bulk-sync request (default 100). Pass 0 to use the default"},
    {"--rpc-auth", "RPC_AUTH", OptText, "",
     "Optional bearer token required to call the JSON-RPC API. When set, clients must send "
     "`Authorization: Bearer <token>`. (The `ORVANE_RPC_AUTH` environment variable also works at "
     "runtime.) Prefer `--rpc-auth-file` or the environment variable so the token is not exposed "
     "in process listings or shell history"},
    {"--p2p-auth", "P2P_AUTH", OptText, "",
     "Optional shared secret for the P2P handshake. When set, peers must authenticate with "
     "this token or be dropped. Must be identical on every node that is meant to connect. Prefer "
     "`--p2p-auth-file` so the token is not exposed in process listings or shell history"},
    {"--allowed-peers", "ALLOWED_PEERS", CommaList, "",
     "Optional comma-separated allowlist of peer `host:port` addresses. When set, the node "
     "only dials these peers (discovery still works within the list)"},
    {"--allow-private-inbound", "ALLOW_PRIVATE_INBOUND", Flag, "",
     "Allow inbound P2P connections from private/RFC1918 source IPs. Off by default "
     "(rejects LAN peers) \u2014 enable only for LAN/NAT test networks"},
    {"--no-snapshot", "NO_SNAPSHOT", Flag, "",
     "Disable P2P chain-state snapshot bootstrap and replay every block from genesis instead. "
     "Snapshot bootstrapping can deadlock a node behind the snapshot reorg floor when its "
     "leader-election context drifts from the true chain (the first stake-weighted block is then "
     "rejected and the node can never reorganize below the snapshot anchor). For short/fast "
     "chains a full replay is cheap and always correct"},
    {"--node-secret", "NODE_SECRET", OptText, "",
     "Optional Ed25519 secret key (64 hex chars, no `0x`) used to sign produced block headers "
     "so other nodes can verify authorship. The derived public key must match `--miner-address`. "
     "When unset the node produces legacy unsigned headers (still accepted below the header "
     "signature activation height). Prefer `--node-secret-file` instead so the raw key is not "
     "exposed in process listings or shell history"},
    {"--node-secret-file", "NODE_SECRET_FILE", OptText, "",
     "Read the Ed25519 block-header signing secret from a file instead of the command line. The "
     "file should be permission-restricted (e.g. chmod 600) and contain the 64-hex-char secret on "
     "a single line. This keeps the key out of the startup script, process listings, and shell "
     "history"},
    {"--snapshot", "SNAPSHOT", OptText, "",
     "Bootstrap from a chain-state snapshot file instead of replaying every block from genesis. "
     "The node imports the snapshot's state (UTXOs, validators, governance) and then syncs "
     "subsequent blocks from peers"},
    {"--clear-snapshot", "CLEAR_SNAPSHOT", Flag, "",
     "Convert a snapshot-bootstrapped node into a normally-running node *without* forcing a full "
     "re-sync. The snapshot anchor (UTXO set, validators, tip) is PRESERVED in the SNAPSHOT "
     "column, so the node resumes instantly at the snapshot height and keeps mining/syncing as "
     "usual \u2014 it is simply no longer required to re-import the snapshot file. The anchor "
     "remains the reorg floor (the node still has no pre-snapshot history), which is safe. If you "
     "instead need a TRUE full node with the entire chain from genesis, let the node re-sync from "
     "peers (the old default of this flag wiped the anchor and triggered exactly that full "
     "re-sync)"},
    {"--rpc-auth-file", "RPC_AUTH_FILE", OptText, "",
     "Read the JSON-RPC bearer token from a file instead of the command line (the whole file, "
     "surrounding whitespace removed). Used when `--rpc-auth` is not given; keeps the token out "
     "of process listings and shell history"},
    {"--p2p-auth-file", "P2P_AUTH_FILE", OptText, "",
     "Read the P2P handshake secret from a file instead of the command line (the whole file, "
     "surrounding whitespace removed). Used when `--p2p-auth` is not given; keeps the token out "
     "of process listings and shell history"},
}};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run, and callers
// may keep it or the string views inside it. Its size is kGlobalOptionCount, 28 rows, with
// kP2pAuthFile at index 27 as the last valid index. An empty default_value means there is none to
// show; numeric defaults such as 10485760 bytes or 60 ticks (60 x 5 s = 5 minutes) are then only
// words in the help text and must be kept in step by hand. Adjacent help literals join without a
// separator, so each piece that ends between words carries its own trailing space.
std::span<const OptionSpec> global_option_specs() { return kSpecs; }

}  // namespace orvane::node::detail
