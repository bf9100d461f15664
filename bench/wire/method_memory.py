#!/usr/bin/python3
"""How much each gRPC method's handling grows the gateway's heap per byte of its request, for the shapes of request
that expand most: the figures behind the per-method multiples of the bound on requests in progress
(gateway/src/wire/request_memory.cpp).

    bench/wire/method_memory.py BINARY [BINARY ...] [--meter LIB] [--size BYTES] [--methods A,B] [--shapes A,B]

Each binary runs as a fresh gateway (legacy gRPC mode on a Unix socket, one allow-all policy document, a temporary
home) with the heap meter preloaded (bench/support/heap_meter.c: every allocation counted as the allocator hands it
out; default: this tree's release build of it). A registered agent (org acme, team red) sends, one call at a time,
each shape of request of `--size` bytes (default 4,194,000) to its method; before each call, once the heap is back
near what the idle gateway held, the meter's peak is reset.

Printed per binary, one row per method and shape: the request's bytes, how the call ended, the heap's growth at its
peak over what it held before the call, that growth per request byte, and (streams) what the open stream still held
five seconds after its head came. A unary call's peak covers the whole call; a stream's its start and those seconds.

Shapes, by method (every method also has `unknown`: the request padded with empty fields the schema does not know,
three bytes each, and `blob`: one unknown field of the whole size):
    CheckAction   mail / ssn / card (arguments dense with what the scanner finds), ctl (a finding every 64 bytes
                  among control characters, which a line escapes six times over), latin1 (bytes that are not UTF-8)
    BatchCheck    fill (the smallest items), mail (256 items dense with mail addresses), mail64 (256 items of 64
                  mail addresses each, the most findings an item lists)
    DispatchTool  objects ([{},{},...]), arrays ([[],...]), strings (["",...]), zeros ([0,...]), members
                  ({"a":0,"b":0,...}), floats ([1e15,...]), text (one long string), escapes (a string of \\u0001)
    ReportEvents  events (the smallest events of the caller), labels (events with one label each), stack (one event
                  whose call stack holds empty nodes)
    StreamEvents  labels, stack (one message of the size)
    Register      metadata (one registration whose metadata holds empty entries)
"""

import argparse
import os
import queue
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import Gateway, challenge_and_signed_register, default_meter, open_channel, register_agent  # noqa: E402
from stubs import field, generate_stubs, varint  # noqa: E402

TOKEN = "x-vl-credential-token"


UNKNOWN_EMPTY = varint(2000 << 3 | 2) + b"\x00"  # field 2000, length-delimited, empty: 3 bytes


def padded(message, size):
    body = message.SerializeToString()
    n = max(0, (size - len(body)) // len(UNKNOWN_EMPTY))
    return body + UNKNOWN_EMPTY * n


def blob(message, size):
    body = message.SerializeToString()
    head = varint(2000 << 3 | 2)
    room = size - len(body) - len(head) - 4
    return body + head + varint(room) + b"x" * room


def repeat_to(unit, size, head=b"", tail=b"", sep=b","):
    """head + unit (sep unit)* + tail, about `size` bytes."""
    n = max(1, (size - len(head) - len(tail) + len(sep)) // (len(unit) + len(sep)))
    return head + sep.join([unit] * n) + tail


class Shapes:
    """The request bodies of every method and shape, for one registered agent."""

    def __init__(self, pb, agent, token, size, channel):
        self.pb, self.agent, self.token, self.size, self.channel = pb, agent, token, size, channel

    def check(self, args, tool="search"):
        pb = self.pb
        return pb.policy.CheckActionRequest(
            zezuz_id=self.agent, credential_token=self.token, trace_id="mm", action_type=1,
            context=pb.policy.ActionContext(tool_call=pb.policy.ToolCallContext(tool_name=tool, args_json=args)))

    def dense(self, word, room):
        return b'{"t":"' + word * max(1, (room - 8) // len(word)) + b'"}'

    def all(self):
        """(method path, call kind, shape name, body) for every shape."""
        pb, size, out = self.pb, self.size, []
        policy = "/velmora.policy.v1.PolicyService/"
        bare = len(self.check(b"x").SerializeToString())
        room = size - bare - 8
        for name, word in (("mail", b"a@b.co "), ("ssn", b"123-45-6789 "), ("card", b"4111111111111111 ")):
            out.append((policy + "CheckAction", "unary", name, self.check(self.dense(word, room)).SerializeToString()))
        ctl = (b"\x01" * 57 + b" a@b.co ") * (room // 65)
        out.append((policy + "CheckAction", "unary", "ctl", self.check(b'{"t":"' + ctl + b'"}').SerializeToString()))
        latin = bytes([0xE9]) * (room - 12) + b" a@b.co"
        out.append((policy + "CheckAction", "unary", "latin1", self.check(latin).SerializeToString()))
        out.append((policy + "CheckAction", "unary", "unknown", padded(self.check(b"{}"), size)))

        item = self.check(b"{}")
        one = field(1, item.SerializeToString())
        out.append((policy + "BatchCheck", "unary", "fill", one * 256))
        per = (size - 256 * (bare + 8)) // 256
        mail_item = field(1, self.check(self.dense(b"a@b.co ", per)).SerializeToString())
        out.append((policy + "BatchCheck", "unary", "mail", mail_item * 256))
        # Items of 64 findings each, the most an item lists: what a listed finding costs, per byte of request.
        item64 = field(1, self.check(b'{"t":"' + b"a@b.co " * 64 + b'"}').SerializeToString())
        out.append((policy + "BatchCheck", "unary", "mail64", item64 * 256))
        out.append((policy + "BatchCheck", "unary", "unknown", padded(pb.policy.BatchCheckRequest(requests=[item]), size)))
        out.append((policy + "OpControlStream", "server_stream", "unknown",
                    padded(pb.policy.OpControlSubscribeRequest(zezuz_id=self.agent), size)))

        dispatch = "/velmora.secrets.v1.SecretsService/DispatchTool"
        room = size - 32
        json_shapes = {
            "objects": repeat_to(b"{}", room, b"[", b"]"),
            "arrays": repeat_to(b"[]", room, b"[", b"]"),
            "strings": repeat_to(b'""', room, b"[", b"]"),
            "zeros": repeat_to(b"0", room, b"[", b"]"),
            "floats": repeat_to(b"1e15", room, b"[", b"]"),
            "text": b'{"t":"' + b"x" * (room - 8) + b'"}',
            "escapes": b'["' + b"\\u0001" * ((room - 4) // 6) + b'"]',
        }
        n = (room - 2) // 10
        json_shapes["members"] = b"{" + b",".join(b'"%05x":0' % (i % 0xFFFFF) for i in range(n)) + b"}"
        for name, args in json_shapes.items():
            out.append((dispatch, "unary", name,
                        pb.secrets.DispatchToolRequest(tool="t", args_json=args).SerializeToString()))
        out.append((dispatch, "unary", "unknown", padded(pb.secrets.DispatchToolRequest(tool="t", args_json=b"{}"), size)))

        audit = "/velmora.audit.v1.AuditService/"
        event = pb.audit.AuditEvent(zezuz_id=self.agent)
        e = field(1, event.SerializeToString())
        out.append((audit + "ReportEvents", "unary", "events", e * (size // len(e))))
        labelled = pb.audit.AuditEvent(zezuz_id=self.agent, labels={"": ""})
        e = field(1, labelled.SerializeToString())
        out.append((audit + "ReportEvents", "unary", "labels", e * (size // len(e))))
        stack = event.SerializeToString() + field(28, b"") * ((size - 64) // len(field(28, b"")))
        out.append((audit + "ReportEvents", "unary", "stack", field(1, stack)))
        out.append((audit + "ReportEvents", "unary", "unknown", padded(pb.audit.ReportEventsRequest(events=[event]), size)))
        labels = event.SerializeToString() + field(20, b"") * ((size - 64) // len(field(20, b"")))
        out.append((audit + "StreamEvents", "client_stream", "labels", labels))
        out.append((audit + "StreamEvents", "client_stream", "stack", stack))
        out.append((audit + "StreamEvents", "client_stream", "unknown", padded(event, size)))

        life = "/velmora.zezuz.v1.ZezuzLifecycleService/"
        out.append((life + "RequestChallenge", "unary", "unknown",
                    padded(pb.zezuz.ChallengeRequest(zezuz_id=self.agent, public_key="00" * 32), size)))
        out.append((life + "Register", "unary", "unknown",
                    lambda: padded(challenge_and_signed_register(self.channel), size)))
        out.append((life + "Register", "unary", "metadata",
                    lambda: challenge_and_signed_register(self.channel).SerializeToString() +
                    field(8, b"") * ((size - 512) // 2)))
        out.append((life + "Heartbeat", "unary", "unknown",
                    padded(pb.zezuz.HeartbeatRequest(zezuz_id=self.agent, credential_token=self.token), size)))
        out.append((life + "ControlStream", "server_stream", "unknown",
                    padded(pb.zezuz.ControlStreamRequest(zezuz_id=self.agent, credential_token=self.token), size)))

        def throwaway():
            who, token = register_agent(self.channel)
            return padded(pb.zezuz.DeregisterRequest(zezuz_id=who, credential_token=token, reason="bench"), size)
        out.append((life + "Deregister", "unary", "unknown", throwaway))

        approval = "/velmora.approval.v1.ApprovalService/"
        out.append((approval + "ListPending", "unary", "unknown", padded(pb.approval.ListPendingRequest(), size)))
        out.append((approval + "Decide", "unary", "unknown",
                    padded(pb.approval.DecideRequest(request_id="00000000-0000-4000-8000-000000000000",
                                                     decision=1), size)))
        out.append((approval + "WatchApprovals", "server_stream", "unknown",
                    padded(pb.approval.WatchApprovalsRequest(), size)))
        out.append(("/velmora.gateway.v1.InvalidationService/Subscribe", "bidi", "unknown",
                    padded(pb.invalidation.SubscribeRequest(velmora_id="desk",
                                                            initial=pb.invalidation.SubscribeInitial()), size)))
        topology = "/velmora.topology.v1.TopologyService/"
        did = self.agent.zezuz_id
        out.append((topology + "GetZezuzTree", "unary", "unknown", padded(pb.topology.GetZezuzTreeRequest(zezuz_id=did), size)))
        out.append((topology + "GetLineage", "unary", "unknown", padded(pb.topology.GetLineageRequest(zezuz_id=did), size)))
        out.append((topology + "GetTeamMembers", "unary", "unknown",
                    padded(pb.topology.GetTeamMembersRequest(team_id="red"), size)))
        out.append((topology + "ReportEdge", "unary", "unknown",
                    padded(pb.topology.ReportEdgeRequest(source_zezuz_id=did, target_zezuz_id=did, edge_type="calls",
                                                         metadata_json='{"a":' + "[" * 8 + "]" * 8 + "}"), size)))
        return out


class Pb:
    def __init__(self):
        from velmora.approval.v1 import approval_pb2
        from velmora.audit.v1 import audit_pb2
        from velmora.gateway.v1 import invalidation_pb2
        from velmora.policy.v1 import policy_pb2
        from velmora.secrets.v1 import secrets_pb2
        from velmora.topology.v1 import topology_pb2
        from velmora.zezuz.v1 import zezuz_pb2
        self.approval, self.audit, self.invalidation = approval_pb2, audit_pb2, invalidation_pb2
        self.policy, self.secrets, self.topology, self.zezuz = policy_pb2, secrets_pb2, topology_pb2, zezuz_pb2


def call_once(channel, kind, path, body, metadata):
    """Sends one call; returns (status text, seconds the stream stayed open or None, the stream's handle)."""
    import grpc
    try:
        if kind == "unary":
            channel.unary_unary(path)(body, metadata=metadata, timeout=600)
            return "OK", None
        if kind == "client_stream":
            channel.stream_unary(path)(iter([body]), metadata=metadata, timeout=600)
            return "OK", None
        if kind == "server_stream":
            stream = channel.unary_stream(path)(body, metadata=metadata, timeout=600)
            return "open", stream
        outgoing = queue.Queue()
        outgoing.put(body)

        def messages():
            while True:
                item = outgoing.get()
                if item is None:
                    return
                yield item
        stream = channel.stream_stream(path)(messages(), metadata=metadata, timeout=600)
        stream.outgoing = outgoing
        return "open", stream
    except grpc.RpcError as e:
        return "%s %s" % (e.code().name, (e.details() or "")[:60]), None


def run(binary, meter, args, pb):
    gw = Gateway(binary, meter=meter)
    rows = []
    try:
        channel = open_channel(gw.target)
        agent, token = register_agent(channel)
        metadata = ((TOKEN, token),)
        shapes = Shapes(pb, agent, token, args.size, channel).all()
        time.sleep(0.5)
        idle = gw.meter.held()
        for path, kind, name, body in shapes:
            method = path.rsplit("/", 1)[1]
            if args.methods and method not in args.methods:
                continue
            if args.shapes and name not in args.shapes:
                continue
            if callable(body):
                body = body()
            # What the last call holds has been given back (a loaded machine may still be decoding it).
            for _ in range(300):
                if gw.meter.held() <= idle + 4_000_000:
                    break
                time.sleep(0.1)
            time.sleep(0.3)
            before = gw.meter.reset()
            started = time.monotonic()
            status, stream = call_once(channel, kind, path, body, metadata)
            if stream is not None:
                try:
                    stream.initial_metadata()  # the stream has started: its operation has returned it
                except Exception:
                    pass
                time.sleep(5.0)  # a loaded machine may still be decoding the request
                kept = gw.meter.held() - before
                stream.cancel()
                if hasattr(stream, "outgoing"):
                    stream.outgoing.put(None)
                held = "the open stream holds %+.2f MB" % (kept / 1e6)
            else:
                time.sleep(0.3)
                held = "held after %+.2f MB" % ((gw.meter.held() - before) / 1e6)
            peak = gw.meter.peak() - before
            rows.append((method, name, len(body), status, peak, time.monotonic() - started))
            print("  %-16s %-9s %9d bytes  %-22s peak +%7.1f MB  %6.2f per byte  %s" %
                  (method, name, len(body), status[:22], peak / 1e6, peak / float(len(body)), held), flush=True)
        channel.close()
    finally:
        gw.stop()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--meter", default=default_meter(), help="the heap meter library (libvl_heap_meter.so)")
    parser.add_argument("--size", type=int, default=4194000)
    parser.add_argument("--methods", default="", help="comma-separated method names (default: all)")
    parser.add_argument("--shapes", default="", help="comma-separated shape names (default: all)")
    args = parser.parse_args()
    if not args.meter:
        raise SystemExit("no heap meter: build the release tree's vl_heap_meter or pass --meter")
    args.methods = set(filter(None, args.methods.split(",")))
    args.shapes = set(filter(None, args.shapes.split(",")))
    import tempfile
    stubs = tempfile.mkdtemp(prefix="vl-stubs-")
    generate_stubs(stubs)
    pb = Pb()
    summary = {}
    for binary in args.binaries:
        print("%s:" % binary, flush=True)
        for method, name, size, status, peak, _ in run(binary, args.meter, args, pb):
            worst = summary.setdefault((binary, method), (0.0, ""))
            if peak / float(size) > worst[0]:
                summary[(binary, method)] = (peak / float(size), name)
    print("worst growth per request byte, by method:")
    methods = sorted({m for _, m in summary})
    print("  %-16s " % "method" + " ".join("%-24s" % os.path.basename(os.path.dirname(os.path.dirname(b)) or b)
                                           for b in args.binaries))
    for method in methods:
        print("  %-16s " % method + " ".join("%6.2f %-17s" % summary.get((b, method), (0.0, "-"))
                                           for b in args.binaries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
