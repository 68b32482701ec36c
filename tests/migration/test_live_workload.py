"""The migration road's live workload without a VM: its writers churn a
temporary tree while the real rsync copies it, the before-last-sync hook
stops them (systemctl faked), a last rsync follows, and the road's checks
judge the copy; the checks' own cases as tables."""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).parents[2])) / "tools" / "migration"))

import live_workload as lw  # noqa: E402

GUEST = lw.GUEST


def tree_listing(root):
    """Every entry below ROOT with its type, mode and content."""
    listing = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(directory, name)
            info = path.lstat()
            content = path.read_bytes() if stat.S_ISREG(info.st_mode) else b""
            listing[str(path.relative_to(root))] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), content)
    return listing


class WorkloadAgainstRsync(unittest.TestCase):
    """The writers as the road's source runs them, copied by rsync while
    they write; the hook stops them with a systemctl that signals them."""

    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="road-workload-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src = self.work / "src"
        self.records = self.work / "records"
        (self.src / "data").mkdir(parents=True)
        (self.src / "var" / "log").mkdir(parents=True)
        self.db = self.src / "var" / "lib" / "road-db" / "road.db"
        self.writers = {}
        # systemctl stop: SIGTERM to each named writer's processes (its
        # session, as systemd signals a unit's control group), then wait
        # for it, as systemd stops a unit.
        fake = self.work / "bin"
        fake.mkdir()
        (fake / "systemctl").write_text(
            "#!/bin/bash\n[[ $1 == stop ]] || exit 2\nshift\nfor unit; do\n"
            f"  pid=$(cat {self.work}/pids/${{unit%.service}} 2>/dev/null) || continue\n"
            "  kill -TERM -- \"-$pid\"\n"
            # Ended once gone or a zombie (the test reaps its children).
            "  while read -r _ _ state _ </proc/$pid/stat 2>/dev/null && [[ $state != Z ]]; do sleep 0.05; done\n"
            "done\n")
        (fake / "systemctl").chmod(0o755)
        (self.work / "pids").mkdir()
        self.env = dict(os.environ, PATH=f"{fake}:{os.environ['PATH']}", ROAD_RECORDS=str(self.records),
                        ROAD_DB=str(self.db), ROAD_BIN=str(GUEST))

    def start(self, unit, argv):
        process = subprocess.Popen([str(GUEST / argv[0])] + argv[1:], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, start_new_session=True)
        self.writers[unit] = process
        (self.work / "pids" / unit).write_text(str(process.pid))
        self.addCleanup(self.end, process)

    @staticmethod
    def end(process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        process.stderr.close()

    def rsync(self, dest):
        # The agent's flags that matter here; 24 (vanished) is expected
        # while the churn runs.
        done = subprocess.run(["rsync", "-aHAX", "--delete", "--numeric-ids", f"{self.src}/", f"{dest}/"],
                              capture_output=True, text=True)
        return done.returncode

    def test_copies_during_the_workload_then_after_the_hook_are_whole(self):
        counts = {tree: self.work / f"{tree}.counts" for tree in ("data", "var")}
        self.start("road-churn-data", ["road-churn", str(self.src / "data" / "churn"), "150", str(counts["data"])])
        self.start("road-churn-var", ["road-churn", str(self.src / "var" / "lib" / "road-churn"), "150",
                                      str(counts["var"])])
        self.start("road-log", ["road-log", str(self.src / "var" / "log" / "road-app.log")])
        self.start("road-db", ["road-db-writer", str(self.db)])
        dest = self.work / "dest"
        statuses = []
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            statuses.append(self.rsync(dest))
        self.assertTrue(set(statuses) <= {0, 23, 24}, statuses)

        hook = subprocess.run([str(GUEST / "before-last-sync"), "task-1"], env=self.env, capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(0, hook.returncode, hook.stderr + hook.stdout)
        for unit, process in self.writers.items():
            self.assertIsNotNone(process.poll(), f"{unit} still runs after the hook")
            self.assertEqual(0, process.returncode, f"{unit}: {process.stderr.read()}")
        self.assertEqual([("before-last-sync", ("task-1",))], lw.hook_calls((self.records / "calls").read_text()))
        at_hook = lw.parse_db_report((self.records / "db-at-hook").read_text())
        self.assertEqual("ok", at_hook["integrity"])
        self.assertGreaterEqual(at_hook["max"], 30)  # a row every 100 ms for 6 s and more

        self.assertEqual(0, self.rsync(dest))
        self.assertEqual(tree_listing(self.src), tree_listing(dest))
        self.assertEqual([], lw.rate_problems({tree: path.read_text() for tree, path in counts.items()}))

        # The after hook starts the writer again: the source goes on past
        # the hook's row, the copy does not.
        fake = Path(self.env["PATH"].split(":")[0])
        (fake / "systemd-run").write_text(f"#!/bin/bash\nshift 3\nexec \"$@\" >/dev/null 2>&1 </dev/null &\n"
                                          f"echo $! >{self.work}/pids/road-db-again\n")
        (fake / "systemd-run").chmod(0o755)
        after = subprocess.run([str(GUEST / "after-last-sync"), "task-1", "copied"], env=self.env, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(0, after.returncode, after.stderr)
        again = int((self.work / "pids" / "road-db-again").read_text())
        self.addCleanup(lambda: subprocess.run(["kill", str(again)], capture_output=True))
        time.sleep(1)
        os.kill(again, signal.SIGTERM)
        while Path(f"/proc/{again}").exists() and Path(f"/proc/{again}/stat").read_text().split()[2] != "Z":
            time.sleep(0.05)

        def report(db):
            done = subprocess.run([str(GUEST / "road-db-report"), str(db)], capture_output=True, text=True)
            return lw.parse_db_report(done.stdout)

        copied_db = dest / self.db.relative_to(self.src)
        self.assertEqual([], lw.db_problems(report(copied_db), at_hook))
        self.assertEqual([f"the copy holds rows after the hook's last row {at_hook['max']} "
                          f"(up to {report(self.db)['max']})"], lw.db_problems(report(self.db), at_hook))
        self.assertEqual([("before-last-sync", ("task-1",)), ("after-last-sync", ("task-1", "copied"))],
                         lw.hook_calls((self.records / "calls").read_text()))

        # What the booted copy prints on its console, read back.
        on_boot = subprocess.run([str(GUEST / "on-boot")], env=dict(self.env, ROAD_DB=str(copied_db)),
                                 capture_output=True, text=True, timeout=30)
        console = "[    3.1] kernel line\r\n" + on_boot.stdout.replace("\n", "\r\n") + "CORVANE-VM-READY\r\n"
        self.assertEqual([], lw.db_problems(lw.parse_db_report("\n".join(lw.copy_lines(console))), at_hook))

    def test_a_hook_whose_writer_cannot_be_stopped_fails(self):
        fake = Path(self.env["PATH"].split(":")[0])
        (fake / "systemctl").write_text("#!/bin/bash\necho 'Failed to stop road-db.service' >&2\nexit 1\n")
        hook = subprocess.run([str(GUEST / "before-last-sync"), "task-1"], env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertNotEqual(0, hook.returncode)
        self.assertFalse((self.records / "db-at-hook").exists())

    def test_a_hook_without_a_database_fails(self):
        hook = subprocess.run([str(GUEST / "before-last-sync"), "task-1"], env=self.env, capture_output=True,
                              text=True, timeout=30)
        self.assertNotEqual(0, hook.returncode)
        self.assertEqual("road-db: missing\n", (self.records / "db-at-hook").read_text())


class Checks(unittest.TestCase):
    def test_db_problems(self):
        hook = {"integrity": "ok", "rows": 50, "min": 1, "max": 50}
        cases = [
            ("whole", {"integrity": "ok", "rows": 50, "min": 1, "max": 50}, hook, []),
            ("a row after the hook", {"integrity": "ok", "rows": 51, "min": 1, "max": 51}, hook,
             ["the copy holds rows after the hook's last row 50 (up to 51)"]),
            ("the newest rows lost (the WAL left behind)", {"integrity": "ok", "rows": 42, "min": 1, "max": 42},
             hook, ["the copy lacks rows committed before the hook returned (42 of 50)"]),
            ("a gap", {"integrity": "ok", "rows": 49, "min": 1, "max": 50}, hook,
             ["the copy's rows are not 1 to 50: 49 rows from 1"]),
            ("the first rows lost", {"integrity": "ok", "rows": 40, "min": 11, "max": 50}, hook,
             ["the copy's rows are not 1 to 50: 40 rows from 11"]),
            ("torn", {"integrity": "***_in_database_main_***", "rows": 50, "min": 1, "max": 50}, hook,
             ["the copy's database fails its integrity check: ***_in_database_main_***"]),
            ("no database in the copy", {"missing": True}, hook, ["the booted copy has no database"]),
            ("no report from the copy", None, hook, ["the booted copy printed no database report"]),
            ("no record at the hook", {"integrity": "ok", "rows": 1, "min": 1, "max": 1}, None,
             ["the hook recorded no sound database: None"]),
            ("an empty database at the hook", {"integrity": "ok", "rows": 0, "min": 0, "max": 0},
             {"integrity": "ok", "rows": 0, "min": 0, "max": 0},
             ["the source's database had no row when the hook stopped its writer"]),
        ]
        for name, copy, at_hook, want in cases:
            with self.subTest(name):
                self.assertEqual(want, lw.db_problems(copy, at_hook))

    def test_parse_db_report(self):
        cases = [
            ("road-db: integrity=ok rows=3 min=1 max=3\n", {"integrity": "ok", "rows": 3, "min": 1, "max": 3}),
            ("noise\n  road-db: missing \n", {"missing": True}),
            ("road-db: integrity=Error:_database_disk_image_is_malformed rows= min= max=\n", None),
            ("", None),
        ]
        for text, want in cases:
            with self.subTest(text):
                self.assertEqual(want, lw.parse_db_report(text))

    def test_a_torn_database_reads_as_failing_its_check(self):
        work = Path(tempfile.mkdtemp(prefix="road-db-"))
        self.addCleanup(shutil.rmtree, work)
        db = work / "road.db"
        subprocess.run(["sqlite3", str(db), "CREATE TABLE rows (n INTEGER PRIMARY KEY, at TEXT, filler BLOB);"
                        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<2000) "
                        "INSERT INTO rows SELECT n, 'x', randomblob(300) FROM c;"], check=True)
        with open(db, "r+b") as file:
            file.seek(3 * 4096)
            file.write(os.urandom(4096))
        report = subprocess.run([str(GUEST / "road-db-report"), str(db)], capture_output=True, text=True).stdout
        parsed = lw.parse_db_report(report)
        self.assertTrue(parsed is None or parsed.get("integrity") != "ok", report)

    def test_rates(self):
        self.assertEqual((1500, 10.0), lw.parse_counts("ops 1500 seconds 10.000\n"))
        self.assertIsNone(lw.parse_counts("ops many"))
        self.assertEqual([], lw.rate_problems({"/data": "ops 1500 seconds 10.0", "/var": "ops 1000 seconds 10"}))
        self.assertEqual(["/data: 999 operations in 10.0 s, below 100 a second", "/var: no churn counts ('')"],
                         lw.rate_problems({"/data": "ops 999 seconds 10.0", "/var": ""}))

    def test_copy_lines(self):
        console = ("ROAD-COPY stray\r\nROAD-COPY begin\r\nROAD-COPY road-db: missing\r\n"
                   "[    4.2] random: crng init done\r\nROAD-COPY end\r\nCORVANE-VM-READY\r\n")
        self.assertEqual(["road-db: missing"], lw.copy_lines(console))
        self.assertIsNone(lw.copy_lines("ROAD-COPY begin\r\nROAD-COPY road-db: missing\r\n"))
        self.assertIsNone(lw.copy_lines("CORVANE-VM-READY\r\n"))

    def test_error_reports(self):
        def record(seq, status, messages=""):
            sub = [{"name": "incrementing", "err_msg_english": messages}]
            return {"seq": seq, "operation": "heartbeat",
                    "body": json.dumps({"task_info": {"status": status, "sub_task": sub}})}
        records = [record(1, "syncing"), record(2, "error", "rsync: 23"), {"seq": 3, "operation": "register",
                                                                             "body": "{}"},
                   {"seq": 4, "operation": "heartbeat", "body": "not json"}, record(5, "last_syncing")]
        self.assertEqual(["#2 heartbeat: error (rsync: 23)"], lw.error_reports(records))

    def test_install_script_writes_root_owned_files_others_cannot_change(self):
        work = Path(tempfile.mkdtemp(prefix="road-install-"))
        self.addCleanup(shutil.rmtree, work)
        hook = work / "agent" / "hooks" / "before-last-sync"
        script = lw.install_script([(str(hook), "0755", b"#!/bin/sh\nexit 0\n"),
                                    (str(work / "sbin" / "odd name"), "0700", bytes(range(256)))])
        subprocess.run(["bash", "-s"], input=script.encode(), check=True)
        self.assertEqual(b"#!/bin/sh\nexit 0\n", hook.read_bytes())
        self.assertEqual(bytes(range(256)), (work / "sbin" / "odd name").read_bytes())
        for path, mode in ((hook, 0o755), (hook.parent, 0o755), (work / "sbin" / "odd name", 0o700)):
            info = path.stat()
            self.assertEqual((0, 0, mode), (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)), path)

    def test_the_comparison_leaves_out_what_the_writers_change_and_nothing_else(self):
        import migrate
        running = {tree: [p for t, p, _ in lw.RUNNING_EXCLUDES if t == tree] for tree in ("/", "/data")}
        after = [p for t, p, _ in lw.AFTER_EXCLUDES if t == "/"]
        cases = [("/data", "/churn/new/b12-3", True), ("/data", "/churn/moved", True), ("/data", "/churn", False),
                 ("/data", "/d00/f000", False), ("/", "/var/lib/road-churn/moved/b1-0", True),
                 ("/", "/var/log/road-app.log", True), ("/", "/var/log/road-app.log.1", True),
                 ("/", "/var/log/syslog", False), ("/", "/var/lib/road-db/road.db-wal", True),
                 ("/", "/var/lib/road-dbx", False), ("/", "/var/lib/road/keep.txt", False)]
        for tree, path, left_out in cases:
            with self.subTest(path):
                self.assertEqual(left_out, migrate.excluded(path, running[tree]))
        self.assertTrue(migrate.excluded("/var/lib/road-db/road.db", after))
        self.assertFalse(migrate.excluded("/var/lib/road-churn/new/b1-0", after))
        self.assertFalse(migrate.excluded("/var/log/road-app.log", after))

    def test_every_guest_file_exists_and_every_writer_is_stopped_by_the_hook(self):
        for path, mode, local in lw.guest_files("/opt/corvane-agent"):
            self.assertTrue(local.is_file(), local)
            self.assertTrue(os.access(local, os.X_OK), local)
        hook = (GUEST / "before-last-sync").read_text()
        for unit, _ in lw.UNITS:
            self.assertIn(f"{unit}.service", hook)


if __name__ == "__main__":
    unittest.main()
