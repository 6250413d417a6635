# Sourced by the benchmarks that count system calls: installs strace when the
# machine lacks it (as root, or through sudo without a password).
require_strace() {
  command -v strace >/dev/null && return 0
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y strace >/dev/null
  else
    sudo -n apt-get install -y strace >/dev/null
  fi
}
