# bash completion for render3d and render3d-slurm.
#
# The option names come from the program's own --help, so that they follow the installed
# version; the values of the options with a fixed set of them are listed here.

# Sets _render3d_option_names to the options render3d's --help names, read once a program.
# $1: the program as typed.
_render3d_load_options() {
  [[ ${_render3d_options_of-} == "$1" && -n ${_render3d_option_names-} ]] && return
  _render3d_option_names=$(
    command "$1" --help 2>/dev/null | tr -s '[:space:]' '\n' |
      sed -nE 's/^(--?[A-Za-z][A-Za-z0-9-]*)[,=]?$/\1/p' | sort -u
  )
  _render3d_options_of=$1
}

# Completes the word at $cur after option $prev for a render3d command line. Returns 1 when
# $prev takes no value.
_render3d_value() {
  local prev=$1 cur=$2 values=
  case $prev in
    --shadows) values='none map stencil' ;;
    --stereo) values='off parallel offaxis converging' ;;
    --layout) values='side-by-side anaglyph left right' ;;
    --aa) values='0 1 2 3 4' ;;
    --raw) values='rgba bgra' ;;
    -o | --output | --background)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return 0
      ;;
    --frames | --step | --shard | --size | --eye-separation | --camera | --threads | \
      --quality | --fps | --orbit | --eye | --target | --up | --fov | --background-color)
      COMPREPLY=()
      return 0
      ;;
    *) return 1 ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$values" -- "$cur")
}

# Scene files (.json, .gltf, .glb) and folders.
_render3d_scenes() {
  compopt -o filenames 2>/dev/null
  local f
  mapfile -t COMPREPLY < <(compgen -d -- "$1")
  while IFS= read -r f; do
    case ${f,,} in
      *.json | *.gltf | *.glb) COMPREPLY+=("$f") ;;
    esac
  done < <(compgen -f -- "$1")
}

_render3d() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} command='' i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      render | info | caps)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done
  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'render info caps --help --version' -- "$cur")
    return
  fi
  _render3d_value "$prev" "$cur" && return
  if [[ $cur == -* ]]; then
    _render3d_load_options "${COMP_WORDS[0]}"
    mapfile -t COMPREPLY < <(compgen -W "$_render3d_option_names" -- "$cur")
  else
    _render3d_scenes "$cur"
  fi
}

_render3d_slurm() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]} i n=0 after=0
  # Positional arguments so far, and whether a '--' hands the rest to render3d.
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      --) after=1 ;;
      --requeues) ((i++)) ;;
      -*) ;;
      *) ((n++)) ;;
    esac
  done
  if ((after)); then
    _render3d_value "$prev" "$cur" && return
    _render3d_load_options render3d
    mapfile -t COMPREPLY < <(compgen -W "$_render3d_option_names" -- "$cur")
    return
  fi
  case $prev in
    --requeues) return ;;
  esac
  if [[ $cur == -* ]] && ((n < 4)); then
    mapfile -t COMPREPLY < <(compgen -W '--requeues --help --version' -- "$cur")
    return
  fi
  case $n in
    0) _render3d_scenes "$cur" ;;
    1)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      ;;
    2 | 3) COMPREPLY=() ;;
    *) [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W '--' -- "$cur") ;;
  esac
}

complete -F _render3d render3d
complete -F _render3d_slurm render3d-slurm
