# shellcheck shell=bash
# Shared by the Windows stages (sourced): which Windows programs this machine
# can run under Wine, a quiet Wine prefix per width, and the checks made on
# each built program.

# Wine starts a 32-bit Windows program through 32-bit Linux code, which some
# machines cannot execute; the 64-bit program runs through Wine's 64-bit
# loader alone. SURFEX_NO_WIN32=1 takes the 64-bit-only road on any machine.
# Sets win32_runs (yes or no) and win32_why for the stages that source this.
# shellcheck disable=SC2034
surfex_probe_win32() {
  if [ -n "${SURFEX_NO_WIN32:-}" ]; then
    win32_runs=no
    win32_why="SURFEX_NO_WIN32 is set"
  elif /usr/lib/wine/wine --version >/dev/null 2>&1; then
    win32_runs=yes
    win32_why="this machine executes 32-bit code"
  else
    win32_runs=no
    # The loader's failure is the answer here, not an error: under pipefail
    # its status would otherwise end the stage.
    win32_why="this machine cannot execute 32-bit code ($(/usr/lib/wine/wine --version 2>&1 | head -n1 || true))"
  fi
}

# surfex_wine_env WIDTH: a prefix of its own under build-winWIDTH/, with the
# loader and server of that width called directly (the `wine` script would
# take the 32-bit loader whenever it is installed).
surfex_wine_env() {
  export WINEPREFIX="$PWD/build-win$1/wine"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINESERVER=/usr/lib/wine/wineserver64
  if [ "$1" = 64 ]; then
    export WINEARCH=win64
    surfex_wine=/usr/lib/wine/wine64
  else
    unset WINEARCH
    surfex_wine=/usr/lib/wine/wine
  fi
  export WINELOADER=$surfex_wine
}

# surfex_wine_start WIDTH: sets the prefix up once and keeps one server running
# so that no test pays Wine's start-up; the first run in a new prefix is the
# set-up itself, done here rather than by a test.
surfex_wine_start() {
  surfex_wine_env "$1"
  mkdir -p "$WINEPREFIX"
  # A server left over from an earlier run would refuse to start again.
  "$WINESERVER" -k 2>/dev/null || true
  "$WINESERVER" -w 2>/dev/null || true
  "$WINESERVER" -p
  "$surfex_wine" wineboot -i >/dev/null 2>&1 || true
  "$surfex_wine" cmd /c exit 0 >/dev/null 2>&1 || true
}

surfex_wine_stop() {
  if [ -n "${WINEPREFIX:-}" ]; then
    "${WINESERVER:-/usr/lib/wine/wineserver64}" -k 2>/dev/null || true
  fi
}

# surfex_check_exe FILE WIDTH: the PE header and imports of a built program:
# the right machine, dynamic base and NX (and high-entropy addresses for
# 64-bit; large-address-aware for 32-bit), only the system's DLLs, and the
# version resource of project().
surfex_check_exe() {
  local exe=$1 width=$2 header dlls version
  local objdump=i686-w64-mingw32-objdump
  [ "$width" = 64 ] && objdump=x86_64-w64-mingw32-objdump
  header=$("$objdump" -p "$exe")
  local want_format=pei-i386 want_flags="DYNAMIC_BASE NX_COMPAT"
  if [ "$width" = 64 ]; then
    want_format=pei-x86-64
    want_flags="HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT"
  fi
  grep -q "file format $want_format" <<<"$header" \
    || { echo "windows: $exe is not $want_format" >&2; return 1; }
  local flag
  for flag in $want_flags; do
    grep -A8 '^DllCharacteristics' <<<"$header" | grep -qw "$flag" \
      || { echo "windows: $exe lacks $flag" >&2; return 1; }
  done
  if [ "$width" = 32 ]; then
    grep -A8 '^Characteristics' <<<"$header" | grep -q 'large address aware' \
      || { echo "windows: $exe is not large-address-aware" >&2; return 1; }
  fi
  dlls=$(sed -n 's/^\tDLL Name: //p' <<<"$header" | tr '[:upper:]' '[:lower:]' | sort | tr '\n' ' ')
  [ "$dlls" = "kernel32.dll msvcrt.dll " ] || { echo "windows: $exe needs $dlls" >&2; return 1; }
  version=$(sed -n 's/^project(Surfex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  strings -el "$exe" | grep -A1 -x ProductVersion | grep -qx "$version" \
    || { echo "windows: $exe has no version resource of $version" >&2; return 1; }
  strings -el "$exe" | grep -A1 -x ProductName | grep -qx Surfex \
    || { echo "windows: $exe has no product name" >&2; return 1; }
  grep -q '<longPathAware' "$exe" \
    || { echo "windows: $exe has no long-path manifest" >&2; return 1; }
}

# surfex_cross_check EXE: every fixture converted by the Linux program and by
# EXE under the current Wine; outputs and statuses must be identical.
surfex_cross_check() {
  local windows=$1 linux=build/Surfex/surfex scratch checked=0 input name linuxStatus windowsStatus
  [ -x "$linux" ] || { echo "windows: $linux is missing (the linux stage builds it)" >&2; return 1; }
  scratch=$(mktemp -d)
  while IFS= read -r -d '' input; do
    rm -rf "${scratch:?}"/*
    mkdir -p "$scratch/in" "$scratch/linux" "$scratch/windows"
    name=$(basename "$input")
    cp "$input" "$scratch/in/$name"
    linuxStatus=0
    (cd "$scratch/linux" && "$OLDPWD/$linux" "../in/$name" 2>stderr) || linuxStatus=$?
    windowsStatus=0
    (cd "$scratch/windows" && "$surfex_wine" "$OLDPWD/$windows" "..\\in\\$name" 2>stderr) || windowsStatus=$?
    rm -f "$scratch/linux/stderr" "$scratch/windows/stderr"
    if [ "$linuxStatus" != "$windowsStatus" ] || ! diff -r "$scratch/linux" "$scratch/windows" >/dev/null; then
      echo "windows: $input: $windows differs from the Linux program (status $linuxStatus against $windowsStatus)" >&2
      rm -rf "$scratch"
      return 1
    fi
    checked=$((checked + 1))
  done < <(find tests/data -type f \( -iname '*.bmp' -o -iname '*.dds' \) -print0 | sort -z)
  rm -rf "$scratch"
  echo "windows: $checked fixtures give byte-identical outputs from $windows and the Linux program"
}

# surfex_console_check EXE: the report on a console, captured through a
# terminal (Wine gives a program run on one a console of its own): a name
# outside the OEM code page must read exactly as it is, not as look-alikes.
surfex_console_check() {
  local exe=$1 scratch shown want
  scratch=$(mktemp -d)
  mkdir -p "$scratch/Ærøskøbing/café.png"
  echo x >"$scratch/Ærøskøbing/café.txt"
  # The report's own status (1) is expected: what counts is what it shows.
  shown=$(cd "$scratch/Ærøskøbing" \
    && { script -qec "\"$surfex_wine\" \"$OLDPWD/$exe\" café.txt" /dev/null </dev/null || true; } \
    | sed -e 's/\x1b\[[?0-9;]*[A-Za-z]//g' -e 's/\r//g')
  rm -rf "$scratch"
  echo "windows: the console shows:"
  printf '%s\n' "$shown"
  want="\\Ærøskøbing\\café.png\". "
  grep -qF "$want" <<<"$shown" \
    || { echo "windows: $exe does not show the exact name on a console" >&2; return 1; }
}
