#!/usr/bin/env bash
# gst_launch_check.sh [BUILD_DIR]: the GStreamer plugin in real pipelines.
# Builds the native tree (build/ by default) with the plugin, registers the
# module into a registry file of its own, and with GST_PLUGIN_PATH set to the
# built plugin checks that gst-inspect-1.0 shows both elements, that
#   gst-launch-1.0 videotestsrc num-buffers=1000 ! pictureevents ! fakesink
# posts exactly 1000 "picture-event" messages (also for I420 and YUY2, and
# through comfilter by CLSID, and I420 and UYVY of odd sizes), none with
# events=false; that files made with GStreamer's encoders (VP8 in WebM and
# Matroska, JPEG in MP4) give one message per decoded frame, also through
# examples/python; that failing pipelines name the registry file, the module
# file and the HRESULT and create no registry file or folder; and that
# GStreamer's leak tracer finds no object left alive. Fails on the first
# check that fails.
#
# With --debug-log FILE every pipeline runs with GST_DEBUG=*:6 written to
# FILE, on a tenth of the buffers and without the leak tracer (which needs a
# debug setting of its own): a log line that changes what the element does
# then fails a count.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
debug_log=
if [[ ${1:-} == --debug-log ]]; then
  debug_log=${2:?--debug-log needs a file}
  shift 2
fi
dir=${1:-${PE_BUILD_DIR:-$root/build}}
PE_BOOTSTRAP_GSTREAMER=1 "$root/scripts/build.sh" "$dir" -DPE_BUILD_GSTREAMER=ON

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PICTURE_EVENTS_REGISTRY=$work/registry.reg
export GST_PLUGIN_PATH=$dir/gst-plugins
export GST_REGISTRY_1_0=$work/gst-registry.bin
"$dir/bin/picture-events" --quiet register >/dev/null
if [[ -n $debug_log ]]; then
  export GST_DEBUG='*:6' GST_DEBUG_FILE=$debug_log GST_DEBUG_NO_COLOR=1
fi

fail() {
  echo "gst_launch_check: $*" >&2
  exit 1
}

for element in pictureevents comfilter; do
  gst-inspect-1.0 "$element" >"$work/inspect.txt" || fail "gst-inspect-1.0 does not know $element"
  for property in clsid events force-copy packed-copies; do
    grep -q "^  $property " "$work/inspect.txt" || fail "gst-inspect-1.0 $element shows no property $property"
  done
done

# n COUNT: COUNT buffers, a tenth of them with the debug log on.
n() {
  if [[ -n $debug_log ]]; then echo $(($1 / 10)); else echo "$1"; fi
}

# count DESCRIPTION EXPECTED PIPELINE...: runs the pipeline with messages
# shown and compares the number of picture events.
count() {
  local what=$1 expected=$2
  shift 2
  gst-launch-1.0 -m "$@" >"$work/launch.txt" 2>&1 || { cat "$work/launch.txt" >&2; fail "$what: gst-launch-1.0 failed"; }
  local got
  got=$(grep -c 'picture-event, pts=' "$work/launch.txt" || true)
  [[ $got == "$expected" ]] || fail "$what: $got picture-event messages, expected $expected"
  echo "gst_launch_check: $what: $got picture-event messages"
}

count "BGRx" "$(n 1000)" videotestsrc num-buffers="$(n 1000)" ! pictureevents ! fakesink
count "I420 322x242" "$(n 200)" videotestsrc num-buffers="$(n 200)" ! video/x-raw,format=I420,width=322,height=242 ! \
  pictureevents ! fakesink
count "I420 321x241" "$(n 200)" videotestsrc num-buffers="$(n 200)" ! video/x-raw,format=I420,width=321,height=241 ! \
  pictureevents ! fakesink
# UYVY of an odd width: videoconvert's nearest format, YUY2, cannot be had at
# that width, so negotiation must settle on another one.
count "UYVY 321x241 through videoconvert" "$(n 200)" videotestsrc num-buffers="$(n 200)" ! \
  video/x-raw,format=UYVY,width=321,height=241 ! videoconvert ! pictureevents ! fakesink
count "YUY2" "$(n 200)" videotestsrc num-buffers="$(n 200)" ! video/x-raw,format=YUY2 ! pictureevents ! fakesink
count "events off" 0 videotestsrc num-buffers="$(n 200)" ! pictureevents events=false ! fakesink
count "comfilter" "$(n 300)" videotestsrc num-buffers="$(n 300)" ! \
  comfilter clsid="{0173EEF5-1FDE-479C-9F24-34C3CB0B3243}" events=true ! fakesink

# Real files, made with GStreamer's own encoders: VP8 in WebM at an odd size
# (the decoder's I420 321x241 passes videoconvert unchanged), VP8 in
# Matroska, and JPEG in MP4 at an odd size. Each decoded frame gives exactly
# one picture event, through gst-launch-1.0 and through the Python example.
make_file() {
  local file=$1
  shift
  gst-launch-1.0 -q videotestsrc num-buffers=30 ! "$@" ! filesink location="$work/$file" >"$work/encode.txt" 2>&1 ||
    { cat "$work/encode.txt" >&2; fail "cannot make $file"; }
}
make_file odd.webm video/x-raw,width=321,height=241,framerate=30/1 ! videoconvert ! vp8enc deadline=1 ! webmmux
make_file small.mkv video/x-raw,width=160,height=120,framerate=25/1 ! videoconvert ! vp8enc deadline=1 ! matroskamux
make_file odd.mp4 video/x-raw,width=321,height=241,framerate=30/1 ! videoconvert ! jpegenc ! qtmux
for file in odd.webm small.mkv odd.mp4; do
  count "$file" 30 filesrc location="$work/$file" ! decodebin ! videoconvert ! pictureevents ! fakesink
  /usr/bin/python3 "$root/examples/python/count_picture_events.py" "$work/$file" >"$work/python.txt" 2>&1 ||
    { cat "$work/python.txt" >&2; fail "$file: the Python example failed"; }
  grep -q '^frames: 30, picture events: 30, ' "$work/python.txt" || { cat "$work/python.txt" >&2; fail "$file: the Python example did not count 30 picture events for 30 frames"; }
  echo "gst_launch_check: $file through the Python example: $(cat "$work/python.txt")"
done

# fails WHAT EXPECTED... -- PIPELINE...: the pipeline must fail, and its
# output name every EXPECTED text.
fails() {
  local what=$1
  shift
  local expected=()
  while [[ $1 != -- ]]; do
    expected+=("$1")
    shift
  done
  shift
  if "$@" >"$work/failing.txt" 2>&1; then fail "$what: the pipeline did not fail"; fi
  for text in "${expected[@]}"; do
    grep -qF -- "$text" "$work/failing.txt" || { cat "$work/failing.txt" >&2; fail "$what: the error does not name $text"; }
  done
  if grep -q '^qiro platform' "$work/failing.txt"; then fail "$what: the platform layer wrote to stderr"; fi
  echo "gst_launch_check: $what: fails naming ${expected[*]}"
}

# No registry file where the element looks: the error names the path, and
# the failing pipeline created neither the file nor its folder.
home=$work/home
fails "no registry file" "$home/.local/state/picture-events/registry.reg" "does not exist" -- \
  env -u PICTURE_EVENTS_REGISTRY HOME="$home" XDG_STATE_HOME= gst-launch-1.0 videotestsrc num-buffers=1 ! \
  pictureevents ! fakesink
[[ ! -e $home ]] || fail "a failing pipeline created $home"
# A module registered, then gone: the module file and the HRESULT by name.
cp "$dir/bin/libqiro_picture_events.so" "$work/gone.so"
"$dir/bin/picture-events" --quiet --registry "$work/gone.reg" register "$work/gone.so" >/dev/null
rm "$work/gone.so"
fails "module gone" "$work/gone.so" "ERROR_MOD_NOT_FOUND" "$work/gone.reg" -- \
  env PICTURE_EVENTS_REGISTRY="$work/gone.reg" gst-launch-1.0 videotestsrc num-buffers=1 ! pictureevents ! fakesink
# The registry property: in a process whose registry is not chosen yet it
# names the file; two elements naming different files cannot both have it
# (the one downstream starts first and takes the process's registry).
env -u PICTURE_EVENTS_REGISTRY HOME="$home" gst-launch-1.0 -m videotestsrc num-buffers=100 ! \
  pictureevents registry="$PICTURE_EVENTS_REGISTRY" ! fakesink >"$work/launch.txt" 2>&1 ||
  { cat "$work/launch.txt" >&2; fail "registry property: gst-launch-1.0 failed"; }
got=$(grep -c 'picture-event, pts=' "$work/launch.txt" || true)
[[ $got == 100 ]] || fail "registry property: $got picture-event messages, expected 100"
echo "gst_launch_check: registry property: $got picture-event messages"
fails "two registry files" "$PICTURE_EVENTS_REGISTRY" "$work/other.reg" -- env -u PICTURE_EVENTS_REGISTRY \
  HOME="$home" gst-launch-1.0 videotestsrc num-buffers=1 ! pictureevents registry="$work/other.reg" ! \
  pictureevents registry="$PICTURE_EVENTS_REGISTRY" ! fakesink
[[ ! -e $home && ! -e $work/other.reg ]] || fail "a failing pipeline created a registry file or folder"
# A registry file that cannot be read: the file, the HRESULT by name and
# the platform's reason, in the error rather than on stderr.
echo "not a registry file" >"$work/corrupt.reg"
fails "corrupt registry" "$work/corrupt.reg" "ERROR_REGISTRY_CORRUPT" "line 1" -- \
  env PICTURE_EVENTS_REGISTRY="$work/corrupt.reg" gst-launch-1.0 videotestsrc num-buffers=1 ! pictureevents ! fakesink

if [[ -n $debug_log ]]; then
  [[ -s $debug_log ]] || fail "GST_DEBUG=*:6 wrote nothing to $debug_log"
  echo "gst_launch_check: with GST_DEBUG=*:6 in $debug_log: the same counts"
  exit 0
fi

# The leak tracer lists every GstObject and GstMiniObject still alive when
# the pipeline is gone.
GST_TRACERS=leaks GST_DEBUG=GST_TRACER:7 gst-launch-1.0 videotestsrc num-buffers=100 ! pictureevents ! fakesink \
  >"$work/leaks.txt" 2>&1 || { cat "$work/leaks.txt" >&2; fail "the leak tracer's run failed"; }
# The tracer announces its record's format when it starts: without that
# line it did not run and its silence proves nothing. (That format line
# names the record too; a record of an object names its type.)
grep -q 'object-alive.class' "$work/leaks.txt" || fail "GStreamer's leak tracer did not run"
if grep -qE 'object-alive, type-name=\(string\)[^%]|Leaks detected' "$work/leaks.txt"; then
  grep -E 'object-alive, type-name=\(string\)[^%]|Leaks detected' "$work/leaks.txt" >&2
  fail "the leak tracer found objects alive"
fi
echo "gst_launch_check: leak tracer: nothing left alive"
