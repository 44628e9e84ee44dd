#!/usr/bin/env bash
# scripts/run-daemon and its default files: what another local user could plant in the data
# directory is refused and nothing it points at is touched; a first and a second run work; an
# old default location is still found. A stand-in daemon reports what the script handed it.
#   usage: run_daemon_test.sh <source dir>
set -uo pipefail

script=$1/scripts/run-daemon
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null; rm -rf "$work"' EXIT
stub=$work/stub-daemon
cat >"$stub" <<'STUB'
#!/usr/bin/env bash
echo "stub: bdev=$SPDK_BDEV_NAME config=$SPDK_JSON_CONFIG"
cat -- "$SPDK_JSON_CONFIG"
STUB
chmod +x "$stub"
foreign=nobody
is_root=false
[ "$(id -u)" -eq 0 ] && is_root=true

failures=0
fail() {
  echo "FAIL $case_name: $*"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}

# run_script [VAR=value...] [-- options...]: the script with HOME=$home, the settings given
# and no other of its variables; sets out and status.
run_script() {
  local settings=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do settings+=("$1"); shift; done
  [ $# -eq 0 ] || shift
  out=$(env -u XDG_STATE_HOME -u TARN_DATA_DIR -u TARN_BACKING_FILE -u TARN_BACKING_SIZE \
    HOME="$home" TARN_LEGACY_DATA_DIR="$home/legacy" TARN_DAEMON="$stub" "${settings[@]}" \
    "$script" --size 16M "$@" 2>&1)
  status=$?
}

# A fresh home per case, and a victim: a file and a directory another user would aim at.
new_case() {
  case_name=$1
  home=$work/$1/home
  data=$home/.local/state/tarn
  victim=$work/$1/victim
  mkdir -p "$home" "$victim.d"
  printf 'precious\n' >"$victim"
}
victim_untouched() {
  [ "$(cat "$victim")" = precious ] || fail "the victim file was changed"
  [ -z "$(ls -A "$victim.d")" ] || fail "files appeared in the victim directory"
}
private_dir() { mkdir -p "$1" && chmod 0700 "$1"; }

# Planted cases: plant function, words the refusal must hold, whether it needs root (chown).
plant_foreign_dir() { private_dir "$data" && chown "$foreign" "$data"; }
plant_group_writable_dir() { private_dir "$data" && chmod 0770 "$data"; }
plant_world_writable_dir() { private_dir "$data" && chmod 0777 "$data"; }
plant_symlinked_dir() { mkdir -p "$(dirname "$data")" && ln -s "$victim.d" "$data"; }
plant_symlinked_backing_file() { private_dir "$data" && ln -s "$victim" "$data/file0.img"; }
plant_foreign_backing_file() {
  private_dir "$data" && cp "$victim" "$data/file0.img" && chown "$foreign" "$data/file0.img"
}
plant_symlinked_config() { private_dir "$data" && ln -s "$victim" "$data/file0.img.json"; }
plant_unsafe_legacy_dir() {
  mkdir -p "$home/legacy" && chmod 0777 "$home/legacy" && ln -s "$victim" "$home/legacy/file0.img"
}
planted=(
  "foreign_dir|belongs to uid|root"
  "group_writable_dir|writable by other users|"
  "world_writable_dir|writable by other users|"
  "symlinked_dir|is a symbolic link|"
  "symlinked_backing_file|is a symbolic link|"
  "foreign_backing_file|belongs to uid|root"
  "symlinked_config|is a symbolic link|"
  "unsafe_legacy_dir|writable by other users|"
)
for entry in "${planted[@]}"; do
  IFS='|' read -r name words needs <<<"$entry"
  new_case "$name"
  if [ "$needs" = root ] && ! $is_root; then
    echo "skip $name: needs root to plant a file of another user"
    continue
  fi
  "plant_$name" || { out=""; fail "could not plant"; continue; }
  run_script
  [ "$status" -eq 1 ] || fail "exit status $status, not 1"
  [[ "$out" == *"$words"* ]] || fail "no line saying '$words'"
  [[ "$out" != *"stub: "* ]] || fail "the daemon was started"
  victim_untouched
done

# The normal first run, then a second one on the same file.
new_case first_and_second_run
run_script
[ "$status" -eq 0 ] || fail "first run: exit status $status"
[ "$(stat -c %a "$data")" = 700 ] || fail "data directory mode $(stat -c %a "$data")"
[ "$(stat -c %s "$data/file0.img" 2>/dev/null)" = $((16 << 20)) ] || fail "no 16 MiB backing file"
[ $(($(stat -c '%b * %B' "$data/file0.img"))) -ge $((16 << 20)) ] || fail "space not reserved"
[[ "$out" == *"config=$data/file0.img.json"* ]] || fail "configuration not in the data directory"
[[ "$out" == *"\"filename\": \"$data/file0.img\""* ]] || fail "configuration names another file"
printf 'store' | dd of="$data/file0.img" conv=notrunc status=none
run_script
[ "$status" -eq 0 ] || fail "second run: exit status $status"
[ "$(head -c 5 "$data/file0.img")" = store ] || fail "second run replaced the backing file"
[ -z "$(find "$data" -name '.config.*')" ] || fail "a temporary configuration was left behind"
run_script -- --size 32M
[ "$status" -eq 0 ] && [[ "$out" == *"keeps its size of $((16 << 20)) bytes"* ]] ||
  fail "a different --size for an existing file is not reported"
[ "$(stat -c %s "$data/file0.img")" = $((16 << 20)) ] || fail "an existing file was resized"

# XDG_STATE_HOME, when set, holds the data directory.
new_case xdg_state_home
run_script XDG_STATE_HOME="$home/state"
[ "$status" -eq 0 ] && [ -f "$home/state/tarn/file0.img" ] || fail "no backing file under XDG_STATE_HOME"

# A backing file in the old default location is found and used, not replaced.
new_case legacy_backing_file
private_dir "$home/legacy" && printf 'old store' >"$home/legacy/file0.img"
run_script
[ "$status" -eq 0 ] || fail "exit status $status"
[[ "$out" == *"old default location"* ]] || fail "no line about the old location"
[[ "$out" == *"\"filename\": \"$home/legacy/file0.img\""* ]] || fail "the old file is not used"
[ ! -e "$data/file0.img" ] || fail "a new backing file was created beside the old one"
[ "$(cat "$home/legacy/file0.img")" = "old store" ] || fail "the old file was changed"

# --file is the user's choice: a symbolic link there is used as given.
new_case file_option_link
ln -s "$victim" "$home/disk"
run_script -- --file "$home/disk"
[ "$status" -eq 0 ] || fail "exit status $status"
[[ "$out" == *"\"filename\": \"$home/disk\""* ]] || fail "the link given with --file is not used"
victim_untouched

# A data directory that cannot be created is reported in words.
new_case uncreatable_data_dir
run_script TARN_DATA_DIR=/proc/tarn-test/data
[ "$status" -eq 1 ] && [[ "$out" == *"cannot create the data directory"* ]] ||
  fail "no clear line for an uncreatable data directory"

# A file system without room for the file: refused at once with a line, and no file is left.
new_case no_space
if $is_root && mkdir -p "$work/small" && mount -t tmpfs -o size=4m tmpfs "$work/small" 2>/dev/null; then
  run_script -- --file "$work/small/file0.img"
  [ "$status" -eq 1 ] && [[ "$out" == *"No space left on device"* ]] ||
    fail "no clear line when the disk is too small"
  [ ! -e "$work/small/file0.img" ] || fail "a partial backing file was left"
  umount "$work/small"
else
  echo "skip no_space: needs root to mount a small file system"
fi

if [ "$failures" -ne 0 ]; then
  echo "run_daemon_test: $failures failure(s)"
  exit 1
fi
echo "run_daemon_test: all cases passed"
