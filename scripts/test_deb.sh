#!/usr/bin/env bash
# test_deb.sh: the Debian package as a user gets it. Builds it (cpack -G DEB
# in build-deb/, configured for the prefix /usr without tests), installs it
# with apt-get install ./<package>.deb, and then, under env -i with only HOME
# and PATH: gst-inspect-1.0 finds pictureevents in the system's plugin folder,
# picture-events register && picture-events play --frames 100 work, and a
# pipeline posts its picture events; the example filter builds against the
# installed headers and its tests pass. Then it removes the package and
# checks that no file dpkg -L listed is left. An exit trap removes the
# package whatever happens. Needs root (or sudo) for apt-get.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${PE_DEB_BUILD_DIR:-$root/build-deb}
package=qiro-picture-events

fail() {
  echo "test_deb: $*" >&2
  exit 1
}
step() { echo "-- $*"; }
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
installed() { dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; }
installed && fail "$package is installed already: remove it first (apt-get remove $package)"

step "build the package in $dir"
PE_BOOTSTRAP_GSTREAMER=1 "$root/scripts/build.sh" "$dir" -DCMAKE_INSTALL_PREFIX=/usr -DPE_BUILD_TESTS=OFF \
  -DPE_BUILD_BENCH=OFF -DPE_BUILD_GSTREAMER=ON >/dev/null
rm -f "$dir"/"$package"_*.deb
(cd "$dir" && cpack -G DEB >"$dir/cpack.log" 2>&1) || { cat "$dir/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$dir"/"$package"_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single $package package"
deb=${debs[0]}
dpkg-deb -f "$deb" Depends | grep -q libgstreamer1.0-0 || fail "the package does not declare GStreamer as a dependency"

work=$(mktemp -d "${TMPDIR:-/tmp}/qiro-deb.XXXXXX")
cleanup() {
  # Whatever state a failed step left it in (purging an absent package is
  # harmless; one installed before this script started was refused above).
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq "$package" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

step "apt-get install $(basename "$deb")"
cp "$deb" "$work/"
(cd "$work" && DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "./$(basename "$deb")") \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt-get install failed"; }
dpkg -L "$package" >"$work/files.txt"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
plugin=/usr/lib/$multiarch/gstreamer-1.0/libgstqirofilters.so
grep -qx "$plugin" "$work/files.txt" || fail "the package has no $plugin"
for file in /usr/bin/picture-events "/usr/lib/$multiarch/libqiro_picture_events.so" \
  "/usr/lib/$multiarch/libqiro_dshow_runtime.so" "/usr/lib/$multiarch/cmake/Qiro/QiroConfig.cmake" \
  "/usr/lib/$multiarch/pkgconfig/qiro.pc" /usr/include/qiro/transform/in_place_filter_base.h \
  /usr/share/doc/$package/README.md; do
  grep -qx "$file" "$work/files.txt" || fail "the package has no $file"
done

home=$work/home
mkdir -p "$home"
as_user() { env -i HOME="$home" PATH=/usr/bin:/bin "$@"; }

step "gst-inspect-1.0 pictureevents (env -i)"
as_user gst-inspect-1.0 pictureevents >"$work/inspect.txt" 2>&1 || { cat "$work/inspect.txt" >&2; fail "gst-inspect-1.0 does not find pictureevents"; }
# With a merged /usr, GStreamer may name it through /lib.
grep -qE "Filename +(/usr)?/lib/$multiarch/gstreamer-1.0/libgstqirofilters.so\$" "$work/inspect.txt" ||
  { cat "$work/inspect.txt" >&2; fail "gst-inspect-1.0 took pictureevents from elsewhere than $plugin"; }

step "picture-events register && picture-events play --frames 100 (env -i)"
as_user sh -c 'picture-events register && picture-events play --frames 100' >"$work/play.txt" 2>&1 ||
  { cat "$work/play.txt" >&2; fail "register and play failed"; }

step "a pipeline through the installed plugin (env -i)"
as_user gst-launch-1.0 -m videotestsrc num-buffers=50 ! pictureevents ! fakesink >"$work/launch.txt" 2>&1 ||
  { cat "$work/launch.txt" >&2; fail "the pipeline failed"; }
got=$(grep -c 'picture-event, pts=' "$work/launch.txt" || true)
[[ $got == 50 ]] || fail "the installed plugin posted $got picture events for 50 buffers"

step "build examples/frame_check against the installed headers"
as_user cmake -S "$root/examples/frame_check" -B "$work/frame_check" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$work/frame_check.log" 2>&1 || { cat "$work/frame_check.log" >&2; fail "configuring the example failed"; }
grep -q "/usr/lib/$multiarch/cmake/Qiro" "$work/frame_check/CMakeCache.txt" || fail "the example did not find the installed package"
as_user cmake --build "$work/frame_check" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" >>"$work/frame_check.log" 2>&1 ||
  { cat "$work/frame_check.log" >&2; fail "the example did not build against the installed headers"; }
as_user ctest --test-dir "$work/frame_check" --output-on-failure >"$work/frame_check_test.log" 2>&1 ||
  { cat "$work/frame_check_test.log" >&2; fail "the example's tests failed"; }

step "remove the package: nothing it installed is left"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get purge -y -qq "$package" >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log" >&2; fail "apt-get remove failed"; }
left=()
while IFS= read -r path; do
  if [[ -L $path || (-e $path && ! -d $path) ]]; then left+=("$path"); fi
done <"$work/files.txt"
((${#left[@]} == 0)) || fail "left after removal: ${left[*]}"
echo "test_deb: $(basename "$deb") installs, inspects, registers, plays, builds the example and removes cleanly"
