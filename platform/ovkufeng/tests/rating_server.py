#!/usr/bin/python3
"""Loopback stand-in of the file prevalence and cloud reputation services.

File prevalence: GET /rating answers a rating text that echoes what it was
asked: "rating=clean sha1=<SHA1> md5=<MD5> guid=<GUID> token=<TOKEN>
ids=<k=v;...>".
Cloud reputation, below any path prefix: GET .../status answers "OK";
.../query?sha1=<HEX> answers "1" for a SHA-1 given with --bad, else "0";
.../ptninfo answers "<--pattern-version> <size>"; .../bloom answers the
pattern (--pattern-size bytes).
Prints its port on the first line of stdout once it listens.

--tls CERT KEY   serve HTTPS with that certificate
--status N       answer every request with HTTP status N (empty body)
--bad SHA1       a SHA-1 the reputation service calls malicious (repeatable)
--pattern-version N, --pattern-size N   the reputation service's pattern
--hold           keep each answer open (sending a header line every 0.2 s)
                 until the process gets SIGUSR1
--hold-queries   the same for the reputation service's query answers only
--stall NAME     the reputation service's NAME answer (status, query, ptninfo,
                 bloom) sends its headers and the first half of its body,
                 then waits for SIGUSR1 before the rest (repeatable)
--stall-mark PATH  created once a stalled answer waits
--verdict-file PATH  each reputation query answers what PATH holds then
"""
import argparse
import http.server
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

released = threading.Event()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def hold(self):
        """Drips a header line every 0.2 s until SIGUSR1."""
        self.flush_headers()  # the status line goes out before the wait lines
        while not released.wait(0.2):
            self.wfile.write(b"X-Wait: 1\r\n")
            self.wfile.flush()

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if ARGS.status != 200:
            self.send_response(ARGS.status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        q = urllib.parse.parse_qs(url.query)
        name = url.path.rsplit("/", 1)[-1]
        if url.path != "/rating":
            answers = {
                "status": b"OK",
                "query": b"1" if q.get("sha1", [""])[0] in ARGS.bad else b"0",
                "ptninfo": ("%d %d" % (ARGS.pattern_version, ARGS.pattern_size)).encode(),
                "bloom": bytes(i & 0xff for i in range(ARGS.pattern_size)),
            }
            if name not in answers:
                self.send_error(404)
                return
            if name == "query" and ARGS.verdict_file:
                with open(ARGS.verdict_file, "rb") as f:
                    answers[name] = f.read()
            self.send_response(200)
            if ARGS.hold_queries and name == "query":
                self.hold()
            body = answers[name]
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if name in ARGS.stall:
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                if ARGS.stall_mark:
                    open(ARGS.stall_mark, "w").close()
                released.wait()
                body = body[len(body) // 2:]
            self.wfile.write(body)
            return
        ids = ";".join(
            "%s=%s" % (k[len("X-Identity-"):], v)
            for k, v in self.headers.items()
            if k.startswith("X-Identity-"))
        text = "rating=clean sha1=%s md5=%s guid=%s token=%s ids=%s" % (
            q.get("sha1", [""])[0], q.get("md5", [""])[0],
            self.headers.get("X-Machine-GUID", ""),
            self.headers.get("X-Auth-Token", ""), ids)
        body = text.encode()
        self.send_response(200)
        if ARGS.hold:
            self.hold()
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 512
    daemon_threads = True


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--hold", action="store_true")
    p.add_argument("--hold-queries", action="store_true")
    p.add_argument("--stall", action="append", default=[])
    p.add_argument("--stall-mark")
    p.add_argument("--verdict-file")
    p.add_argument("--bad", action="append", default=[])
    p.add_argument("--pattern-version", type=int, default=0)
    p.add_argument("--pattern-size", type=int, default=0)
    ARGS = p.parse_args()
    signal.signal(signal.SIGUSR1, lambda *_: released.set())
    if ":" in ARGS.host:
        Server.address_family = socket.AF_INET6
    server = Server((ARGS.host, ARGS.port), Handler)
    if ARGS.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
