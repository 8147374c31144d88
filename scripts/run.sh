#!/usr/bin/env bash
# The main job: sets up, builds (Release) and runs the tour of ravix against ravix-local.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/tour.sh "$@"
