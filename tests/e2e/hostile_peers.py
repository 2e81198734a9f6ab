"""Hostile peers and RPC clients against a mining node with one follower. Scripted peers on their
own 127.x addresses hold many connections from one address, hold idle sockets from many
addresses, flood garbage gossip, send snapshot chunks nobody asked for, announce app miners from
many connections and ask for one chunk a thousand times; then they flood orv_submitBlock with
bad-signature blocks, send one bad-signature block over and over, claim a forged orphan far
ahead and a height of 10^9, announce 64 MiB frames before introducing themselves, post a 16 MiB
body of empty objects, trickle uploads that announce 16 MiB, and flood well-formed transfers
that fail their checks.

The node's own rate is measured first, undisturbed. During and after each attack the node must
keep producing at no less than half that rate, the follower agree on the tip, an honest peer get
in, an RPC client be served (without the token by the open miner, with it by the follower, whose
RPC asks for one, and a client without it be turned away there at once), the node's log grow by
less than LOG_BOUND, the chain never go back and no announced stranger be paid. Each attack
states beside it the most the node's memory (VmRSS) may grow while it lasts and once it is over.

Run through e2e.py: `e2e.py --build-dir BUILD hostile_peers`.
"""

import json
import math
import os
import secrets
import socket
import struct
import subprocess
import threading
import time
import urllib.request

# Message tags and the frame: a u32 big-endian body length, then a u32 tag and the payload in
# the chain's record layout (integers little-endian, byte strings and texts with a u64 length).
BLOCK, TRANSACTION, POZ_RESULT, SNAPSHOT_REQUEST, SNAPSHOT_CHUNK, HEIGHT = 0, 1, 2, 5, 7, 13
MIB = 1 << 20
KIB = 1 << 10
# The node's log may grow by this much during one attack and the checks after it: its own
# production lines and a few limited lines of each refusal, not a line per hostile message.
LOG_BOUND = 256 * KIB
# The longest an RPC client waits for its answer during an attack.
RPC_PATIENCE = 10


def frame(tag, body=b""):
    message = struct.pack("<I", tag) + body
    return struct.pack(">I", len(message)) + message


def byte_string(data):
    return struct.pack("<Q", len(data)) + data


def payload_frame(tag, data):
    return frame(tag, byte_string(data))


def chunk_frame(height, total_chunks, index, total_bytes, data):
    record = struct.pack("<QIIQ", height, total_chunks, index, total_bytes) + byte_string(data)
    return payload_frame(SNAPSHOT_CHUNK, record)


def resume_frame(resume_height, indices):
    record = struct.pack("<QQI", 0, resume_height, len(indices)) + b"".join(
        struct.pack("<I", i) for i in indices)
    return payload_frame(SNAPSHOT_REQUEST, record)


def dial(port, source, timeout=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_frame(s):
    """(tag, body) of the next frame, or None when the stream ends or times out."""
    def exactly(n):
        data = b""
        while len(data) < n:
            part = s.recv(n - len(data))
            if not part:
                return None
            data += part
        return data
    try:
        head = exactly(4)
        if head is None:
            return None
        body = exactly(struct.unpack(">I", head)[0])
        if body is None or len(body) < 4:
            return None
        return struct.unpack("<I", body[:4])[0], body[4:]
    except OSError:
        return None


def rss_mb(node):
    with open(f"/proc/{node.process.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def log_size(node):
    return os.path.getsize(node.log_path)


def call(method, params):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}).encode()


def post(node, source, body, token=None, timeout=RPC_PATIENCE, length=None):
    """(HTTP status, the answer's JSON or None) of one POST of `body` from `source`, or None when
    no answer came in time. The node may answer before the whole body is in and close; the
    answer is read all the same."""
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", node.rpc_port))
    except OSError:
        return None
    try:
        head = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(body) if length is None else length}\r\n"
                + (f"Authorization: Bearer {token}\r\n" if token else "")
                + "Connection: close\r\n\r\n").encode()
        try:
            s.sendall(head + body)
        except (BrokenPipeError, ConnectionResetError):
            pass
        except socket.timeout:
            return None
        answer = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                answer += part
                end = answer.find(b"\r\n\r\n")
                if end >= 0:
                    fields = answer[:end].decode("latin-1").lower()
                    marker = "content-length:"
                    at = fields.find(marker)
                    if at >= 0:
                        wanted = int(fields[at + len(marker):].split("\r\n")[0].strip())
                        if len(answer) - end - 4 >= wanted:
                            break
        except ConnectionResetError:
            pass
        except socket.timeout:
            return None
        if not answer.startswith(b"HTTP/1."):
            return None
        status = int(answer.split(b" ", 2)[1])
        end = answer.find(b"\r\n\r\n")
        try:
            parsed = json.loads(answer[end + 4:]) if end >= 0 else None
        except ValueError:
            parsed = None
        return status, parsed
    finally:
        s.close()


class Attacker:
    """One attack in a thread of its own for a bounded time; its sockets close when it ends."""

    def __init__(self, name, body, seconds):
        self.name = name
        self.stop = threading.Event()
        self.sockets = []
        self.sent = 0
        self.seen = {}  # what the attack found, for the checks after it
        self.thread = threading.Thread(target=self._run, args=(body, seconds), daemon=True)

    def _run(self, body, seconds):
        until = time.monotonic() + seconds
        try:
            body(self, until)
        except OSError:
            pass

    def running(self, until):
        return not self.stop.is_set() and time.monotonic() < until

    def start(self):
        self.thread.start()
        return self

    def finish(self):
        self.stop.set()
        self.thread.join(30)
        for s in self.sockets:
            try:
                s.close()
            except OSError:
                pass


def scenario(cluster, e2e):
    cluster.hold_little_freed_memory()
    token = secrets.token_hex(16)
    a, b, secret, _ = e2e.miner_and_follower(cluster, follower_token=token)
    stranger, stranger_printout = cluster.generate_key()
    highest = {"a": a.height(), "b": b.height()}
    addresses = iter(f"127.0.{block}.{host}" for block in range(1, 250) for host in range(2, 250))
    addresses_lock = threading.Lock()
    forge_tool = os.path.join(cluster.build_dir, "tools", "rezevav-forge-block")
    flood_tool = os.path.join(cluster.build_dir, "tools", "rezevav-flood")
    figures = []

    def next_source():
        # Each address is used once: a source the node banned stays banned.
        with addresses_lock:
            return next(addresses)

    def never_back():
        for node in (a, b):
            node.check_alive()
            height = node.height()
            if height is not None:
                if height < highest[node.name]:
                    raise e2e.Failure(f"{node.name} went back from {highest[node.name]} to {height}")
                highest[node.name] = height

    def honest_peer_gets_in():
        # An honest peer states its height and is answered with the node's.
        s = dial(a.p2p_port, next_source())
        try:
            s.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
            for _ in range(4):
                got = read_frame(s)
                if got is None:
                    raise e2e.Failure("an honest peer was refused or closed")
                if got[0] == HEIGHT:
                    return
            raise e2e.Failure("an honest peer got no height")
        finally:
            s.close()

    def rpc_clients_served(during):
        """The open miner answers a client without the token; the follower answers one with it
        and turns one without it away at once."""
        asked = call("orv_getBlockNumber", [])
        for node, with_token, wanted in ((a, None, 200), (b, token, 200), (b, None, 401)):
            got = post(node, next_source(), asked, token=with_token)
            served = got is not None and got[0] == wanted and (
                wanted != 200 or (got[1] or {}).get("result") is not None)
            if not served:
                whose = "with" if with_token else "without"
                raise e2e.Failure(f"{during}: {node.name} answered a client {whose} the token "
                                  f"with {got}, not {wanted}")

    # The node's own rate: four blocks from one block's arrival, no attacker about.
    first = a.wait_height(a.height() + 1, e2e.blocks_deadline(1))
    timed_from = time.monotonic()
    a.wait_height(first + 4, e2e.blocks_deadline(4))
    rate = 4 / (time.monotonic() - timed_from)
    e2e.log(f"undisturbed: {rate * 60:.1f} blocks a minute")

    def attack(name, body, seconds, rss_bound=None, settled_bound=None, verdict=None):
        """Runs the attack for `seconds` with the checks during and after it. With `rss_bound`
        (MB) the node's memory may grow by at most that much while it lasts, and by at most
        `settled_bound` (or the same) once it is over; `verdict` checks what the attacker saw."""
        before, logged_before = rss_mb(a), log_size(a)
        start_height = a.height()
        started = time.monotonic()
        attacker = Attacker(name, body, seconds).start()
        peak, probes = before, 0
        until = started + seconds
        while time.monotonic() < until:
            rpc_clients_served(name)
            probes += 1
            never_back()
            peak = max(peak, rss_mb(a))
            time.sleep(max(0.0, min(1.0, until - time.monotonic())))
        honest_peer_gets_in()
        rpc_clients_served(name)
        peak = max(peak, rss_mb(a))
        attacker.finish()
        peak = max(peak, rss_mb(a))
        end_height = a.height()
        elapsed = time.monotonic() - started
        produced, due = end_height - start_height, rate * elapsed
        # A node making blocks at half its rate makes at least the whole part of half of what is
        # due in any window: a short window holds one block more or less by where it falls.
        if produced < math.floor(due / 2):
            raise e2e.Failure(f"{name}: {produced} blocks in {elapsed:.0f} s, below half the "
                              f"{due:.1f} the node makes undisturbed")
        # The node goes on producing, and the follower keeps up with it.
        a.wait_height(start_height + 2, e2e.blocks_deadline(2))
        e2e.agree_on_tip([a, b], e2e.blocks_deadline(3), at_least=end_height)
        never_back()
        if verdict:
            verdict(attacker)
        after = rss_mb(a)
        grown = log_size(a) - logged_before
        figures.append((name, before, peak, after, attacker.sent, produced, due, grown))
        e2e.log(f"{name}: RSS before {before:.0f} MB, peak during {peak:.0f} MB, after "
                f"{after:.0f} MB; {produced} blocks where {due:.1f} are due; log +{grown // KIB} "
                f"KiB; {probes} RPC rounds served ({attacker.sent} messages sent; {attacker.seen})")
        if grown > LOG_BOUND:
            raise e2e.Failure(f"{name}: the log grew by {grown} bytes, more than {LOG_BOUND}")
        if rss_bound is not None and peak - before > rss_bound:
            raise e2e.Failure(f"{name}: RSS grew from {before:.0f} to {peak:.0f} MB, more than "
                              f"{rss_bound} MB")
        settled = rss_bound if settled_bound is None else settled_bound
        if settled is not None and after - before > settled:
            raise e2e.Failure(f"{name}: RSS stayed at {after:.0f} MB from {before:.0f} MB, more "
                              f"than {settled} MB above")

    def unsolicited_chunks(att, until):
        s = dial(a.p2p_port, next_source())
        att.sockets.append(s)
        s.settimeout(1)
        data = bytes(MIB)
        index = 0
        while att.running(until) and index < 300:
            try:
                s.sendall(chunk_frame(10**9, 1762, index, 1762 * MIB, data))
                att.sent += 1
                index += 1
            except socket.timeout:
                pass

    def announced_miners(att, until):
        text = "MINERS1:" + json.dumps([stranger], separators=(",", ":"))
        for _ in range(40):
            s = dial(a.p2p_port, next_source())
            att.sockets.append(s)
            s.sendall(payload_frame(POZ_RESULT, text.encode()))
            att.sent += 1
        while att.running(until):
            time.sleep(0.2)

    def resume_amplification(att, until):
        info = json.load(urllib.request.urlopen(a.rpc_url + "/snapshot/info", timeout=5))
        s = dial(a.p2p_port, next_source())
        att.sockets.append(s)
        s.sendall(resume_frame(int(info["height"]), [0] * 1024))
        att.sent += 1
        while att.running(until):
            time.sleep(0.2)

    def flood(tag, size):
        """Garbage frames of one kind as fast as the node reads them, from one connection."""
        def body(att, until):
            s = dial(a.p2p_port, next_source())
            att.sockets.append(s)
            s.settimeout(0.5)
            one = payload_frame(tag, bytes(size))
            burst = one * max(1, (256 * 1024) // len(one))
            written = 0  # a partial send goes on where it stopped, so the frames stay whole
            while att.running(until):
                try:
                    written += s.send(burst[written % len(burst):])
                    att.sent = written // len(one)
                except socket.timeout:
                    pass  # the node stopped reading: what it took is what it holds
        return body

    def one_address_lockout(att, until):
        """50 connections from one address, each established by one Height, then held."""
        source = next_source()
        for _ in range(50):
            try:
                s = dial(a.p2p_port, source)
                att.sockets.append(s)
                s.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
                att.sent += 1
            except OSError:
                pass  # refused: the address holds its share already
        while att.running(until):
            time.sleep(0.2)

    def idle_sockets(att, until):
        """50 sockets from 50 addresses that never send a byte, each reopened when closed."""
        held = {}
        sources = [next_source() for _ in range(50)]
        while att.running(until):
            for source in sources:
                s = held.get(source)
                if s is not None:
                    try:
                        if s.recv(65536) != b"":
                            continue  # the node's greeting; still open
                    except (BlockingIOError, socket.timeout):
                        continue
                    except OSError:
                        pass
                    s.close()
                try:
                    s = dial(a.p2p_port, source, timeout=1)
                    s.setblocking(False)
                    held[source] = s
                    att.sent += 1
                except OSError:
                    held.pop(source, None)
            time.sleep(0.1)
        att.sockets.extend(held.values())

    def forge(height, parent=None, secret_file=None, broken=False, count=1):
        """Empty blocks from rezevav-forge-block, as bytes."""
        args = [forge_tool, "--height", str(height), "--count", str(count)]
        if parent:
            args += ["--parent", parent]
        if secret_file:
            args += ["--secret-file", secret_file]
        if broken:
            args.append("--break-signature")
        return [bytes.fromhex(line) for line in cluster.run_tool(args).split()]

    def next_blocks_spoilt(count):
        """Blocks on A's tip in A's own name whose signatures are spoilt: one good byte away from
        a block A's chain would take."""
        height, tip_hash, _ = e2e.wait_until("a's tip", 10, a.tip)
        return forge(height + 1, parent=tip_hash, secret_file=secret, broken=True, count=count)

    def submit_block_flood(att, until):
        """16 clients, each from 8 addresses of its own, post bad-signature blocks to
        orv_submitBlock without the token, as fast as they are answered."""
        bodies = [call("orv_submitBlock", [block.hex()]) for block in next_blocks_spoilt(64)]
        counts = {"taken": 0, "refused": 0, "unanswered": 0}
        lock = threading.Lock()

        def client(own):
            n = 0
            while att.running(until):
                got = post(a, own[n % len(own)], bodies[n % len(bodies)])
                n += 1
                taken = got is not None and (got[1] or {}).get("result") is True
                with lock:
                    att.sent += 1
                    counts["taken" if taken else "refused" if got else "unanswered"] += 1

        clients = [threading.Thread(target=client, args=([next_source() for _ in range(8)],),
                                    daemon=True) for _ in range(16)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(until - time.monotonic() + RPC_PATIENCE + 5)
        att.seen.update(counts)

    def no_spoilt_block_taken(att):
        if att.seen.get("taken", 1) != 0 or att.seen.get("refused", 0) == 0:
            raise e2e.Failure(f"orv_submitBlock answers to bad-signature blocks: {att.seen}")

    def spoilt_blocks_over_p2p(att, until):
        """One introduced peer sends one bad-signature block over and over, as fast as the node
        reads; once cut, it dials again from the same address."""
        one = payload_frame(BLOCK, next_blocks_spoilt(1)[0])
        burst = one * 64
        source = next_source()
        s = dial(a.p2p_port, source)
        att.sockets.append(s)
        s.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
        s.settimeout(0.5)
        written = 0
        att.seen.update(cut=False, redials=0, redials_served=0)
        while att.running(until) and not att.seen["cut"]:
            try:
                written += s.send(burst[written % len(burst):])
                att.sent = written // len(one)
            except socket.timeout:
                pass
            except OSError:
                att.seen["cut"] = True
        while att.running(until):
            att.seen["redials"] += 1
            try:
                again = dial(a.p2p_port, source, timeout=2)
            except OSError:
                time.sleep(0.5)
                continue
            try:
                again.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
                got = read_frame(again)
                if got is not None:
                    att.seen["redials_served"] += 1
            except OSError:
                pass
            finally:
                again.close()
            time.sleep(0.5)

    def sender_cut_and_refused(att):
        if not att.seen.get("cut") or att.seen.get("redials", 0) == 0 or att.seen.get("redials_served"):
            raise e2e.Failure(f"a peer sending bad-signature blocks: {att.seen}")

    def forged_claims(att, until):
        """A self-signed orphan 1,000 blocks ahead from a stranger's key and a bare Height of
        10^9, each from its own introduced connection, renewed every few seconds."""
        orphans = dial(a.p2p_port, next_source())
        claims = dial(a.p2p_port, next_source())
        att.sockets += [orphans, claims]
        orphans.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
        while att.running(until):
            height = a.height() or highest["a"]
            orphan = forge(height + 1000, parent=secrets.token_hex(32))[0]
            orphans.sendall(payload_frame(BLOCK, orphan))
            claims.sendall(frame(HEIGHT, struct.pack("<Q", 10**9)))
            att.sent += 2
            att.stop.wait(e2e.BLOCK_SECONDS)

    def big_frames_before_introduction(att, until):
        """8 connections from one address each announce a 64 MiB Block frame as their first
        bytes and go on sending its body while the node reads."""
        source = next_source()
        announced = struct.pack(">I", 64 * MIB) + struct.pack("<IQ", BLOCK, 64 * MIB - 12)
        open_ones = []
        for _ in range(8):
            try:
                s = dial(a.p2p_port, source)
                s.sendall(announced)
                s.setblocking(False)
                att.sockets.append(s)
                open_ones.append(s)
                att.sent += 1
            except OSError:
                pass
        piece = bytes(256 * KIB)
        pushed = 0
        while att.running(until) and open_ones:
            for s in list(open_ones):
                try:
                    pushed += s.send(piece)
                except BlockingIOError:
                    pass
                except OSError:
                    open_ones.remove(s)
            time.sleep(0.01)
        att.seen.update(still_open=len(open_ones), pushed_mib=pushed // MIB)

    def all_big_frames_cut(att):
        if att.seen.get("still_open", 1) != 0:
            raise e2e.Failure(f"64 MiB frames before introduction: {att.seen}")

    def empty_objects_body(att, until):
        """Rounds of 4 requests at once from 4 addresses, each a 16 MiB body whose params are
        empty objects, [{},{},...], until the attack ends."""
        prefix = b'{"jsonrpc":"2.0","id":1,"method":"orv_getBalance","params":['
        body = prefix + b"{}," * ((16 * MIB - 4 * KIB - len(prefix)) // 3) + b"{}]}"
        answers = []

        def one(source):
            answers.append(post(a, source, body, timeout=30))

        while att.running(until):
            round_of = [threading.Thread(target=one, args=(next_source(),), daemon=True)
                        for _ in range(4)]
            for t in round_of:
                t.start()
            for t in round_of:
                t.join(40)
            att.sent += len(round_of)
        att.seen.update(
            results=sum(1 for got in answers if got and got[0] == 200 and (got[1] or {}).get("result") is not None),
            parse_errors=sum(1 for got in answers if got and got[0] == 200 and
                             "JSON values" in str((got[1] or {}).get("error"))),
            busy=sum(1 for got in answers if got and got[0] == 503),
            unanswered=sum(1 for got in answers if got is None))

    def empty_objects_refused(att):
        if att.seen.get("results", 1) or att.seen.get("unanswered", 1) or not att.seen.get("parse_errors"):
            raise e2e.Failure(f"16 MiB bodies of empty objects: {att.seen}")

    def trickling_uploads(att, until):
        """From one address, 4 uploads to each node announcing 16,777,150 bytes, sending 1 KiB
        and then a byte a second, each reopened when the node closes it."""
        source = next_source()
        head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Content-Length: 16777150\r\n\r\n")
        held = {}
        att.seen.update(reopened=0)
        while att.running(until):
            for key in [(node, i) for node in (a, b) for i in range(4)]:
                s = held.get(key)
                if s is not None:
                    try:
                        s.send(b" ")
                        continue
                    except OSError:
                        s.close()
                        att.seen["reopened"] += 1
                try:
                    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    s.settimeout(2)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", key[0].rpc_port))
                    s.sendall(head + b"[" * KIB)
                    held[key] = s
                    att.sent += 1
                except OSError:
                    held.pop(key, None)
            att.stop.wait(1)
        att.sockets.extend(held.values())

    def bad_transfers(att, until):
        """rezevav-flood from one address: 20,000 signed stakes of outputs that never existed,
        well-formed transactions that each fail their checks."""
        key_file = cluster.secret_file("flood.secret", stranger_printout)
        run = subprocess.run([flood_tool, "--peer", f"127.0.0.1:{a.p2p_port}", "--secret-file",
                              key_file, "--votes", "0", "--stakes", "20000", "--source",
                              next_source()], capture_output=True, text=True,
                             timeout=max(30, until - time.monotonic() + 30))
        fields = run.stdout.split()
        att.sent = int(fields[0]) if fields else 0
        att.seen.update(status=run.returncode)
        while att.running(until):
            time.sleep(0.2)

    attack("50 connections from one address", one_address_lockout, 8, rss_bound=32)
    attack("50 idle sockets from 50 addresses, reopened when closed", idle_sockets, 15,
           rss_bound=32)
    attack("a flood of 200-byte garbage Transactions", flood(TRANSACTION, 200), 10, rss_bound=32)
    attack("a flood of 64 KiB garbage Blocks", flood(BLOCK, 64 * 1024), 10, rss_bound=32)
    a.wait_log(r"Snapshot cache warmed at height", 90)
    attack("unsolicited snapshot chunks (1 MiB, height 10^9)", unsolicited_chunks, 10,
           rss_bound=64)
    attack("app-miner announcements from 40 connections", announced_miners, 5, rss_bound=32)
    attack("a resume naming chunk 0 1,024 times", resume_amplification, 5, rss_bound=64)

    # Each at least three of the node's passes long, so that a halved rate shows.
    window = 4 * e2e.BLOCK_SECONDS
    attack("16 clients posting bad-signature blocks to orv_submitBlock", submit_block_flood,
           window, rss_bound=64, verdict=no_spoilt_block_taken)
    attack("one peer sending one bad-signature block over and over", spoilt_blocks_over_p2p,
           window, rss_bound=32, verdict=sender_cut_and_refused)
    attack("a forged orphan 1,000 ahead and a bare Height of 10^9", forged_claims, window,
           rss_bound=32)
    attack("8 connections announcing 64 MiB frames before introducing themselves",
           big_frames_before_introduction, window, rss_bound=64, verdict=all_big_frames_cut)
    attack("16 MiB bodies of empty objects as params, 4 at once", empty_objects_body, window,
           rss_bound=256, settled_bound=48, verdict=empty_objects_refused)
    attack("4 trickling 16 MiB uploads to each node from one address", trickling_uploads, window,
           rss_bound=32)
    attack("20,000 well-formed transfers that fail their checks", bad_transfers, window,
           rss_bound=64)

    # Blocks made after the announcements pay no announced stranger.
    a.wait_height(highest["a"] + 2, e2e.blocks_deadline(2))
    paid = e2e.coins(a.balance(stranger)["balance"])
    if paid != 0:
        raise e2e.Failure(f"the announced stranger {stranger} was paid {paid}")
    e2e.log("hostile peers: " + "; ".join(
        f"{name}: {before:.0f}/{peak:.0f}/{after:.0f} MB, {produced}/{due:.1f} blocks, "
        f"log +{grown // KIB} KiB"
        for name, before, peak, after, _, produced, due, grown in figures))
