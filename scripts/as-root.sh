# Sourced by the scripts that tell a plain user what only root can do: the
# command as this user runs it as root, through sudo where it is installed,
# else through su (a Debian installed with a root password has no sudo).
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    echo "$1"
  elif command -v sudo >/dev/null 2>&1; then
    echo "sudo ${1//&& /&& sudo }"
  else
    # "su -" gives root's own PATH (apt-get and its helpers live in sbin).
    echo "su - -c '$1'"
  fi
}
