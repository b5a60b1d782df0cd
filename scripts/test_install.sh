#!/usr/bin/env bash
# test_install.sh [--m32]: installs a finished build (build/, or build-i386/
# with --m32; PE_BUILD_DIR chooses another) into a temporary prefix, moves the
# prefix elsewhere, and builds the examples from their installed sources
# against the moved tree, never against the source or build tree: the frame
# check filter (with its tests, natively) and the count-picture-events
# application, once with CMake and once with pkg-config (the module as the
# installed guide's own commands build it). Then it registers the frame check module into a registry file
# of its own, lists it, inspects it, plays it with picture-events play
# --filter, unregisters it and runs the application. Fails on the first step
# that fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

m32=0
if [[ ${1:-} == --m32 ]]; then
  m32=1
  shift
fi
if (($# > 0)); then
  echo "usage: scripts/test_install.sh [--m32]" >&2
  exit 2
fi
if ((m32)); then
  dir=${PE_BUILD_DIR:-$root/build-i386}
  # GoogleTest has no 32-bit libraries here: the example's tests run in the
  # 32-bit build of this repository instead (tests/examples).
  cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake")
  frame_check_args=(-DFRAME_CHECK_TESTS=OFF)
  cxx_flags=(-m32)
else
  dir=${PE_BUILD_DIR:-$root/build}
  cmake_args=()
  frame_check_args=()
  cxx_flags=()
fi
[[ -f $dir/CMakeCache.txt ]] || { echo "test_install: no build in $dir (run scripts/test.sh or scripts/test32.sh)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qiro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "test_install: $*" >&2
  exit 1
}
step() { echo "-- $*"; }

step "install $dir"
cmake --install "$dir" --prefix "$work/installed" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install failed"; }

step "nothing installed names the source or build tree"
# Text files (CMake files, pkg-config files, headers), and the binaries but
# for their debug information, which keeps its source paths as it should;
# the binaries search for libraries relative to themselves only.
if grep -rIl -e "$root" -e "$dir" "$work/installed"; then fail "the files above name the source or build tree"; fi
while IFS= read -r -d '' file; do
  kind=$(file -b "$file")
  if [[ $kind == ELF* || $kind == *"ar archive"* ]]; then
    objcopy --strip-debug "$file" "$work/stripped"
    if grep -q -e "$root" -e "$dir" "$work/stripped"; then fail "$file names the source or build tree"; fi
  fi
  if [[ $kind == ELF* ]]; then
    paths=$(readelf -d "$file" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
    for path in ${paths//:/ }; do
      [[ $path == '$ORIGIN'* ]] || fail "$file searches $path"
    done
  fi
done < <(find "$work/installed/bin" "$work/installed/lib" "$work/installed/lib/gstreamer-1.0" -maxdepth 1 -type f \
  -print0 2>/dev/null)

step "the documentation and the examples' sources are installed"
for file in share/doc/qiro/README.md share/doc/qiro/docs/writing-a-filter.md share/doc/qiro/docs/architecture.md \
            share/doc/qiro/docs/ownership.md share/doc/qiro/docs/module_version.md \
            share/qiro/examples/frame_check/CMakeLists.txt share/qiro/examples/frame_check/frame_check_ids.h \
            share/qiro/examples/frame_check/frame_check_filter.h share/qiro/examples/frame_check/frame_check_filter.cpp \
            share/qiro/examples/frame_check/frame_check_module.cpp \
            share/qiro/examples/frame_check/tests/frame_check_test.cpp \
            share/qiro/examples/picture_events_app/CMakeLists.txt share/qiro/examples/picture_events_app/main.cpp; do
  [[ -s $work/installed/$file ]] || fail "$file is not installed"
done

step "every installed header compiles alone"
# So no installed header needs one that was left out (test support).
headers=$(cd "$work/installed/include/qiro" && find . -name '*.h' | sed 's|^\./||' | sort)
[[ -n $headers ]] || fail "no headers installed"
for header in $headers; do
  echo "#include \"$header\"" | "${CXX:-g++}" "${cxx_flags[@]}" -std=c++17 -fsyntax-only -Wall -Wextra -Werror \
    -I"$work/installed/include/qiro" -x c++ - || fail "the installed $header does not compile alone"
done

step "move the prefix"
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
# From here on, only the installed tree: the examples' sources as installed.
examples=$prefix/share/qiro/examples
guide=$prefix/share/doc/qiro/docs/writing-a-filter.md

step "find_package(Qiro) takes this major version only"
mkdir -p "$work/version_probe"
cat >"$work/version_probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(VersionProbe LANGUAGES CXX)
find_package(Qiro 1.0 REQUIRED)
find_package(Qiro 2.0 QUIET)
if(Qiro_FOUND)
  message(FATAL_ERROR "Qiro ${Qiro_VERSION} was taken for version 2.0")
endif()
EOF
cmake -S "$work/version_probe" -B "$work/version_probe/build" -DCMAKE_PREFIX_PATH="$prefix" "${cmake_args[@]}" \
  >"$work/probe.log" 2>&1 || { cat "$work/probe.log" >&2; fail "the version check failed"; }

step "build examples/frame_check against the installed package"
cmake -S "$examples/frame_check" -B "$work/frame_check" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" "${frame_check_args[@]}" >/dev/null
cmake --build "$work/frame_check" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$work/frame_check.log" 2>&1 || { cat "$work/frame_check.log" >&2; fail "the frame check build failed"; }
if grep -q -i 'warning' "$work/frame_check.log"; then cat "$work/frame_check.log" >&2; fail "the frame check build warned"; fi
if ((m32)); then
  file -L "$work/frame_check/libqiro_frame_check.so" | grep -q 'ELF 32-bit' || fail "the frame check module is not 32-bit"
else
  step "the frame check filter's tests"
  ctest --test-dir "$work/frame_check" --output-on-failure
fi

step "build examples/picture_events_app against the installed package"
cmake -S "$examples/picture_events_app" -B "$work/app" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}" >/dev/null
cmake --build "$work/app" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$work/app.log" 2>&1 || { cat "$work/app.log" >&2; fail "the application build failed"; }

step "build the application once more with pkg-config"
pc_flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs qiro qiro-embedded-runtime)
# shellcheck disable=SC2086
"${CXX:-g++}" "${cxx_flags[@]}" -std=c++17 "$examples/picture_events_app/main.cpp" $pc_flags \
  -o "$work/count-picture-events-pc"

step "build the frame check module once more with pkg-config, as the installed guide says"
# The guide's block, run as it is in a copy of the installed example, with
# this script's compiler (and -m32) behind its g++.
block=$(awk '/<!-- scripts\/test_install.sh runs the next block as it is -->/ { marked = 1; next }
             marked && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$guide")
[[ -n $block ]] || fail "the guide's pkg-config block is not in $guide"
cp -r "$examples/frame_check" "$work/pc_module"
compiler="g++() { command ${CXX:-g++} ${cxx_flags[*]:-} \"\$@\"; }"
(cd "$work/pc_module" && prefix=$prefix bash -euo pipefail -c "$compiler"$'\n'"$block") >"$work/pc_module.log" 2>&1 ||
  { cat "$work/pc_module.log" >&2; fail "the guide's pkg-config build of the module failed"; }
pc_module=$work/pc_module/libqiro_frame_check.so.1.0.0.0
exports=$(nm -D --defined-only "$pc_module" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exports == "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ]] ||
  fail "the pkg-config module exports: $exports"
unset PKG_CONFIG_PATH

pe=$prefix/bin/picture-events
registry=(--registry "$work/registry.reg")
module=$work/frame_check/libqiro_frame_check.so
frame_check_clsid="{F71C4A3A-6997-43D7-BB5D-FCD52272648E}"

step "register the picture events module and the frame check module"
"$pe" "${registry[@]}" register >/dev/null
"$pe" "${registry[@]}" register "$module" >/dev/null

if [[ -f $prefix/lib/gstreamer-1.0/libgstqirofilters.so ]]; then
  step "the installed GStreamer plugin from the moved prefix"
  export GST_REGISTRY_1_0=$work/gst-registry.bin
  GST_PLUGIN_PATH=$prefix/lib/gstreamer-1.0 gst-inspect-1.0 pictureevents >"$work/gst-inspect.txt" ||
    { cat "$work/gst-inspect.txt" >&2; fail "gst-inspect-1.0 does not find pictureevents in the moved prefix"; }
  grep -qF "$prefix/lib/gstreamer-1.0/libgstqirofilters.so" "$work/gst-inspect.txt" ||
    fail "gst-inspect-1.0 took pictureevents from elsewhere than the moved prefix"
  PICTURE_EVENTS_REGISTRY=$work/registry.reg GST_PLUGIN_PATH=$prefix/lib/gstreamer-1.0 gst-launch-1.0 -m \
    videotestsrc num-buffers=50 ! pictureevents ! fakesink >"$work/gst-launch.txt" 2>&1 ||
    { cat "$work/gst-launch.txt" >&2; fail "the pipeline with the installed plugin failed"; }
  got=$(grep -c 'picture-event, pts=' "$work/gst-launch.txt" || true)
  [[ $got == 50 ]] || fail "the installed plugin posted $got picture events for 50 buffers"
  unset GST_REGISTRY_1_0
elif ((!m32)) && [[ -f $dir/gst-plugins/libgstqirofilters.so ]]; then
  fail "the GStreamer plugin was built but not installed in lib/gstreamer-1.0"
fi

step "filters and inspect show the frame check filter"
"$pe" "${registry[@]}" filters >"$work/filters.txt"
grep -q "QIRO Frame Check  $frame_check_clsid  merit 0x00200000" "$work/filters.txt" || { cat "$work/filters.txt" >&2; fail "filters does not list it"; }
"$pe" "${registry[@]}" inspect "QIRO Frame Check" >"$work/inspect.txt"
for part in "CLSID:           $frame_check_clsid" "Module file:     $work/frame_check/libqiro_frame_check.so" \
            "FileVersion 1.0.0.0 ProductVersion 1.0.0.0" "Threading model: Both" 'Pin "Input": id "In", input'; do
  grep -qF "$part" "$work/inspect.txt" || { cat "$work/inspect.txt" >&2; fail "inspect lacks: $part"; }
done

step "the pkg-config module carries the version the guide gave it"
pc_registry=(--registry "$work/pc_registry.reg")
"$pe" "${pc_registry[@]}" register "$pc_module" >/dev/null
"$pe" "${pc_registry[@]}" inspect "$frame_check_clsid" >"$work/pc_inspect.txt"
for part in "Module file:     $pc_module" "Module version:  FileVersion 1.0.0.0 ProductVersion 1.0.0.0"; do
  grep -qF "$part" "$work/pc_inspect.txt" || { cat "$work/pc_inspect.txt" >&2; fail "inspect of the pkg-config module lacks: $part"; }
done
"$pe" "${pc_registry[@]}" unregister "$pc_module" >/dev/null

step "play --filter $frame_check_clsid"
"$pe" "${registry[@]}" play --frames 120 --filter "$frame_check_clsid" --json >"$work/play.json"
for part in '"frames_delivered": 120' '"data_unchanged": true' "\"filter_clsid\": \"$frame_check_clsid\""; do
  grep -qF "$part" "$work/play.json" || { cat "$work/play.json" >&2; fail "play's summary lacks: $part"; }
done

step "unregister the frame check module"
"$pe" "${registry[@]}" unregister "$module" >/dev/null
"$pe" "${registry[@]}" filters >"$work/filters.txt"
if grep -q "QIRO Frame Check" "$work/filters.txt"; then fail "the frame check filter is still listed"; fi
status=0
"$pe" "${registry[@]}" play --frames 10 --filter "$frame_check_clsid" >/dev/null 2>&1 || status=$?
((status == 5)) || fail "play of the unregistered filter exited $status, not 5 (not registered)"

step "count-picture-events (CMake and pkg-config builds)"
for app in "$work/app/count-picture-events" "$work/count-picture-events-pc"; do
  PICTURE_EVENTS_REGISTRY=$work/registry.reg "$app" 50 | tee "$work/app.txt"
  grep -qx "picture events: 50 for 50 frames" "$work/app.txt" || fail "$app did not count 50 picture events"
done
"$pe" "${registry[@]}" unregister >/dev/null
echo "test_install: the installed package builds, registers, plays and unregisters the examples$( ((m32)) && echo ' (32-bit)')"
