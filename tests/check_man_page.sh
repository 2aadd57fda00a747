#!/usr/bin/env bash
# Renders a manual page as man(1) shows it and fails on any warning from the
# formatter, or when the page lacks a section a reader looks for.
#   tests/check_man_page.sh PAGE
set -euo pipefail
page=${1:?usage: check_man_page.sh PAGE}
command -v man >/dev/null || { echo "man is not installed: skipping $page"; exit 77; }
warnings=$(MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null || true)
if [ -n "$warnings" ]; then
  echo "$page: $warnings"
  exit 1
fi
text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS"; do
  grep -q "^$section" <<<"$text" || { echo "$page: no $section section"; exit 1; }
done
