"""A stranger floods a miner's pool: over P2P, without any token, a scripted peer sends the miner
more than 2 MB of the cheapest transactions the chain admits (signed votes with large memos) and
a thousand stakes of outputs that never existed. The follower must accept every block the miner
makes of it, and an honest transfer sent to the follower's RPC must be mined within a few blocks.

Run through e2e.py (scenario pool_flood), which hands this module its helpers."""

import re

# The miner makes a block about every five seconds; the honest transfer may wait behind one full
# block of the flood, and the limits leave room for a slow machine.
BLOCKS_TO_MINE_THE_TRANSFER = 6
FLOOD_BYTES_AT_LEAST = 2_000_000


def scenario(cluster, e2e):
    a, b, secret, height = e2e.miner_and_follower(cluster)
    e2e.log(f"a and b agree on the tip at height {height}")

    # The flood, straight to the miner's P2P port.
    _, flooder_printout = cluster.generate_key()
    flooder_secret = cluster.secret_file("flooder.secret", flooder_printout)
    flood_tool = cluster.sign_tool.replace("rezevav-sign", "rezevav-flood")
    out = cluster.run_tool([flood_tool, "--peer", f"127.0.0.1:{a.p2p_port}", "--secret-file",
                            flooder_secret, "--votes", "1000", "--memo-bytes", "2500",
                            "--stakes", "1000"], timeout=120)
    sent, flood_bytes = (int(x) for x in out.split())
    if flood_bytes < FLOOD_BYTES_AT_LEAST:
        raise e2e.Failure(f"the flood carried only {flood_bytes} bytes")
    e2e.log(f"flooded a with {sent} transactions, {flood_bytes} bytes")
    e2e.wait_until("a to refuse the stakes of missing outputs", 60,
                   lambda: "mempool rejected tx: failed UTXO/ownership/signature check"
                   in a.log_text())

    # The honest transfer, sent to the follower.
    recipient, _ = cluster.generate_key()
    spendable = a.utxos(a.miner)
    tx_hex = e2e.signed_transfer(cluster, secret, None, spendable[0], recipient,
                                 5 * e2e.BASE_UNITS_PER_COIN, nonce=1)
    sent_at = a.height()
    result = b.rpc("orv_sendRawTransaction", [tx_hex])
    e2e.log(f"honest transfer {result['txHash']} sent to b at a's height {sent_at}")
    bound = sent_at + BLOCKS_TO_MINE_THE_TRANSFER

    def mined():
        a.check_alive()
        b.check_alive()
        if e2e.coins(b.balance(recipient)["balance"]) == 500:
            return b.height()
        if (a.height() or 0) > bound:
            raise e2e.Failure(f"the transfer was not mined by height {bound}")
        return None
    mined_by = e2e.wait_until("the transfer to be mined", 5 * BLOCKS_TO_MINE_THE_TRANSFER + 60, mined)
    e2e.log(f"the transfer shows on b by height {mined_by} (sent at {sent_at})")

    # The follower stayed with the miner through every block, the full ones included.
    tip = e2e.agree_on_tip([a, b], 60, at_least=mined_by)
    refused = re.findall(r"Rejected block #\d+[^\n]*", b.log_text())
    if refused:
        raise e2e.Failure(f"b refused blocks of a: {refused[:3]}")
    full = re.findall(r"Block #(\d+) produced", a.log_text())
    e2e.log(f"a and b agree at height {tip}; a produced {len(full)} block(s), b refused none")
