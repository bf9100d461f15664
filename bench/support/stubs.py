"""Python stubs of the gateway's protocol, for the measurement scripts under bench/, and the two pieces of the wire
encoding the scripts use to write messages by hand (ones the generated classes would refuse to build).

    sys.path.insert(0, os.path.join(ROOT, "bench", "support"))
    from stubs import field, generate_stubs, varint
"""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def generate_stubs(out_dir):
    """protoc --python_out and --grpc_out for every .proto file of the project into `out_dir`, which is then
    importable (`from velmora.policy.v1 import policy_pb2`)."""
    protos = []
    for base, _, files in os.walk(os.path.join(ROOT, "proto")):
        protos += [os.path.join(base, f) for f in files if f.endswith(".proto")]
    subprocess.run(["protoc", "-I" + os.path.join(ROOT, "proto"), "--python_out=" + out_dir,
                    "--grpc_out=" + out_dir, "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin"] + protos,
                   check=True)
    sys.path.insert(0, out_dir)


def varint(n):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(tag, payload):
    """A length-delimited field: its key, the payload's length and the payload."""
    return varint(tag << 3 | 2) + varint(len(payload)) + payload
