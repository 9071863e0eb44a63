"""wox_agent running a Lua application in the foreground."""

import os
import stat
import unittest

from wox_agent_harness import AgentTestCase, LUA_MODULE_DIR

APP = """
local M = {}
function M.init()
  local keys = {}
  for k in pairs(arg) do keys[#keys + 1] = k end
  table.sort(keys)
  for _, k in ipairs(keys) do print('arg', k, arg[k]) end
  print('name', dom:get('app.name'), dom0:get('app.log.name'))
  return tonumber(os.getenv('INIT_RC') or '0')
end
function M.main() print('main') return tonumber(arg[1] or '0') end
function M.shutdown() print('shutdown') return 0 end
return M
"""


class ForegroundRun(AgentTestCase):
    def test_arguments_and_exit_status(self):
        self.make_app("myapp", APP)
        done = self.run_agent(["-a", "myapp", "--", "0", "b"])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("arg\t-3\t" + self.exe, lines)
        self.assertIn("arg\t-2\t-a", lines)
        self.assertIn("arg\t-1\tmyapp", lines)
        self.assertIn("arg\t0\tmyapp", lines)
        self.assertIn("arg\t1\t0", lines)
        self.assertIn("arg\t2\tb", lines)
        self.assertIn("name\tmyapp\tmyapp", lines)
        self.assertEqual(lines[-2:], ["main", "shutdown"])
        # a non-zero main is the exit status and skips shutdown
        done = self.run_agent(["-a", "myapp", "--", "7"])
        self.assertEqual(done.returncode, 7)
        self.assertNotIn("shutdown", done.stdout)

    def test_default_name_and_program_path_argument(self):
        self.make_app("wox_agent", APP)
        done = self.run_agent(["--", "a", "b"])
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertIn("arg\t-1\t" + self.exe, lines)
        self.assertIn("arg\t0\twox_agent", lines)
        self.assertIn("arg\t1\ta", lines)
        self.assertIn("arg\t2\tb", lines)
        # without a workdir option: bin/work, owner only
        mode = stat.S_IMODE(os.stat(self.work).st_mode)
        self.assertEqual(mode, 0o700)
        # default-name mode traces the application by default
        self.assertIn("Trace: [Appl] Running app's Lua method 'main'", self.log_text("wox_agent"))

    def test_failing_init_stops_before_main(self):
        self.make_app("myapp", APP)
        os.environ["INIT_RC"] = "4"
        try:
            done = self.run_agent(["-a", "myapp"])
        finally:
            del os.environ["INIT_RC"]
        self.assertEqual(done.returncode, 4)
        self.assertNotIn("main", done.stdout.splitlines())

    def test_module_without_functions_runs_with_status_0(self):
        self.make_app("bare", "return {}")
        done = self.run_agent(["-a", "bare"])
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_missing_module_is_an_error(self):
        done = self.run_agent(["-a", "nothere"])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("module 'nothere' not found", done.stderr)

    def test_application_name_is_not_lua_code(self):
        # The name is quoted into the require call: it cannot end the string.
        done = self.run_agent(["-a", "x]]);os.exit(42);--"])
        self.assertNotEqual(done.returncode, 42)
        self.assertIn("not found", done.stderr)

    def test_unit_test_script_is_quoted(self):
        self.make_app("myapp", APP)
        self.make_archive(self.path("extra.woxe"), {
            "woxaunit.lua": "return function(p) print('UNIT:' .. p) return 0 end"})
        script = 'a")os.exit(9)--*'
        done = self.run_agent(["-a", "myapp", "-z", self.path("extra.woxe"), "-u", script])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("UNIT:" + script, done.stdout.splitlines())
        self.assertNotIn("main", done.stdout.splitlines())
        done = self.run_agent(["-a", "myapp", "-u", self.path("missing.lua")])
        self.assertIn(self.path("missing.lua") + ": not found", done.stderr)

    def test_settings_reach_the_document(self):
        self.make_app("show", """
            for _, k in ipairs{'app.trace', 'app.lua.path', 'app.plugins', 'k', 'app.mode.unittest',
                               'app.name.effective', 'app.name.effective.short', 'app.background',
                               'app.trace+', 'sqlite.config.pagesize', 'app.fulldump'} do
              print(k, dom:get(k))
            end
            return {}""")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "wox_agent.ini"), "w") as f:
            f.write("DumpLevel=2\nshow.Trace=Cmd\nsqlite.config.pagesize=4096\nsqlite.config.bad=x\n[group]\nTrace=no\n")
        done = self.run_agent(["-a", "show", "-t", "'Appl,Cmd'", "-p", "a,b",
                               "-l", "/x/@/?.lua;/y/?.lua", "-d", "k=b=c", "-U"])
        self.assertEqual(done.returncode, 0, done.stderr)
        values = dict(line.split("\t", 1) for line in done.stdout.splitlines())
        self.assertEqual(values["app.trace"], "Appl,Cmd")
        self.assertEqual(values["app.lua.path"], "/x/a/?.lua;/x/b/?.lua;/y/?.lua;/y/?.lua")
        self.assertEqual(values["app.plugins"], "a,b")
        self.assertEqual(values["k"], "b=c")
        self.assertEqual(values["app.mode.unittest"], "true")
        self.assertEqual(values["app.name.effective"], "wox_agent")
        self.assertEqual(values["app.name.effective.short"], "woxa")
        self.assertEqual(values["app.background"], "nil")
        self.assertEqual(values["app.trace+"], "Cmd")
        self.assertEqual(values["sqlite.config.pagesize"], "4096")
        self.assertEqual(values["app.fulldump"], "true")
        for bad in ("=x", "x"):
            done = self.run_agent(["-a", "show", "-d", bad])
            self.assertIn("Ignoring invalid domain variable specification '%s': expected name=value format"
                          % bad, done.stderr)
            self.assertEqual(done.returncode, 0)

    def test_rimo_names(self):
        rimo = self.path("rimo_agent")
        os.rename(self.exe, rimo)
        self.exe = rimo
        self.make_app("wox_agent", """print(dom:get('app.name'), dom:get('app.log.name'),
            dom:get('app.name.effective'), dom:get('app.name.effective.short')) return {}""")
        done = self.run_agent(["-a", "rimo_agent"])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[0], "wox_agent\trimo_agent\trimo_agent\trimoa")

    def test_archive_list(self):
        self.make_app("myapp", "return {}")
        ext = self.path("ext")
        os.makedirs(ext)
        os.makedirs(ext + "p")
        for name in ("b.woxe", "a.woxe", "c.txt"):
            self.make_archive(os.path.join(ext, name), {"m_" + name[0] + ".lua": "return 1"})
        self.make_archive(os.path.join(ext + "p", "z.woxe"), {"z.lua": "return 1"})
        done = self.run_agent(["-a", "myapp", "-e", "ext", "-t", "Appl",
                               "-z", "missing.woxe;nothing*.woxe"])
        self.assertEqual(done.returncode, 0, done.stderr)
        log = self.log_text("myapp")
        self.assertIn("Warning: missing.woxe: no matches", log)
        self.assertNotIn("nothing*.woxe: no matches", log)
        expected = ";".join([os.path.join(self.core, "myapp.woxe"), os.path.join(ext, "a.woxe"),
                             os.path.join(ext, "b.woxe"), os.path.join(ext + "p", "z.woxe")])
        self.assertIn("app.lua.zippath '%s' " % expected, log)

    def test_c_modules_through_cpath(self):
        self.make_app("mods", """
            local u = require 'update'
            require 'kolfa'
            print(u.toproduct('c3t4v1.5'), type(SLB.kolfa.getpkey))
            return {}""")
        done = self.run_agent(["-a", "mods", "-c", os.path.join(LUA_MODULE_DIR, "?.so")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "c3t4v1.5.0l-1p-1r-1o-1\tfunction")

    def test_fips_mode_needs_its_files(self):
        self.make_app("myapp", "return {}")
        os.makedirs(self.work)
        with open(os.path.join(self.work, "wox_agent.ini"), "w") as f:
            f.write("FIPSMode=1\n")
        done = self.run_agent(["-a", "myapp"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("Error: FIPS library doesn't exist", self.log_text("myapp"))
        os.makedirs(self.path("lib"))
        open(self.path("lib", "fips.so"), "w").close()
        done = self.run_agent(["-a", "myapp"])
        self.assertEqual(done.returncode, 1)
        self.assertIn("Error: FIPS configuration file doesn't exist", self.log_text("myapp"))
        with open(os.path.join(self.work, "wox_agent.ini"), "w") as f:
            f.write("FIPSMode=0\n")
        self.assertEqual(self.run_agent(["-a", "myapp"]).returncode, 0)

    def test_oversized_settings_file_is_ignored_and_logged(self):
        self.make_app("myapp", "return {}")
        os.makedirs(self.work)
        ini = os.path.join(self.work, "wox_agent.ini")
        with open(ini, "w") as f:
            f.write("FIPSMode=1\n; " + "x" * (1 << 20) + "\n")
        done = self.run_agent(["-a", "myapp"])
        # FIPSMode=1 was not taken, or the missing FIPS files would end the run
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Ignoring settings file %s: larger than 1048576 bytes" % ini, self.log_text("myapp"))

    def test_application_name_with_a_slash_is_refused(self):
        done = self.run_agent(["-a", "../escaped"])
        self.assertEqual(done.returncode, 255)
        self.assertIn("Invalid application name '../escaped'", done.stderr)
        self.assertFalse(os.path.exists(self.path("escaped.log")))

    def test_bad_command_line(self):
        done = self.run_agent(["--nosuch"])
        self.assertEqual(done.returncode, 255)
        self.assertIn("Usage:", done.stderr)
        done = self.run_agent(["-h"])
        self.assertEqual(done.returncode, 0)
        self.assertIn("comma delimited list of plugins to enable.", done.stdout)


if __name__ == "__main__":
    unittest.main()
