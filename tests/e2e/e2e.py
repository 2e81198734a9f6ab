#!/usr/bin/env python3
"""Whole-node scenarios: built `rezevav` processes on 127.0.0.1, each with its own data directory
and ports, driven over JSON-RPC and their logs.

    e2e.py --build-dir BUILD SCENARIO

Every node is killed when the scenario ends, also when it fails or the driver itself is killed
(the nodes get SIGKILL when their parent dies). Temporary directories are removed unless
--keep is given; on a failure the end of every node's log is printed.
"""

import argparse
import ctypes
import fcntl
import hashlib
import http.client
import importlib
import json
import os
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# The node gates production below this height, and a seed node waits this long after entering
# its main loop before its first block.
GATE_HEIGHT = 100
SEED_BUFFER_SECONDS = 60
# One pass of a node's main loop: the work, then this long asleep. Blocks come no faster.
BLOCK_SECONDS = 5


def blocks_deadline(count):
    """A deadline for `count` of the node's loop passes: twice their cadence, and a margin for a
    busy machine, so that a scenario waits on a node's progress rather than on fixed seconds."""
    return 2 * count * BLOCK_SECONDS + 10
BASE_UNITS_PER_COIN = 10**18


class Failure(Exception):
    pass


class Skip(Exception):
    """A scenario this build cannot run, with the reason; the driver exits with SKIP_RETURN_CODE,
    which CTest reports as a skip."""


SKIP_RETURN_CODE = 77


def log(message):
    print(f"[e2e {time.strftime('%H:%M:%S')}] {message}", flush=True)


_ports_given = set()
_port_picker = random.Random(os.getpid() ^ time.time_ns())
# Scenarios run side by side, each in its own process: a port one of them picked and has not bound
# yet, or one whose node is down between a kill and its restart, looks free to the others. Each
# process holds a lock on the byte of a shared file at the port's offset for as long as it runs;
# the kernel drops the locks of a process that ends, however it ends. Closing any descriptor of
# the file would drop them all, so the one descriptor stays open.
_PORT_LOCKS = os.path.join(tempfile.gettempdir(), "rezevav-e2e-ports.lock")
_port_locks_fd = None


def _outgoing_port_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(field) for field in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


def _bindable(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _hold(port):
    """True once no other scenario on this machine can be given the port; it stays ours."""
    global _port_locks_fd
    if _port_locks_fd is None:
        _port_locks_fd = os.open(_PORT_LOCKS, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.lockf(_port_locks_fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False
    return True


def free_port():
    """A port for a node to listen on, never one given to another node of this run or of a
    scenario running beside it. It is picked below the range the kernel takes the local ends of
    outgoing connections from: a port found free there can be taken by some connection's own end
    before the node binds it, and a port the kernel handed out once may be handed out again."""
    low, _ = _outgoing_port_range()
    if low > 12000:
        for _ in range(2000):
            port = _port_picker.randrange(10000, low)
            if port not in _ports_given and _hold(port) and _bindable(port):
                _ports_given.add(port)
                return port
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _ports_given and _hold(port):
            _ports_given.add(port)
            return port


def wait_until(what, timeout, probe, interval=0.25):
    """Calls probe until it returns something other than None/False; that value is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value not in (None, False):
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout:.0f}s waiting for {what}")
        time.sleep(interval)


def _die_with_parent():
    # PR_SET_PDEATHSIG: a node outlives neither a failed nor a killed driver.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)


def address_payload(address):
    """The 32 payload bytes of an account address text: "ov1", version, type, payload, checksum."""
    match = re.fullmatch(r"ov1([0-9a-f]{84})", address)
    if not match:
        raise Failure(f"not an address: {address!r}")
    return bytes.fromhex(match.group(1))[2:34]


def address_text(value):
    """An address as a header's JSON gives it (its 42 bytes as a list of numbers) in text form."""
    return value if isinstance(value, str) else "ov1" + bytes(value).hex()


def bootstrap_stagger(address):
    """The seconds a seed node with peers waits past its start-up buffer, from its address."""
    return int.from_bytes(address_payload(address)[:4], "little") % 40


class RpcError(Exception):
    pass


class Node:
    def __init__(self, cluster, name, miner=None, secret_file=None, mine=False, p2p=True,
                 bootnodes=(), validators=None, http_sync_peers=(), snapshot=None, env=None,
                 rpc_token=None):
        self.cluster = cluster
        self.name = name
        self.data_dir = os.path.join(cluster.root, name)
        self.log_path = os.path.join(cluster.root, f"{name}.log")
        self.rpc_port = free_port()
        self.p2p_port = free_port()
        self.miner = miner
        self.secret_file = secret_file
        self.mine = mine
        self.p2p = p2p
        self.bootnodes = list(bootnodes)
        self.validators = validators
        self.http_sync_peers = list(http_sync_peers)
        self.snapshot = snapshot
        self.env = dict(env or {})
        # A node with an RPC token refuses every call without it; the scenario's own calls carry it.
        self.rpc_token = rpc_token
        if rpc_token:
            self.env["ORVANE_RPC_AUTH"] = rpc_token
        self.process = None
        self.starts = 0

    @property
    def rpc_url(self):
        return f"http://127.0.0.1:{self.rpc_port}"

    @property
    def p2p_address(self):
        return f"/ip4/127.0.0.1/tcp/{self.p2p_port}"

    def command(self):
        args = [self.cluster.rezevav, "--data-dir", self.data_dir, "--network", "devnet",
                "--rpc-listen", f"127.0.0.1:{self.rpc_port}"]
        if self.p2p:
            args += ["--p2p-listen", self.p2p_address, "--allow-private-inbound"]
            for bootnode in self.bootnodes:
                args += ["--bootnode", bootnode]
        else:
            args.append("--no-p2p")
        if self.validators:
            args += ["--validators", self.validators]
        if self.http_sync_peers:
            args += ["--http-sync-peers", ",".join(self.http_sync_peers)]
        if self.snapshot:
            args += ["--snapshot", self.snapshot]
        if self.miner:
            args += ["--miner-address", self.miner]
        if self.secret_file:
            args += ["--node-secret-file", self.secret_file]
        args.append("start")
        if self.mine:
            args.append("--mine")
        return args

    def start(self):
        if self.running():
            raise Failure(f"{self.name} is already running")
        self.starts += 1
        env = dict(os.environ)
        env.pop("SPDLOG_LEVEL", None)
        env.update(self.env)
        if self.cluster.sanitized and self.cluster.asan_options:
            options = ":".join(f"{k}={v}" for k, v in self.cluster.asan_options.items())
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), options]))
        with open(self.log_path, "a", encoding="utf-8") as out:
            out.write(f"===== e2e: start {self.starts} of {self.name}: {' '.join(self.command())}\n")
        self._log_offset = os.path.getsize(self.log_path)
        log_file = open(self.log_path, "ab")
        self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log_file,
                                        stderr=subprocess.STDOUT, env=env,
                                        preexec_fn=_die_with_parent)
        log_file.close()
        log(f"started {self.name} (pid {self.process.pid}, rpc {self.rpc_port}, p2p {self.p2p_port})")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def kill(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        log(f"killed {self.name}")
        self.process = None

    def check_alive(self):
        if self.process is not None and self.process.poll() is not None:
            raise Failure(f"{self.name} exited with status {self.process.returncode}")

    def log_text(self, since_start=True):
        with open(self.log_path, "rb") as f:
            if since_start:
                f.seek(self._log_offset)
            return f.read().decode("utf-8", "replace")

    def wait_log(self, pattern, timeout):
        regex = re.compile(pattern)

        def probe():
            self.check_alive()
            return regex.search(self.log_text())
        return wait_until(f"{self.name} to log /{pattern}/", timeout, probe)

    def rpc(self, method, params=None, timeout=5):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                           "params": params if params is not None else []}).encode()
        headers = {"Content-Type": "application/json"}
        if self.rpc_token:
            headers["Authorization"] = f"Bearer {self.rpc_token}"
        request = urllib.request.Request(self.rpc_url + "/", data=body, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                reply = json.load(response)
        except http.client.HTTPException as error:
            # A connection closed with no answer is a node starting or going down (an OSError, for
            # the callers that wait); an answer that is not HTTP comes from something else that
            # listens on the node's RPC port.
            if isinstance(error, OSError):
                raise
            raise Failure(f"{self.name}'s RPC port {self.rpc_port} did not answer in HTTP: "
                          f"{type(error).__name__} {str(error)[:80]!r}") from error
        if reply.get("error"):
            raise RpcError(f"{self.name} {method}: {reply['error']}")
        return reply["result"]

    def try_rpc(self, method, params=None):
        try:
            return self.rpc(method, params)
        except (OSError, urllib.error.URLError, RpcError, ValueError):
            return None

    def height(self):
        result = self.try_rpc("orv_getBlockNumber")
        return None if result is None else int(result["blockNumber"])

    def block(self, height):
        result = self.try_rpc("orv_getBlockByNumber", [height])
        return None if result is None else result.get("block")

    def tip(self):
        """(height, hash, state root) of the node's tip, or None while it does not answer."""
        height = self.height()
        if height is None:
            return None
        block = self.block(height)
        if not block:
            return None
        # The header's JSON gives the root as it gives every hash field; compare it as text.
        return height, block["hash"], json.dumps(block["header"]["state_root"])

    def wait_height(self, at_least, timeout):
        def probe():
            self.check_alive()
            height = self.height()
            return height if height is not None and height >= at_least else None
        return wait_until(f"{self.name} to reach height {at_least}", timeout, probe)

    def balance(self, address):
        return self.rpc("orv_getBalance", [address])

    def utxos(self, address):
        return self.rpc("orv_getUtxos", [address])["utxos"]


class Cluster:
    """The nodes of one scenario under one temporary directory; every node dies with it."""

    def __init__(self, build_dir, keep, sanitized=False):
        self.build_dir = build_dir
        # A build with the address and undefined-behaviour sanitizers (ORVANE_SANITIZE): its
        # processes load the sanitizer runtime, and a scenario may give its nodes runtime options.
        self.sanitized = sanitized
        self.asan_options = {}
        self.rezevav = os.path.join(build_dir, "rezevav")
        self.seed_tool = os.path.join(build_dir, "tools", "rezevav-devnet-seed")
        self.digest_tool = os.path.join(build_dir, "tools", "rezevav-state-digest")
        self.sign_tool = os.path.join(build_dir, "tools", "rezevav-sign")
        for tool in (self.rezevav, self.seed_tool, self.digest_tool, self.sign_tool):
            if not os.access(tool, os.X_OK):
                raise Failure(f"{tool} is not built")
        self.root = tempfile.mkdtemp(prefix="rezevav-e2e-")
        self.keep = keep
        self.nodes = []

    # What a sanitized build's allocator may hold of freed memory in a scenario that bounds its
    # nodes' RSS, in MB.
    SMALL_QUARANTINE_MB = 8

    def hold_little_freed_memory(self):
        """For a scenario that bounds its nodes' RSS, before it starts them. A sanitized build's
        allocator holds freed blocks back, up to 256 MB, to catch a late use of them: a flood's
        or a dry run's freed memory would fill that and read as the node's growth. Kept small,
        it is full before the scenario first measures, and the growth it sees is the node's own;
        the latest frees are still watched."""
        self.asan_options["quarantine_size_mb"] = self.SMALL_QUARANTINE_MB

    def preload(self, library):
        """The LD_PRELOAD value that loads `library` into a node. The sanitizer runtime must come
        first of all libraries in a sanitized build's process, so there it is named before."""
        if not self.sanitized:
            return library
        linked = subprocess.run(["ldd", self.rezevav], capture_output=True, text=True).stdout
        runtime = re.search(r"^\s*libasan\.so\S* => (\S+)", linked, re.M)
        if not runtime:
            raise Skip(f"{self.rezevav} is a sanitized build but names no libasan runtime to "
                       f"preload before {os.path.basename(library)}")
        return f"{runtime.group(1)}:{library}"

    def node(self, name, **options):
        node = Node(self, name, **options)
        self.nodes.append(node)
        return node

    def run_tool(self, args, stdin_text=None, timeout=60):
        result = subprocess.run(args, input=stdin_text, capture_output=True, text=True,
                                timeout=timeout)
        if result.returncode != 0:
            raise Failure(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def generate_key(self):
        """(address, printout) of `rezevav key generate`."""
        printout = self.run_tool([self.rezevav, "key", "generate"])
        match = re.search(r"^Address: (ov1[0-9a-f]{84})$", printout, re.M)
        if not match or "Secret key (private, 64 hex chars): " not in printout:
            raise Failure(f"unexpected key printout:\n{printout}")
        return match.group(1), printout

    def stagger_free_key(self, name):
        """(address, key file) of a `rezevav key generate` printout whose bootstrap stagger is 0,
        so that a seed node with peers produces right after its start-up buffer. One key in forty
        has it; every try is a whole process start, which a sanitizer build or a busy machine
        makes seconds long, so the tries run eight at a time."""
        for _ in range(50):
            runs = [subprocess.Popen([self.rezevav, "key", "generate"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    for _ in range(8)]
            printouts = []
            for run in runs:
                out, err = run.communicate(timeout=120)
                if run.returncode != 0:
                    raise Failure(f"rezevav key generate failed ({run.returncode}): {err.strip()}")
                printouts.append(out)
            for printout in printouts:
                match = re.search(r"^Address: (ov1[0-9a-f]{84})$", printout, re.M)
                if not match or "Secret key (private, 64 hex chars): " not in printout:
                    raise Failure(f"unexpected key printout:\n{printout}")
                if bootstrap_stagger(match.group(1)) == 0:
                    return match.group(1), self.write_private(f"{name}.key", printout)
        raise Failure("no key without a bootstrap stagger in 400 tries")

    def write_private(self, name, text):
        path = os.path.join(self.root, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, stat.S_IRUSR | stat.S_IWUSR)
        with os.fdopen(fd, "w") as out:
            out.write(text)
        return path

    def secret_file(self, name, printout):
        """A file of mode 0600 with the 64 hex digits of a `rezevav key generate` printout, the
        form --node-secret-file takes."""
        secret = re.search(r"Secret key \(private, 64 hex chars\): ([0-9a-f]{64})", printout)
        return self.write_private(name, secret.group(1) + "\n")

    def seeded_miner(self, name, stagger_free=False, register=(), proposal=None):
        """A data directory seeded for a miner: (directory, address, secret file). With
        stagger_free the key is one whose bootstrap stagger is 0, so that a seed node with peers
        produces right after its start-up buffer. With proposal, the seed chain carries a
        governance proposal of that title by the miner, open for votes from height 100."""
        key_file = self.stagger_free_key(name)[1] if stagger_free else None
        data_dir = os.path.join(self.root, name)
        args = [self.seed_tool, data_dir] + (["--key", key_file] if key_file else [])
        for validator_key in register:
            args += ["--register", validator_key]
        if proposal:
            args += ["--proposal", proposal]
        address = self.run_tool(args).strip()
        again = self.run_tool([self.seed_tool, data_dir]).strip()
        if again != address:
            raise Failure(f"second seed run printed {again}, first {address}")
        return data_dir, address, os.path.join(data_dir, "miner.secret")

    def digest(self, node):
        if node.running():
            raise Failure(f"{node.name} must be stopped for its digest")
        text = self.run_tool([self.digest_tool, node.data_dir])
        return dict(line.split(" ", 1) for line in text.splitlines())

    # The first line of a sanitizer's report: AddressSanitizer's and LeakSanitizer's own, and the
    # undefined-behaviour checks' "file:line:column: runtime error: ...".
    SANITIZER_REPORT = re.compile(r"^==\d+==(?:ERROR|WARNING): \w+Sanitizer.*|^\S+:\d+:\d+: "
                                  r"runtime error: .*", re.M)

    def check_sanitizer_reports(self):
        """A sanitized build's nodes stop at their first report, but a node that stops while the
        scenario no longer watches it (a follower killed at the end) would go unnoticed: every
        node's whole log is searched."""
        if not self.sanitized:
            return
        for node in self.nodes:
            if os.path.exists(node.log_path):
                with open(node.log_path, "rb") as f:
                    report = self.SANITIZER_REPORT.search(f.read().decode("utf-8", "replace"))
                if report:
                    raise Failure(f"{node.name} hit a sanitizer report: {report.group(0)[:200]}")

    def close(self, failed):
        for node in self.nodes:
            node.kill()
        if failed:
            for node in self.nodes:
                if os.path.exists(node.log_path):
                    with open(node.log_path, "rb") as f:
                        lines = f.read().decode("utf-8", "replace").splitlines()
                    print(f"----- last lines of {node.name}.log -----")
                    print("\n".join(lines[-60:]))
        if self.keep or failed and os.environ.get("REZEVAV_E2E_KEEP"):
            log(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Checks shared by the scenarios


def agree_on_tip(nodes, timeout, at_least=0):
    """Waits until every node has reported the same tip (height, hash, state root) at one height
    of at least `at_least`; the reports need not come at the same instant, since each node moves
    on its own 5-second passes. Returns that height."""
    seen = {node.name: {} for node in nodes}

    def probe():
        for node in nodes:
            node.check_alive()
            tip = node.tip()
            if tip is not None:
                seen[node.name][tip[0]] = tip[1:]
        common = set.intersection(*(set(tips) for tips in seen.values()))
        for height in sorted(common, reverse=True):
            values = {seen[node.name][height] for node in nodes}
            if height >= at_least and len(values) == 1:
                return height
            if len(values) > 1:
                raise Failure(f"nodes disagree at height {height}: "
                              + ", ".join(f"{n.name}={seen[n.name][height]}" for n in nodes))
        return None
    return wait_until(f"{', '.join(n.name for n in nodes)} to agree on a tip", timeout, probe)


def same_block(nodes, height):
    blocks = [node.block(height) for node in nodes]
    if any(b is None for b in blocks):
        raise Failure(f"block {height} missing on " +
                      ", ".join(n.name for n, b in zip(nodes, blocks) if b is None))
    hashes = {b["hash"] for b in blocks}
    if len(hashes) != 1:
        raise Failure(f"block {height} differs: " +
                      ", ".join(f"{n.name}={b['hash']}" for n, b in zip(nodes, blocks)))
    return blocks[0]["hash"]


def stop_level(cluster, producer, followers, timeout):
    """Stops every node at the same tip. The producer is killed first; its store says where its
    chain ends. Followers take blocks on their own 5-second passes, so they are given a few
    seconds to reach that height; a follower still behind then is waited for with the producer
    restarted without mining, serving the chain it has. Returns the common height."""
    producer.kill()
    final = int(cluster.digest(producer)["height"])

    def level():
        for follower in followers:
            follower.check_alive()
        return all((follower.height() or 0) >= final for follower in followers)
    try:
        wait_until(f"followers to reach {producer.name}'s last block {final}", 15, level)
    except Failure:
        producer.mine = False
        producer.start()
        wait_until(f"followers to reach {final} from {producer.name} not mining", timeout, level)
        producer.kill()
        producer.mine = True
    for follower in followers:
        follower.kill()
    return final


def compare_digests(cluster, nodes):
    digests = {node.name: cluster.digest(node) for node in nodes}
    first = digests[nodes[0].name]
    for node in nodes[1:]:
        other = digests[node.name]
        differing = [key for key in first if first[key] != other.get(key)]
        if differing:
            raise Failure(f"state digests of {nodes[0].name} and {node.name} differ in "
                          f"{differing}:\n{first}\n{other}")
    log(f"whole-state digests equal at height {first['height']}: "
        + ", ".join(f"{k}={v.split()[-1]}" for k, v in first.items() if len(v.split()) == 2))
    return first


def signed_transfer(cluster, secret_file, secret_text, utxo, recipient, amount, nonce):
    args = [cluster.sign_tool, "--input", f"{utxo['tx_hash']}:{utxo['output_index']}:{utxo['amount']}",
            "--to", recipient, "--amount", str(amount), "--nonce", str(nonce)]
    if secret_file:
        args += ["--secret-file", secret_file]
    return cluster.run_tool(args, stdin_text=secret_text).strip()


def coins(text):
    return round(float(text) * 100)


PROPOSAL_BURN = 1_000 * BASE_UNITS_PER_COIN


def proposal_payload(kind, title, description, duration, execution_data=b""):
    """A proposal's payload bytes as the node encodes them: the kind byte, then title and
    description as u64 little-endian length and UTF-8, the voting duration as u64 little-endian,
    the execution data as u64 length and bytes."""
    def sized(data):
        return len(data).to_bytes(8, "little") + data
    return (bytes([kind]) + sized(title.encode()) + sized(description.encode())
            + duration.to_bytes(8, "little") + sized(execution_data))


def proposal_id(proposer, payload):
    """The chain's id of a proposal: SHA-256 of the domain text, the proposer's address text and
    the payload bytes."""
    return hashlib.sha256(b"orvane-gov-proposal" + proposer.encode() + payload).hexdigest()


def submit_signed_proposal(cluster, node, secret_file, params):
    """orv_submitProposal in its two calls: the node builds the transaction and answers with its
    signing hash; rezevav-sign signs that hash and the second call carries the witness. The node
    stamps the transaction with the current second on each call, so a signature made for the
    first call's transaction holds only within that second; a second that turned is retried."""
    for attempt in range(4):
        built = node.rpc("orv_submitProposal", params)
        witness = json.loads(cluster.run_tool([cluster.sign_tool, "--secret-file", secret_file,
                                               "--signing-hash", built["signingHash"]]))
        try:
            return built, node.rpc("orv_submitProposal", params + [witness])
        except RpcError as error:
            if "Invalid transaction signature" not in str(error) or attempt == 3:
                raise
            log(f"second call of orv_submitProposal fell in a later second ({error}); again")


# ---------------------------------------------------------------------------------------------
# Scenarios


def scenario_single_node(cluster):
    """One node seeded as `make run` does mines block 100 and on; its height rises, the
    production line appears and the miner's balance grows by the node's share of each block; a
    proposal signed outside the node is carried and its fee burned; a second start resumes the
    same chain."""
    data_dir, miner, secret = cluster.seeded_miner("single")
    node = cluster.node("single", miner=miner, secret_file=secret, mine=True, p2p=False)
    node.start()
    node.wait_log(r"Resumed chain at height 99 \(99 blocks restored from DB\)", 30)
    node.wait_height(99, 20)
    line = node.wait_log(r"Block #100 produced \| node ([0-9.]+) \|",
                         SEED_BUFFER_SECONDS + 45)
    node_share = coins(line.group(1))
    first = node.wait_height(101, blocks_deadline(1))
    second = node.wait_height(first + 2, blocks_deadline(2))
    log(f"height rose to {second}; node share {line.group(1)} ORVANE per block")

    # Read the balance between two blocks: the height before and after the reads is the same.
    def steady_balance():
        before = node.height()
        balance = node.balance(miner)
        utxos = node.utxos(miner)
        after = node.height()
        return (before, balance, utxos) if before == after == int(balance["blockNumber"]) else None
    height, balance, utxos = wait_until("a steady balance reading", 20, steady_balance)
    amounts = {int(u["amount"]) for u in utxos}
    if len(utxos) != height or len(amounts) != 1:
        raise Failure(f"at height {height} the miner holds {len(utxos)} outputs of {amounts}")
    share = amounts.pop()
    if round(share * 100 / BASE_UNITS_PER_COIN) != node_share:
        raise Failure(f"miner's outputs of {share} are not the logged node share {line.group(1)}")
    if coins(balance["balance"]) != round(height * share * 100 / BASE_UNITS_PER_COIN):
        raise Failure(f"balance {balance['balance']} at height {height} is not {height} shares")
    later = wait_until("a later steady balance reading", 30,
                       lambda: (r := steady_balance()) and r[0] > height and r)
    grown = coins(later[1]["balance"]) - coins(balance["balance"])
    if abs(grown - (later[0] - height) * node_share) > later[0] - height:
        raise Failure(f"balance grew by {grown / 100} over {later[0] - height} blocks")
    log(f"balance {balance['balance']} at {height}, {later[1]['balance']} at {later[0]}")

    # A governance proposal paid from the miner's coinbase outputs and signed outside the node
    # is carried by the next block: the node lists it under the id the chain defines, and the
    # fee burn shows in the supply.
    share = int(later[2][0]["amount"])
    fee_outputs = later[2][:-(-PROPOSAL_BURN // share)]
    fees = [{"prev_tx_hash": u["tx_hash"], "output_index": u["output_index"]} for u in fee_outputs]
    title, description, duration = "Raise the block gas limit", "An end-to-end proposal", 500
    burned_before = float(node.rpc("orv_getSupplyInfo")["burned"])
    # Read before the first call: the carrying block may come before the second call returns.
    submitted_at = node.height()
    built, sent = submit_signed_proposal(cluster, node, secret,
                                         [1, title, description, duration, miner, "", fees])
    expected_id = proposal_id(miner, proposal_payload(1, title, description, duration))
    if built["proposalId"].removeprefix("0x").lower() != expected_id:
        raise Failure(f"orv_submitProposal named {built['proposalId']}, not {expected_id}")
    log(f"proposal {expected_id} sent as {sent['txHash']} at height {submitted_at}")

    def listed():
        node.check_alive()
        result = node.try_rpc("orv_getProposals")
        for proposal in (result or {}).get("proposals", []):
            if str(proposal.get("proposalId", "")).removeprefix("0x").lower() == expected_id:
                return proposal
        return None
    proposal = wait_until("the proposal in orv_getProposals", 30, listed)
    created = int(proposal["createdHeight"])
    if created <= submitted_at:
        raise Failure(f"proposal created at {created}, not after its submission at {submitted_at}")
    burned_after = wait_until("the fee burn in orv_getSupplyInfo", 10, lambda: (
        b := float(node.rpc("orv_getSupplyInfo")["burned"])) != burned_before and b)
    if abs(burned_after - burned_before - PROPOSAL_BURN / BASE_UNITS_PER_COIN) > 1e-6:
        raise Failure(f"burned went from {burned_before} to {burned_after}, "
                      f"not up by {PROPOSAL_BURN // BASE_UNITS_PER_COIN}")
    log(f"proposal listed from height {created} with {len(fee_outputs)} fee output(s); "
        f"burned {burned_before} -> {burned_after}")

    # A second `make run` resumes the chain it left.
    node.kill()
    node.start()
    resumed = node.wait_log(r"Resumed chain at height (\d+)", 30)
    if int(resumed.group(1)) < later[0]:
        raise Failure(f"resumed at {resumed.group(1)}, below the {later[0]} it had reached")
    node.wait_height(later[0], 20)


def scenario_network(cluster):
    """A mines; B follows it over P2P, C over HTTP sync; all three agree on tip, root and whole
    state, and a transfer signed outside the nodes and sent to B is mined by A and seen by all."""
    a_dir, miner, secret = cluster.seeded_miner("a", stagger_free=True)
    validators = f"{miner}:1"
    a = cluster.node("a", miner=miner, secret_file=secret, mine=True)
    b = cluster.node("b", bootnodes=[a.p2p_address], validators=validators)
    c = cluster.node("c", p2p=False, http_sync_peers=[a.rpc_url], validators=validators)
    for node in (a, b, c):
        node.start()
    for node in (b, c):
        node.wait_height(99, 40)
    a.wait_log(r"Block #100 produced", SEED_BUFFER_SECONDS + 45)
    height = agree_on_tip([a, b, c], blocks_deadline(8), at_least=GATE_HEIGHT)
    log(f"a, b and c agree on the tip at height {height}")

    # A transfer signed outside the nodes: from the miner to a fresh key, sent to B.
    recipient, recipient_printout = cluster.generate_key()
    spendable = a.utxos(miner)
    tx_hex = signed_transfer(cluster, secret, None, spendable[0], recipient,
                             5 * BASE_UNITS_PER_COIN, nonce=1)
    sent = b.rpc("orv_sendRawTransaction", [tx_hex])
    log(f"transfer {sent['txHash']} sent to b")
    for node in (a, b, c):
        wait_until(f"{node.name} to show the transfer", 60,
                   lambda node=node: coins(node.balance(recipient)["balance"]) == 500)
    # And back from the fresh key, with its `rezevav key generate` printout as the secret.
    back = wait_until("the recipient's output", 10, lambda: b.utxos(recipient))
    tx_hex = signed_transfer(cluster, None, recipient_printout, back[0], miner,
                             2 * BASE_UNITS_PER_COIN, nonce=2)
    b.rpc("orv_sendRawTransaction", [tx_hex])
    for node in (a, b, c):
        wait_until(f"{node.name} to show the transfer back", 60,
                   lambda node=node: coins(node.balance(recipient)["balance"]) == 300)
    log("both transfers show on a, b and c")

    level = stop_level(cluster, a, [b, c], 60)
    log(f"stopped a, b and c level at height {level}")
    digest = compare_digests(cluster, [a, b, c])
    if int(digest["height"]) != level:
        raise Failure(f"stored height {digest['height']} is not the level height {level}")


def kill_and_resume(a, b, rng, round_number, mining, again_while_syncing=False):
    """One SIGKILL of B at a random moment and its restart: B must come back from its store at
    no less than the height it had reported, and then catch up with A (or be killed again while
    it syncs). With A mining, the downtime leaves B a block or two behind."""
    b_height = b.height() or 0
    time.sleep(rng.uniform(0.5, 4.0) if mining else rng.uniform(1.0, 6.0))
    b.kill()
    if mining:
        time.sleep(rng.uniform(3.0, 7.0))
    b.start()
    resumed = int(b.wait_log(r"Resumed chain at height (\d+)", 30).group(1))
    if resumed < b_height:
        raise Failure(f"b resumed at {resumed} after reporting {b_height}")
    if again_while_syncing:
        time.sleep(rng.uniform(0.0, 1.0))
        log(f"kill {round_number}: b resumed at {resumed}, killed again while catching up")
        return
    target = a.height()
    # A restarted follower learns the miner's height from the next exchange with it, then fetches
    # what it missed: a few of its loop passes, however busy the machine.
    b.wait_height(target, blocks_deadline(6))
    same_block([a, b], target)
    log(f"kill {round_number}: b resumed at {resumed} and caught up to {target}")


def miner_and_follower(cluster, follower_token=None):
    """A miner A on its seed chain and a follower B (whose RPC asks for `follower_token` when
    given), both started, once A has produced its first block of its own and both agree on the
    tip: (a, b, A's secret file, the common height)."""
    _, miner, secret = cluster.seeded_miner("a", stagger_free=True)
    a = cluster.node("a", miner=miner, secret_file=secret, mine=True)
    b = cluster.node("b", bootnodes=[a.p2p_address], validators=f"{miner}:1",
                     rpc_token=follower_token)
    for node in (a, b):
        node.start()
    b.wait_height(99, 40)
    a.wait_log(r"Block #100 produced", SEED_BUFFER_SECONDS + 45)
    return a, b, secret, agree_on_tip([a, b], 60, at_least=GATE_HEIGHT)


def export_snapshot(cluster, node, path, env):
    """`rezevav snapshot-export` of a stopped node into `path`, signed with the key in `env`;
    gives the exported height."""
    export = subprocess.run([cluster.rezevav, "--data-dir", node.data_dir, "snapshot-export",
                             "--path", path], capture_output=True, text=True, timeout=60,
                            env={**os.environ, **env})
    if export.returncode != 0 or not os.path.exists(path) or "UNSIGNED" in export.stdout:
        raise Failure(f"snapshot-export failed ({export.returncode}): {export.stdout}{export.stderr}")
    return int(re.search(r"Snapshot exported: height (\d+)", export.stdout).group(1))


def scenario_kills(cluster):
    """B is killed ten times at random moments, idle and syncing, and each time resumes from its
    store and catches up with A; A is killed once while mining and resumes without losing a block
    B had accepted; a node started from a snapshot of A starts at A's height and follows A."""
    rng = random.Random(os.environ.get("REZEVAV_E2E_SEED", time.time_ns()))
    # The snapshot key is 32 bytes of hex, the same on the exporting and the importing side.
    snapshot_env = {"ORVANE_SNAPSHOT_SECRET": os.urandom(32).hex()}
    a_dir, miner, secret = cluster.seeded_miner("a", stagger_free=True)
    validators = f"{miner}:1"
    a = cluster.node("a", miner=miner, secret_file=secret, mine=True, env=snapshot_env)
    b = cluster.node("b", bootnodes=[a.p2p_address], validators=validators)
    a.start()
    b.start()
    b.wait_height(99, 40)

    # While A waits out its start-up buffer, B idles at 99; once A mines, B falls behind while it
    # is down and is killed again right after some restarts, while it syncs.
    for round_number in (1, 2, 3):
        kill_and_resume(a, b, rng, round_number, mining=False)
    a.wait_height(GATE_HEIGHT + 1, SEED_BUFFER_SECONDS + 45)
    for round_number in (4, 5, 6, 7):
        kill_and_resume(a, b, rng, round_number, mining=True,
                        again_while_syncing=round_number % 2 == 0)
    agree_on_tip([a, b], blocks_deadline(6), at_least=GATE_HEIGHT + 1)

    # A killed while mining: every block B holds stays in A's chain.
    accepted = b.height()
    accepted_hash = b.block(accepted)["hash"]
    a.kill()
    snapshot = os.path.join(cluster.root, "a.snapshot")
    exported = export_snapshot(cluster, a, snapshot, snapshot_env)
    a.start()
    resumed = int(a.wait_log(r"Resumed chain at height (\d+)", 30).group(1))
    if resumed < accepted or a.block(accepted)["hash"] != accepted_hash:
        raise Failure(f"a resumed at {resumed} without b's block {accepted} {accepted_hash}")
    log(f"a resumed at {resumed}, keeping b's block {accepted}")

    # A node started from A's snapshot stands at A's height at once.
    d = cluster.node("d", bootnodes=[a.p2p_address], validators=validators, snapshot=snapshot,
                     env=snapshot_env)
    d.start()
    imported = int(d.wait_log(r"Imported snapshot from .*: height (\d+)", 30).group(1))
    if imported != exported or d.wait_height(exported, 20) != exported:
        raise Failure(f"d stands at {d.height()} after importing {imported}; a exported {exported}")
    log(f"d started from the snapshot at height {exported}")

    # A waits out its start-up buffer again; B is killed twice more meanwhile, once after.
    for round_number in (8, 9):
        kill_and_resume(a, b, rng, round_number, mining=False)
    a.wait_height(resumed + 1, SEED_BUFFER_SECONDS + 45)
    kill_and_resume(a, b, rng, 10, mining=True)
    height = agree_on_tip([a, b, d], blocks_deadline(8), at_least=resumed + 1)
    log(f"a, b and the snapshot node d agree at height {height}")


# Validators registered in the last seed block stand for election from 100 blocks later.
TURN_HEIGHT = 99 + 100


def scenario_testnet(cluster):
    """Three mining validators (not part of the e2e label: it runs for minutes). The seed chain
    registers the other two in its last block; from TURN_HEIGHT on all three stand for election
    and take turns. Every block is checked to be the same, root included, on all three."""
    others = [cluster.generate_key() for _ in range(2)]
    key_files = [cluster.write_private(f"v{i + 2}.key", printout)
                 for i, (_, printout) in enumerate(others)]
    _, first, first_secret = cluster.seeded_miner("v1", stagger_free=True, register=key_files)
    addresses = [first] + [address for address, _ in others]
    validators = ",".join(f"{address}:1" for address in addresses)
    nodes = [cluster.node("v1", miner=first, secret_file=first_secret, mine=True,
                          validators=validators)]
    for i, (address, printout) in enumerate(others):
        nodes.append(cluster.node(f"v{i + 2}", miner=address, mine=True, validators=validators,
                                  secret_file=cluster.secret_file(f"v{i + 2}.secret", printout),
                                  bootnodes=[nodes[0].p2p_address]))
    for node in nodes:
        node.start()
    until = int(os.environ.get("REZEVAV_TESTNET_UNTIL", TURN_HEIGHT + 30))
    log(f"three validators; they take turns from height {TURN_HEIGHT}, checked up to {until}")

    proposers = {}
    checked = 0
    deadline = time.monotonic() + 300 + 5 * 3 * until
    while checked < until:
        if time.monotonic() > deadline:
            raise Failure(f"the validators did not reach height {until} (checked up to {checked})")
        time.sleep(5)
        for node in nodes:
            node.check_alive()
        heights = [node.height() or 0 for node in nodes]
        # Three blocks of margin: the newest blocks may still be settling between rival tips.
        settled = min(heights) - 3
        for height in range(checked + 1, min(settled, until) + 1):
            blocks = [node.block(height) for node in nodes]
            if any(b is None for b in blocks):
                break
            if len({(b["hash"], json.dumps(b["header"]["state_root"])) for b in blocks}) != 1:
                raise Failure(f"the validators disagree at height {height}: "
                              + ", ".join(b["hash"] for b in blocks))
            proposers[height] = address_text(blocks[0]["header"]["proposer"])
            checked = height
        if checked and checked % 20 == 0:
            log(f"agreed up to height {checked}")
    turns = {address: sum(1 for h, p in proposers.items() if h >= TURN_HEIGHT and p == address)
             for address in addresses}
    log("blocks from height {} on by proposer: {}".format(
        TURN_HEIGHT, ", ".join(f"v{i + 1}={turns[a]}" for i, a in enumerate(addresses))))
    if sum(1 for count in turns.values() if count > 0) < 2:
        raise Failure("the validators did not take turns")


def scenario_file(name):
    """The scenario function `scenario` of tests/e2e/<name>.py, imported when it runs; such a
    file takes its helpers from this one with `import e2e`."""
    def run(cluster):
        sys.modules.setdefault("e2e", sys.modules[__name__])
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        return importlib.import_module(name).scenario(cluster)
    return run


SCENARIOS = {
    "testnet": scenario_testnet,
    "single_node": scenario_single_node,
    "network": scenario_network,
    "kills": scenario_kills,
    "ledger_paths": lambda cluster: __import__("ledger_paths").scenario(cluster, sys.modules[__name__]),
    "two_phase": scenario_file("two_phase"),
    "pool_flood": lambda cluster: __import__("pool_flood").scenario(cluster, sys.modules[__name__]),
    "hostile_peers": lambda cluster: __import__("hostile_peers").scenario(cluster, sys.modules[__name__]),
    "hostile_inbound": scenario_file("hostile_inbound"),
    "validators_fork": scenario_file("validators_fork"),
    "validators_join": scenario_file("validators_join"),
    "hostile_contracts": scenario_file("hostile_contracts"),
    "clock_skew": scenario_file("clock_skew"),
    "rpc_answers": scenario_file("rpc_answers"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    parser.add_argument("--sanitized", action="store_true",
                        help="the build runs under the address and undefined-behaviour sanitizers")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    args = parser.parse_args()

    # A terminating signal ends the scenario through the normal clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
    cluster = Cluster(os.path.abspath(args.build_dir), args.keep, args.sanitized)
    failed, skipped = True, None
    started = time.monotonic()
    try:
        SCENARIOS[args.scenario](cluster)
        cluster.check_sanitizer_reports()
        failed = False
    except Skip as reason:
        failed, skipped = False, reason
        print(f"SKIPPED {args.scenario}: {reason}", flush=True)
    except (Failure, RpcError, subprocess.TimeoutExpired) as error:
        print(f"FAILED {args.scenario}: {error}", flush=True)
    finally:
        cluster.close(failed)
    outcome = "skipped" if skipped else "failed" if failed else "passed"
    log(f"{args.scenario} {outcome} in {time.monotonic() - started:.0f}s")
    return SKIP_RETURN_CODE if skipped else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
