#!/usr/bin/python3
"""Sends one unary call of raw request bytes over python3-grpcio, from a process of its own (so that the test process
holds only the gateway's memory). Usage: raw_call_client.py <target> <method path> <request file> <response file>
<deadline seconds> [<credential token> [<calls> [<seconds between calls>]]]. Writes the answer's bytes to the response
file and prints the status ("OK", or the code's name and the details) on one line; with a number of calls, sends that
many on one channel, at once or one every so many seconds, and prints one line for each. A token "-" sends none."""

import sys
import time

import grpc


def main():
    target, path, request_file, response_file, deadline = sys.argv[1:6]
    metadata = (("x-vl-credential-token", sys.argv[6]),) if len(sys.argv) > 6 and sys.argv[6] != "-" else None
    calls = int(sys.argv[7]) if len(sys.argv) > 7 else 1
    spacing = float(sys.argv[8]) if len(sys.argv) > 8 else 0.0
    with open(request_file, "rb") as f:
        body = f.read()
    options = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    with grpc.insecure_channel(target, options=options) as channel:
        method = channel.unary_unary(path)
        futures = []
        for i in range(calls):
            if i > 0 and spacing > 0:
                time.sleep(spacing)
            futures.append(method.future(body, timeout=float(deadline), metadata=metadata))
        answer = None
        for future in futures:
            try:
                answer = future.result()
                print("OK")
            except grpc.RpcError as e:
                print("%s %s" % (e.code().name, e.details()))
    if calls == 1 and answer is not None:
        with open(response_file, "wb") as f:
            f.write(answer)
    return 0


if __name__ == "__main__":
    sys.exit(main())
