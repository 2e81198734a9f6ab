"""Hostile peers against a mining node with one follower: a scripted peer on its own 127.x
addresses holds many connections from one address, holds idle sockets from many addresses,
floods garbage gossip, sends snapshot chunks nobody asked for, announces app miners from many
connections and asks for one chunk a thousand times. After each attack the node must still
produce, the follower agree on the tip, an honest peer get in, no announced stranger be paid and
the chain never go back. The node's memory is printed before, during and after each attack; it
is a figure, not a check.

Run through e2e.py: `e2e.py --build-dir BUILD hostile_peers`.
"""

import json
import socket
import struct
import threading
import time
import urllib.request

# Message tags and the frame: a u32 big-endian body length, then a u32 tag and the payload in
# the chain's record layout (integers little-endian, byte strings and texts with a u64 length).
BLOCK, TRANSACTION, POZ_RESULT, SNAPSHOT_REQUEST, SNAPSHOT_CHUNK, HEIGHT = 0, 1, 2, 5, 7, 13
MIB = 1 << 20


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


class Attacker:
    """One attack in a thread of its own for a bounded time; its sockets close when it ends."""

    def __init__(self, name, body, seconds):
        self.name = name
        self.stop = threading.Event()
        self.sockets = []
        self.sent = 0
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
    a, b, _, _ = e2e.miner_and_follower(cluster)
    stranger, _ = cluster.generate_key()
    highest = {"a": a.height(), "b": b.height()}
    sources = iter(f"127.0.{block}.{host}" for block in range(1, 250) for host in range(2, 250))
    figures = []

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
        s = dial(a.p2p_port, next(sources))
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

    def attack(name, body, seconds):
        before = rss_mb(a)
        start_height = a.height()
        attacker = Attacker(name, body, seconds).start()
        peak = before
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            time.sleep(1)
            never_back()
            peak = max(peak, rss_mb(a))
        honest_peer_gets_in()
        during = rss_mb(a)
        attacker.finish()
        # The node keeps producing, and the follower keeps up with it.
        a.wait_height(start_height + 2, 90)
        e2e.agree_on_tip([a, b], 90, at_least=start_height + 1)
        never_back()
        time.sleep(5)
        after = rss_mb(a)
        figures.append((name, before, max(peak, during), after, attacker.sent))
        e2e.log(f"{name}: RSS before {before:.0f} MB, peak during {max(peak, during):.0f} MB, "
                f"after {after:.0f} MB ({attacker.sent} messages sent)")

    def unsolicited_chunks(att, until):
        s = dial(a.p2p_port, next(sources))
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
            s = dial(a.p2p_port, next(sources))
            att.sockets.append(s)
            s.sendall(payload_frame(POZ_RESULT, text.encode()))
            att.sent += 1
        while att.running(until):
            time.sleep(0.2)

    def resume_amplification(att, until):
        info = json.load(urllib.request.urlopen(a.rpc_url + "/snapshot/info", timeout=5))
        s = dial(a.p2p_port, next(sources))
        att.sockets.append(s)
        s.sendall(resume_frame(int(info["height"]), [0] * 1024))
        att.sent += 1
        while att.running(until):
            time.sleep(0.2)

    def flood(tag, size):
        """Garbage frames of one kind as fast as the node reads them, from one connection."""
        def body(att, until):
            s = dial(a.p2p_port, next(sources))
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
        source = next(sources)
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
        addresses = [next(sources) for _ in range(50)]
        while att.running(until):
            for source in addresses:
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

    attack("50 connections from one address", one_address_lockout, 8)
    attack("50 idle sockets from 50 addresses, reopened when closed", idle_sockets, 15)
    attack("a flood of 200-byte garbage Transactions", flood(TRANSACTION, 200), 10)
    attack("a flood of 64 KiB garbage Blocks", flood(BLOCK, 64 * 1024), 10)
    a.wait_log(r"Snapshot cache warmed at height", 90)
    attack("unsolicited snapshot chunks (1 MiB, height 10^9)", unsolicited_chunks, 10)
    attack("app-miner announcements from 40 connections", announced_miners, 5)
    attack("a resume naming chunk 0 1,024 times", resume_amplification, 5)

    # Blocks made after the announcements pay no announced stranger.
    a.wait_height(highest["a"] + 2, 90)
    paid = e2e.coins(a.balance(stranger)["balance"])
    if paid != 0:
        raise e2e.Failure(f"the announced stranger {stranger} was paid {paid}")
    e2e.log("hostile peers: " + "; ".join(
        f"{name}: {before:.0f}/{peak:.0f}/{after:.0f} MB" for name, before, peak, after, _ in figures))
