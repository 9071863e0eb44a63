"""A server list the cloud handler refuses never leaves the server it
replaces in use: the staged wox_am with cloud reputation on and a local
server that calls every digest malicious; a configuration (request 1) whose
server list names a server that cannot be used (a port out of range, a
negative port, an unclosed IPv6 bracket, a scheme other than HTTP(S)) is
either answered with an error, or the next scan asks the old server nothing
and detects nothing by its verdicts (no server in use: queries fail open).
"""

import os

from test_clean_truth import CLOUD_ONLY, CleanTruth, global_body

REFUSED = ("http://127.0.0.1:70000/", "http://127.0.0.1:-1/", "http://[::1/", "ftp://127.0.0.1/")


class RefusedServers(CleanTruth):
    test_a_clean_answers_0_only_for_a_file_that_is_clean = None

    def cloud_scan(self, c, seq, vm, tree):
        """Scans a tree holding one file that only the cloud calls
        malicious; whether it was detected."""
        with open(os.path.join(tree, "cloud_only.bin"), "wb") as f:
            f.write(b"left " + CLOUD_ONLY + b" right\n")
        return "cloud_only.bin" in self.scan(c, seq, vm, tree, False, False)

    def test_a_refused_server_list_leaves_no_old_server_in_use(self):
        self.start()
        c = self.client()
        url = "http://127.0.0.1:%d/" % self.cloud.server_address[1]
        vm = b"vm-cloud-servers"
        tree = self.scratch.path("tree")
        os.mkdir(tree)
        seq = 1
        for refused in REFUSED:
            with self.subTest(server_list=refused):
                self.assertEqual(c.ask(1, seq=seq, body=global_body(url))[1], 0)
                before = self.cloud.queries
                self.assertTrue(self.cloud_scan(c, seq + 1, vm, tree), "the cloud server's verdict was not taken")
                self.assertGreater(self.cloud.queries, before)
                answer = c.ask(1, seq=seq + 3, body=global_body(refused))[1]
                if answer == 0:
                    asked = self.cloud.queries
                    detected = self.cloud_scan(c, seq + 4, vm, tree)
                    self.assertEqual(self.cloud.queries, asked, "the removed server was asked")
                    self.assertFalse(detected, "a verdict of the removed server was taken")
                    self.assertIn("no Nubra server in use, queries fail open", self.scratch.log_text())
            seq += 6
        self.stop()
