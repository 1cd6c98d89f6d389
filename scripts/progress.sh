# Sourced by the set-up scripts: `progress TEXT` prints one line to standard
# error with the time elapsed since the outermost script started.
: "${PARLOO_SETUP_START:=$(date +%s)}"
export PARLOO_SETUP_START
progress() {
  local s=$(($(date +%s) - PARLOO_SETUP_START))
  printf '[%d:%02d] %s\n' $((s / 60)) $((s % 60)) "$*" >&2
}
