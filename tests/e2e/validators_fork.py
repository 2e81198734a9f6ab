"""Three validators that take turns, and the faults a network meets: a validator cut off from the
others makes its own blocks at the heights they fill (a same-height fork on purpose) and comes
back; a validator is killed the moment it has produced a block, another is stopped the moment it
has produced one and let go blocks later. After each fault every validator is on one chain again
within a bounded number of blocks and production goes on; at the end all three hold an equal
whole state."""

import os
import re
import signal

import e2e
from e2e import Failure, log, wait_until

# The seed chain ends one block below the first turn of the validators it registers in block 99.
FIRST_TURN = 199
SEED_TOP = FIRST_TURN - 1
# A validator that is not the height's primary may produce this many seconds per place after it
# in the committee once the last block is that old (3 x the fallback factor 5).
FALLBACK_SLOT_SECONDS = 15
PRODUCED = re.compile(r"Block #(\d+) produced \|")


def turns_deadline(blocks):
    """A deadline for `blocks` heights while a validator may be missing: each height may wait for
    the second fallback place when the primary and the first fallback are not there."""
    return e2e.blocks_deadline(blocks) + blocks * 2 * FALLBACK_SLOT_SECONDS


def seed_chain(cluster, name, register):
    """A data directory for the first validator, seeded up to SEED_TOP with `register` (key files)
    registered in block 99, so that all of them take turns from FIRST_TURN on, right after the
    start: (directory, address, secret file). Its key has no bootstrap stagger."""
    address, key_file = cluster.stagger_free_key(name)
    data_dir = os.path.join(cluster.root, name)
    args = [cluster.seed_tool, data_dir, "--key", key_file, "--height", str(SEED_TOP)]
    for validator_key in register:
        args += ["--register", validator_key]
    if cluster.run_tool(args, timeout=180).strip() != address:
        raise Failure("the seed tool printed another miner than its --key")
    return data_dir, address, os.path.join(data_dir, "miner.secret")


def start_validators(cluster):
    """v1 on the seed chain and v2, v3 with empty directories, every one listing all three as
    the network's validators; v2 dials v1, v3 dials both, so that any one can be cut off and the
    other two stay linked. Returns the nodes once v2 and v3 hold the seed chain."""
    others = [cluster.generate_key() for _ in range(2)]
    key_files = [cluster.write_private(f"v{i + 2}.key", printout)
                 for i, (_, printout) in enumerate(others)]
    _, first, first_secret = seed_chain(cluster, "v1", key_files)
    validators = ",".join(f"{address}:1" for address in [first] + [a for a, _ in others])
    v1 = cluster.node("v1", miner=first, secret_file=first_secret, mine=True, validators=validators)
    nodes = [v1]
    for i, (address, printout) in enumerate(others):
        nodes.append(cluster.node(f"v{i + 2}", miner=address, mine=True, validators=validators,
                                  secret_file=cluster.secret_file(f"v{i + 2}.secret", printout),
                                  bootnodes=[node.p2p_address for node in nodes]))
    # Each starts once the nodes it dials listen: a node redials its bootnodes only while it has
    # no peer at all, so a first dial refused for being early would leave v3 linked to v1 alone.
    for node in nodes:
        node.start()
        node.wait_log(r"Network started, listening on", 60)
    for node in nodes[1:]:
        node.wait_height(SEED_TOP, 60)
    return nodes


def produced(node):
    """The heights `node` has logged as produced since its last start."""
    return {int(m.group(1)) for m in PRODUCED.finditer(node.log_text())}


def one_chain(nodes, at_least, timeout):
    """Waits until every node holds the same block at the lowest of their heights, and that
    height is at least `at_least`: the nodes are on one chain (the newest block may still be on
    its way to some). Returns that height."""
    def probe():
        heights = []
        for node in nodes:
            node.check_alive()
            height = node.height()
            if height is None:
                return None
            heights.append(height)
        low = min(heights)
        if low < at_least:
            return None
        blocks = [node.block(low) for node in nodes]
        if any(block is None for block in blocks) or len({b["hash"] for b in blocks}) != 1:
            return None
        return low
    return wait_until(f"{', '.join(n.name for n in nodes)} on one chain at height {at_least} or "
                      "above", timeout, probe)


def next_producer(nodes, timeout):
    """Waits for the next block any of the nodes produces; (node, height) as soon as its line
    is logged."""
    before = {node.name: produced(node) for node in nodes}

    def probe():
        for node in nodes:
            node.check_alive()
            fresh = produced(node) - before[node.name]
            if fresh:
                return node, max(fresh)
        return None
    return wait_until("a validator to produce a block", timeout, probe, interval=0.05)


def restart(node, peers):
    """Starts `node` again, dialing every one of `peers`: a node with a peer does not dial its
    other bootnodes again, so a restart that dialed only some could leave two nodes linked
    through a third alone. Returns the height it resumed at."""
    node.bootnodes = [peer.p2p_address for peer in peers if peer is not node]
    node.start()
    return int(node.wait_log(r"Resumed chain at height (\d+)", 30).group(1))


def cut_off_and_return(cluster, nodes, victim):
    """The same-height fork: `victim` restarts on a port the others do not know, dialing none
    of them, with one follower of its own dialing it (a validator with a peer may take the
    fallback places, so it produces at every height). Once past a seed node's start-up buffer
    it makes its own blocks at the heights the other two fill with theirs; then it restarts on
    the network and every node must end on one chain."""
    others = [node for node in nodes if node is not victim]
    known_port = victim.p2p_port
    victim.kill()
    victim.p2p_port = e2e.free_port()
    victim.bootnodes = []
    victim.start()
    forked_at = int(victim.wait_log(r"Resumed chain at height (\d+)", 30).group(1)) + 1
    decoy = cluster.node("decoy", validators=victim.validators, bootnodes=[victim.p2p_address])
    decoy.start()
    own = wait_until(f"{victim.name} to produce alone", e2e.SEED_BUFFER_SECONDS
                     + turns_deadline(2), lambda: (victim.check_alive(), produced(victim) or None)[1])
    height = min(own)
    if height != forked_at:
        raise Failure(f"{victim.name} produced {height} alone, not {forked_at}")
    own_hash = victim.block(height)["hash"]
    others_top = one_chain(others, height, turns_deadline(2))
    rival = others[0].block(height)["hash"]
    if rival == own_hash:
        raise Failure(f"{victim.name}'s block {height} is the others' too: no fork")
    log(f"fork at {height}: {victim.name} alone {own_hash[:16]}, {others[0].name} and "
        f"{others[1].name} {rival[:16]} (they are at {others_top})")
    decoy.kill()
    victim.kill()
    victim.p2p_port = known_port
    restart(victim, nodes)
    top = max(node.height() or 0 for node in others)
    joined = one_chain(nodes, top + 2, turns_deadline(8))
    kept = victim.block(height)["hash"]
    log(f"{victim.name} back: one chain at {joined}, block {height} is "
        f"{'its own' if kept == own_hash else 'the others'}")


def kill_at_production(nodes):
    """The validator that produces next is killed the instant it logs the block, and restarted
    once the others have gone on: it resumes with the block it logged, and every node is on one
    chain again."""
    victim, height = next_producer(nodes, turns_deadline(2))
    victim.kill()
    log(f"killed {victim.name} right after it produced {height}")
    others = [node for node in nodes if node is not victim]
    one_chain(others, height + 1, turns_deadline(3))
    resumed = restart(victim, nodes)
    if resumed < height:
        raise Failure(f"{victim.name} resumed at {resumed}, below the block {height} it produced")
    joined = one_chain(nodes, max(node.height() or 0 for node in others) + 2, turns_deadline(8))
    log(f"{victim.name} resumed at {resumed}; one chain at {joined}")


def stop_at_production(nodes):
    """The validator that produces next is stopped the instant it logs the block and let go
    once the others have made three more."""
    victim, height = next_producer(nodes, turns_deadline(2))
    victim.process.send_signal(signal.SIGSTOP)
    others = [node for node in nodes if node is not victim]
    try:
        top = one_chain(others, height + 3, turns_deadline(4))
    finally:
        victim.process.send_signal(signal.SIGCONT)
    log(f"stopped {victim.name} right after it produced {height}, let go at {top}")
    joined = one_chain(nodes, top + 2, turns_deadline(8))
    log(f"one chain at {joined} after the stop")


def level_and_compare(cluster, nodes):
    """Waits for a moment when every node reports one tip and kills them all at once, then
    compares their whole stored states. (Restarted without producers, nodes a block apart would
    stay so: with no new block nothing draws the lower ones up.)"""
    def level():
        tips = []
        for node in nodes:
            node.check_alive()
            tips.append(node.tip())
        return tips[0] if None not in tips and len(set(tips)) == 1 else None
    height = wait_until("every node at one tip", turns_deadline(4), level, interval=0.1)[0]
    for node in nodes:
        node.process.send_signal(signal.SIGKILL)
    for node in nodes:
        node.kill()
    digest = e2e.compare_digests(cluster, nodes)
    if int(digest["height"]) != height:
        raise Failure(f"stored height {digest['height']} is not the common tip {height}")
    return height


def scenario(cluster):
    nodes = start_validators(cluster)
    v1, v2, v3 = nodes
    # v1 waits out a seed node's start-up buffer; the first turns may go to fallbacks meanwhile.
    start = one_chain(nodes, FIRST_TURN + 2, e2e.SEED_BUFFER_SECONDS + turns_deadline(4))
    log(f"three validators on one chain at {start}")

    cut_off_and_return(cluster, nodes, v1)
    kill_at_production(nodes)
    stop_at_production(nodes)

    proposers = {e2e.address_text(v1.block(h)["header"]["proposer"])
                 for h in range(FIRST_TURN, v1.height() + 1)}
    if len(proposers) < 2:
        raise Failure(f"blocks from {FIRST_TURN} on came from {len(proposers)} validator(s)")
    height = level_and_compare(cluster, nodes)
    log(f"v1, v2 and v3 agree on the whole state at height {height}; "
        f"{len(proposers)} validators produced from {FIRST_TURN} on")
