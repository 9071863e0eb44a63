"""A cloud server that is slow to give its pattern information holds no
one else: the staged wox_am with cloud reputation on against a local server
whose status answers at once and whose pattern information answers only
after 55 s (the cloud's server check asks for it after each good status
check). While the check waits for it:

- a configuration (request 1) that changes the server list answers once
  its own work is done, not when the server answers;
- another machine's configuration (request 2), and
- another machine's plain manual scan, each answer as they do otherwise.

The server's delay is real; the test ends it when it is done, so the test
takes seconds. A request that waits for the server is told from one that is
merely slow by ANSWER_BOUND.
"""

import http.server
import os
import threading

from e2e_support import manual_scan_vm_body
from test_clean_truth import CleanTruth, global_body
from test_restart_queue import Asked
from wox_am_harness import wait_until

# The pattern information's delay: below the handler's own minute.
PATTERN_INFO_DELAY = 55
ANSWER_BOUND = 10
PLAIN_FILES = 20
PASS = 1


class SlowPatternInfoServer(http.server.ThreadingHTTPServer):
    """Status "ok" at once, every digest clean ("0"), and the pattern
    information only after PATTERN_INFO_DELAY seconds or once released."""
    daemon_threads = True

    def __init__(self):
        self.asked = threading.Event()
        self.released = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                if handler.path.endswith("ptninfo"):
                    self.asked.set()
                    self.released.wait(PATTERN_INFO_DELAY)
                    body = b"0 0"
                elif "query?sha1=" in handler.path:
                    body = b"0"
                elif handler.path.endswith("status"):
                    body = b"ok"
                else:
                    handler.send_error(404)
                    return
                try:
                    handler.send_response(200)
                    handler.send_header("Content-Length", str(len(body)))
                    handler.end_headers()
                    handler.wfile.write(body)
                except OSError:
                    pass  # the daemon gave the answer up

            def log_message(handler, *args):
                pass

        super().__init__(("127.0.0.1", 0), Handler)


class SlowCloud(CleanTruth):
    test_a_clean_answers_0_only_for_a_file_that_is_clean = None

    def setUp(self):
        super().setUp()
        self.slow = SlowPatternInfoServer()
        threading.Thread(target=self.slow.serve_forever, daemon=True).start()
        self.addCleanup(self.slow.server_close)
        self.addCleanup(self.slow.shutdown)
        self.addCleanup(self.slow.released.set)

    def test_a_slow_pattern_information_holds_no_configuration_and_no_scan(self):
        tree = self.scratch.path("plain")
        os.mkdir(tree)
        for i in range(PLAIN_FILES):
            with open(os.path.join(tree, "plain%02d.txt" % i), "wb") as f:
                f.write(b"nothing to find here %d\n" % i)
        self.start()
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.slow.server_address[1]
        self.assertEqual(c.ask(1, seq=1, body=global_body(url))[1], 0)
        scanner = b"vm-plain-scanner"
        self.assertEqual(c.ask(2, seq=2, body=manual_scan_vm_body(tree, PASS), vm=scanner)[1], 0)
        self.assertTrue(self.slow.asked.wait(60), "the server check asked for the pattern information")

        changed = Asked(c, 1, 3, body=global_body(url + "other/"))
        changed.start()
        machine = Asked(c, 2, 4, body=manual_scan_vm_body(tree, PASS), vm=b"vm-other-machine")
        machine.start()
        ends = len(self.end_lines(scanner))
        scan = Asked(c, 4, 5, vm=scanner)
        scan.start()
        for asked, what in ((changed, "the configuration changing the server list"),
                            (machine, "another machine's configuration"), (scan, "the scan request")):
            self.assertTrue(asked.done.wait(ANSWER_BOUND), what + " waited for the server")
            self.assertEqual(asked.answer, 0, what)
        end = wait_until(lambda: self.end_lines(scanner)[ends:], "the scan's end line", ANSWER_BOUND)[0]
        self.assertFalse(self.slow.released.is_set())
        self.assertEqual(end.split(b"|")[:2], [b"9002", b"1"], end)
        self.assertEqual(int(end.split(b"|")[5]), PLAIN_FILES, end)
        self.slow.released.set()
        self.stop()
