#!/usr/bin/env bash
# Serves the given model with fenwyn-tts on a free port of 127.0.0.1, runs the browser test
# against it, then interrupts the service and expects a clean exit.
#
#   run_page_test.sh <fenwyn-tts> <config.yaml> <work folder>
set -euo pipefail
tts=$1
config=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -d $here/node_modules/playwright-core ]]; then
  echo "page test: playwright-core is missing; run scripts/setup" >&2
  exit 1
fi
mkdir -p "$work"
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=220:sample_rate=24000:duration=2" \
  -ac 1 -c:a pcm_s16le "$work/voice.wav"

"$tts" serve --config "$config" --default-voice "$work/voice.wav" --host 127.0.0.1 --port 0 \
  2>"$work/serve.log" &
pid=$!
trap 'kill -KILL $pid 2>/dev/null || true' EXIT

url=""
for _ in $(seq 1 600); do
  url=$(sed -n 's/^INFO: Server running on \(http[^ ]*\) .*/\1/p' "$work/serve.log")
  [[ -n $url ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$work/serve.log" >&2
    exit 1
  fi
  sleep 0.1
done
[[ -n $url ]] || { echo "page test: the service did not start" >&2; exit 1; }

status=0
node "$here/page_test.mjs" "$url" || status=$?
kill -INT "$pid"
served=0
wait "$pid" || served=$?
trap - EXIT
if [[ $served -ne 0 ]]; then
  echo "page test: the service exited with $served after the interrupt" >&2
  cat "$work/serve.log" >&2
  exit 1
fi
exit "$status"
