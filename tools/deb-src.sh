# deb-src.sh: sourced by the scripts that build a Windows library from a Debian source package.
# shellcheck shell=bash

# ensure_deb_src PACKAGE[=VERSION]: makes the source package known to apt, from the archive the
# machine already uses: a deb-src entry mirroring each deb entry (same URIs, suites, components
# and key), in a file of its own. Needs SUDO set ("" when running as root). The library builds run
# side by side: one at a time writes the entry and updates the package lists.
ensure_deb_src() {
  (
    flock 8
    _ensure_deb_src "$1"
  ) 8>>/tmp/.vantrel-deb-src.lock
}

_ensure_deb_src() {
  apt-get source --print-uris -qq "$1" 2>/dev/null | grep -q . && return 0
  local list=/etc/apt/sources.list.d/vantrel-deb-src.sources tmp f
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$list" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:([^\n]* )?deb( |\n|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f" >>"$tmp"
  done
  if [ -e /etc/apt/sources.list ]; then
    sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"${list%.sources}.list.tmp" || true
    if [ -s "${list%.sources}.list.tmp" ]; then
      $SUDO mv "${list%.sources}.list.tmp" "${list%.sources}.list"
    else
      rm -f "${list%.sources}.list.tmp"
    fi
  fi
  [ -s "$tmp" ] && $SUDO cp "$tmp" "$list" && $SUDO chmod 644 "$list"
  rm -f "$tmp"
  # Waits for another apt or dpkg holding the package manager's lock (automatic updates).
  echo "deb-src: apt waits up to ${APT_LOCK_WAIT:-900} s for another apt or dpkg to finish"
  $SUDO apt-get -o "DPkg::Lock::Timeout=${APT_LOCK_WAIT:-900}" update -q >/dev/null
}
