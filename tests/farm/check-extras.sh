#!/usr/bin/env bash
# shellcheck disable=SC2016 # the stand-ins are scripts: their $ expand when they run
# Installs a build into a scratch prefix and checks what comes with render3d there: the man
# pages, render3d-slurm (its checks of the command line, the render3d it finds) and the bash
# and zsh completion, run as a shell runs them. Usage: check-extras.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
# The installed programs carry no run path to the prefix's library.
library=$(find "$prefix" -name 'librenderer3d.so*' -print -quit)
LD_LIBRARY_PATH="$(dirname "$library")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export LD_LIBRARY_PATH
failures=0
fail() {
  printf 'FAIL: %s\n' "$1" >&2
  failures=$((failures + 1))
}
expect_files() {
  local f
  for f in "$@"; do [ -s "$prefix/$f" ] || fail "not installed: $f"; done
}

expect_files bin/render3d bin/render3d-slurm share/man/man1/render3d.1 \
  share/man/man1/render3d-slurm.1 share/bash-completion/completions/render3d \
  share/bash-completion/completions/render3d-slurm share/zsh/site-functions/_render3d
[ -x "$prefix/bin/render3d-slurm" ] || fail "render3d-slurm is not executable"

# The man pages: a title, a synopsis taken from the usage text, the options.
page=$prefix/share/man/man1/render3d.1
grep -q '^\.TH RENDER3D "1"' "$page" || fail "render3d.1 has no title"
grep -q '^\.SH SYNOPSIS' "$page" || fail "render3d.1 has no synopsis"
grep -q '^\\fB\\-\\-shard\\fR I/N' "$page" || fail "render3d.1 does not describe --shard"
grep -q '^\.SH SYNOPSIS' "$prefix/share/man/man1/render3d-slurm.1" ||
  fail "render3d-slurm.1 has no synopsis"
if command -v man >/dev/null; then
  man -l "$page" 2>/dev/null | grep -q 'render3d render SCENE' || fail "man cannot show render3d.1"
fi

# render3d-slurm refuses a bad command line before anything reaches sbatch.
slurm=$prefix/bin/render3d-slurm
scene=$prefix/scene.json
echo '{}' >"$scene"
"$slurm" --version | grep -q '^render3d-slurm [0-9]' || fail "render3d-slurm --version"
expect_refused() {
  local message=$1 output status=0
  shift
  output=$("$slurm" "$@" 2>&1) || status=$?
  if [ "$status" -ne 2 ] || [[ $output != *"$message"* ]]; then
    fail "render3d-slurm $*: expected exit 2 and \"$message\", got $status: $output"
  fi
}
expect_refused "cannot read the scene" "$prefix/none.json" 'f%04d.png' 0-9 2
expect_refused "RANGE expects" "$scene" 'f%04d.png' '0-9;true' 2
expect_refused "TASKS expects" "$scene" 'f%04d.png' 0-9 0
# shellcheck disable=SC2016 # a command substitution that must stay text
expect_refused "TASKS expects" "$scene" 'f%04d.png' 0-9 '$(true)'
expect_refused "OUT must name files" "$scene" - 0-9 2
expect_refused "--array is set" "$scene" 'f%04d.png' 0-9 2 --array=0-1
expect_refused "--requeues expects" --requeues x "$scene" 'f%04d.png' 0-9 2

# A task's decisions, with stand-ins for render3d (exits with $FAKE_STATUS) and scontrol (notes
# its arguments): what it runs, and when it requeues itself.
fakes=$prefix/fakes
mkdir -p "$fakes"
printf '#!/bin/sh\necho $$ >"$FAKES/render3d.pid"\nprintf "%%s\\n" "$*" >"$FAKES/render3d.args"\n%s\nexit "$FAKE_STATUS"\n' \
  '[ -z "$FAKE_SLEEP" ] || exec sleep "$FAKE_SLEEP"' >"$fakes/render3d"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >"$FAKES/scontrol.args"\n' >"$fakes/scontrol"
chmod +x "$fakes/render3d" "$fakes/scontrol"
# STATUS RESTARTS: task 2 of 4 of array job 40, whose own job id is 42. It becomes the task:
# call it in a subshell, or in the background so that $! is the task's pid.
run_task() {
  rm -f "$fakes"/*.args
  exec env PATH="$fakes:$PATH" FAKES="$fakes" FAKE_STATUS="$1" FAKE_SLEEP="${FAKE_SLEEP:-}" SLURM_RESTART_COUNT="$2" \
    SLURM_ARRAY_TASK_ID=2 SLURM_ARRAY_TASK_COUNT=4 SLURM_ARRAY_JOB_ID=40 SLURM_JOB_ID=42 \
    SLURM_CPUS_PER_TASK=3 "$slurm" --run-array-task "$fakes/render3d" 3 "$scene" 'f%04d.png' \
    0-23 --size 8x8 >/dev/null 2>&1
}
# render3d's exit status, the restarts so far, whether the task requeues itself
while read -r status restarts requeued; do
  code=0
  (run_task "$status" "$restarts") || code=$?
  [ "$code" -eq "$status" ] || fail "task (render exit $status): exit $code"
  if [ "$requeued" = yes ]; then
    [ "$(cat "$fakes/scontrol.args" 2>/dev/null)" = "requeue 40_2" ] ||
      fail "task (render exit $status, $restarts restarts) did not requeue 40_2"
  elif [ -e "$fakes/scontrol.args" ]; then
    fail "task (render exit $status, $restarts restarts) requeued: $(cat "$fakes/scontrol.args")"
  fi
done <<'CASES'
0 0 no
1 0 yes
137 2 yes
1 3 no
2 0 no
CASES
# Stopped by Slurm (scancel, time limit: SIGTERM to the job's processes): not requeued.
FAKE_SLEEP=30
rm -f "$fakes"/*.args
run_task 1 0 &
task_pid=$!
for _ in $(seq 100); do [ -e "$fakes/render3d.args" ] && break; sleep 0.05; done
kill -TERM "$task_pid"
code=0
wait "$task_pid" || code=$?
[ "$code" -ne 0 ] || fail "a task stopped by SIGTERM exits with 0"
[ ! -e "$fakes/scontrol.args" ] || fail "a task stopped by SIGTERM requeued itself"
sleep 0.2
! kill -0 "$(cat "$fakes/render3d.pid")" 2>/dev/null || fail "a task stopped by SIGTERM left its render"
FAKE_SLEEP=
expected="render $scene -o f%04d.png --frames 0-23 --shard 2/4 --threads 3 --size 8x8"
[ "$(cat "$fakes/render3d.args")" = "$expected" ] ||
  fail "a task runs '$(cat "$fakes/render3d.args")', expected '$expected'"

# bash: the completion as bash-completion loads it, driven the way bash drives it.
completions=$prefix/share/bash-completion/completions
cd "$prefix"
mkdir -p scenes/sub
touch scenes/a.json scenes/b.GLB scenes/c.txt
complete_bash() {
  # The words of the command line; the last one is completed.
  PATH="$prefix/bin:$PATH" bash --norc -c '
    source "$1/render3d"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    case $1 in render3d-slurm) _render3d_slurm ;; *) _render3d ;; esac
    [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' bash "$completions" "$@"
}
expect_completion() {
  local expected=$1 got
  shift
  got=$(complete_bash "$@")
  [ "$got" = "$expected" ] || fail "completing '$*': expected '$expected', got '$got'"
}
expect_completion "--help --version caps info render " render3d ''
expect_completion "--shadows --shard " render3d render scene.json --sh
expect_completion "map " render3d render scene.json --shadows m
expect_completion "side-by-side " render3d render scene.json --layout s
expect_completion "scenes/a.json scenes/b.GLB scenes/sub " render3d render scenes/
expect_completion "" render3d render scene.json --frames ''
expect_completion "--requeues " render3d-slurm --re
expect_completion "scenes/a.json scenes/b.GLB scenes/sub " render3d-slurm scenes/
expect_completion "--overwrite " render3d-slurm s.json 'f%d.png' 0-9 4 -p x -- --overw
expect_completion "none " render3d-slurm s.json 'f%d.png' 0-9 4 -- --shadows n

# zsh: the file parses, and compinit files it under both commands.
if command -v zsh >/dev/null; then
  zsh -n "$prefix/share/zsh/site-functions/_render3d" || fail "_render3d does not parse"
  got=$(HOME=$prefix zsh -f -c '
    fpath=("$1" $fpath)
    autoload -Uz compinit && compinit -u -D
    print -r -- "$_comps[render3d] $_comps[render3d-slurm]"' zsh \
    "$prefix/share/zsh/site-functions")
  [ "$got" = "_render3d _render3d" ] || fail "zsh files the completion as '$got'"
  # The function itself, with the completion system's builtins replaced by ones that print
  # what they are given (zsh filters the candidates by the typed prefix itself).
  complete_zsh() {
    PATH="$prefix/bin:$PATH" zsh -f -c '
      setopt extendedglob
      compadd() {
        local a
        for a; do
          case $a in -a | --) ;; reply) print -rn -- "$reply " ;; *) print -rn -- "$a " ;; esac
        done
        print
      }
      _files() { print -r -- "files $*"; }
      _message() { print -r -- "message ${@[-1]}"; }
      _call_program() { shift; "$@"; }
      file=$1; shift
      words=("$@"); CURRENT=$#; PREFIX=${words[-1]}; service=$1
      source "$file"' zsh "$prefix/share/zsh/site-functions/_render3d" "$@"
  }
  expect_zsh() {
    local expected=$1 got
    shift
    got=$(complete_zsh "$@")
    # shellcheck disable=SC2053 # the expectation is a pattern
    [[ $got == $expected ]] || fail "zsh completing '$*': expected '$expected', got '$got'"
  }
  expect_zsh "render info caps --help --version " render3d ''
  expect_zsh "* --shard *" render3d render scene.json --sh
  expect_zsh "side-by-side anaglyph left right " render3d render scene.json --layout ''
  expect_zsh "files -g *json*" render3d render ''
  expect_zsh "* --overwrite *" render3d-slurm s.json 'f%d.png' 0-9 4 -- --ov
  expect_zsh "message frame range A-B" render3d-slurm s.json 'f%d.png' ''
else
  echo "note: zsh is not installed; its completion was not checked"
fi

if [ "$failures" -gt 0 ]; then
  echo "extras: $failures checks failed" >&2
  exit 1
fi
echo "extras: man pages, render3d-slurm and completions installed and working"
