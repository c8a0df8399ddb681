#!/bin/sh
# help2man's view of a program's help: runs $R3D_HELP_PROGRAM with the arguments help2man gives
# it (--help, --version) and writes the usage block, a "Usage:" line followed by indented
# forms, as "Usage: FORM" and "  or: FORM" lines, which help2man makes the synopsis. Double
# quotes leave section titles, where help2man's own quotes would end them early.
"$R3D_HELP_PROGRAM" "$@" | awk '
  state == 0 && $0 == "Usage:" { state = 1; next }
  state == 1 && /^  +[^ ]/ { sub(/^ +/, ""); print (forms++ ? "  or: " : "Usage: ") $0; next }
  state == 1 { state = 2 }
  /^[^ ].*:$/ { gsub(/"/, "") }
  { print }'
