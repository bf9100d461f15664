#!/usr/bin/python3
"""Sends one unary call of raw request bytes over python3-grpcio, from a process of its own (so that the test process
holds only the gateway's memory). Usage: raw_call_client.py <target> <method path> <request file> <response file>
<deadline seconds>. Writes the answer's bytes to the response file and prints the status ("OK", or the code's name and
the details) on one line."""

import sys

import grpc


def main():
    target, path, request_file, response_file, deadline = sys.argv[1:6]
    with open(request_file, "rb") as f:
        body = f.read()
    options = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    with grpc.insecure_channel(target, options=options) as channel:
        try:
            answer = channel.unary_unary(path)(body, timeout=float(deadline))
        except grpc.RpcError as e:
            print("%s %s" % (e.code().name, e.details()))
            return 0
    with open(response_file, "wb") as f:
        f.write(answer)
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
