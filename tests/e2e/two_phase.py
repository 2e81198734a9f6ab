"""Two-phase signing with a person in the loop: the signing request of a transfer, a stake and a
vote is signed outside the node, and the second call comes a block and at least five seconds
later. Rebuilt at that later second the transaction no longer matches the signature; sent back
with the request's "raw", the very transaction that was signed is checked, queued and mined."""

import json
import time

import e2e
from e2e import BASE_UNITS_PER_COIN, Failure, RpcError, log, wait_until

PERSON_SECONDS = 5
TITLE = "Two-phase vote"


def scenario(cluster):
    _, miner, secret = cluster.seeded_miner("person", proposal=TITLE)
    node = cluster.node("person", miner=miner, secret_file=secret, mine=True, p2p=False)
    node.start()
    node.wait_log(r"Block #100 produced", e2e.SEED_BUFFER_SECONDS + e2e.blocks_deadline(6))

    proposals = node.rpc("orv_getProposals")["proposals"]
    if [p["title"] for p in proposals] != [TITLE]:
        raise Failure(f"the seed chain's proposals are {proposals}")
    proposal_id = proposals[0]["proposalId"]

    # Three outputs of the miner that nothing else spends meanwhile: the transfer takes the last,
    # the vote's fee the one before it; the stake's own pick starts at the first.
    utxos = wait_until("three listed outputs of the miner", e2e.blocks_deadline(3),
                       lambda: (u := node.utxos(miner)) and len(u) >= 3 and u)
    recipient, _ = cluster.generate_key()
    paid = 5 * BASE_UNITS_PER_COIN
    funding = utxos[-1]
    transfer_params = [miner, recipient, str(paid),
                       [{"prev_tx_hash": funding["tx_hash"], "output_index": funding["output_index"]}],
                       [{"recipient": recipient, "amount": str(paid)},
                        {"recipient": miner, "amount": str(int(funding["amount"]) - paid)}]]
    stake_request = {"from": miner, "amount": str(10 * BASE_UNITS_PER_COIN), "lockBlocks": 100}
    fee = utxos[-2]
    vote_params = [proposal_id, 1, miner,
                   [{"prev_tx_hash": fee["tx_hash"], "output_index": fee["output_index"]}],
                   str(2 * BASE_UNITS_PER_COIN)]
    calls = {
        "transfer": ("orv_sendTransactionJson", transfer_params),
        "stake": ("orv_stake", [stake_request]),
        "vote": ("orv_submitVote", vote_params),
    }

    # Phase 1, and the person's signature of each request.
    requests, witnesses = {}, {}
    phase_one_height = node.height()
    phase_one_at = time.monotonic()
    for name, (method, params) in calls.items():
        requests[name] = node.rpc(method, params)
        witnesses[name] = json.loads(cluster.run_tool(
            [cluster.sign_tool, "--secret-file", secret, "--signing-hash", requests[name]["signingHash"]]))
    log(f"phase 1 of {', '.join(calls)} at height {phase_one_height}")

    # The person reads and confirms: five seconds and a block go by.
    wait_until(f"{PERSON_SECONDS} s and a block after phase 1", PERSON_SECONDS + e2e.blocks_deadline(2),
               lambda: time.monotonic() - phase_one_at >= PERSON_SECONDS
               and (node.height() or 0) > phase_one_height)

    # Without the request the node checks the transaction it rebuilt now, which nobody signed.
    method, params = calls["transfer"]
    try:
        node.rpc(method, params + [witnesses["transfer"]])
        raise Failure("a phase 2 without the request was accepted after the second turned")
    except RpcError as error:
        if "Invalid transaction signature (" not in str(error) or '"raw"' not in str(error):
            raise Failure(f"the refusal gives no hint: {error}")

    sent = {}
    for name, (method, params) in calls.items():
        witness = dict(witnesses[name], raw=requests[name]["raw"])
        sent[name] = node.rpc(method, params + [witness])["txHash"]
    log(f"phase 2 {time.monotonic() - phase_one_at:.1f} s after phase 1: " +
        ", ".join(f"{name} {tx}" for name, tx in sent.items()))

    for name, tx_hash in sent.items():
        wait_until(f"the {name} {tx_hash} in a block", e2e.blocks_deadline(4),
                   lambda tx_hash=tx_hash: (found := node.try_rpc("orv_getTransactionByHash", [tx_hash]))
                   and found.get("pending") is False)
    if e2e.coins(node.balance(recipient)["balance"]) != 500:
        raise Failure(f"the recipient holds {node.balance(recipient)['balance']}, not 5.00")
    stake = node.rpc("orv_getStake", [miner])
    if int(stake["staked"]) < 10 * BASE_UNITS_PER_COIN:
        raise Failure(f"the miner's stake is {stake['staked']}")
    wait_until("the vote counted", e2e.blocks_deadline(2),
               lambda: miner in node.rpc("orv_getProposal", [proposal_id]).get("voters", []))
    log("transfer, stake and vote mined; the proposal counts the miner's vote")
