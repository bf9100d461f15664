#!/usr/bin/python3
"""What a gateway keeps for reported edges, and the largest delegation tree without a team a client can read.

    bench/registry/topology_bounds.py BINARY [BINARY ...] [--edges N] [--children N] [--rounds R]

For each round, each binary in turn (alternating), fresh gateways are started (gRPC on a Unix socket, a temporary
home, one allow-all policy) and driven through Python grpcio:

    edges     one agent reports --edges edges (default 2,000) to another, each with 4 KiB of metadata of one shape
              (a string, empty objects, empty arrays, one-digit numbers), one gateway per shape; printed: the
              growth of the resident memory per edge (VmRSS after the edges minus before, after 50 edges of warm-up)
    tree      a root agent without a team (then one in team t1, for comparison) registers, then children of it
              with every text at its bound register (a challenge and a registration each) until --children (default
              1,000) have been tried, refused ones included; the tree's answer is read by a client with gRPC's
              default limits (4 MiB) every 100 children and at the end; printed: the children taken, the first
              refusal and how many were refused, how many default reads succeeded, the largest answer a default
              client read, and the final answer's status and size (the size as a client without limits reads it)
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
from gateway_process import Gateway  # noqa: E402
from stubs import generate_stubs  # noqa: E402
POLICY = 'version: "1"\nscope: global\ntools:\n  "*":\n    allow: true\n'
BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
SHAPES = {
    "string": '"' + "m" * 4094 + '"',
    "empty objects": "[" + ",".join(["{}"] * 1365) + "]",
    "empty arrays": "[" + ",".join(["[]"] * 1365) + "]",
    "one-digit numbers": "[" + ",".join(["7"] * 2047) + "]",
}



def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def start_gateway(binary):
    return Gateway(binary, policy=POLICY, prefix="vl-topology-", start_seconds=60)


class Agents:
    """Registers agents through the lifecycle service, each with a key of its own."""

    def __init__(self, channel):
        from velmora.zezuz.v1 import zezuz_pb2_grpc
        self.lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)

    def register(self, org, team, name="agent", parent=None, reason=None, tool=None):
        import grpc
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        from velmora.common.v1 import common_pb2
        from velmora.zezuz.v1 import zezuz_pb2
        did = "did:key:z6Mk" + "".join(BASE58[b % 58] for b in os.urandom(40))
        who = common_pb2.ZezuzId(org_id=org, team_id=team, zezuz_id=did)
        key = Ed25519PrivateKey.generate()
        public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()
        nonce = self.lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=who, public_key=public_hex),
                                                timeout=30).nonce
        request = zezuz_pb2.RegisterRequest(zezuz_id=who, name=name, public_key=public_hex, registration_nonce=nonce,
                                            possession_proof=key.sign(nonce))
        if parent is not None:
            request.parent_zezuz_id = parent
        if reason is not None:
            request.delegation_reason = reason
        if tool is not None:
            request.spawned_by_tool = tool
        try:
            r = self.lifecycle.Register(request, timeout=30)
        except grpc.RpcError as e:
            return None, "%s %s" % (e.code().name, e.details())
        key_hex = hashlib.sha256(("%s/%s/%s" % (org, team, did)).encode()).digest()[:16].hex()
        return {"did": did, "hex": key_hex, "auth": (("x-vl-credential-token", r.credential_token),)}, "OK"


def edges_per_shape(binary, shape, count):
    import grpc
    from velmora.topology.v1 import topology_pb2, topology_pb2_grpc
    gw = start_gateway(binary)
    try:
        with grpc.insecure_channel(gw.target) as channel:
            agents = Agents(channel)
            reporter, _ = agents.register("acme", "red")
            target, _ = agents.register("acme", "red")
            topology = topology_pb2_grpc.TopologyServiceStub(channel)
            request = topology_pb2.ReportEdgeRequest(source_zezuz_id=reporter["hex"], target_zezuz_id=target["hex"],
                                                     edge_type="calls", metadata_json=SHAPES[shape])

            def report(n):
                for _ in range(n):
                    topology.ReportEdge(request, metadata=reporter["auth"], timeout=30)

            report(50)
            time.sleep(0.5)
            before = rss_mb(gw.proc.pid)
            report(count)
            time.sleep(0.5)
            after = rss_mb(gw.proc.pid)
            return "%.1f KB per edge (%.1f MB -> %.1f MB)" % ((after - before) * 1024.0 / count, before, after)
    finally:
        gw.stop()


def largest_tree(binary, most, team):
    import grpc
    from velmora.topology.v1 import topology_pb2, topology_pb2_grpc
    gw = start_gateway(binary)
    try:
        with grpc.insecure_channel(gw.target) as channel:
            agents = Agents(channel)
            root, status = agents.register("acme", team, name="n" * 256, reason="r" * 4096, tool="s" * 256)
            if root is None:
                return "root refused: " + status
            request = topology_pb2.GetZezuzTreeRequest(zezuz_id=root["hex"])
            stub = topology_pb2_grpc.TopologyServiceStub(channel)
            reads, read_ok, largest, failure = 0, 0, 0, "none"

            def read_default():
                nonlocal reads, read_ok, largest, failure
                reads += 1
                try:
                    answer = stub.GetZezuzTree(request, metadata=root["auth"], timeout=120)
                    read_ok += 1
                    largest = max(largest, answer.ByteSize())
                    return "OK %d bytes" % answer.ByteSize()
                except grpc.RpcError as e:
                    failure = "%s %s" % (e.code().name, e.details())
                    return failure

            taken, refused, refusal = 0, 0, "none"
            for n in range(most):
                if n % 100 == 0:
                    read_default()
                child, status = agents.register("acme", team, name="n" * 256, parent=root["did"], reason="r" * 4096,
                                                tool="s" * 256)
                if child is None:
                    refused += 1
                    if refusal == "none":
                        refusal = status
                else:
                    taken += 1
            final = read_default()
            options = [("grpc.max_receive_message_length", -1)]
            with grpc.insecure_channel(gw.target, options=options) as unlimited:
                try:
                    answer = topology_pb2_grpc.TopologyServiceStub(unlimited).GetZezuzTree(
                        request, metadata=root["auth"], timeout=120)
                    size = "%d bytes" % answer.ByteSize()
                except grpc.RpcError as e:
                    size = "%s %s" % (e.code().name, e.details())
            return ("%d children taken, %d refused (first: %s); default client read %d of %d answers, the largest "
                    "%d bytes (a failure: %s); final answer %s, a default client: %s" %
                    (taken, refused, refusal, read_ok, reads, largest, failure, size, final))
    finally:
        gw.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--edges", type=int, default=2000)
    parser.add_argument("--children", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=1)
    args = parser.parse_args()
    args.binaries = [os.path.abspath(b) for b in args.binaries]  # each gateway runs in its own home
    stubs = tempfile.mkdtemp(prefix="vl-topology-stubs-")
    try:
        generate_stubs(stubs)
        for round_ in range(args.rounds):
            print("round %d (load %.1f)" % (round_ + 1, os.getloadavg()[0]), flush=True)
            for shape in SHAPES:
                print("  edges, 4 KiB of %s (%d bytes):" % (shape, len(SHAPES[shape])), flush=True)
                for binary in args.binaries:
                    print("    %s: %s" % (binary, edges_per_shape(binary, shape, args.edges)), flush=True)
            for team in ("", "t1"):
                print("  tree %s, every text at its bound:" % ("in team t1" if team else "without a team"), flush=True)
                for binary in args.binaries:
                    print("    %s: %s" % (binary, largest_tree(binary, args.children, team)), flush=True)
    finally:
        shutil.rmtree(stubs, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
