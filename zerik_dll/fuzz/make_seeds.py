#!/usr/bin/env python3
"""Makes the device-input fuzz seeds from the simulator's recorded traffic.

    fault_soak --pages 30 --record DIR
    zerik_dll/fuzz/make_seeds.py DIR zerik_dll/fuzz/seeds

A few whole pages of each data pipe, as the scanner sent them, become
page-assembly inputs: one byte for the pipe and the allocator's habits, then
each transfer as a 16-bit little-endian length less one and its bytes. Only
pages that fit 48 KiB are taken.

The messages the scanner sent become message-receiver inputs: for each
message a command arms the reply slot, the message comes (step 0, its length,
its bytes), and the command takes what came.

The first replies the scanner gave become bring-up inputs (each answer a
message from the recording), beside one where every command is echoed.
"""
import os
import struct
import sys

SEED_LIMIT = 48 * 1024


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while len(data) - at >= 4:
        (size,) = struct.unpack_from("<I", data, at)
        at += 4
        if size > len(data) - at:
            break
        yield data[at:at + size]
        at += size


MAGIC = bytes([0x34, 0x12, 0xCB, 0xED, 0x78, 0x56, 0x87, 0xA9])
SEEDS_PER_PIPE = 4
MESSAGES_PER_SEED = 40
MESSAGE_SEEDS = 4
BRING_UP_ANSWERS = 40
REPORT_TYPES = (0x80, 0xF1, 0xF2, 0xF3)


def whole_pages(transfers):
    """Runs of transfers from a page's start marker to its end marker that fit a seed."""
    run = None
    for transfer in transfers:
        if transfer.startswith(MAGIC):
            run = [transfer]
        elif run is not None:
            run.append(transfer)
        if run is None:
            continue
        if sum(len(t) + 2 for t in run) + 1 > SEED_LIMIT:
            run = None
            continue
        end = transfer.find(MAGIC, 8 if len(run) == 1 else 0)
        if end >= 0 and transfer[end + 8:end + 10] == bytes([2, 0]):
            yield run
            run = None


def main():
    source, target = sys.argv[1], sys.argv[2]
    out_dir = os.path.join(target, "fuzz_page_assembly")
    os.makedirs(out_dir, exist_ok=True)
    count = 0
    for pipe in (0, 1):
        path = os.path.join(source, "pipe%d.rec" % (pipe + 2))
        if not os.path.exists(path):
            continue
        for n, run in enumerate(whole_pages(records(path))):
            if n == SEEDS_PER_PIPE:
                break
            seed = bytearray([pipe | (2 * (n % 2))])
            for transfer in run:
                seed += struct.pack("<H", len(transfer) - 1) + transfer
            with open(os.path.join(out_dir, "pipe%d_page%d" % (pipe, n)), "wb") as f:
                f.write(seed)
            count += 1
    print("%d seeds in %s" % (count, out_dir))

    message_dir = os.path.join(target, "fuzz_msg_receiver")
    os.makedirs(message_dir, exist_ok=True)
    path = os.path.join(source, "pipe1.rec")
    messages = list(records(path)) if os.path.exists(path) else []
    seeds = 0
    for first in range(0, len(messages), MESSAGES_PER_SEED):
        seed = bytearray()
        for message in messages[first:first + MESSAGES_PER_SEED]:
            seed += bytes([1, 0, len(message)]) + message + bytes([2])
        with open(os.path.join(message_dir, "messages%d" % seeds), "wb") as f:
            f.write(seed)
        seeds += 1
        if seeds == MESSAGE_SEEDS:
            break
    print("%d seeds in %s" % (seeds, message_dir))

    bring_up_dir = os.path.join(target, "fuzz_bring_up")
    os.makedirs(bring_up_dir, exist_ok=True)
    # The pipe test's answer comes before the bring-up; reports are left out.
    replies = [m for m in messages[1:] if m and m[0] not in REPORT_TYPES]
    seed = bytearray()
    for reply in replies[:BRING_UP_ANSWERS]:
        seed += bytes([1, len(reply)]) + reply
    with open(os.path.join(bring_up_dir, "recorded"), "wb") as f:
        f.write(seed)
    with open(os.path.join(bring_up_dir, "echoed"), "wb") as f:
        f.write(bytes([2] * BRING_UP_ANSWERS))
    print("2 seeds in %s" % bring_up_dir)


if __name__ == "__main__":
    main()
