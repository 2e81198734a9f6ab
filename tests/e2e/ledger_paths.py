"""Nodes that reach one chain by different paths hold one state: A mines; F only follows; R first
mines a branch of its own that carries a slash, alone, and then reorganises onto A's longer chain;
S holds another miner's seed chain, which A's blocks join only at genesis, and reorganises from
there onto A's; N starts from a snapshot of F's chain, follows A over HTTP sync, is killed and
starts again on its store. Stopped at one height, all five give the same whole-state digest.

Run through e2e.py (scenario "ledger_paths"), which hands in its own module for the helpers.
"""

import json
import os
import shutil


def submit_downtime_slash(e2e, cluster, node, secret_file, reporter, offender):
    """orv_submitSlashEvidence in its two calls, signed outside the node; gives the signed
    transaction's hash. The node stamps the transaction with the current second on each call, so
    a second that turned between them is retried."""
    request = {"from": reporter, "offender": offender, "offense": "Downtime"}
    for attempt in range(4):
        built = node.rpc("orv_submitSlashEvidence", [request])
        witness = json.loads(cluster.run_tool([cluster.sign_tool, "--secret-file", secret_file,
                                               "--signing-hash", built["signingHash"]]))
        try:
            return node.rpc("orv_submitSlashEvidence", [request, witness])["txHash"]
        except e2e.RpcError as error:
            if "Invalid transaction signature" not in str(error) or attempt == 3:
                raise
            e2e.log(f"second call of orv_submitSlashEvidence fell in a later second ({error}); again")


def carried_at(node, tx_hash):
    """The height of the block of `node` that carries the transaction, or None."""
    found = node.try_rpc("orv_getTransactionByHash", [tx_hash])
    # A transaction still in the mempool is answered with "pending" true and no block.
    return None if not found or found.get("pending") else int(found["blockNumber"])


def scenario(cluster, e2e):
    a_dir, miner, secret = cluster.seeded_miner("a", stagger_free=True)
    validators = f"{miner}:1"
    # R starts from A's seed chain and key, and mines alone: its blocks from 100 on are its own.
    r_dir = os.path.join(cluster.root, "r")
    shutil.copytree(a_dir, r_dir)
    # The snapshot key is 32 bytes of hex, the same on the exporting and the importing side.
    snapshot_env = {"ORVANE_SNAPSHOT_SECRET": os.urandom(32).hex()}
    a = cluster.node("a", miner=miner, secret_file=secret, mine=True)
    r = cluster.node("r", miner=miner, secret_file=os.path.join(r_dir, "miner.secret"), mine=True,
                     p2p=False)
    f = cluster.node("f", bootnodes=[a.p2p_address], validators=validators, env=snapshot_env)
    # S holds a seed chain of its own miner: A's blocks join it only at genesis.
    _, s_miner, _ = cluster.seeded_miner("s")
    s = cluster.node("s", bootnodes=[a.p2p_address], validators=validators)

    # R's branch, mined before A starts: its first block, then one carrying a downtime slash of a
    # key that never registered.
    r.start()
    r.wait_log(r"Block #100 produced", e2e.SEED_BUFFER_SECONDS + 45)
    offender, _ = cluster.generate_key()
    slash = submit_downtime_slash(e2e, cluster, r, r.secret_file, miner, offender)
    slash_height = e2e.wait_until("r to carry the slash", 30, lambda: carried_at(r, slash))
    r_tip = r.height()
    r.kill()
    e2e.log(f"r mined its own branch to {r_tip}, the slash {slash} in block {slash_height}")

    # A mines its own blocks from 100 on; once its branch is the longer, R comes back as its peer,
    # finds where the two part and reorganises onto A's.
    for node in (a, f, s):
        node.start()
    a.wait_height(r_tip + 2, e2e.SEED_BUFFER_SECONDS + 60)
    r.mine = False
    r.p2p = True
    r.bootnodes = [a.p2p_address]
    r.validators = validators
    r.start()
    r.wait_log(r"Fork-choice reorg: reverted \d+ / applied \d+ block\(s\)", 90)
    if carried_at(r, slash) is not None:
        raise e2e.Failure(f"r still carries the slash {slash} of its abandoned branch")
    e2e.log("r reorganised onto a's chain, leaving its slash block behind")

    # N starts from a snapshot of F's chain (F stopped for the export), follows A over HTTP sync,
    # is killed and starts again on its store.
    f.kill()
    snapshot = os.path.join(cluster.root, "f.snapshot")
    exported = e2e.export_snapshot(cluster, f, snapshot, snapshot_env)
    f.start()
    n = cluster.node("n", p2p=False, http_sync_peers=[a.rpc_url], validators=validators,
                     snapshot=snapshot, env=snapshot_env)
    n.start()
    imported = int(n.wait_log(r"Imported snapshot from .*: height (\d+)", 30).group(1))
    if imported != exported:
        raise e2e.Failure(f"n imported height {imported}; f exported {exported}")
    n.wait_height(exported + 2, e2e.blocks_deadline(3))
    n.kill()
    n.start()
    n.wait_log(r"Restored chain from snapshot state: height \d+", 30)
    e2e.log(f"n started from the snapshot at {exported} and was restarted")

    # S searches down its chain for where A's joins it and gives its own up for A's.
    s.wait_log(r"Fork-choice reorg: reverted \d+ / applied \d+ block\(s\)", 180)
    e2e.log(f"s gave up the seed chain of {s_miner} for a's")

    height = e2e.agree_on_tip([a, f, r, s, n], 90, at_least=r_tip + 2)
    e2e.log(f"a, f, r, s and n agree on the tip at height {height}")
    level = e2e.stop_level(cluster, a, [f, r, s, n], 90)
    digest = e2e.compare_digests(cluster, [f, a, r, s, n])
    if int(digest["height"]) != level:
        raise e2e.Failure(f"stored height {digest['height']} is not the level height {level}")
