#!/usr/bin/env python3
"""A strict stand-in for the migration console, for tests and the demo.

Usage: console_sim.py --scenario FILE --state-dir DIR [--host 127.0.0.1]
       [--port N] [--tls-cert CERT --tls-key KEY] [--expect-host HOST]

Writes DIR/port once listening, appends one JSON line per agent request to
DIR/requests.jsonl, serves admin requests on DIR/admin.sock, and ends cleanly
on SIGTERM or SIGINT. README.md beside this file describes it all.
"""

import argparse
import json
import os
import signal
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from server import Simulator, log  # noqa: E402


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Simulated migration console.")
    parser.add_argument("--scenario", required=True, help="scenario JSON file")
    parser.add_argument("--state-dir", required=True, help="directory for port, requests.jsonl, admin.sock")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--tls-cert", help="server certificate (PEM); with --tls-key serves TLS")
    parser.add_argument("--tls-key", help="server private key (PEM)")
    parser.add_argument("--expect-host", help="the Host value agent requests must carry")
    arguments = parser.parse_args(argv)
    if bool(arguments.tls_cert) != bool(arguments.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return arguments


def main(argv):
    arguments = parse_arguments(argv)
    try:
        with open(arguments.scenario, encoding="utf-8") as handle:
            scenario = json.load(handle)
        tls_context = None
        if arguments.tls_cert:
            tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls_context.load_cert_chain(arguments.tls_cert, arguments.tls_key)
        simulator = Simulator(scenario, arguments.state_dir, arguments.host, arguments.port,
                              tls_context, arguments.expect_host)
    except (OSError, ValueError, ssl.SSLError) as error:
        log("cannot start: %s" % error)
        return 2
    signal.set_wakeup_fd(simulator.wake_fd)
    for signal_number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signal_number, lambda *_: simulator.request_stop())
    simulator.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
