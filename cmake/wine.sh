#!/bin/sh
# Runs a Windows program under Wine for ctest and the test discovery, as
# tests/windows.sh runs its whole stage: without a randomized address
# layout where the system lets it, since one Wine start in some thousands
# under load found the place of the page it shares with the system taken
# and ended before the program ran.
if setarch "$(uname -m)" -R true 2>/dev/null; then
  exec setarch "$(uname -m)" -R /usr/lib/wine/wine64 "$@"
fi
exec /usr/lib/wine/wine64 "$@"
