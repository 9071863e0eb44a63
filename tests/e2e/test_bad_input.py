"""Damaged or missing inputs end start-up with status 1 and a reason."""

import os
import unittest

from wox_am_harness import MAPPING_XML, DaemonTestCase, Foreground, encrypt_mapping


class BadInput(DaemonTestCase):
    def start_and_fail(self):
        d = Foreground(self.scratch)
        self.assertEqual(d.wait(), 1)
        log = self.scratch.log_text()
        self.assertNotIn("Change ZORB state ready done", log)
        return log

    def test_missing_mapping_file(self):
        os.unlink(self.scratch.path("feature_set_mapping.cfg"))
        log = self.start_and_fail()
        self.assertIn("feature_set_mapping.cfg", log)

    def test_damaged_mapping_file(self):
        for name, data in (("garbage", bytes(range(256)) * 8), ("empty", b""),
                           ("truncated", open(self.scratch.path("feature_set_mapping.cfg"), "rb").read()[:300])):
            with self.subTest(name):
                with open(self.scratch.path("feature_set_mapping.cfg"), "wb") as f:
                    f.write(data)
                open(self.scratch.log, "w").close()
                self.start_and_fail()

    def test_unreadable_mapping_file(self):
        path = self.scratch.path("feature_set_mapping.cfg")
        os.unlink(path)
        os.mkdir(path)  # unreadable as a file, even for root
        self.start_and_fail()

    def test_missing_module_library(self):
        with open(MAPPING_XML) as f:
            xml = f.read()
        xml = xml.replace('<Feature name="CORE">',
                          '<Feature name="CORE">\n<Module name="libzorb_no_such_module.so" id="0x118000"/>', 1)
        encrypt_mapping(xml, self.scratch.path("feature_set_mapping.cfg"))
        log = self.start_and_fail()
        self.assertIn("libzorb_no_such_module.so", log)
        self.assertIn("Init plugins failed, abort", log)

    def test_fips_mode_fails_where_the_mapping_cannot_be_deciphered(self):
        d = Foreground(self.scratch, ["-F"])
        self.assertEqual(d.wait(), 1)
        log = self.scratch.log_text()
        # No FIPS provider here: nothing serves the mapping's cipher.
        self.assertIn("[OSSL] fips_mode=1", log)
        self.assertIn("[OSSL] OSSL_PROVIDER_available(fips)=0", log)
        self.assertIn("Decrypt file feature_set_mapping.cfg failed", log)
        self.assertNotIn("Change ZORB state ready done", log)


if __name__ == "__main__":
    unittest.main()
