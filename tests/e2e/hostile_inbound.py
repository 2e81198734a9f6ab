"""Silent inbound connections against a mining node with one P2P follower: 49 connections from 49
distinct 127.0.0.0/8 addresses, each introduced with one Height and then silent, fill the inbound
cap of 50 beside the follower. Honest peers must still get in, each in place of a silent one, the
follower must stay and keep agreeing on the tip, production must keep at least half the rate of
its cadence, and the silent connections must be closed within the silence bound.

Run through e2e.py: `e2e.py --build-dir BUILD hostile_inbound`.
"""

import re
import socket
import struct
import time

from hostile_peers import dial, frame, read_frame

HEIGHT, PING = 13, 11
INBOUND_CAP = 50
SILENT = INBOUND_CAP - 1
# The node's bound on a connection that completes no frame (kMaxSilence), and a margin for its
# timer and a busy machine.
SILENCE_SECONDS = 60
SILENCE_MARGIN = 30
BLOCKS_MEASURED = 4


def first_tag(s):
    """The tag of the next frame, or None when the stream ends or times out."""
    got = read_frame(s)
    return None if got is None else got[0]


def closed(s):
    """True once the node has closed the socket; whatever it sent before is read and dropped."""
    try:
        while True:
            data = s.recv(65536)
            if not data:
                return True
    except (BlockingIOError, socket.timeout):
        return False
    except OSError:
        return True


def scenario(cluster):
    import e2e

    a, b, _, _ = e2e.miner_and_follower(cluster)

    def blocks_take(count):
        """Seconds the miner takes for `count` blocks from now."""
        start_height, started = a.height(), time.monotonic()
        a.wait_height(start_height + count, e2e.blocks_deadline(count))
        return time.monotonic() - started

    undisturbed = blocks_take(BLOCKS_MEASURED)
    e2e.log(f"undisturbed: {BLOCKS_MEASURED} blocks in {undisturbed:.0f}s")
    start_height = a.height()

    # The cap fills: the follower and 49 connections that say one word and then nothing.
    silent = []
    for host in range(2, 2 + SILENT):
        s = dial(a.p2p_port, f"127.0.2.{host}")
        s.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
        if first_tag(s) != HEIGHT:
            raise e2e.Failure(f"silent connection {len(silent) + 1} was not greeted")
        s.setblocking(False)
        silent.append(s)
    opened = time.monotonic()
    e2e.log(f"{SILENT} silent connections open beside the follower")

    # Honest peers get in, each for a while, each in place of a silent one.
    # They stay connected meanwhile, so each one finds the cap full.
    honest = []
    try:
        for host in range(1, 6):
            s = dial(a.p2p_port, f"127.0.3.{host}")
            honest.append(s)
            s.sendall(frame(HEIGHT, struct.pack("<Q", 0)))
            if first_tag(s) != HEIGHT:
                raise e2e.Failure(f"honest peer {host} was refused or closed")
            s.sendall(frame(PING))
            if first_tag(s) is None:
                raise e2e.Failure(f"honest peer {host} was closed after it got in")
        honest_gets_in = len(honest)
    finally:
        for s in honest:
            s.close()
    a.wait_log(r"evicted for 127\.0\.3\.\d+:\d+: the least useful inbound peer", 10)
    if re.search(r"127\.0\.0\.1:\d+ evicted for", a.log_text()):
        raise e2e.Failure("the follower was evicted")
    e2e.log(f"{honest_gets_in} honest peers got in")

    # Production keeps at least half its rate, and the follower keeps up.
    # Measured against the node's cadence, not against the undisturbed run: on a shared two-core
    # machine the scenarios beside this one load it unevenly, so two measured rates differ by more
    # than the attack does. The deadline is half the cadence's rate and a margin.
    attacked = blocks_take(BLOCKS_MEASURED)
    e2e.log(f"with the silent connections: {BLOCKS_MEASURED} blocks in {attacked:.0f}s")
    e2e.agree_on_tip([a, b], 90, at_least=start_height + 1)

    # The silent ones are closed within the bound.
    def all_closed():
        a.check_alive()
        return all(closed(s) for s in silent)
    e2e.wait_until("the silent connections to be closed",
                   max(0.0, opened + SILENCE_SECONDS + SILENCE_MARGIN - time.monotonic()), all_closed)
    e2e.log(f"silent connections closed {time.monotonic() - opened:.0f}s after they opened")
    for s in silent:
        s.close()
    if re.search(r"127\.0\.0\.1:\d+ (evicted for|sent no whole frame)", a.log_text()):
        raise e2e.Failure("the follower was closed")
    e2e.agree_on_tip([a, b], 90, at_least=a.height())
