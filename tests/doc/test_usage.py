"""The usage texts in the docs are the ones the programs print.

A document holds a program's usage verbatim in a fenced block right after a
marker line, `<!-- usage: NAME -->`. Each block is compared, line for line,
with what the program prints for its usage now; every program below must be
documented at least once. The copy benchmark's script and its driver must
take the same options, and the manual page must name every option of the
agent's usage line.
"""

import glob
import os
import re
import subprocess
import unittest

SOURCE_DIR = os.environ.get(
    "CORVANE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
AGENT = os.environ.get("CORVANE_AGENT_BINARY", os.path.join(SOURCE_DIR, "build", "corvane-agent"))
COPY_BENCH = os.environ.get("CORVANE_COPY_BENCH_BINARY", "")
MAN_PAGE = os.path.join(SOURCE_DIR, "docs", "corvane-agent.8")


def source(path):
    return os.path.join(SOURCE_DIR, path)


# name in the marker: (command, which stream holds the usage, its exit status,
# whether only the first paragraph is the usage)
PROGRAMS = {
    "corvane-agent": ([AGENT, "--help"], "stdout", 0, False),
    "tools/vm/vm.sh": (["bash", source("tools/vm/vm.sh")], "stderr", 2, False),
    "tools/vm/boot-check.sh": (["bash", source("tools/vm/boot-check.sh")], "stderr", 2, False),
    "tools/vm/with-private-ssh.sh": (["bash", source("tools/vm/with-private-ssh.sh")], "stderr", 2, False),
    "tools/migration/migrate.py": (["python3", source("tools/migration/migrate.py"), "--help"], "stdout", 0, True),
    "tools/bench/copy_bench.sh": (["bash", source("tools/bench/copy_bench.sh"), "--help"], "stdout", 0, False),
}
REQUIRED = ("corvane-agent", "tools/vm/vm.sh", "tools/migration/migrate.py", "tools/bench/copy_bench.sh")

BLOCK = re.compile(r"^<!-- usage: (\S+) -->\n```[a-z]*\n(.*?)^```$", re.M | re.S)


def lines(text):
    result = [line.rstrip() for line in text.splitlines()]
    while result and not result[0]:
        result.pop(0)
    while result and not result[-1]:
        result.pop()
    return result


def printed_usage(name):
    argv, stream, status, first_paragraph = PROGRAMS[name]
    # argparse wraps at the terminal's width: a fixed one.
    environment = dict(os.environ, COLUMNS="80", LC_ALL="C.UTF-8")
    ran = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=environment,
                         timeout=60)
    if ran.returncode != status:
        raise AssertionError("%s ended with status %d, not %d: %s" % (argv, ran.returncode, status, ran.stderr))
    text = lines(getattr(ran, stream))
    if first_paragraph and "" in text:
        text = text[:text.index("")]
    return text


def documents():
    for path in sorted(glob.glob(os.path.join(SOURCE_DIR, "**", "*.md"), recursive=True)):
        relative = os.path.relpath(path, SOURCE_DIR)
        if relative.startswith(("build", ".git", "tools/vm/cache", "tools/package/cache")):
            continue
        yield relative, path


def documented_blocks():
    blocks = []
    for relative, path in documents():
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
        for match in BLOCK.finditer(text):
            blocks.append((relative, match.group(1), lines(match.group(2))))
    return blocks


def options(usage_lines):
    return re.findall(r"--[a-z][a-z-]*", " ".join(usage_lines))


class DocumentedUsage(unittest.TestCase):
    def test_every_documented_usage_is_what_the_program_prints(self):
        blocks = documented_blocks()
        names = {name for _, name, _ in blocks}
        self.assertEqual([name for name in REQUIRED if name not in names], [],
                         "a usage block is missing from the docs")
        for document, name, documented in blocks:
            with self.subTest(document=document, program=name):
                self.assertIn(name, PROGRAMS, "unknown program in a usage marker")
                self.assertEqual(documented, printed_usage(name),
                                 "%s: the usage of %s differs from what it prints; copy its output into the "
                                 "block" % (document, name))

    def test_the_copy_benchmark_script_takes_its_drivers_options(self):
        if not os.access(COPY_BENCH, os.X_OK):
            self.skipTest("corvane-copy-bench is not built")
        ran = subprocess.run([COPY_BENCH, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(ran.returncode, 2)
        self.assertEqual(options(lines(ran.stderr)), options(printed_usage("tools/bench/copy_bench.sh")))

    def test_the_manual_page_names_every_option_of_the_agent(self):
        with open(MAN_PAGE, encoding="utf-8") as handle:
            page = handle.read().replace("\\-", "-")
        synopsis = page[page.index(".SH SYNOPSIS"):page.index(".SH DESCRIPTION")]
        described = page[page.index(".SH OPTIONS"):page.index(".SH CONFIGURATION")]
        for option in options(printed_usage("corvane-agent")[:1]):
            with self.subTest(option=option):
                self.assertIn(option, synopsis)
                self.assertIn(".B " + option, described)


if __name__ == "__main__":
    unittest.main()
