"""What a wallet hears from a running node, held to docs/rpc.md.

A miner on its seed chain is sent every submission its mempool refuses, and each is answered at
once with the code and reason docs/rpc.md gives: outputs worth more than the inputs (raw, and in
phase 2 of orv_sendTransactionJson), an input that never existed (both ways), a second spend of an
output a pending transaction spends, the pending transaction again, a deployment without a
`deploy` export at phase 1; a node without P2P that does not produce blocks refuses a transfer it
could never relay. A transaction the pool holds is answered by orv_getTransactionByHash as
pending, and once mined with its block. Then every request of docs/rpc.md's "Requests and
answers" is sent to the miner and its answer compared with the documented one. Last, a mined
deployment and a mined call that traps say whether their runs succeeded.

Most of it runs while the miner waits out its start-up buffer, when no block can take the pending
transaction away; a block that comes meanwhile all the same (a slow machine) sends the pending
part round again after it."""

import json
import os
import re
import subprocess
import urllib.request

import e2e
from e2e import BASE_UNITS_PER_COIN, Failure, log, wait_until

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "rpc.md")
ELLIPSIS = "\u2026"
PENDING_TRIES = 3


def post(node, body):
    """The node's JSON answer to one request body (text)."""
    request = urllib.request.Request(node.rpc_url + "/", data=body.encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=10) as response:
        return json.load(response)


def call(node, method, params):
    return post(node, json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params}))


def matches(pattern, text):
    """Whether `text` is `pattern` with every "…" standing for any words."""
    pieces = pattern.split(ELLIPSIS)
    if len(pieces) == 1:
        return text == pattern
    if not text.startswith(pieces[0]):
        return False
    at = len(pieces[0])
    for piece in pieces[1:-1]:
        found = text.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return text.endswith(pieces[-1]) and len(text) - len(pieces[-1]) >= at


def documented_refusals():
    """(code, message pattern) of each row of docs/rpc.md's table of the mempool's refusals."""
    text = open(DOCS, encoding="utf-8").read()
    table = text.split("The mempool's refusals", 1)[1].split("\n\n", 2)[1]
    rows = []
    for line in table.splitlines():
        row = re.match(r"\| (-32\d{3}) \| (.*?) \| .* \|$", line)
        if row:
            for message in re.findall(r'"([^"]+)"', row.group(2)):
                rows.append((int(row.group(1)), message))
    if len(rows) < 8:
        raise Failure(f"docs/rpc.md lists only {len(rows)} refusals of the mempool")
    return rows


def expect_refusal(what, reply, code, pattern, refusals=None):
    """The reply is the error `code` with a message `pattern` matches, and, given the documented
    refusals, one docs/rpc.md lists under that code."""
    error = reply.get("error")
    if not error or reply.get("result") is not None:
        raise Failure(f"{what}: answered {reply}, not error {code}")
    if error.get("code") != code or not matches(pattern, error.get("message", "")):
        raise Failure(f"{what}: error {error}, not {code} \"{pattern}\"")
    if refusals is not None:
        if not any(c == code and matches(p, error["message"]) for c, p in refusals):
            raise Failure(f"{what}: {error} is not among docs/rpc.md's refusals")
    log(f"{what}: {code} \"{error['message']}\"")


def documented_examples():
    """(request text, answer) of each ```rpc block of docs/rpc.md."""
    text = open(DOCS, encoding="utf-8").read()
    examples = []
    for block in re.findall(r"^```rpc\n(.*?)^```$", text, re.M | re.S):
        request, _, answer = block.partition("\n\u2190 ")
        if not request.startswith("\u2192 ") or not answer:
            raise Failure(f"a malformed example in docs/rpc.md:\n{block}")
        examples.append((request[2:].strip(), json.loads(answer)))
    if len(examples) < 30:
        raise Failure(f"docs/rpc.md holds only {len(examples)} examples")
    return examples


def substituted(value, values):
    if isinstance(value, str):
        return values.get(value, value)
    if isinstance(value, list):
        return [substituted(v, values) for v in value]
    if isinstance(value, dict):
        return {k: substituted(v, values) for k, v in value.items()}
    return value


def json_kind(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    return {str: "string", list: "array", dict: "object"}[type(value)]


def shape_differences(documented, actual, path="result"):
    """Where `actual` differs in shape from `documented`: keys at every level, JSON types (null
    among them), the first documented element of an array against every element given."""
    if json_kind(documented) != json_kind(actual):
        return [f"{path} is {json.dumps(actual)[:80]}, documented as a {json_kind(documented)}"]
    if isinstance(documented, dict):
        if set(documented) != set(actual):
            return [f"{path} has keys {sorted(actual)}, documented {sorted(documented)}"]
        return [d for key in documented
                for d in shape_differences(documented[key], actual[key], f"{path}.{key}")]
    if isinstance(documented, list) and documented:
        return [d for i, element in enumerate(actual)
                for d in shape_differences(documented[0], element, f"{path}[{i}]")]
    return []


def answer_differences(documented, reply):
    if "id" in documented and reply.get("id") != documented["id"]:
        return [f"id {reply.get('id')!r}, documented {documented['id']!r}"]
    if "error" in documented:
        error, wanted = reply.get("error") or {}, documented["error"]
        if error.get("code") != wanted["code"] or not matches(wanted["message"], error.get("message", "")):
            return [f"error {error}, documented {wanted}"]
        return []
    if reply.get("error"):
        return [f"error {reply['error']}"]
    return shape_differences(documented["result"], reply.get("result"))


def walk_documented_examples(node, values):
    """Sends every documented request and checks the method tables' key lists; gives the count of
    each and the differences found, by request or row."""
    differences, answered = {}, {}
    examples = documented_examples()
    for request_text, documented in examples:
        try:
            request = json.loads(request_text)
        except ValueError:
            body = request_text  # sent as written: an example of a body that is no JSON
        else:
            if isinstance(request, dict):
                request = {"jsonrpc": "2.0", "id": 1, **substituted(request, values)}
            body = json.dumps(request)
        reply = post(node, body)
        if isinstance(request, dict) and isinstance(reply.get("result"), dict):
            answered.setdefault(request["method"], reply["result"])
        found = answer_differences(documented, reply)
        if found:
            differences[request_text] = found
    checked, rows = table_differences(node, answered, values)
    differences.update(rows)
    return len(examples), checked, differences


def top_level_keys(text):
    """The keys at the top of a documented object such as {"count", "peers": [host:port]}."""
    keys, depth, value, at = [], 0, False, 0
    while at < len(text):
        char = text[at]
        if char == '"':
            end = text.index('"', at + 1)
            if depth == 1 and not value:
                keys.append(text[at + 1:end])
            at = end
        elif char in "{[":
            depth += 1
        elif char in "}]":
            depth -= 1
        elif char == ":" and depth == 1:
            value = True
        elif char == "," and depth == 1:
            value = False
        at += 1
    return keys


def documented_key_lists():
    """(method, params cell, keys) of each method table row whose result is an object of listed
    keys, such as `{"address", "lockedBalance"}`."""
    text = open(DOCS, encoding="utf-8").read()
    rows = []
    for line in text.splitlines():
        cells = [cell.strip() for cell in line.split(" | ")]
        if len(cells) < 4 or not cells[0].startswith("| `orv_"):
            continue
        listed = re.match(r"`(\{[^`]*\})`", cells[2])
        if listed:
            rows.append((re.match(r"\| `(\w+)`", cells[0]).group(1), cells[1], top_level_keys(listed.group(1))))
    if len(rows) < 20:
        raise Failure(f"docs/rpc.md's method tables list the keys of only {len(rows)} answers")
    return rows


def table_differences(node, answered, values):
    """Where the keys a method table lists differ from those of the method's answer: the answer
    to a documented example of the method, else to a call with no params (params "none") or the
    address (params "[address]")."""
    differences, checked = {}, 0
    for method, params, keys in documented_key_lists():
        result = answered.get(method)
        if result is None and (params == "none" or params.startswith("[address]")):
            reply = call(node, method, [] if params == "none" else [values["<address>"]])
            result = reply.get("result")
        if not isinstance(result, dict):
            continue
        checked += 1
        if set(keys) != set(result):
            differences[f"the table row of {method}"] = [f"lists {sorted(keys)}, answered {sorted(result)}"]
    return checked, differences


# Codes of the table of errors that no request below reaches on the scenario's node: an internal
# failure, and the app-miner registration's signature and rate refusals (the node asks no
# signature, and the rate needs 17 registrations).
UNREACHED_CODES = {-32603, -32002, -32003}


def unexampled_codes():
    """The codes of docs/rpc.md's table of errors that none of its examples answers with."""
    text = open(DOCS, encoding="utf-8").read()
    table = text.split("\n## Errors\n", 1)[1].strip().split("\n\n", 1)[0]
    codes = {int(code) for line in table.splitlines() if line.startswith("| -32")
             for code in re.findall(r"-32\d{3}", line.split(" | ")[0])}
    answered = {documented["error"]["code"] for _, documented in documented_examples()
                if "error" in documented}
    return sorted(codes - answered - UNREACHED_CODES)


def outputs_of(node, address, used):
    """The address's spendable outputs the scenario has not spent yet, as orv_getUtxos lists them."""
    return [u for u in node.utxos(address) if (u["tx_hash"], u["output_index"]) not in used]


def spend(output):
    return {"prev_tx_hash": output["tx_hash"], "output_index": output["output_index"]}


def signed_phase_two(cluster, node, secret, params):
    """Phase 1 of orv_sendTransactionJson, the signature of its request, and the reply of phase 2."""
    request = node.rpc("orv_sendTransactionJson", params)
    witness = json.loads(cluster.run_tool([cluster.sign_tool, "--secret-file", secret,
                                           "--signing-hash", request["signingHash"]]))
    return call(node, "orv_sendTransactionJson", params + [dict(witness, raw=request["raw"])])


def signed_builder(cluster, node, secret, method, request):
    """Both phases of a two-phase contract builder, signed outside the node: (phase 1, txHash)."""
    built = node.rpc(method, [request])
    witness = json.loads(cluster.run_tool([cluster.sign_tool, "--secret-file", secret,
                                           "--signing-hash", built["signingHash"]]))
    return built, node.rpc(method, [dict(request, raw=built["raw"], **witness)])["txHash"]


def mined_run(node, tx_hash):
    """The view of `tx_hash` once a block holds it."""
    def probe():
        node.check_alive()
        result = call(node, "orv_getTransactionByHash", [tx_hash]).get("result") or {}
        return result if result.get("pending") is False else None
    return wait_until(f"the contract transaction {tx_hash} in a block", e2e.blocks_deadline(4), probe)


def scenario(cluster):
    refusals = documented_refusals()
    if unexampled_codes():
        raise Failure(f"docs/rpc.md gives no example of the errors {unexampled_codes()}")
    _, miner, secret = cluster.seeded_miner("miner")
    a = cluster.node("miner", miner=miner, secret_file=secret, mine=True, p2p=False)
    relayless = cluster.node("relayless", p2p=False, http_sync_peers=[a.rpc_url],
                             validators=f"{miner}:1")
    a.start()
    relayless.start()
    a.wait_log(r"Node initialized, entering main loop", 30)
    recipient, _ = cluster.generate_key()
    paid = 5 * BASE_UNITS_PER_COIN
    used = set()

    # Refusals that hold at any height.
    output = outputs_of(a, miner, used)[0]
    inflated = dict(output, amount=str(2 * int(output["amount"])))
    tx_hex = e2e.signed_transfer(cluster, secret, None, inflated, recipient,
                                 int(output["amount"]) + 1, nonce=1)
    expect_refusal("outputs worth more than the inputs", call(a, "orv_sendRawTransaction", [tx_hex]),
                   -32001, "Transaction validation failed: mempool rejected tx: failed "
                   "UTXO/ownership/signature check", refusals)
    overspent = [miner, recipient, str(paid), [spend(output)],
                 [{"recipient": recipient, "amount": str(int(output["amount"]) + 1)}]]
    expect_refusal("phase 2 with outputs worth more than the inputs",
                   signed_phase_two(cluster, a, secret, overspent), -32001,
                   "Transaction validation failed: mempool rejected tx: failed "
                   "UTXO/ownership/signature check", refusals)
    unknown = {"tx_hash": "ab" * 32, "output_index": 0, "amount": output["amount"]}
    tx_hex = e2e.signed_transfer(cluster, secret, None, unknown, recipient, paid, nonce=2)
    expect_refusal("an input that never existed", call(a, "orv_sendRawTransaction", [tx_hex]),
                   -32001, f"Transaction validation failed: Invalid transaction: input 0x{'ab' * 32}:0 "
                   "is not a spendable output of the sender", refusals)
    expect_refusal("phase 2 with an input that never existed",
                   signed_phase_two(cluster, a, secret, [miner, recipient, str(paid), [spend(unknown)],
                                                         [{"recipient": recipient, "amount": str(paid)}]]),
                   -32000, f"Input 0x{'ab' * 32}:0 is not a known spendable output of {miner}{ELLIPSIS}")
    no_deploy = "(module (func (export \"call\")))"
    expect_refusal("a deployment without a deploy export, phase 1",
                   call(a, "orv_deployContract", [{"from": miner, "code": "0x" + no_deploy.encode().hex()}]),
                   -32001, "invalid wasm bytecode: contract exports no `deploy` with signature () -> i32 "
                   "or () -> ()")

    # A transfer the pool holds: pending, refused again as a duplicate, its output refused to a
    # second spend; the documented requests meanwhile, one of them asking for it.
    for attempt in range(1, PENDING_TRIES + 1):
        height = a.height()
        output, other = outputs_of(a, miner, used)[:2]
        used.add((output["tx_hash"], output["output_index"]))
        tx_hex = e2e.signed_transfer(cluster, secret, None, output, recipient, paid, nonce=10 + attempt)
        pending_tx = a.rpc("orv_sendRawTransaction", [tx_hex])["txHash"]
        pending_view = call(a, "orv_getTransactionByHash", [pending_tx])
        duplicate = call(a, "orv_sendRawTransaction", [tx_hex])
        second_spend = e2e.signed_transfer(cluster, secret, None, output, miner, paid, nonce=20 + attempt)
        conflict = call(a, "orv_sendRawTransaction", [second_spend])
        values = {"<address>": miner, "<output.tx_hash>": other["tx_hash"],
                  "<output.index>": other["output_index"], "<output.amount>": other["amount"],
                  "<block_hash>": a.block(99)["hash"], "<pending_tx>": pending_tx}
        count, rows, differences = walk_documented_examples(a, values)
        if a.height() == height:
            break
        log(f"a block came while the transfer {pending_tx} was to be pending; again")
        a.wait_height(height + 2, e2e.SEED_BUFFER_SECONDS + e2e.blocks_deadline(2))
    else:
        raise Failure(f"a block came during each of {PENDING_TRIES} tries")
    log(f"transfer {pending_tx} admitted at height {height}")
    view = pending_view.get("result") or {}
    if view.get("pending") is not True or view.get("blockNumber") is not None \
            or view.get("txHash") != pending_tx or view.get("outputs", [{}])[0].get("recipient") != recipient:
        raise Failure(f"orv_getTransactionByHash of the pending transfer answered {pending_view}")
    expect_refusal("the pending transfer again", duplicate, -32001,
                   f"Transaction validation failed: Duplicate transaction: {pending_tx} is already pending",
                   refusals)
    expect_refusal("a second spend of the pending transfer's output", conflict, -32001,
                   "Transaction validation failed: mempool rejected tx: conflict: an input is already "
                   "spent by a pending transaction", refusals)
    if differences:
        raise Failure("answers differ from docs/rpc.md:\n" + "\n".join(
            f"  {request}\n    " + "\n    ".join(found) for request, found in differences.items()))
    log(f"all {count} documented requests answered as docs/rpc.md shows, and {rows} answers have "
        "the keys its method tables list")

    # `rezevav balance` asks the running node, and says so when none answers.
    def balance_printout(rpc_listen):
        return subprocess.run([cluster.rezevav, "--rpc-listen", rpc_listen, "balance", "--address", miner],
                              capture_output=True, text=True, timeout=60)

    def steady_printout():
        before = a.balance(miner)
        printed = balance_printout(f"127.0.0.1:{a.rpc_port}")
        return (before, printed) if a.balance(miner) == before else None
    balance, printed = wait_until("a balance read between two blocks", e2e.blocks_deadline(2), steady_printout)
    wanted = f"Balance: {balance['balance']} ORVANE spendable at height {balance['blockNumber']}"
    if printed.returncode != 0 or wanted not in printed.stdout:
        raise Failure(f"rezevav balance printed ({printed.returncode}) {printed.stdout}{printed.stderr}"
                      f", not \"{wanted}\"")
    silent = f"127.0.0.1:{e2e.free_port()}"
    printed = balance_printout(silent)
    if printed.returncode == 0 or f"Error: No node answers at {silent} (" not in printed.stderr:
        raise Failure(f"rezevav balance with no node at {silent} printed ({printed.returncode}) "
                      f"{printed.stdout}{printed.stderr}")
    log(f"rezevav balance printed \"{wanted}\", and without a node: "
        f"{printed.stderr.strip().splitlines()[-1]}")

    # A node that neither has peers nor mines cannot pass a transaction on, and says so.
    relayless.wait_height(99, 40)
    output = outputs_of(a, miner, used)[0]
    tx_hex = e2e.signed_transfer(cluster, secret, None, output, recipient, paid, nonce=3)
    expect_refusal("a transfer sent to a node that cannot relay it",
                   call(relayless, "orv_sendRawTransaction", [tx_hex]), -32000,
                   "this node cannot relay transactions: it runs without P2P and does not produce "
                   "blocks; send it to a node that has peers or mines", refusals)

    # Mined, the pending transfer is answered with its block.
    a.wait_log(r"Block #100 produced", e2e.SEED_BUFFER_SECONDS + e2e.blocks_deadline(6))

    def mined():
        a.check_alive()
        result = call(a, "orv_getTransactionByHash", [pending_tx]).get("result") or {}
        return result if result.get("pending") is False else None
    mined_view = wait_until(f"the transfer {pending_tx} in a block", e2e.blocks_deadline(3), mined)
    if not isinstance(mined_view.get("blockNumber"), int) or mined_view["blockNumber"] < 100:
        raise Failure(f"the mined transfer is answered {mined_view}")
    log(f"transfer {pending_tx} mined in block {mined_view['blockNumber']}")

    # A mined deployment says its run succeeded; a mined call that traps says it failed, and why.
    traps = ('(module (memory (export "memory") 1) (func (export "deploy") (result i32) (i32.const 0)) '
             '(func (export "call") (result i32) (unreachable)))')
    built, deploy_tx = signed_builder(cluster, a, secret, "orv_deployContract",
                                      {"from": miner, "code": "0x" + traps.encode().hex(), "gasLimit": 1_000_000})
    deployed = mined_run(a, deploy_tx)
    if deployed.get("runSucceeded") is not True or deployed.get("runFailure") is not None:
        raise Failure(f"the mined deployment {deploy_tx} is answered {deployed}")
    _, call_tx = signed_builder(cluster, a, secret, "orv_callContract",
                                {"from": miner, "to": built["contractAddress"], "gasLimit": 100_000})
    called = mined_run(a, call_tx)
    if called.get("runSucceeded") is not False or called.get("runFailure") != "fault" \
            or "unreachable" not in (called.get("runError") or ""):
        raise Failure(f"the mined call {call_tx} that traps is answered {called}")
    log(f"mined deployment {deploy_tx} answered runSucceeded true; the call {call_tx} that traps "
        f"runSucceeded false, runFailure \"fault\", runError \"{called['runError']}\"")
