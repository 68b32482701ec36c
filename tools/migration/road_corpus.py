"""The fidelity corpus on the migration road's source: the corpus tool
(tools/fidelity/corpus.py) makes it on a data disk and under "/" before the
full copy and changes it before the last round (links broken and made,
flags, ACLs, attributes); the booted copy prints its snapshot on the
console (the test-bed init runs /etc/corvane-testbed/on-boot) and the road
compares it strictly with the source's snapshot after the end.

The road's own tree comparison leaves the corpus out: it hashes whole
files, and the corpus holds files of hundreds of GB that are nearly all
holes; the corpus tool reads only their data.
"""

import base64
import gzip
import importlib.util
import json
import zlib
from pathlib import Path

import live_workload

CORPUS_TOOL = Path(__file__).resolve().parents[1] / "fidelity" / "corpus.py"
GUEST_TOOL = "/usr/local/lib/road/corpus.py"
# The corpus's place in each copied tree.
PLACES = [("/data", "/road-corpus"), ("/", "/var/lib/road-corpus")]
DIRS = [tree.rstrip("/") + below for tree, below in PLACES]
# The list of corpus directories the booted copy snapshots.
LIST_FILE = "/etc/corvane-testbed/road-corpus-dirs"
COMPARE_EXCLUDES = [(tree, below, "the fidelity corpus, compared by the corpus tool") for tree, below in PLACES] + \
    [(tree, below + "/**", "the fidelity corpus, compared by the corpus tool") for tree, below in PLACES]


def corpus_tool():
    """The corpus tool as a module (its compare)."""
    spec = importlib.util.spec_from_file_location("corpus", CORPUS_TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def snapshots_in(lines):
    """The corpus snapshots the booted copy printed (copy_lines' lines):
    {directory: snapshot}. Each is "snapshot DIR", its gzip'ed JSON in
    base64 lines "| ...", then "snapshot-end"; a snapshot whose text does
    not decode is a ValueError naming it."""
    found, current, chunks = {}, None, []
    for line in lines:
        if line.startswith("snapshot "):
            current, chunks = line[len("snapshot "):], []
        elif line == "snapshot-end" and current is not None:
            try:
                found[current] = json.loads(gzip.decompress(base64.b64decode("".join(chunks))).decode(
                    "utf-8", "surrogateescape"))
            except (ValueError, OSError, EOFError, zlib.error) as error:
                raise ValueError(f"the booted copy's snapshot of {current} does not decode: {error}") from error
            current = None
        elif line.startswith("| ") and current is not None:
            chunks.append(line[2:].strip())
    return found


class RoadCorpus:
    """The corpus on a road's source: ROAD gives src(command,
    input_bytes=...), say(text), passed(text) and state (a directory)."""

    def __init__(self, road):
        self.road = road
        self.source = {}

    def make(self):
        files = [(GUEST_TOOL, "0755", CORPUS_TOOL.read_bytes()),
                 (live_workload.ON_BOOT, "0755", (live_workload.GUEST / "on-boot").read_bytes()),
                 (LIST_FILE, "0644", "".join(d + "\n" for d in DIRS).encode())]
        self.road.src("bash -s", input_bytes=live_workload.install_script(files).encode())
        for directory in DIRS:
            # A corpus left by an earlier run has immutable files.
            self.road.src(f"if [ -e {directory} ]; then chattr -R -i -a {directory} 2>/dev/null; rm -rf {directory}; fi"
                          f" && mkdir -p {directory} && python3 {GUEST_TOOL} make {directory} && sync", timeout=900)
        self.road.say("fidelity corpus made on the source in " + ", ".join(DIRS))

    def mutate(self):
        for directory in DIRS:
            self.road.src(f"python3 {GUEST_TOOL} mutate {directory} && sync", timeout=600)
        self.road.say("fidelity corpus changed on the source (links broken and made, flags, ACLs, attributes)")

    def snapshot_source(self):
        """The source's snapshots, taken once the last pass is over."""
        for directory in DIRS:
            text = self.road.src(f"python3 {GUEST_TOOL} snapshot {directory}", timeout=900)
            (self.road.state / f"corpus-source{directory.replace('/', '-')}.json").write_text(text)
            self.source[directory] = json.loads(text)

    def check_booted_copy(self, lines):
        try:
            copies = snapshots_in(lines)
        except ValueError as error:
            raise live_workload.WorkloadFailure(str(error)) from error
        tool = corpus_tool()
        problems = []
        for directory in DIRS:
            if directory not in copies:
                problems.append(f"{directory}: the booted copy printed no snapshot")
                continue
            (self.road.state / f"corpus-copy{directory.replace('/', '-')}.json").write_text(
                json.dumps(copies[directory], indent=0, sort_keys=True))
            problems += [f"{directory}: {d}" for d in tool.compare(self.source[directory], copies[directory])]
        if problems:
            raise live_workload.WorkloadFailure(
                f"the booted copy's fidelity corpus differs from the source's ({len(problems)}):\n"
                + "\n".join(problems[:40]))
        entries = sum(len(self.source[d]) for d in DIRS)
        self.road.passed(f"the booted copy's fidelity corpus equals the source's ({entries} entries in "
                         + ", ".join(DIRS) + ": links, holes, ACLs, attributes, capabilities, flags, contents)")
