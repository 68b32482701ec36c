#!/bin/bash
# Renders a manual page as man shows it and fails on any warning groff or
# man prints (an unknown request, a broken font change, a line too long).
set -euo pipefail
page=$1
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [[ -n $warnings ]]; then
  echo "$page: man printed warnings:" >&2
  echo "$warnings" >&2
  exit 1
fi
echo "$page renders without warnings"
