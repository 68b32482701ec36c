#!/usr/bin/env python3
"""Refuses, in the shell scripts shipped beside the agent, the options and
language features that the oldest systems the scripts run on do not have.

get_diskstruct.sh runs on the source; the other scripts run on the
destination's transit image. The oldest of both carry util-linux 2.23,
bash 4.2, gawk 4.0 or mawk 1.3.3, coreutils 8.22, grub2 2.02 and dracut 033.
Each rule below names a spelling those versions refuse (or, worse, read
differently) and what to write instead.

  check-script-portability.py [FILE...]   (default: scripts/*.sh)

Prints one line per finding, FILE:LINE: what and why, and exits with
status 1 when there is any; 0 when the scripts are clean."""

import glob
import os
import re
import sys

# lsblk and findmnt columns of util-linux 2.23.2 as CentOS 7 ships it.
LSBLK_COLUMNS = set("""NAME KNAME MAJ:MIN FSTYPE MOUNTPOINT LABEL UUID PARTLABEL PARTUUID RA RO RM MODEL SERIAL
    SIZE STATE OWNER GROUP MODE ALIGNMENT MIN-IO OPT-IO PHY-SEC LOG-SEC ROTA SCHED RQ-SIZE TYPE DISC-ALN DISC-GRAN
    DISC-MAX DISC-ZERO WSAME WWN RAND PKNAME HCTL TRAN REV VENDOR""".split())
FINDMNT_COLUMNS = set("""SOURCE TARGET FSTYPE OPTIONS VFS-OPTIONS FS-OPTIONS LABEL UUID PARTLABEL PARTUUID MAJ:MIN
    ACTION OLD-TARGET OLD-OPTIONS SIZE AVAIL USED USE% FSROOT TID ID OPT-FIELDS PROPAGATION FREQ PASSNO""".split())

# (pattern on a command line with its comments removed, message). A
# pattern that names a tool matches only within that tool's command.
SHELL_RULES = [
    (r"\bfindmnt\b[^|;&]*\s(--mountpoint\b|-M\b|-[a-zA-Z]*M)",
     "findmnt --mountpoint/-M: util-linux 2.23 refuses it; give the mount point as the argument "
     "(mountpoint -d compares two)"),
    (r"\bfindmnt\b[^|;&]*\s(--json\b|-J\b|-[a-zA-Z]*J)", "findmnt --json: util-linux 2.27 and later; use -P or -r"),
    (r"\bfindmnt\b[^|;&]*\s(--real|--pseudo|--shell|--tree\b|--list-columns)", "findmnt option newer than util-linux 2.23"),
    (r"\blsblk\b[^|;&]*\s(--json\b|-J\b|-[a-zA-Z]*J)", "lsblk --json: util-linux 2.27 and later; use -P or -r"),
    (r"\blsblk\b[^|;&]*\s(--sort\b|-x\b|--tree\b|--dedup\b|-E\b|--merge\b|-M\b|--width\b|-w\b|--noempty\b|-A\b|"
     r"--zoned\b|-z\b|--shell\b|-y\b|--nvme\b|-N\b|--virtio\b|-v\b|--list-columns|-H\b)",
     "lsblk option newer than util-linux 2.23"),
    (r"\$\{[^}]*@[QEPAaKkULu]\}", "${var@op} transformation: bash 4.4 and later"),
    (r"\b(declare|local|typeset|readonly)\s+(-[a-zA-Z]*\s+)*-[a-zA-Z]*n\b", "name reference (declare/local -n): bash 4.3 and later"),
    (r"\b(mapfile|readarray)\b[^|;&]*\s-[a-zA-Z]*d", "mapfile/readarray -d: bash 4.4 and later"),
    (r"\bwait\s+(-[a-zA-Z]*\s+)*-[a-zA-Z]*[nfp]\b", "wait -n/-f/-p: bash 4.3 and later"),
    (r"\$\{?(EPOCHSECONDS|EPOCHREALTIME|SRANDOM|BASH_ARGV0)\b", "bash 5 variable"),
    (r"\$\{[A-Za-z_][A-Za-z0-9_]*\[\s*-[0-9]", "negative array subscript: bash 4.3 and later"),
    (r"\blocal\s+-(\s|$|;)", "local -: bash 4.4 and later"),
    (r"\bshopt\s+-s\s+[^;|&]*\b(inherit_errexit|localvar_inherit|localvar_unset|assoc_expand_once|"
     r"noexpand_translation|patsub_replacement|varredir_close)\b", "shopt option newer than bash 4.2"),
    (r"\brealpath\b[^|;&]*--relative-(to|base)", "realpath --relative-to/--relative-base: coreutils 8.23 and later"),
    (r"\bdd\b[^|;&]*status=progress", "dd status=progress: coreutils 8.24 and later"),
    (r"\benv\s+(-[a-zA-Z]*[SC]\b|--split-string|--chdir)", "env -S/-C: coreutils 8.28 and later"),
    (r"\bdracut\b[^|;&]*--regenerate-all", "dracut --regenerate-all: dracut 044 and later"),
    (r"\bgrub2?-mkconfig\b[^|;&]*--update-bls-cmdline", "grub2-mkconfig --update-bls-cmdline: RHEL 9's grub only"),
]

# (pattern inside an awk program, message): what mawk 1.3.3 (Ubuntu 16.04
# and 18.04) or gawk 4.0 (CentOS 7) reads otherwise, or not at all.
AWK_RULES = [
    (r"\[:[a-z]+:\]", "character class in an awk program: mawk 1.3.3 knows none; spell out [ \\t] and [^ \\t]"),
    (r"(?<!\\)\{[0-9]+(,[0-9]*)?\}", "interval {n,m} in an awk regular expression: mawk 1.3.3 reads braces literally"),
    (r"\\[sSwWyB<>`']", "gawk-only regular expression operator"),
    (r"\b(gensub|asorti?|strftime|systime|mktime|patsplit|strtonum|isarray|typeof|and|or|xor|lshift|rshift|compl)\s*\(",
     "gawk-only function"),
    (r"\b(nextfile|BEGINFILE|ENDFILE|IGNORECASE|FPAT|PROCINFO)\b", "awk feature mawk 1.3.3 lacks"),
    (r"@(include|load|namespace)\b", "gawk-only directive"),
]


def strip_comment(line):
    """LINE without a shell comment (a # that starts a word outside quotes)."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
            elif c == "\\" and quote == '"':
                continue
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;|&("):
            return line[:i]
    return line


def words_after(text, pos):
    """Shell words from POS on, as (unquoted value, start, end), up to the
    end of the command (a newline outside quotes, |, ;, & or ))."""
    i, n = pos, len(text)
    while True:
        while i < n and text[i] in " \t":
            i += 1
        if i + 1 < n and text[i] == "\\" and text[i + 1] == "\n":
            i += 2
            continue
        if i >= n or text[i] in "\n|;&)":
            return
        start, value = i, []
        while i < n and text[i] not in " \t\n|;&)":
            c = text[i]
            if c == "'":
                end = text.index("'", i + 1)
                value.append(text[i + 1:end])
                i = end + 1
            elif c == '"':
                j = i + 1
                while text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                value.append(text[i + 1:j])
                i = j + 1
            elif c == "\\":
                value.append(text[i + 1:i + 2])
                i += 2
            else:
                value.append(c)
                i += 1
        yield "".join(value), start, i


AWK_COMMAND = re.compile(r"(^|[|;&()!{]|\$\(|\bthen|\bdo|\belse|\bif|\bwhile|\b[A-Za-z_][A-Za-z0-9_]*=\S*)[ \t]*"
                         r"((LC_ALL|LANG)=\S+[ \t]+)*(awk)[ \t]", re.M)


def awk_programs(text):
    """(line number, program text) of each awk program in a script."""
    for m in AWK_COMMAND.finditer(text):
        line_start = text.rfind("\n", 0, m.start(4)) + 1
        if "#" in text[line_start:m.start(4)] and strip_comment(text[line_start:m.start(4)]) != text[line_start:m.start(4)]:
            continue
        skip_value = False
        for value, start, _ in words_after(text, m.end(4)):
            if skip_value:
                skip_value = False
            elif value in ("-v", "-F", "-f"):
                skip_value = True
            elif value.startswith("-"):
                continue
            else:
                yield text.count("\n", 0, start) + 1, value
                break


def findings(path):
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")
    out = []
    for number, line in enumerate(lines, 1):
        code = strip_comment(line)
        for pattern, message in SHELL_RULES:
            if re.search(pattern, code):
                out.append((number, message))
        for tool, columns in (("lsblk", LSBLK_COLUMNS), ("findmnt", FINDMNT_COLUMNS)):
            m = re.search(r"\b%s\b[^|;&]*\s(-[a-zA-Z]*o|--output)[ \t=]+(\S+)" % tool, code)
            if not m:
                continue
            for column in re.findall(r"(?<![$\w{])[A-Z][A-Z0-9:%_-]*", m.group(2).replace('"', "")):
                if column not in columns:
                    out.append((number, f"{tool} column {column}: util-linux 2.23 does not know it"))
    for number, program in awk_programs(text):
        for offset, program_line in enumerate(program.split("\n")):
            for pattern, message in AWK_RULES:
                if re.search(pattern, program_line):
                    out.append((number + offset, message))
    return sorted(set(out))


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    paths = argv[1:] or sorted(glob.glob(os.path.join(here, "..", "scripts", "*.sh")))
    status = 0
    for path in paths:
        for number, message in findings(path):
            print(f"{os.path.relpath(path)}:{number}: {message}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
