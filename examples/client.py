#!/usr/bin/python3
"""A minimal agent talking to a running gateway (`make run`).

It registers itself with a fresh Ed25519 key (RequestChallenge, then Register
with the nonce signed by the key), then asks CheckAction whether it may call a
tool, once for an allowed tool and once for one the example policy denies.

    /usr/bin/python3 examples/client.py                   # 127.0.0.1:50051
    /usr/bin/python3 examples/client.py unix:/tmp/vl.sock  # a --socket gateway

Needs Debian's python3-grpcio, python3-protobuf and python3-cryptography, and
protoc with grpc_python_plugin (all installed by scripts/bootstrap). The
Python stubs are generated from proto/ into a temporary directory at start.
"""

import os
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def generate_stubs(out_dir):
    """protoc --python_out and --grpc_out for every .proto file of the project."""
    protos = []
    for base, _, files in os.walk(os.path.join(ROOT, "proto")):
        protos += [os.path.join(base, f) for f in files if f.endswith(".proto")]
    subprocess.run(["protoc", "-I" + os.path.join(ROOT, "proto"), "--python_out=" + out_dir,
                    "--grpc_out=" + out_dir, "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin"] + protos,
                   check=True)
    sys.path.insert(0, out_dir)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:50051"
    with tempfile.TemporaryDirectory() as stubs:
        generate_stubs(stubs)
        import grpc
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        from velmora.common.v1 import common_pb2
        from velmora.policy.v1 import policy_pb2, policy_pb2_grpc
        from velmora.zezuz.v1 import zezuz_pb2, zezuz_pb2_grpc

        channel = grpc.insecure_channel(target)
        lifecycle = zezuz_pb2_grpc.ZezuzLifecycleServiceStub(channel)
        policy = policy_pb2_grpc.PolicyServiceStub(channel)

        # An agent is named by organisation, team and its own did:key DID (base58btc after "did:key:z").
        base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
        me = common_pb2.ZezuzId(org_id="example-org", team_id="example-team",
                                zezuz_id="did:key:z6Mk" + "".join(base58[b % 58] for b in os.urandom(40)))
        key = Ed25519PrivateKey.generate()
        public_hex = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex()

        # 1. Ask for a single-use nonce bound to this agent and key (valid 30 s).
        challenge = lifecycle.RequestChallenge(zezuz_pb2.ChallengeRequest(zezuz_id=me, public_key=public_hex),
                                               timeout=10)
        # 2. Register, proving possession of the key by signing the nonce.
        registered = lifecycle.Register(zezuz_pb2.RegisterRequest(
            zezuz_id=me, name="example agent", framework="python", version="1",
            public_key=public_hex, registration_nonce=challenge.nonce,
            possession_proof=key.sign(challenge.nonce)), timeout=10)
        token = registered.credential_token
        print("registered %s, credential token %s…" % (me.zezuz_id, token[:8]))

        # 3. Before acting, ask the gateway. The credential token travels in the request.
        for tool in ("read_file", "delete_everything"):
            request = policy_pb2.CheckActionRequest(
                zezuz_id=me, credential_token=token, trace_id=uuid.uuid4().hex,
                action_type=1,  # a number of the agent's own; the gateway only records it
                context=policy_pb2.ActionContext(tool_call=policy_pb2.ToolCallContext(
                    tool_name=tool, args_json=b'{"path": "README.md"}')))
            answer = policy.CheckAction(request, timeout=30)
            print("%-18s -> %s %s" % (tool, policy_pb2.Decision.Name(answer.decision), answer.reason))


if __name__ == "__main__":
    main()
