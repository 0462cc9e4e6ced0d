#!/bin/sh
# The browser test's tools: Debian's chromium (tools/install-deps test) and playwright-core from
# the npm registry, installed into DIR (the build folder) once.
#   setup.sh DIR
set -eu
dir="$1"
version=1.57.0
if ! command -v chromium >/dev/null 2>&1 && [ -z "${CHROMIUM:-}" ]; then
    echo "live view test: no chromium on PATH and CHROMIUM not set (sh tools/install-deps test installs it)" >&2
    exit 1
fi
if [ -f "$dir/node_modules/playwright-core/package.json" ] &&
   grep -q "\"version\": \"$version\"" "$dir/node_modules/playwright-core/package.json"; then
    exit 0
fi
command -v npm >/dev/null 2>&1 || { echo "live view test: npm is missing (sh tools/install-deps test)" >&2; exit 1; }
mkdir -p "$dir"
npm install --prefix "$dir" --no-audit --no-fund --no-save --loglevel=error "playwright-core@$version"
