"""The road's corpus check without a VM: the booted copy's on-boot script
prints a tree's snapshot on the console, the road reads it back and the
corpus tool compares it with the source's."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).parents[2])) / "tools" / "migration"))

import live_workload  # noqa: E402
import road_corpus  # noqa: E402


class BootedCopySnapshot(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="road-corpus-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.tree = self.work / "data" / "road-corpus"
        (self.tree / "a").mkdir(parents=True)
        (self.tree / "a" / "file").write_bytes(os.urandom(5000))
        os.link(self.tree / "a" / "file", self.tree / "linked")
        (self.tree / os.fsdecode(b"latin1-\xe9t\xe9")).write_text("non-UTF-8 name\n")
        with open(self.tree / "sparse", "wb") as file:
            file.truncate(64 << 20)
            file.write(b"head")
        self.tool = road_corpus.corpus_tool()

    def console(self):
        listing = self.work / "dirs"
        listing.write_text(f"{self.tree}\n")
        env = dict(os.environ, ROAD_CORPUS_LIST=str(listing), ROAD_CORPUS_TOOL=str(road_corpus.CORPUS_TOOL),
                   ROAD_BIN=str(self.work / "no-bin"))
        done = subprocess.run([str(live_workload.GUEST / "on-boot")], env=env, capture_output=True, timeout=120)
        self.assertEqual(b"", done.stderr)
        # As the serial console carries it: CR LF, a kernel line between.
        text = done.stdout.decode("utf-8", "surrogateescape").replace("\n", "\r\n")
        lines = text.split("\r\n")
        lines.insert(3, "[   12.5] EXT4-fs (vdb): mounted filesystem")
        return "\r\n".join(lines)

    def test_the_printed_snapshot_equals_the_tree_and_shows_a_change(self):
        source = self.tool.snapshot(str(self.tree))
        copies = road_corpus.snapshots_in(live_workload.copy_lines(self.console()))
        self.assertEqual([str(self.tree)], list(copies))
        self.assertEqual([], self.tool.compare(source, copies[str(self.tree)]))

        # A hard link that did not arrive as one.
        os.unlink(self.tree / "linked")
        shutil.copy2(self.tree / "a" / "file", self.tree / "linked")
        copies = road_corpus.snapshots_in(live_workload.copy_lines(self.console()))
        differences = self.tool.compare(source, copies[str(self.tree)])
        self.assertTrue(any(d.startswith("linked: link_group") for d in differences), differences)

    def test_a_damaged_snapshot_is_named(self):
        lines = live_workload.copy_lines(self.console())
        damaged = [line[:-4] + "AAAA" if line.startswith("| ") else line for line in lines]
        with self.assertRaisesRegex(ValueError, "snapshot of .*road-corpus does not decode"):
            road_corpus.snapshots_in(damaged)
        self.assertEqual({}, road_corpus.snapshots_in([line for line in lines if line != "snapshot-end"]))


if __name__ == "__main__":
    unittest.main()
