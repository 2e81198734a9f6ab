"""A node with an empty data directory joins a three-validator network past height 200 from
genesis: it takes the seed producer's blocks, the validators' turns and the fallback blocks made
while one of them was stopped, as the running validators took them, and ends with their whole
state."""

import e2e
from e2e import Failure, log

import validators_fork
from validators_fork import FIRST_TURN, one_chain, turns_deadline

JOIN_ABOVE = 200


def scenario(cluster):
    nodes = validators_fork.start_validators(cluster)
    v1 = nodes[0]
    one_chain(nodes, FIRST_TURN + 1, e2e.SEED_BUFFER_SECONDS + turns_deadline(3))
    # A validator stopped for a few of its turns leaves fallback blocks in the chain.
    validators_fork.stop_at_production(nodes)
    top = one_chain(nodes, JOIN_ABOVE + 1, turns_deadline(4))

    fresh = cluster.node("fresh", validators=v1.validators,
                         bootnodes=[node.p2p_address for node in nodes])
    fresh.start()
    fresh.wait_height(top, e2e.blocks_deadline(12))
    joined = one_chain(nodes + [fresh], top, turns_deadline(4))
    refused = [line for line in fresh.log_text().splitlines()
               if "Rejected received block" in line or "failed POZ leader-election" in line]
    if refused:
        raise Failure(f"the fresh node refused blocks of the network: {refused[:3]}")
    log(f"the fresh node joined from genesis and is on the validators' chain at {joined}")

    height = validators_fork.level_and_compare(cluster, nodes + [fresh])
    if height <= JOIN_ABOVE:
        raise Failure(f"the common tip {height} is not past {JOIN_ABOVE}")
    log(f"the fresh node and the three validators agree on the whole state at height {height}")
