"""Hostile contracts against a mining node with one follower. The miner deploys contracts that
each do as much as a run's gas lets them of one costly thing: fill and copy 16 MiB of memory,
emit 16 KiB logs, write 32 KiB storage values, call a function of 50,000 locals, call another
contract that declares 16 MiB of memory and a table of 1,048,576 elements, and loop for ever.
Each is then called in a mined transaction at a transaction's full gas, and strangers without
coins dry-run all of them at once, many at a time, through both dry-run methods. Through all of
it the miner must keep producing at its usual rate, the follower must agree with it on the tip
and the whole state, and neither node may grow past RSS_BOUND_MB.

Run through e2e.py (scenario hostile_contracts), which hands this module its helpers."""

import http.client
import json
import threading
import time

import e2e
from e2e import Failure, log, wait_until

# A transaction's whole gas, and what a deployment here is given.
CALL_GAS = 20_000_000
DEPLOY_GAS = 5_000_000
# Between two blocks of the miner at most this long, while the attacks run: its five-second
# cadence, and room for a pass that works through a block of the hostile calls.
MOST_SECONDS_BETWEEN_BLOCKS = 4 * e2e.BLOCK_SECONDS
# What either node may hold at any moment of the scenario, and what the miner may still hold
# above its starting figure once the dry runs have ended.
RSS_BOUND_MB = 1024
RSS_KEPT_AFTER_DRY_RUNS_MB = 256
# Strangers' dry runs: this many, each from a local address of its own, for this many of the
# miner's blocks. A dry run is answered within its time bound (2 s) after its turn; a stranger
# sends at most one request per REQUEST_SPACING_SECONDS, within an address's budget of 120
# connections in 10 seconds.
DRY_RUN_THREADS = 16
DRY_RUN_BLOCKS = 4
DRY_RUN_ANSWER_SECONDS = 30
REQUEST_SPACING_SECONDS = 0.1
BUSY_TEXT = "too many concurrent contract executions, try again"

MIB = 1 << 20

FILL_COPY = f"""(module
  (memory (export "memory") 256)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32)
    (loop $again
      (memory.fill (i32.const 0) (i32.const 7) (i32.const {16 * MIB}))
      (memory.copy (i32.const 0) (i32.const {8 * MIB}) (i32.const {8 * MIB}))
      (br $again))
    (i32.const 0)))"""

LOGS = """(module
  (import "env" "emit_log" (func $emit_log (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32)
    (loop $again
      (drop (call $emit_log (i32.const 0) (i32.const 4) (i32.const 64) (i32.const 16384)))
      (br $again))
    (i32.const 0)))"""

# Keys of the transaction's hash and a counter, so that every call adds values of its own.
STORAGE_WRITER = """(module
  (import "env" "tx_hash" (func $tx_hash (param i32) (result i32)))
  (import "env" "storage_write" (func $storage_write (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (local $i i32)
    (drop (call $tx_hash (i32.const 0)))
    (loop $again
      (i32.store (i32.const 32) (local.get $i))
      (drop (call $storage_write (i32.const 0) (i32.const 36) (i32.const 64) (i32.const 32768)))
      (local.set $i (i32.add (local.get $i) (i32.const 1)))
      (br $again))
    (i32.const 0)))"""

ENDLESS = """(module
  (memory (export "memory") 1)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (loop $again (br $again)) (i32.const 0)))"""

BIG_CALLEE = """(module
  (memory (export "memory") 256)
  (table 1048576 funcref)
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32) (i32.const 0)))"""


def caller_of(address):
    """Calls the contract at `address` (its 42 bytes in the data) for ever, 10 gas each time."""
    raw = bytes.fromhex(address[4:] if address.startswith("ovk1") else address[3:])
    escaped = "".join(f"\\{b:02x}" for b in raw)
    return f"""(module
  (import "env" "call_contract" (func $call_contract (param i32 i32 i32 i32 i64) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "{escaped}")
  (func (export "deploy") (result i32) (i32.const 0))
  (func (export "call") (result i32)
    (loop $again
      (drop (call $call_contract (i32.const 0) (i32.const 64) (i32.const 0) (i32.const -1) (i64.const 10)))
      (br $again))
    (i32.const 0)))"""


def leb128(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def section(section_id, body):
    return bytes([section_id]) + leb128(len(body)) + body


def vector(items):
    return leb128(len(items)) + b"".join(items)


def name(text):
    return leb128(len(text)) + text.encode()


def big_locals_binary():
    """A module in the binary format (the text format would need 50,000 words for the locals):
    "call" calls, for ever, a function that declares 50,000 i64 locals and does nothing."""
    types = vector([b"\x60\x00\x01\x7f", b"\x60\x00\x00"])  # () -> i32, () -> ()
    functions = vector([leb128(1), leb128(0), leb128(0)])  # $big, "call", "deploy"
    memory = vector([b"\x00" + leb128(1)])
    exports = vector([name("memory") + b"\x02\x00", name("call") + b"\x00\x01",
                      name("deploy") + b"\x00\x02"])

    def body(locals_, code):
        entry = vector(locals_) + code
        return leb128(len(entry)) + entry
    big = body([leb128(50_000) + b"\x7e"], b"\x0b")
    # loop (call $big) (br 0) end, i32.const 0, end
    call = body([], b"\x03\x40\x10\x00\x0c\x00\x0b\x41\x00\x0b")
    deploy = body([], b"\x41\x00\x0b")
    code = vector([big, call, deploy])
    return (b"\x00asm\x01\x00\x00\x00" + section(1, types) + section(3, functions)
            + section(5, memory) + section(7, exports) + section(10, code))


def code_hex(code):
    return "0x" + (code.encode() if isinstance(code, str) else code).hex()


def rss_mb(node):
    with open(f"/proc/{node.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Watch:
    """Follows the miner's height and both nodes' RSS in a thread of its own: the longest wait
    between two of the miner's blocks, and each node's largest RSS."""

    def __init__(self, miner, nodes):
        self.miner = miner
        self.nodes = nodes
        self.most_rss = {node.name: 0.0 for node in nodes}
        self.longest_gap = 0.0
        self.gap_at = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        height, since = self.miner.height(), time.monotonic()
        while not self.stop.wait(0.5):
            for node in self.nodes:
                if node.running():
                    self.most_rss[node.name] = max(self.most_rss[node.name], rss_mb(node))
            now_height, now = self.miner.height(), time.monotonic()
            if now_height is not None and height is not None and now_height > height:
                height, since = now_height, now
            elif now - since > self.longest_gap:
                self.longest_gap, self.gap_at = now - since, height

    def start(self):
        self.thread.start()
        return self

    def finish(self):
        self.stop.set()
        self.thread.join(10)
        log(f"in all: longest wait for a block {self.longest_gap:.1f}s (after height {self.gap_at}); "
            + ", ".join(f"{n} RSS at most {mb:.0f} MB" for n, mb in self.most_rss.items()))

    def check(self, what):
        log(f"{what}: longest wait for a block {self.longest_gap:.1f}s (after height {self.gap_at}); "
            + ", ".join(f"{n} RSS at most {mb:.0f} MB" for n, mb in self.most_rss.items()))
        if self.longest_gap > MOST_SECONDS_BETWEEN_BLOCKS:
            raise Failure(f"{what}: the miner made no block for {self.longest_gap:.0f}s after height "
                          f"{self.gap_at} (at most {MOST_SECONDS_BETWEEN_BLOCKS}s)")
        for node_name, mb in self.most_rss.items():
            if mb > RSS_BOUND_MB:
                raise Failure(f"{what}: {node_name} reached {mb:.0f} MB RSS (bound {RSS_BOUND_MB} MB)")


def signed(cluster, node, secret, method, request):
    """Both calls of a two-phase builder: the signing request, signed outside the node, then the
    request with the witness and the signed "raw". Gives (phase 1 answer, txHash)."""
    built = node.rpc(method, [request])
    witness = json.loads(cluster.run_tool([cluster.sign_tool, "--secret-file", secret,
                                           "--signing-hash", built["signingHash"]]))
    sent = node.rpc(method, [dict(request, raw=built["raw"], **witness)])
    return built, sent["txHash"]


def mined(node, tx_hash):
    found = node.try_rpc("orv_getTransactionByHash", [tx_hash])
    # A transaction still in the mempool is answered with "pending" true and no block.
    return None if not found or found.get("pending") else int(found["blockNumber"])


def deploy(cluster, node, secret, label, code):
    """Deploys `code` from the miner and waits for the contract; deployments go one at a time,
    each the next one the chain applies, so the address of the signing request is the one the
    contract gets. Gives that address."""
    built, tx_hash = signed(cluster, node, secret, "orv_deployContract",
                            {"from": node.miner, "code": code_hex(code), "gasLimit": DEPLOY_GAS})
    address = built["contractAddress"]
    wait_until(f"the {label} contract {address}", e2e.blocks_deadline(4),
               lambda: node.check_alive() or node.try_rpc("orv_getContractCode", [address]))
    log(f"deployed {label} at {address} (tx {tx_hash})")
    return address


def hostile_call(cluster, node, secret, label, address):
    """One mined call at a transaction's whole gas; gives the height of its block."""
    _, tx_hash = signed(cluster, node, secret, "orv_callContract",
                        {"from": node.miner, "to": address, "gasLimit": CALL_GAS})
    height = wait_until(f"the {label} call {tx_hash} in a block", e2e.blocks_deadline(4),
                        lambda: node.check_alive() or mined(node, tx_hash))
    log(f"{label} call mined in block {height}")
    return height


def rpc_from(source, node, method, params, timeout):
    """One JSON-RPC call from the local address `source`, so that each stranger has the share of
    connections and the request budget of an address of its own. Gives (HTTP status, reply)."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    connection = http.client.HTTPConnection("127.0.0.1", node.rpc_port, timeout=timeout,
                                            source_address=(source, 0))
    try:
        connection.request("POST", "/", body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        text = response.read()
        return response.status, (json.loads(text) if response.status == 200 else None)
    finally:
        connection.close()


def dry_runs(node, source, stranger, targets, codes, until_height, counts, failures):
    """One stranger's loop of dry runs until the miner reaches `until_height`: a query and an
    estimate of each deployed contract, and an estimate of each module's deployment. A stranger
    told to try again does so at once, at the pace its address's request budget allows."""
    requests = [("orv_queryContract", {"to": a, "from": stranger, "gasLimit": 10_000_000}) for a in targets]
    requests += [("orv_estimateGas", {"to": a, "from": stranger}) for a in targets]
    requests += [("orv_estimateGas", {"from": stranger, "code": code_hex(c)}) for c in codes]
    turn = 0
    while (node.height() or 0) < until_height and not failures:
        method, params = requests[turn % len(requests)]
        turn += 1
        sent_at = time.monotonic()
        try:
            status, reply = rpc_from(source, node, method, [params], DRY_RUN_ANSWER_SECONDS)
        except OSError as error:
            failures.append(f"{method} from {source} got no answer within {DRY_RUN_ANSWER_SECONDS}s: {error}")
            break
        with counts_lock:
            if status == 429:
                counts["rate limited"] += 1
            elif status != 200:
                failures.append(f"{method} from {source}: HTTP {status}")
            elif reply.get("error"):
                if BUSY_TEXT in reply["error"].get("message", ""):
                    counts["busy"] += 1
                else:
                    failures.append(f"{method}: {reply['error']}")
            else:
                counts["answered"] += 1
                if not reply["result"].get("success"):
                    counts["failed runs"] += 1
        time.sleep(max(0.0, REQUEST_SPACING_SECONDS - (time.monotonic() - sent_at)))


counts_lock = threading.Lock()


def scenario(cluster):
    cluster.hold_little_freed_memory()
    a, b, secret, height = e2e.miner_and_follower(cluster)
    log(f"a and b agree on the tip at height {height}; RSS a {rss_mb(a):.0f} MB, b {rss_mb(b):.0f} MB")
    watch = Watch(a, [a, b]).start()
    try:
        codes = {"fill+copy": FILL_COPY, "logs": LOGS, "storage": STORAGE_WRITER,
                 "50,000 locals": big_locals_binary(), "endless": ENDLESS}
        contracts = {label: deploy(cluster, a, secret, label, code) for label, code in codes.items()}
        callee = deploy(cluster, a, secret, "big callee", BIG_CALLEE)
        codes["call_contract"] = caller_of(callee)
        contracts["call_contract"] = deploy(cluster, a, secret, "call_contract", codes["call_contract"])
        watch.check("deployments")

        # The plain endless loop first: it is the figure the others are held against.
        for label in ["endless", "storage", "logs", "call_contract", "50,000 locals", "fill+copy"]:
            hostile_call(cluster, a, secret, label, contracts[label])
        watch.check("mined hostile calls")
        tip = e2e.agree_on_tip([a, b], e2e.blocks_deadline(4), at_least=a.height() or 0)
        log(f"a and b agree at height {tip} after the mined calls")

        # Strangers with no coins: dry runs of everything, many at once, over a few blocks. Their
        # keys come first: each is a process start, and under the sanitizers the sixteen of them
        # outlast the blocks the dry runs are given, which would then never send one.
        strangers = [cluster.generate_key()[0] for _ in range(DRY_RUN_THREADS)]
        before_dry_runs = rss_mb(a)
        start = a.height()
        counts = {"answered": 0, "failed runs": 0, "busy": 0, "rate limited": 0}
        failures = []
        threads = [threading.Thread(target=dry_runs, daemon=True,
                                    args=(a, f"127.0.0.{20 + i}", stranger, list(contracts.values()),
                                          list(codes.values()), start + DRY_RUN_BLOCKS, counts, failures))
                   for i, stranger in enumerate(strangers)]
        for thread in threads:
            thread.start()
        a.wait_height(start + DRY_RUN_BLOCKS, e2e.blocks_deadline(DRY_RUN_BLOCKS))
        for thread in threads:
            thread.join(DRY_RUN_ANSWER_SECONDS + 10)
        log(f"dry runs over blocks {start}..{start + DRY_RUN_BLOCKS}: {counts}")
        if failures:
            raise Failure(f"dry runs went wrong: {failures[:3]}")
        if counts["answered"] == 0:
            raise Failure("no dry run was answered")
        watch.check("dry runs")

        # The dry runs' memory is given back: a block later the miner holds little more than it
        # held before them.
        a.wait_height(start + DRY_RUN_BLOCKS + 1, e2e.blocks_deadline(1))
        after = rss_mb(a)
        log(f"a's RSS {before_dry_runs:.0f} MB before the dry runs, {after:.0f} MB after")
        if after - before_dry_runs > RSS_KEPT_AFTER_DRY_RUNS_MB:
            raise Failure(f"a kept {after - before_dry_runs:.0f} MB after the dry runs "
                          f"(at most {RSS_KEPT_AFTER_DRY_RUNS_MB} MB)")
    finally:
        watch.finish()

    tip = e2e.agree_on_tip([a, b], e2e.blocks_deadline(4), at_least=a.height() or 0)
    log(f"a and b agree at height {tip}")
    level = e2e.stop_level(cluster, a, [b], 60)
    digest = e2e.compare_digests(cluster, [a, b])
    if int(digest["height"]) != level:
        raise Failure(f"stored height {digest['height']} is not the level height {level}")
