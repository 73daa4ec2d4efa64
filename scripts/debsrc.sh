# debsrc.sh: sourced by scripts that unpack Debian source packages. Defines
# derive_sources CODENAME, which gives every binary apt entry of this release a
# source twin in files of our own and prints "changed" when a file changed
# (then run apt-get update).

# Source entries for the distribution's own archives, derived from the
# machine's apt configuration: every binary entry whose suite belongs to this
# release gets a source twin, in files of our own.
src_sources=/etc/apt/sources.list.d/vantik-deb-src.sources
src_list=/etc/apt/sources.list.d/vantik-deb-src.list

deb822_twins() { # codename files...: deb822 stanzas
  local codename=$1
  shift
  [ $# -gt 0 ] || return 0
  awk -v cn="$codename" '
    function ours(s) { return s == cn || index(s, cn "-") == 1 || index(s, cn "/") == 1 }
    function flush(   i, j, k, m, t, s, types, suites, enabled, deb, src, keep, v) {
      m = n; n = 0
      if (!m) return
      types = ""; suites = ""; enabled = "yes"
      for (i = 1; i <= m; i++) {
        k = tolower(name[i])
        if (k == "types") types = val[i]
        else if (k == "suites") suites = val[i]
        else if (k == "enabled") enabled = tolower(val[i])
      }
      deb = 0; src = 0
      for (j = split(types, t, /[ \t\n]+/); j > 0; j--) { deb += t[j] == "deb"; src += t[j] == "deb-src" }
      if (!deb || src || enabled ~ /^no/) return
      keep = ""
      for (j = 1; j <= split(suites, s, /[ \t\n]+/); j++)
        if (s[j] != "" && ours(s[j])) keep = keep (keep == "" ? "" : " ") s[j]
      if (keep == "") return
      if (printed++) print ""
      for (i = 1; i <= m; i++) {
        k = tolower(name[i]); v = val[i]
        if (k == "types") v = "deb-src"
        else if (k == "suites") v = keep
        print name[i] ":" (v == "" || substr(v, 1, 1) == "\n" ? "" : " ") v
      }
    }
    FNR == 1 { flush() }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ { if (n) val[n] = val[n] "\n" $0; next }
    /:/ {
      i = index($0, ":"); n++
      name[n] = substr($0, 1, i - 1)
      val[n] = substr($0, i + 1); gsub(/^[ \t]+|[ \t]+$/, "", val[n])
    }
    END { flush() }' "$@"
}

oneline_twins() { # codename files...: one-line entries
  local codename=$1
  shift
  [ $# -gt 0 ] || return 0
  awk -v cn="$codename" '
    function ours(s) { return s == cn || index(s, cn "-") == 1 || index(s, cn "/") == 1 }
    {
      line = $0; sub(/#.*/, "", line); sub(/[ \t]+$/, "", line)
      if (line !~ /^[ \t]*deb(-src)?[ \t]/) next
      src = line ~ /^[ \t]*deb-src/
      sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
      opts = ""
      if (substr(line, 1, 1) == "[") {
        i = index(line, "]"); opts = substr(line, 1, i) " "
        line = substr(line, i + 1); sub(/^[ \t]+/, "", line)
      }
      if (split(line, f, /[ \t]+/) < 2) next
      if (src) have[line] = 1
      else if (ours(f[2])) { n++; twin[n] = line; twin_opts[n] = opts }
    }
    END { for (i = 1; i <= n; i++) if (!(twin[i] in have)) print "deb-src " twin_opts[i] twin[i] }' "$@"
}

write_if_changed() { # path content; prints "changed" when it wrote
  local old=""
  [ -f "$1" ] && old=$(cat "$1")
  [ "$old" = "$2" ] && return 0
  if [ -n "$2" ]; then printf '%s\n' "$2" >"$1"; else rm -f "$1"; fi
  echo changed
}

derive_sources() { # codename; prints "changed" when a file changed
  local f deb822=() oneline=() header body
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_sources" ] && deb822+=("$f")
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] && oneline+=("$f")
  done
  header="# Written by the Vantik build scripts: source twins of this release's binary entries."
  body=$(deb822_twins "$1" "${deb822[@]}")
  write_if_changed "$src_sources" "${body:+$header
$body}"
  body=$(oneline_twins "$1" "${oneline[@]}")
  write_if_changed "$src_list" "${body:+$header
$body}"
}
