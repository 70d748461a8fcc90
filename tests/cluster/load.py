#!/usr/bin/env python3
"""A steady load of ordinary page requests, one line per request in a log.

  load.py --address 192.0.2.2 --host news.example.org --cafile CA --paths FILE --out LOG
          [--workers 3] [--rate 30] [--max-seconds 900]

Each worker keeps one kept-alive HTTPS connection and asks for its share of the paths of FILE
in turn (worker n the paths n, n + WORKERS, ...), so that all workers together start about RATE
requests a second and go through FILE once per round. Each request appends
"START END STATUS PATH AGAIN" (seconds since the epoch; STATUS 0 for a failed connection or a
reply that did not arrive; AGAIN 1 when a kept-alive connection had been closed before the
request, which then went again on a new one) to LOG. The load stops on SIGTERM or SIGINT, or
by itself after MAX_SECONDS.
"""

import argparse
import http.client
import signal
import socket
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, default=443)
    parser.add_argument("--host", required=True)
    parser.add_argument("--cafile", required=True)
    parser.add_argument("--paths", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--rate", type=float, default=30)
    parser.add_argument("--max-seconds", type=float, default=900)
    args = parser.parse_args()

    with open(args.paths) as f:
        paths = [line.strip() for line in f if line.strip()]
    if not paths:
        sys.exit("no paths to ask for")
    context = ssl.create_default_context(cafile=args.cafile)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    out = open(args.out, "a", buffering=1)
    lock = threading.Lock()
    deadline = time.time() + args.max_seconds
    interval = args.workers / args.rate

    class Connection(http.client.HTTPSConnection):
        # The name is the site's, for the certificate; the address is the balancer's.
        def connect(self):
            sock = socket.create_connection((args.address, args.port), self.timeout)
            self.sock = context.wrap_socket(sock, server_hostname=args.host)

    def worker(n):
        conn = None
        i = n
        next_start = time.time() + interval * n / args.workers
        while not stop.is_set() and time.time() < deadline:
            pause = next_start - time.time()
            if pause > 0 and stop.wait(pause):
                break
            next_start = max(next_start + interval, time.time())
            path = paths[i % len(paths)]
            i += args.workers
            start = time.time()
            status = 0
            again = 0
            for attempt in range(2):
                reused = conn is not None
                try:
                    if conn is None:
                        conn = Connection(args.host, args.port, timeout=30)
                    conn.request("GET", path, headers={"Accept-Encoding": "gzip"})
                    response = conn.getresponse()
                    response.read()
                    status = response.status
                    if response.getheader("Connection", "").lower() == "close":
                        conn.close()
                        conn = None
                    break
                except (OSError, http.client.HTTPException) as e:
                    if conn is not None:
                        conn.close()
                    conn = None
                    # As browsers do: a kept-alive connection that the balancer closed before
                    # any reply is no failure; the request goes again on a new one.
                    if not (reused and isinstance(e, http.client.RemoteDisconnected)):
                        break
                    again = 1
            with lock:
                out.write(f"{start:.6f} {time.time():.6f} {status} {path} {again}\n")
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
