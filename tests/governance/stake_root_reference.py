#!/usr/bin/env python3
"""Computes the stake roots that stake_root_test.cpp pins, from the stream layout alone.

Addresses are written as their text (prefix and 84 hex digits), every keyed entry in the order
of those texts, evidence ids in byte order, integers little-endian.
"""
import hashlib


def address(payload_fill, kind):
    head = bytes([1, kind]) + bytes([payload_fill]) * 32
    check = hashlib.sha256(hashlib.sha256(head).digest()).digest()[:8]
    raw = head + check
    prefix = "ovk1" if kind & 0x08 else "ovc1" if kind & 0x04 else "ovs1" if kind & 0x02 else "ov1"
    return (prefix + raw.hex()).encode()


def u64(v):
    return v.to_bytes(8, "little")


def u128(v):
    return v.to_bytes(16, "little")


def root(stakes, forfeits, evidence, downtime, totals, history):
    s = bytearray(b"orvane-stake-root-v1")  # grows in place: the large vaults write megabytes
    s += u64(len(stakes))
    for text, amount, lock, height, unlock in sorted(stakes):
        s += text + u128(amount) + u64(lock) + u64(height) + u64(unlock)
    s += u64(len(forfeits))
    for text, outstanding, burn, shares in sorted(forfeits):
        s += text + u128(outstanding) + u128(burn)
        for reporter, amount in sorted(shares):
            s += reporter + u128(amount)
    s += u64(len(evidence))
    for e in sorted(evidence):
        s += e
    s += u64(len(downtime))
    for text, height in sorted(downtime):
        s += text + u64(height)
    for t in totals:
        s += u128(t)
    s += u64(history)
    return len(s), hashlib.sha256(s).hexdigest()


A = address(0x22, 0x00)  # ov1
B = address(0x01, 0x00)  # ov1, before A
C = address(0x11, 0x08)  # ovk1
S = address(0x05, 0x02)  # ovs1: after C by text, before it by bytes
V = address(0x09, 0x04)  # ovc1: between ov1 and ovk1
K = address(0x03, 0x0C)  # ovk1 as well: the contract flag decides the prefix
COIN = 10**18

print("empty", *root([], [], [], [], [0, 0, 0], 0))
print("populated", *root(
    stakes=[(A, 7 * COIN, 100, 10, 110), (C, 3, 0, 5, 5), (S, 1, 2, 3, 4), (K, 2, 9, 8, 17)],
    forfeits=[(S, 500, 450, [(A, 30), (B, 20)]), (B, 10, 9, [])],
    evidence=[bytes([0x41]) * 32, bytes([0x07]) * 32],
    downtime=[(C, 22280), (A, 5000), (V, 17)],
    totals=[7 * COIN + 6, 510, 459],
    history=2,
))


def numbered_staker(i, kind=0x00):
    """Staker i of the large vaults: payload sha256(i as 8 bytes, little-endian), spread over the
    address space as real payloads are."""
    payload = hashlib.sha256(u64(i)).digest()
    head = bytes([1, kind]) + payload
    check = hashlib.sha256(hashlib.sha256(head).digest()).digest()[:8]
    prefix = "ovk1" if kind & 0x08 else "ovc1" if kind & 0x04 else "ovs1" if kind & 0x02 else "ov1"
    return (prefix + (head + check).hex()).encode()


def large_stakes(count, kinds):
    return [(numbered_staker(i, kinds(i)), i * 7 + 1, i % 100, i % 1000, i % 5000) for i in range(count)]


# Enough stakers for the records to be written in several rounds of segments; accounts only, so
# the byte order of the map is the text order, and then with one staker in a thousand of another
# kind, so that it is not.
print("large accounts", *root(large_stakes(100_000, lambda i: 0x00), [], [], [], [5, 0, 0], 0))
print("large mixed kinds", *root(
    large_stakes(100_000, lambda i: (0x02, 0x04, 0x08)[i // 1000 % 3] if i % 1000 == 999 else 0x00),
    [], [], [], [5, 0, 0], 0))
