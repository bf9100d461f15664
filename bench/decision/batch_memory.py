#!/usr/bin/python3
"""The memory large BatchCheck and CheckAction calls take from a gateway process, and what it keeps of it afterwards.

    bench/decision/batch_memory.py BINARY [BINARY ...] [--scenarios a,b] [--hold S] [--rounds R] [--rss-cap MB]
                                   [--connections N] [--peak-limit MB] [--held-limit MB]

For each scenario and each binary in turn, a fresh gateway is started (legacy gRPC mode on a Unix socket, one
allow-all policy document whose credential handling is the default, redact_only; a temporary home) and, once one
warm-up CheckAction is answered, one unregistered caller per call sends its call at once through Python grpcio, the
calls spread over `--connections` connections (default: one each). Scenarios (comma-separated; the default runs the
plain ones):

    fill4mib:K          K batches at once, each as many of the smallest items as a 4 MiB request holds
    items:N:K           K batches at once, each N of the smallest items
    bytes:N:K           K batches at once, each N items whose tool arguments fill a 4 MiB request
    dense:SHAPE:batch:K K batches at once, each 256 items whose tool arguments fill a 4 MiB request with what the
                        scanner finds, as densely as it finds it: SHAPE is ssn (123-45-6789), mail (a@b.co) or card
                        (4111111111111111)
    dense:SHAPE:single:K
                        K CheckActions at once, each one item of such arguments filling a 4 MiB request
    dispatch:SHAPE:K    K DispatchTool calls at once of one registered agent, each arguments of SHAPE filling a 4 MiB
                        request: objects ([{},{},...]), arrays ([[],...]), strings (["",...]), zeros ([0,...]), floats
                        ([1e15,...]), members ({"00000":0,...}) or text (one long string)
    streams:N           N idle streams from 5 registered agents (WatchApprovals, OpControlStream, Subscribe and one
                        ControlStream each, in turn), each request padded to 4 MiB with one field the schema does not
                        know; once they are open, honest callers send 5 of the largest CheckActions and 5 small ones,
                        and a client whose channel was made ready as the gateway started sends the largest 15 s
                        after that, then again after 5 s idle
    held:N[:BYTES]      N CheckActions of BYTES (default: the largest) of one unregistered caller, each waiting for a
                        human (a policy that holds `deploy` with env prod); once they wait, honest callers send 4 of
                        the largest CheckActions and 4 small ones (and the client of a ready channel, as above),
                        then the waits are approved; with the heap meter
                        (--meter, default: this tree's release build of it), the heap each waiting call keeps

The streams and held scenarios print how the honest calls were answered, the growth of the peak resident memory, and
what is held while the streams are open or the calls wait. Printed per run of the others: how the calls were answered (by status, with the slowest answer), the growth of the peak resident
memory over the resident memory before the calls (VmHWM - VmRSS, MB), the resident memory still held over that
figure `--hold` seconds after the last answer (default 10), and the audit lines the round wrote per byte of the
requests it answered (with the longest line). With `--rounds`, the calls are sent again that many times to the same gateway, each round printed on its
own line: a peak that does not grow shows the memory of the earlier rounds taken again, not kept. A gateway whose
resident memory passes `--rss-cap` MB is killed (reported as such) so that a measurement of an unbounded build cannot
take the machine with it. With `--peak-limit` or `--held-limit`, a run over either bound is marked OVER BOUND and the
script exits with status 1 once every run is done: the bounds the gateway states, checked.
"""

import argparse
import os
import queue
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import Gateway, default_meter, open_channel, register_agent, status_of  # noqa: E402
from stubs import field, generate_stubs, varint  # noqa: E402
BATCH_CHECK = "/velmora.policy.v1.PolicyService/BatchCheck"
CHECK_ACTION = "/velmora.policy.v1.PolicyService/CheckAction"
REQUEST_LIMIT = 4 * 1024 * 1024
POLICY = 'version: "1"\nscope: global\ntools:\n  "*":\n    allow: true\n'
HOLDING_POLICY = (POLICY + '  deploy:\n    allow: true\n    requires_approval_if: \'args.env == "prod"\'\n'
                  'approval_timeout_secs: 600\n')
DISPATCH_TOOL = "/velmora.secrets.v1.SecretsService/DispatchTool"
TOKEN = "x-vl-credential-token"


def item(args=b"", tool=b"t"):
    """A CheckActionRequest of an unregistered agent for a tool call: zezuz_id {zezuz_id: "agt"}, context
    {tool_call {tool_name: "t"}}, 14 bytes without arguments (16 framed in the batch)."""
    call = field(1, tool) + (field(3, args) if args else b"")
    return field(1, field(3, b"agt")) + field(6, field(2, call))


def batch_of(items):
    return b"".join(field(1, i) for i in items)


def smallest_items_filling(limit):
    one = field(1, item())
    return batch_of([item()] * (limit // len(one)))


def items_filling(n, limit):
    """`n` items whose arguments share what is left of `limit` bytes."""
    bare = len(field(1, item(b"x")))
    room = (limit - n * (bare + 4)) // n  # a few bytes for the longer lengths
    return batch_of([item(b"x" * max(1, room))] * n)


DENSE_WORDS = {"ssn": b"123-45-6789 ", "mail": b"a@b.co ", "card": b"4111111111111111 "}


def dense_args(word, size):
    """Tool arguments of about `size` bytes: a JSON object whose one text is `word` over and over."""
    head, tail = b'{"t":"', b'"}'
    return head + word * max(1, (size - len(head) - len(tail)) // len(word)) + tail


def dense_batch(word, n, limit):
    """`n` items whose arguments, dense with findings, share what is left of `limit` bytes."""
    bare = len(field(1, item(b"x")))
    room = (limit - n * (bare + 4)) // n
    return batch_of([item(dense_args(word, room))] * n)


def dense_single(word, limit):
    """One CheckAction whose arguments, dense with findings, fill what is left of `limit` bytes."""
    bare = len(item(b"x"))
    return item(dense_args(word, limit - bare - 8))


def call(target, path, body, timeout=600, channel=None):
    import grpc
    own = channel is None
    if own:
        channel = open_channel(target)
    try:
        method = channel.unary_unary(path)
        try:
            answer = method(body, timeout=timeout)
            return "OK", answer
        except grpc.RpcError as e:
            return "%s %s" % (e.code().name, e.details()), b""
    finally:
        if own:
            channel.close()


def audit_lines(home):
    """The size of the gateway's audit trail and its longest line, in bytes."""
    size, longest = 0, 0
    try:
        with open(os.path.join(home, "audit", "gateway-default.jsonl"), "rb") as f:
            for line in f:
                size += len(line)
                longest = max(longest, len(line))
    except OSError:
        pass
    return size, longest


def by_status(results):
    """How the calls were answered: each status with its count, and the slowest answer."""
    counts = {}
    for status, _, _ in results:
        counts[status] = counts.get(status, 0) + 1
    slowest = max(seconds for _, _, seconds in results)
    return "; ".join("%d x %s" % (n, status) for status, n in sorted(counts.items())) + " (slowest %.1f s)" % slowest


def count_responses(answer):
    n, at = 0, 0
    while at < len(answer):
        at += 1  # key of field 1
        length, shift = 0, 0
        while True:
            byte = answer[at]
            at += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                break
        at += length
        n += 1
    return n


def run(binary, path, body, callers, args):
    hold, cap_mb, rounds = args.hold, args.rss_cap, args.rounds
    gw = Gateway(binary, prefix="vl-batch-mem-")
    target = "unix:" + gw.socket
    channels = []
    try:
        status, _ = call(target, CHECK_ACTION, item(), timeout=60)
        if status != "OK":
            return "warm-up failed: " + status, False
        if args.connections:
            channels = [open_channel(target) for _ in range(args.connections)]
        time.sleep(1)
        before = status_of(gw.proc.pid)["VmRSS"]
        trail_before, _ = audit_lines(gw.home)
        out = []
        within = True
        for _ in range(rounds):
            results = [None] * callers
            killed = []

            def one(i):
                started = time.monotonic()
                channel = channels[i % len(channels)] if channels else None
                status, answer = call(target, path, body, channel=channel)
                results[i] = (status, count_responses(answer) if path == BATCH_CHECK else 1,
                              time.monotonic() - started)

            threads = [threading.Thread(target=one, args=(i,)) for i in range(callers)]
            for t in threads:
                t.start()
            while any(t.is_alive() for t in threads):
                now = status_of(gw.proc.pid)
                if now.get("VmRSS", 0) > cap_mb:
                    killed.append(now["VmRSS"])
                    gw.proc.kill()
                time.sleep(0.05)
            peak = status_of(gw.proc.pid).get("VmHWM", 0)
            if killed:
                out.append("killed at %.0f MB resident (cap %d MB)" % (killed[0], cap_mb))
                within = False
                break
            time.sleep(hold)
            held = status_of(gw.proc.pid).get("VmRSS", 0)
            if callers <= 4:
                answers = ", ".join("%s %d responses %.1f s" % r for r in results)
            else:
                answers = by_status(results)
            over = []
            if args.peak_limit and peak - before > args.peak_limit:
                over.append("peak over %d MB" % args.peak_limit)
            if args.held_limit and held - before > args.held_limit:
                over.append("held over %d MB" % args.held_limit)
            within = within and not over
            trail, line = audit_lines(gw.home)
            answered = sum(1 for status, _, _ in results if status == "OK")
            written = trail - trail_before
            trail_before = trail
            per_byte = written / float(answered * len(body)) if answered else 0.0
            out.append("%s | peak +%.1f MB, held +%.1f MB after %d s (before %.1f MB) | audit lines %.2f bytes per "
                       "byte of an answered request, longest %d bytes%s" %
                       (answers, peak - before, held - before, hold, before, per_byte, line,
                        " | OVER BOUND: " + ", ".join(over) if over else ""))
        return "\n    ".join(out), within
    finally:
        for channel in channels:
            channel.close()
        gw.stop()


def repeat_to(unit, size, head=b"[", tail=b"]", sep=b","):
    n = max(1, (size - len(head) - len(tail) + len(sep)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * n) + tail


def dispatch_args(shape, size):
    """Tool arguments of `shape` of about `size` bytes."""
    if shape == "objects":
        return repeat_to(b"{}", size)
    if shape == "arrays":
        return repeat_to(b"[]", size)
    if shape == "strings":
        return repeat_to(b'""', size)
    if shape == "zeros":
        return repeat_to(b"0", size)
    if shape == "floats":
        return repeat_to(b"1e15", size)
    if shape == "members":
        return b"{" + b",".join(b'"%05x":0' % (i % 0xFFFFF) for i in range((size - 2) // 10)) + b"}"
    if shape == "text":
        return b'{"t":"' + b"x" * (size - 8) + b'"}'
    raise SystemExit("unknown DispatchTool shape " + shape)


def dispatch_request(shape):
    args = dispatch_args(shape, REQUEST_LIMIT - 64)
    return field(1, b"t") + field(2, args)


def run_dispatch(binary, shape, callers, args):
    """`callers` DispatchTool calls of `shape` at once from one registered agent; the answers, the peak's growth and
    what is held afterwards."""
    body = dispatch_request(shape)
    gw = Gateway(binary, prefix="vl-batch-mem-")
    try:
        channel = open_channel("unix:" + gw.socket)
        _, token = register_agent(channel)
        channel.close()
        time.sleep(1)
        before = status_of(gw.proc.pid)["VmRSS"]
        results = [None] * callers

        def one(i):
            import grpc
            started = time.monotonic()
            ch = open_channel("unix:" + gw.socket)
            try:
                ch.unary_unary(DISPATCH_TOOL)(body, metadata=((TOKEN, token),), timeout=600)
                results[i] = ("OK", 1, time.monotonic() - started)
            except grpc.RpcError as e:
                results[i] = ("%s %s" % (e.code().name, (e.details() or "")[:60]), 0, time.monotonic() - started)
            finally:
                ch.close()

        peak = watch_while(gw, [threading.Thread(target=one, args=(i,)) for i in range(callers)], args.rss_cap)
        if peak is None:
            return "killed at the RSS cap (%d MB)" % args.rss_cap, False
        time.sleep(args.hold)
        held = status_of(gw.proc.pid).get("VmRSS", 0)
        return "%s | peak +%.1f MB, held +%.1f MB after %d s" % (by_status(results), peak - before, held - before,
                                                                 args.hold), True
    finally:
        gw.stop()


def watch_while(gw, threads, cap_mb):
    """Runs `threads`, watching the gateway's resident memory; its peak (VmHWM) in MB, or None when killed at the cap."""
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        if status_of(gw.proc.pid).get("VmRSS", 0) > cap_mb:
            gw.proc.kill()
            for t in threads:
                t.join()
            return None
        time.sleep(0.05)
    for t in threads:
        t.join()
    return status_of(gw.proc.pid).get("VmHWM", 0)


def honest_calls(target, prefix, n):
    """`n` of the largest CheckActions and `n` small ones, one after another, each on a channel of its own; how each
    kind was answered."""
    largest = item(b'{"q":"' + b"x" * (REQUEST_LIMIT - 64) + b'"}')
    small = item(b'{"note":"hello"}')
    out = []
    for name, body in (("largest", largest), ("small", small)):
        answers = {}
        for _ in range(n):
            status, _ = call(target, CHECK_ACTION, body, timeout=60)
            status = status.split(" ")[0]
            answers[status] = answers.get(status, 0) + 1
        out.append("%s %s" % (name, ", ".join("%d of %d %s" % (k, n, s) for s, k in sorted(answers.items()))))
    return "; ".join(out)


class ReadyClient:
    """An honest client that made its channel ready when the gateway started and calls it later, idle between calls:
    the largest CheckAction 15 s after the channel was ready, then again after 5 s idle."""

    def __init__(self, target):
        import grpc
        self.channel = open_channel(target)
        grpc.channel_ready_future(self.channel).result(timeout=30)
        self.ready_at = time.monotonic()

    def calls(self):
        largest = item(b'{"q":"' + b"x" * (REQUEST_LIMIT - 64) + b'"}')
        out = []
        for label, wait_until in (("15 s after ready", self.ready_at + 15), ("after 5 s idle", None)):
            if wait_until is None:
                time.sleep(5)
            else:
                time.sleep(max(0.0, wait_until - time.monotonic()))
            status, _ = call(None, CHECK_ACTION, largest, timeout=60, channel=self.channel)
            out.append("%s %s" % (label, status.split(" ")[0]))
        self.channel.close()
        return "ready channel, largest: " + ", ".join(out)


def padded(message, pad):
    return message.SerializeToString() + field(2000, b"x" * pad)


def run_streams(binary, n, args):
    """`n` idle padded streams from 5 agents, then honest calls."""
    import grpc
    from velmora.approval.v1 import approval_pb2
    from velmora.gateway.v1 import invalidation_pb2
    from velmora.policy.v1 import policy_pb2
    from velmora.zezuz.v1 import zezuz_pb2
    gw = Gateway(binary, prefix="vl-batch-mem-")
    target = "unix:" + gw.socket
    pad = REQUEST_LIMIT - 1024
    opened = []
    try:
        ready = ReadyClient(target)
        channel = open_channel(target)
        agents = [register_agent(channel, name="idle-%d" % i) for i in range(5)]
        time.sleep(1)
        before = status_of(gw.proc.pid)["VmRSS"]
        kinds = ["watch", "opcontrol", "subscribe", "control"]
        for i in range(n):
            who, token = agents[i % 5]
            kind = kinds[(i // 5) % 4]
            if kind == "control" and any(k == "control" and a == i % 5 for k, a, _ in opened):
                kind = "watch"
            metadata = ((TOKEN, token),)
            if kind == "watch":
                stream = channel.unary_stream("/velmora.approval.v1.ApprovalService/WatchApprovals")(
                    padded(approval_pb2.WatchApprovalsRequest(), pad), metadata=metadata)
            elif kind == "opcontrol":
                stream = channel.unary_stream("/velmora.policy.v1.PolicyService/OpControlStream")(
                    padded(policy_pb2.OpControlSubscribeRequest(zezuz_id=who), pad), metadata=metadata)
            elif kind == "control":
                stream = channel.unary_stream("/velmora.zezuz.v1.ZezuzLifecycleService/ControlStream")(
                    padded(zezuz_pb2.ControlStreamRequest(zezuz_id=who, credential_token=token), pad))
            else:
                first = padded(invalidation_pb2.SubscribeRequest(
                    velmora_id="idle-%d" % i, initial=invalidation_pb2.SubscribeInitial()), pad)
                outgoing = queue.Queue()
                outgoing.put(first)

                def messages(q=outgoing):
                    while True:
                        m = q.get()
                        if m is None:
                            return
                        yield m
                stream = channel.stream_stream("/velmora.gateway.v1.InvalidationService/Subscribe")(
                    messages(), metadata=metadata)
                stream.outgoing = outgoing
            opened.append((kind, i % 5, stream))
            time.sleep(0.05)
        time.sleep(2)
        ended = sum(1 for _, _, stream in opened if stream.done())
        answers = honest_calls(target, "honest", 5) + "; " + ready.calls()
        peak = status_of(gw.proc.pid).get("VmHWM", 0)
        now = status_of(gw.proc.pid).get("VmRSS", 0)
        kinds_open = {}
        for kind, _, stream in opened:
            if not stream.done():
                kinds_open[kind] = kinds_open.get(kind, 0) + 1
        text = "%d of %d streams open (%s), %d ended | honest: %s | peak +%.1f MB, held +%.1f MB with the streams open" % (
            n - ended, n, ", ".join("%s %d" % kv for kv in sorted(kinds_open.items())), ended, answers,
            peak - before, now - before)
        for _, _, stream in opened:
            stream.cancel()
            if hasattr(stream, "outgoing"):
                stream.outgoing.put(None)
        channel.close()
        return text, True
    finally:
        gw.stop()


def run_held(binary, n, size, args):
    """`n` CheckActions of `size` bytes waiting for a human, then honest calls, then the waits approved."""
    from velmora.approval.v1 import approval_pb2, approval_pb2_grpc
    gw = Gateway(binary, policy=HOLDING_POLICY, meter=args.meter)
    target = "unix:" + gw.socket
    try:
        ready = ReadyClient(target)
        channel = open_channel(target)
        _, approver_token = register_agent(channel, name="approver")
        approvals = approval_pb2_grpc.ApprovalServiceStub(channel)
        approver = ((TOKEN, approver_token),)
        time.sleep(1)
        before = status_of(gw.proc.pid)["VmRSS"]
        heap_before = gw.meter.held() if gw.meter else 0
        head = b'{"env":"prod","pad":"'
        bare = len(item(b"x", tool=b"deploy")) + 8  # and the longer lengths of the larger arguments
        body = item(head + b"x" * (size - bare - len(head) - 2) + b'"}', tool=b"deploy")
        results = [None] * n

        def one(i):
            results[i] = call(target, CHECK_ACTION, body, timeout=600)[0].split(" ")[0]

        threads = []
        waiting = 0
        for i in range(n):
            t = threading.Thread(target=one, args=(i,))
            t.start()
            threads.append(t)
            # One at a time, as a caller holding its calls does: each waits before the next is sent.
            for _ in range(600):
                waiting = len(approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=approver,
                                                    timeout=30).approvals)
                if waiting > i or results[i] is not None:
                    break
                time.sleep(0.05)
        time.sleep(1)
        heap = ", the heap +%.0f bytes a waiting call" % ((gw.meter.held() - heap_before) / float(n)) if gw.meter else ""
        answers = honest_calls(target, "honest", 4) + "; " + ready.calls()
        peak = status_of(gw.proc.pid).get("VmHWM", 0)
        now = status_of(gw.proc.pid).get("VmRSS", 0)
        pending = approvals.ListPending(approval_pb2.ListPendingRequest(), metadata=approver, timeout=30).approvals
        for a in pending:
            approvals.Decide(approval_pb2.DecideRequest(request_id=a.request_id,
                                                        decision=approval_pb2.DECISION_TYPE_APPROVE),
                             metadata=approver, timeout=30)
        for t in threads:
            t.join()
        held_answers = {}
        for r in results:
            held_answers[r] = held_answers.get(r, 0) + 1
        channel.close()
        return ("%d of %d waiting (%d bytes each; then %s) | honest: %s | peak +%.1f MB, held +%.1f MB while they "
                "wait%s" % (len(pending), n, len(body),
                            ", ".join("%d %s" % (k, s) for s, k in sorted(held_answers.items())), answers,
                            peak - before, now - before, heap)), True
    finally:
        gw.stop()


def scenario_body(scenario):
    """The method, request body and number of callers of a scenario."""
    parts = scenario.split(":")
    if parts[0] == "fill4mib":
        return BATCH_CHECK, smallest_items_filling(REQUEST_LIMIT - 16), int(parts[1])
    if parts[0] == "items":
        return BATCH_CHECK, batch_of([item()] * int(parts[1])), int(parts[2])
    if parts[0] == "bytes":
        return BATCH_CHECK, items_filling(int(parts[1]), REQUEST_LIMIT - 16), int(parts[2])
    if parts[0] == "dense" and len(parts) == 4 and parts[1] in DENSE_WORDS:
        word = DENSE_WORDS[parts[1]]
        if parts[2] == "batch":
            return BATCH_CHECK, dense_batch(word, 256, REQUEST_LIMIT - 16), int(parts[3])
        if parts[2] == "single":
            return CHECK_ACTION, dense_single(word, REQUEST_LIMIT), int(parts[3])
    raise SystemExit("unknown scenario " + scenario)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--scenarios", default="fill4mib:1,fill4mib:4,items:256:1,items:256:4,bytes:256:1,bytes:256:4")
    parser.add_argument("--hold", type=int, default=10)
    parser.add_argument("--rss-cap", type=int, default=8192)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--connections", type=int, default=0, help="connections the calls share (0: one each)")
    parser.add_argument("--peak-limit", type=int, default=0, help="MB of peak growth a run may reach")
    parser.add_argument("--held-limit", type=int, default=0, help="MB a run may still hold after --hold seconds")
    parser.add_argument("--meter", default=default_meter(),
                        help="the heap meter (libvl_heap_meter.so) the held scenarios count the waiting calls' heap with")
    args = parser.parse_args()
    within = True
    if any(s.split(":")[0] in ("dispatch", "streams", "held") for s in args.scenarios.split(",")):
        stubs = tempfile.mkdtemp(prefix="vl-stubs-")
        generate_stubs(stubs)
    for scenario in args.scenarios.split(","):
        parts = scenario.split(":")
        if parts[0] in ("dispatch", "streams", "held"):
            print(scenario, flush=True)
            for binary in args.binaries:
                if parts[0] == "dispatch":
                    text, ok = run_dispatch(binary, parts[1], int(parts[2]), args)
                elif parts[0] == "streams":
                    text, ok = run_streams(binary, int(parts[1]), args)
                else:
                    text, ok = run_held(binary, int(parts[1]), int(parts[2]) if len(parts) > 2 else REQUEST_LIMIT,
                                        args)
                within = within and ok
                print("  %s: %s" % (binary, text), flush=True)
            continue
        path, body, callers = scenario_body(scenario)
        print("%s: %d bytes per call, %d at once" % (scenario, len(body), callers), flush=True)
        for binary in args.binaries:
            text, ok = run(binary, path, body, callers, args)
            within = within and ok
            print("  %s: %s" % (binary, text), flush=True)
    return 0 if within else 1


if __name__ == "__main__":
    sys.exit(main())
