"""Three validators, one whose clock runs 45 s ahead and one whose clock runs 45 s behind
(libfaketime from Debian's faketime package, preloaded into those two processes alone): the
validator with the true clock keeps producing at the pace of its turns and fallback places, the
tip's timestamp never runs ahead of true time, and the node whose clock is behind warns its
operator."""

import os
import re
import time

import e2e
from e2e import Failure, log, wait_until
import validators_fork

FAKETIME_LIBRARIES = ("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                      "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                      "/usr/lib/faketime/libfaketime.so.1")
SKEW_SECONDS = 45
# Blocks the true-clock validator must make in a row, watched one by one.
WATCHED_BLOCKS = 12
# The longest a height may take on the true-clock validator: its second fallback place when the
# other two make nothing the network takes, one main-loop pass, and a margin for a busy machine.
LONGEST_GAP_SECONDS = 2 * validators_fork.FALLBACK_SLOT_SECONDS + 2 * e2e.BLOCK_SECONDS + 10
# How far the tip's timestamp may be ahead of true time: a block is stamped and gossiped within
# the same second or two.
TIP_AHEAD_LIMIT_SECONDS = 10
CLOCK_BEHIND = re.compile(r"Local clock is about (\d+) s behind the clocks of")


def faketime_env(cluster, offset):
    library = next((path for path in FAKETIME_LIBRARIES if os.path.exists(path)), None)
    if library is None:
        raise Failure("libfaketime is not installed (scripts/install-deps.sh installs faketime)")
    return {"LD_PRELOAD": cluster.preload(library), "FAKETIME": f"{offset:+d}",
            "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def start_validators(cluster):
    """v1 (true clock) on the seed chain, v2 ahead and v3 behind with empty directories; all list
    the three as validators, v2 dials v1, v3 dials both."""
    others = [cluster.generate_key() for _ in range(2)]
    key_files = [cluster.write_private(f"v{i + 2}.key", printout)
                 for i, (_, printout) in enumerate(others)]
    _, first, first_secret = validators_fork.seed_chain(cluster, "v1", key_files)
    validators = ",".join(f"{address}:1" for address in [first] + [a for a, _ in others])
    v1 = cluster.node("v1", miner=first, secret_file=first_secret, mine=True, validators=validators)
    nodes = [v1]
    for i, (address, printout) in enumerate(others):
        skew = SKEW_SECONDS if i == 0 else -SKEW_SECONDS
        nodes.append(cluster.node(f"v{i + 2}", miner=address, mine=True, validators=validators,
                                  secret_file=cluster.secret_file(f"v{i + 2}.secret", printout),
                                  bootnodes=[node.p2p_address for node in nodes],
                                  env=faketime_env(cluster, skew)))
    for node in nodes:
        node.start()
        node.wait_log(r"Network started, listening on", 60)
    return nodes


def watch_true_clock_validator(node, nodes):
    """Follows `node` for WATCHED_BLOCKS heights: each comes within LONGEST_GAP_SECONDS, and the
    tip's timestamp is never more than TIP_AHEAD_LIMIT_SECONDS ahead of true time."""
    height = node.height()
    last_change = time.time()
    watched = 0
    longest = 0.0
    while watched < WATCHED_BLOCKS:
        for other in nodes:
            other.check_alive()
        now = time.time()
        tip = node.height()
        if tip is not None and tip != height:
            block = node.block(tip)
            if block is not None:
                ahead = int(block["header"]["timestamp"]) - now
                if ahead > TIP_AHEAD_LIMIT_SECONDS:
                    raise Failure(f"{node.name}'s tip {tip} is stamped {ahead:.0f} s ahead of true time")
            longest = max(longest, now - last_change)
            watched += max(1, tip - height)
            height = tip
            last_change = now
        elif now - last_change > LONGEST_GAP_SECONDS:
            raise Failure(f"{node.name} made no block for {now - last_change:.0f} s at height {height}")
        time.sleep(0.25)
    return height, longest


def scenario(cluster):
    nodes = start_validators(cluster)
    v1, _, v3 = nodes
    v1.wait_height(validators_fork.FIRST_TURN + 1,
                   e2e.SEED_BUFFER_SECONDS + validators_fork.turns_deadline(2))
    height, longest = watch_true_clock_validator(v1, nodes)
    log(f"v1 reached {height}, {WATCHED_BLOCKS} blocks at most {longest:.0f} s apart")
    behind = wait_until("v3 to warn that its clock is behind", e2e.blocks_deadline(4),
                        lambda: CLOCK_BEHIND.search(v3.log_text()))
    if abs(int(behind.group(1)) - SKEW_SECONDS) > TIP_AHEAD_LIMIT_SECONDS:
        raise Failure(f"v3 found its clock {behind.group(1)} s behind, not about {SKEW_SECONDS}")
    log(f"v3 warned: clock {behind.group(1)} s behind")
