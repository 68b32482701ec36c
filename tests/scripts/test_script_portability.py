"""tools/check-script-portability.py: each spelling the oldest transits
refuse is found where a script would run it, and what they accept is not."""

import os
import subprocess
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE_DIR, "tools", "check-script-portability.py")


def check(text):
    with tempfile.NamedTemporaryFile("w", suffix=".sh") as f:
        f.write(text)
        f.flush()
        result = subprocess.run(["python3", CHECK, f.name], capture_output=True, text=True, timeout=30)
    lines = [line.split(":", 2)[1:] for line in result.stdout.splitlines()]
    return result.returncode, [(int(number), message.strip()) for number, message in lines], result.stderr


class Rules(unittest.TestCase):
    def test_refused(self):
        cases = [
            ('source=$(findmnt -n -o SOURCE --mountpoint "$root")', "findmnt --mountpoint"),
            ('findmnt -nM "$root"', "findmnt --mountpoint"),
            ("lsblk -J -o NAME,SIZE", "lsblk --json"),
            ("lsblk --json", "lsblk --json"),
            ("lsblk -b -P -o NAME,FSVER,PKNAME", "lsblk column FSVER"),
            ("lsblk -rn -o PATH /dev/sda", "lsblk column PATH"),
            ("findmnt -rn -o TARGET,FSTYPE,TARGET,SOURCES -R /", "findmnt column SOURCES"),
            ('echo "${x@Q}"', "${var@op}"),
            ("declare -n ref=$1", "name reference"),
            ("  local -n list=$2", "name reference"),
            ("mapfile -t -d '' files < <(find . -print0)", "mapfile/readarray -d"),
            ("readarray -d , parts <<<$x", "mapfile/readarray -d"),
            ("wait -n", "wait -n"),
            ("start=$EPOCHSECONDS", "bash 5 variable"),
            ('last=${parts[-1]}', "negative array subscript"),
            ("realpath --relative-to=/ /etc", "realpath --relative-to"),
            ("awk '/^[[:space:]]*#/ { next } { print }'", "character class in an awk program"),
            ("x=$(awk -F'\\t' -v OFS='\\t' '$1 ~ /[^[:blank:]]/' file)", "character class in an awk program"),
            ("  crypttab) LC_ALL=C awk '$2 ~ /^[0-9]{3}$/' ;;", "interval {n,m}"),
            ("awk '{ print gensub(/a/, \"b\", \"g\") }'", "gawk-only function"),
            ("awk '\\\n  $1 == \"x\" { nextfile }'", "awk feature mawk 1.3.3 lacks"),
            ("awk '{ sub(/\\s+$/, \"\") }'", "gawk-only regular expression operator"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                status, found, _ = check("#!/bin/bash\n" + text + "\n")
                self.assertEqual(status, 1)
                self.assertEqual(len(found), 1, found)
                self.assertIn(message, found[0][1])

    def test_accepted(self):
        text = textwrap.dedent("""\
            #!/bin/bash
            # findmnt --mountpoint in a comment, and awk '/[[:space:]]/' too
            findmnt -rn -o TARGET,SOURCE -R "$root"
            source=$(findmnt -n -o SOURCE "$root" | tail -n 1)
            [[ $(mountpoint -d "$a") == "$(mountpoint -d "$b")" ]]
            lsblk -b -P -o "$LSBLK_COLUMNS,PKNAME" 2>/dev/null
            lsblk -n -d -o PKNAME "$source" | tr -d '[:space:]'
            grep -qE '^[[:space:]]*(MACAddress)=' "$file"
            echo "${*: -1}" "${x,,}" "${!files[@]}"
            declare -A seen=()
            local -a list=()
            awk -F'\\t' -v OFS='\\t' '/^[ \\t]*#/ { next } $0 ~ /^[^ \\t"\\047]+/ { print }'
            awk '/ATTR\\{address\\}/ { print }'
            echo "the awk reads [[:space:]] here only as text"
            wait "$pid"
            """)
        self.assertEqual(check(text), (0, [], ""))

    def test_line_numbers_inside_awk_programs(self):
        text = "#!/bin/bash\nf() {\n  awk -v a=1 '\n    BEGIN { x = 1 }\n    /^[[:space:]]+/ { print }'\n}\n"
        self.assertEqual(check(text)[1], [(5, "character class in an awk program: mawk 1.3.3 knows none; "
                                              "spell out [ \\t] and [^ \\t]")])


if __name__ == "__main__":
    unittest.main()
