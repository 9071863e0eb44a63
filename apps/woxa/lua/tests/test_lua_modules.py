"""The update and kolfa modules as the real lua5.2 interpreter loads them.

Environment (set by the build): LUA_MODULE_DIR (update.so, kolfa.so),
FP_PROTECT (the tool that makes protected blocks).
"""

import os
import shutil
import subprocess
import tempfile
import unittest

MODULE_DIR = os.environ["LUA_MODULE_DIR"]
FP_PROTECT = os.environ["FP_PROTECT"]
PATIENCE = 120


def lua(code, cwd=None):
    env = dict(os.environ, LUA_CPATH=os.path.join(MODULE_DIR, "?.so"), LUA_PATH="")
    if os.environ.get("LUA_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["LUA_PRELOAD"]
    done = subprocess.run(["lua5.2", "-e", code], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=PATIENCE)
    if done.returncode != 0:
        raise AssertionError("lua5.2 failed: " + done.stderr)
    return done.stdout


def quote(text):
    return "[==[" + text + "]==]"


SOURCE_INI = """[All_Product]
P1=3,1,-1,-1,-1,-1,1,0,0,0
[PATTERN]
C1=P1,3,4,1,-1,-1,-1,1234567,0,0,0,tolvi_1234567.zip
C2=P1,3,0x40000010,-1,-1,-1,-1,12345,0,0,0,fennix_12345.zip
C3=P1,22,2213,-1,-1,-1,-1,2,5100,0,0,woxru_2_51.zip
[ENGINE]
C4=P1,2,0x48000132,-1,-1,-1,-1,12,5000,1003,0,engine_12_5_1003.zip
"""
PACKAGES = ["tolvi_1234567.zip", "fennix_12345.zip", "woxru_2_51.zip", "engine_12_5_1003.zip"]
# The older package tree (server.ini, packages/) sharing the local repository's directory: what
# the prune after a good copy removes.
AU_INI = "[PATTERN]\nC1=P1,3,4,1,-1,-1,-1,1,0,0,0,tolvi_0000001.zip\n"
AU_PACKAGES = ["tolvi_0000001.zip", "engine_11_0.zip", "old_merged.zip"]


class UpdateModule(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lua_update.")
        self.src = os.path.join(self.dir, "src")
        os.makedirs(os.path.join(self.src, "components"))
        with open(os.path.join(self.src, "catalog.ini"), "w") as f:
            f.write(SOURCE_INI)
        for name in PACKAGES:
            with open(os.path.join(self.src, "components", name), "wb") as f:
                f.write(name.encode() * 100)
        self.local = os.path.join(self.dir, "local")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_update(self, body):
        return lua("u = require 'update'; u.startup(); SRC = %s; LOCAL = %s\n%s"
                   % (quote(self.src), quote(self.local), body))

    def packages(self):
        d = os.path.join(self.local, "components")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def plant_au_tree(self):
        os.makedirs(os.path.join(self.local, "packages"), exist_ok=True)
        with open(os.path.join(self.local, "server.ini"), "w") as f:
            f.write(AU_INI)
        for name in AU_PACKAGES:
            with open(os.path.join(self.local, "packages", name), "w") as f:
                f.write(name)

    def au_packages(self):
        d = os.path.join(self.local, "packages")
        return sorted(os.listdir(d)) if os.path.isdir(d) else []

    def au_ini(self):
        with open(os.path.join(self.local, "server.ini")) as f:
            return f.read()

    def test_status_functions(self):
        out = lua("""
            u = require 'update'
            print(u.startup()) print(u.startup())
            print(u.get_mode())
            print(u.set_mode(1)) print(u.get_mode())
            print(u.set_mode(5)) print(u.get_mode())
            print(u.set_mode('1')) print(u.get_mode())
            print(u.ok('3'), u.ok(3), u.ok(0), u.ok('x'), u.ok(2.5), u.ok(nil))
            local v, st, text = u.version() print(v.string, v.revision, st, text)
            print(u.shutdown()) print(u.shutdown())
        """)
        self.assertEqual(out.splitlines(), [
            "true\t1\tSuccess", "true\t2\tRelay already started",
            "true\t0\t2\ttrue\t2\tRelay already started",
            "true\t2\tRelay already started", "true\t1\t3\ttrue\t2\tRelay already started",
            "true\t2\tRelay already started", "true\t1\t3\ttrue\t2\tRelay already started",
            "true\t2\tRelay already started", "true\t1\t3\ttrue\t2\tRelay already started",
            "true\ttrue\tfalse\tfalse\tfalse\tfalse",
            "1.4.2\t0\t1\tSuccess",
            "true\t1\tSuccess", "nil\t-1\tRelay not started"])

    def test_ids_tables_and_errors(self):
        out = lua("""
            u = require 'update'
            local c = u.tocomponent('c3t4') print(c.klass, c.type, c.language, c.platform, c.region, c.oem, c.version)
            c = u.tocomponent('c3t4v1.5l1') print(c.name, c.extract, c.version, c.friendly)
            print(u.tocomponent('c3t4l-10'))
            print(u.toproduct('c3t4v1.5'))
            for _, id in ipairs{'c3t4v1.123456', 'c3t4l1p2r3o4l5', 'c3x4', 'c3t4q1', 42} do
              print(select(2, pcall(u.tocomponent, id)))
            end
        """)
        self.assertEqual(out.splitlines(), [
            "3\t4\t-1\t-1\t-1\t-1\t0.000.00",
            "c3t4l1p-1r-1o-1\tc3t4v1.5000.0l1p-1r-1o-1\t1.5\ttolvi_english",
            "nil",
            "c3t4v1.5.0l-1p-1r-1o-1",
            "bad argument #1 to 'u.tocomponent' (minor version too large)",
            "bad argument #1 to 'u.tocomponent' (too many fields)",
            "bad argument #1 to 'u.tocomponent' (invalid product type)",
            "bad argument #1 to 'u.tocomponent' (invalid field)",
            "bad argument #1 to 'u.tocomponent' (expected product id string)"])

    def test_list_gives_the_information_table_and_never_prunes(self):
        out = self.run_update("""
            local info, st, text = u.list(SRC, 'c3t1', nil)
            print(st, text, #info)
            for i = 1, #info do print(i, info[i].name, info[i].version, info[i].friendly) end
            print(info.tolvi_english.extract, info.fennix_da6.version, info.woxru.version)
            local none, st2, text2 = u.list(LOCAL, 'c3t1')
            print(none, st2, text2)
        """)
        lines = out.splitlines()
        self.assertEqual(lines[0], "1\tSuccess\t5")
        self.assertEqual(lines[1], "1\tc3t1v1.0.0l-1p-1r-1o-1\t1\tnil")
        self.assertEqual(lines[2], "2\tc3t4l1p-1r-1o-1\t12.345.67\ttolvi_english")
        self.assertEqual(lines[3], "3\tc3t1073741840l-1p-1r-1o-1\t123.45\tfennix_da6")
        self.assertEqual(lines[4], "4\tc22t2213l-1p-1r-1o-1\t2.510\twoxru")
        self.assertEqual(lines[5], "5\tc2t1207959858l-1p-1r-1o-1\t12.500.1003\tnil")
        self.assertEqual(lines[6], "c3t4v1234567.0.0l1p-1r-1o-1\t123.45\t2.510")
        self.assertEqual(lines[7], "nil\t-5\tNot a repository")
        self.assertTrue(os.path.exists(os.path.join(self.src, "components", "engine_12_5_1003.zip")))

    def test_everything_copies_with_events_then_prunes(self):
        self.plant_au_tree()
        out = self.run_update("""
            local seen = {}
            local info, st = u.everything(LOCAL, {'c3t1'}, {{url = 'file://' .. SRC}}, {
              downloadbegin = function(e) seen[#seen + 1] = e.type .. ':' .. e.information return true end,
              downloadend = function(e) seen[#seen + 1] = e.type .. ':' .. e.total end,
              maxbandwidth = 100, buildpatch = true})
            print(st, #info)
            print(table.concat(seen, ' '))
        """)
        lines = out.splitlines()
        self.assertEqual(lines[0], "1\t5")
        self.assertEqual(lines[1], "downloadbegin:tolvi_1234567.zip downloadbegin:fennix_12345.zip "
                                   "downloadbegin:woxru_2_51.zip downloadbegin:engine_12_5_1003.zip "
                                   "downloadend:4")
        # the copy stays; the older tree was pruned: long non-merged names went,
        # server.ini emptied
        self.assertEqual(self.packages(), sorted(PACKAGES))
        self.assertEqual(self.au_packages(), ["old_merged.zip"])
        self.assertEqual(self.au_ini(), "[PATTERN]\n\n[ENGINE]\n\n[All_Product]\n\n")

    def test_drivers_keep_the_repository_on_failure_and_the_copy_on_success(self):
        copied = {
            "everything": sorted(PACKAGES),
            "patterns": ["fennix_12345.zip", "tolvi_1234567.zip", "woxru_2_51.zip"],
            "patternsExceptTolvi": ["fennix_12345.zip", "woxru_2_51.zip"],
        }
        unreachable = os.path.join(self.dir, "no_such_source")
        for driver, expected in copied.items():
            for source, status in (("unreachable", "-8"), ("good", "1")):
                with self.subTest(driver=driver, source=source):
                    shutil.rmtree(self.local, ignore_errors=True)
                    # a repository holding a relay copy and an older tree
                    self.run_update("u.everything(LOCAL, 'c3t1', SRC, {au = true})")
                    self.plant_au_tree()
                    url = self.src if source == "good" else unreachable
                    out = self.run_update("print((select(2, u.%s(LOCAL, 'c3t1', %s))))"
                                          % (driver, quote(url)))
                    self.assertEqual(out.strip(), status)
                    self.assertEqual(self.packages(), sorted(PACKAGES))
                    if source == "unreachable":
                        self.assertEqual(self.au_packages(), sorted(AU_PACKAGES))
                        self.assertEqual(self.au_ini(), AU_INI)
                    else:
                        self.assertEqual(self.au_packages(), ["old_merged.zip"])
                    # what the driver copied is listed by the repository itself
                    listed = self.run_update("""
                        local info = u.list(LOCAL, 'c3t1')
                        for i = 2, #info do print(info[i].name) end""")
                    self.assertEqual(len(listed.split()), len(PACKAGES))
                    # and a repository that only held this copy keeps exactly it
                    shutil.rmtree(self.local)
                    if source == "good":
                        self.run_update("u.%s(LOCAL, 'c3t1', SRC)" % driver)
                        self.assertEqual(self.packages(), expected)

    def test_a_copy_whose_later_package_is_missing_keeps_every_listed_package(self):
        self.run_update("u.everything(LOCAL, 'c3t1', SRC, {au = true})")
        self.plant_au_tree()
        before = sorted(os.listdir(self.local))
        # a newer source: the pattern package is there, the engine package is not
        newer = (SOURCE_INI.replace("1234567,0,0,0,tolvi_1234567", "1234568,0,0,0,tolvi_1234568")
                 .replace("1003,0,engine_12_5_1003", "1004,0,engine_12_5_1004"))
        with open(os.path.join(self.src, "catalog.ini"), "w") as f:
            f.write(newer)
        with open(os.path.join(self.src, "components", "tolvi_1234568.zip"), "w") as f:
            f.write("newer pattern")
        out = self.run_update("""
            print((select(2, u.everything(LOCAL, 'c3t1', SRC))))
            local info = u.list(LOCAL, 'c3t1')
            print(#info - 1)
            print(u.extract(LOCAL, 'c2t1207959858', LOCAL .. '/../out'))
            print(u.extract(LOCAL, 'c3t4l1', LOCAL .. '/../out'))
        """)
        self.assertEqual(out.splitlines(), ["-6", "4", "true\t1\tSuccess", "true\t1\tSuccess"])
        # nothing new beside what the catalogue names, and no prune after a failed copy
        self.assertEqual(self.packages(), sorted(PACKAGES))
        self.assertEqual(sorted(os.listdir(self.local)), before)
        self.assertEqual(self.au_packages(), sorted(AU_PACKAGES))

    def test_au_option_keeps_and_removeau_option_is_the_keep_function(self):
        self.plant_au_tree()
        self.run_update("u.everything(LOCAL, 'c3t1', SRC, {au = true})")
        self.assertEqual(self.packages(), sorted(PACKAGES))
        self.assertEqual(self.au_packages(), sorted(AU_PACKAGES))
        out = self.run_update("""
            local asked = {}
            u.everything(LOCAL, 'c3t1', SRC, {removeau = function(path)
              asked[#asked + 1] = path:match('[^/]+$') return path:find('engine') ~= nil end})
            table.sort(asked) print(table.concat(asked, ' '))
        """)
        self.assertEqual(out.strip(), "engine_11_0.zip tolvi_0000001.zip")
        self.assertEqual(self.au_packages(), ["engine_11_0.zip", "old_merged.zip"])
        self.assertEqual(self.packages(), sorted(PACKAGES))

    def test_selective_copies(self):
        self.run_update("print(u.patterns(LOCAL, 'c3t1', SRC, {au = true}))")
        self.assertEqual(self.packages(), ["fennix_12345.zip", "tolvi_1234567.zip", "woxru_2_51.zip"])
        shutil.rmtree(self.local)
        self.run_update("u.patternsExceptTolvi(LOCAL, 'c3t1', SRC, {au = true})")
        self.assertEqual(self.packages(), ["fennix_12345.zip", "woxru_2_51.zip"])
        shutil.rmtree(self.local)
        out = self.run_update("""
            local info, st = u.components(LOCAL, 'c3t1', SRC, nil)
            print(info and #info, st)
            info, st = u.components(LOCAL, 'c3t1', SRC, nil, {'c2t1207959858'})
            print(#info, info[2].name)
        """)
        self.assertEqual(out.splitlines(), ["0\t1", "2\tc2t1207959858l-1p-1r-1o-1"])
        self.assertEqual(self.packages(), ["engine_12_5_1003.zip"])

    def test_argument_and_option_errors(self):
        out = self.run_update("""
            local function try(...)
              print((select(2, pcall(...)):gsub("^bad argument #(%d) to '[^']*'", "bad argument #%1")))
            end
            try(u.list, 42)
            try(u.list, LOCAL, 42)
            try(u.list, LOCAL, 'c3x1')
            try(u.list, LOCAL, 'c3t1', 42)
            try(u.list, LOCAL, 'c3t1', {'x'})
            try(u.list, LOCAL, 'c3t1', nil, 5)
            try(u.list, LOCAL, 'c3t1', nil, {[1] = true})
            try(u.list, LOCAL, 'c3t1', nil, {download = 1})
            try(u.list, LOCAL, 'c3t1', nil, {buildpatch = 1})
            try(u.list, LOCAL, 'c3t1', nil, {keepcount = 'x'})
            try(u.list, LOCAL, 'c3t1', nil, {au = 1})
            try(u.list, LOCAL, 'c3t1', nil, {removeau = 1})
            try(u.list, LOCAL, 'c3t1', nil, {unknown = 1})
            try(u.list, LOCAL, 'c3t1', nil, {bogus = 1})
            try(u.extract, LOCAL, 'c3t4', 5)
            try(u.extract, LOCAL, 'c3', '/tmp')
            try(u.removeau, 5)
            try(u.removeau, LOCAL, 5)
        """)
        self.assertEqual(out.splitlines(), [
            "bad argument #1 (expected repository path)",
            "expected products", "invalid product type", "expected sources", "expected sources",
            "not a table of options", "options must be named", "download must be a function",
            "buildpatch must be a boolean", "keepcount must be a integer", "au must be boolean",
            "removeau must be a function", "unknown must be a function", "bogus is not a valid option",
            "bad argument #3 (expected destination directory)",
            "bad argument #2 (invalid product type)",
            "bad argument #1 (expected repository path)",
            "bad argument #2 (expected function)"])
        # every context was closed: the semaphore file is gone again
        self.assertFalse(os.path.exists("/dev/shm/sem.zumrelay"))

    def test_extract_and_removeau(self):
        out = self.run_update("""
            u.everything(LOCAL, 'c3t1', SRC, {au = true})
            print(u.extract(LOCAL, u.tocomponent('c3t4l1'), LOCAL .. '/out'))
            print(u.extract(LOCAL, 'c9t9', LOCAL .. '/out'))
            print(u.removeau('/nonexistent/repo'))
        """)
        self.assertEqual(out.splitlines(), ["true\t1\tSuccess", "nil\t-7\tNo such component",
                                            "nil\t/nonexistent/repo is not a repository"])
        self.assertTrue(os.path.exists(os.path.join(self.local, "out", "tolvi_1234567.zip")))
        self.plant_au_tree()
        pk = os.path.join(self.local, "packages")
        for name in ("short.zip", "abcdef.zip", "long_name_merged.zip", "long_name_x.zip", "long_name.txt"):
            open(os.path.join(pk, name), "w").close()
        out = self.run_update("print(u.removeau(LOCAL .. '/'))")
        self.assertEqual(out.strip(), "true")
        self.assertEqual(self.au_packages(),
                         ["abcdef.zip", "long_name.txt", "long_name_merged.zip", "old_merged.zip", "short.zip"])
        self.assertEqual(self.packages(), sorted(PACKAGES))

    def test_sources_with_and_without_proxies(self):
        out = self.run_update("""
            local info, st = u.list(LOCAL, 'c3t1', {
              {url = SRC, proxy = {type = 1, host = 'proxy.example', port = 8080, user = 'u', password = 'p'}},
              {url = SRC, proxy = {type = 0}}, {url = SRC}})
            print(st, #info)
            print(u.list(LOCAL, 'c3t1', {}))
        """)
        self.assertEqual(out.splitlines(), ["1\t5", "nil\t-5\tNot a repository"])


class KolfaModule(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="lua_kolfa.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def protect(self, data, *args):
        return subprocess.run([FP_PROTECT] + list(args), input=data, capture_output=True,
                              check=True, timeout=PATIENCE).stdout

    def make_key(self, passphrase=None):
        args = ["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", self.path("key.pem")]
        if passphrase is not None:
            args += ["-aes-256-cbc", "-pass", "pass:" + passphrase]
        subprocess.run(args, check=True, capture_output=True, timeout=PATIENCE)
        with open(self.path("key.pem")) as f:
            return f.read()

    def public_of(self, passphrase=None):
        args = ["openssl", "pkey", "-in", self.path("key.pem"), "-pubout"]
        if passphrase is not None:
            args += ["-passin", "pass:" + passphrase]
        return subprocess.run(args, check=True, capture_output=True, text=True, timeout=PATIENCE).stdout

    def getpkey(self, pem):
        with open(self.path("input.pem"), "w") as f:
            f.write(pem)
        return lua("""
            require 'kolfa'
            local f = assert(io.open(%s)) local pem = f:read('*a') f:close()
            local key, called, flag = SLB.kolfa.getpkey(pem)
            if not key then print('nil') return end
            print(getmetatable(key).__class, key:type(), called, flag)
            io.write(key:publicPem())
        """ % quote(self.path("input.pem")))

    def test_read_unprotects_blocks(self):
        with open(self.path("block"), "wb") as f:
            f.write(self.protect(b"plain\x00bytes", "-f", "1"))
        out = lua("""
            local k = require 'kolfa'
            local f = io.open(%s, 'rb') local data = f:read('*a') f:close()
            local plain, flag = k.read(data)
            print(#plain, (plain:gsub('%%z', '0')), flag)
            print(k.read('not protected'))
            print(k.read(''))
            print(select(2, pcall(k.read, 42)))
        """ % quote(self.path("block")))
        self.assertEqual(out.splitlines(), ["11\tplain0bytes\ttrue", "nil", "nil",
                                            "bad argument #1 to '?' (Binary data expected)"])

    def test_key_with_protected_pass_phrase_matches_openssl(self):
        pem = self.make_key("s3cret phrase")
        vendor = self.protect(b"s3cret phrase", "-q", "-f", "1").decode()
        other = "-----BEGIN OTHER THING-----\nAAAA\n-----END OTHER THING-----\n"
        for text in (other + vendor + pem, pem + vendor, other + pem + vendor):
            out = self.getpkey(text)
            first, rest = out.split("\n", 1)
            self.assertEqual(first, "SLB.ssl.EvpPkey\tRSA\ttrue\ttrue")
            self.assertEqual(rest, self.public_of("s3cret phrase"))

    def test_vendor_block_versions(self):
        pem = self.make_key("pw")
        self.assertEqual(self.getpkey(pem + self.protect(b"pw", "-q", "-V", "2").decode()), "nil\n")
        out = self.getpkey(pem + self.protect(b"pw", "-q", "-V", "1").decode())
        self.assertTrue(out.startswith("SLB.ssl.EvpPkey\tRSA\ttrue\tfalse\n"), out)
        self.assertEqual(self.getpkey(pem + self.protect(b"wrong", "-q").decode()), "nil\n")

    def test_without_vendor_block(self):
        pem = self.make_key()
        out = self.getpkey(pem)
        first, rest = out.split("\n", 1)
        self.assertEqual(first, "SLB.ssl.EvpPkey\tRSA\tfalse\tfalse")
        self.assertEqual(rest, self.public_of())
        # an encrypted key with nothing to unprotect: asked, refused, no crash
        self.assertEqual(self.getpkey(self.make_key("pw")), "nil\n")
        out = lua("require 'kolfa' print(select(2, pcall(SLB.kolfa.getpkey, {})))")
        self.assertEqual(out.strip(), "bad argument #1 to '?' (PEM-encoded private key expected)")

    def test_keys_are_collected_by_lua(self):
        pem = self.make_key()
        with open(self.path("input.pem"), "w") as f:
            f.write(pem)
        out = lua("""
            require 'kolfa'
            local f = io.open(%s) local pem = f:read('*a') f:close()
            for i = 1, 200 do local k = SLB.kolfa.getpkey(pem) end
            collectgarbage() collectgarbage()
            print('ok')
        """ % quote(self.path("input.pem")))
        self.assertEqual(out.strip(), "ok")


if __name__ == "__main__":
    unittest.main()
