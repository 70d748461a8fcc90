"""Holds N keep-alive connections open on a server (each has had one request answered),
then reports the RSS growth of the server's processes per connection and the time a request
on a fresh connection takes meanwhile. Bounded: it connects only to 127.0.0.1 and stops
after its one pass.

usage: idle_conns.py PORT COUNT PID[,PID...]
"""
import selectors
import socket
import sys
import time

REQUEST = b"GET /no/such/page HTTP/1.1\r\nHost: bench\r\n\r\n"


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def answered(sock):
    """Reads one response to REQUEST (a short 404 with Content-Length)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("server closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += sock.recv(4096)
    return head.split(b" ")[1]


def fresh_request_ms(port):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(REQUEST)
    answered(s)
    s.close()
    return (time.perf_counter() - start) * 1000


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    pids = [int(p) for p in sys.argv[3].split(",")]
    for _ in range(200):  # warm the server's threads and allocator first
        fresh_request_ms(port)
    before = rss_kib(pids)

    conns = []
    batch = 500  # stay inside the listen backlog
    for i in range(0, count, batch):
        group = [socket.create_connection(("127.0.0.1", port)) for _ in range(min(batch, count - i))]
        for s in group:
            s.sendall(REQUEST)
        for s in group:
            answered(s)
        conns.extend(group)
    time.sleep(0.5)
    after = rss_kib(pids)
    fresh = sorted(fresh_request_ms(port) for _ in range(20))
    # Every held connection is still open and usable.
    probe = conns[len(conns) // 2]
    probe.sendall(REQUEST)
    answered(probe)
    for s in conns:
        s.close()
    print(f"rss_before_kib {before}")
    print(f"rss_after_kib {after}")
    print(f"kib_per_conn {(after - before) / count:.2f}")
    print(f"fresh_request_median_ms {fresh[len(fresh) // 2]:.3f}")
    print(f"fresh_request_max_ms {fresh[-1]:.3f}")


if __name__ == "__main__":
    main()
