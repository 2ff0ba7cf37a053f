#!/usr/bin/env bash
# `make deb`: builds the Debian package qevdrk_<version>_<arch>.deb in OUT (default: the
# checkout). Debian's build flags (dpkg-buildflags: hardening, optimisation), prefix /usr and
# the units in /lib/systemd/system; the installed tree is stripped, the manual pages and the
# changelog compressed, the dependencies computed by dpkg-shlibdeps from the binaries, and the
# maintainer scripts from packaging/debian/ get the list of units. See docs/install.md.
# Settings: BUILD (default build-deb), OUT, CMAKE_FLAGS.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${BUILD:-build-deb}
out=${OUT:-$src}

scripts/deps.sh build package

# Debian's flags alone (build type None, as debhelper builds), with every hardening feature
# (also bindnow), given to CMake each time: it reads CFLAGS and friends from the environment
# only when the build directory is new.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# shellcheck disable=SC2086 # CMAKE_FLAGS is a list of flags
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS" \
  -DCMAKE_INSTALL_PREFIX=/usr -DQEVDRK_SYSTEMD_UNITDIR=/lib/systemd/system ${CMAKE_FLAGS:-} >/dev/null
cmake --build "$build"

# The package's version is the changelog's newest: the project's version and a Debian
# revision.
upstream=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
version=$(sed -n '1s/^qevdrk (\([^)]*\)).*/\1/p' packaging/debian/changelog)
if [ "${version%-*}" != "$upstream" ]; then
  echo "deb: the changelog's version $version is not of the project's version $upstream" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)

# The layout dpkg-shlibdeps expects: debian/control beside debian/<package>/, the tree.
pkgroot=$(cd "$build" && pwd)/package
stage=$pkgroot/debian/qevdrk
rm -rf "$pkgroot"
install -d "$stage"
printf 'Source: qevdrk\n\nPackage: qevdrk\nArchitecture: any\n' >"$pkgroot/debian/control"
umask 022
DESTDIR=$stage cmake --install "$build" >/dev/null
# Stripped as dh_strip strips: no debugging symbols, no .comment or .note section.
find "$stage" -type f -exec sh -c 'head -c 4 "$1" | grep -q "^.ELF"' _ {} \; -print |
  while read -r elf; do
    case $elf in
      *.so) strip --strip-unneeded --remove-section=.comment --remove-section=.note "$elf" ;;
      *) strip --remove-section=.comment --remove-section=.note "$elf" ;;
    esac
  done
find "$stage/usr/share/man" -type f -name '*.[18]' -exec gzip -9n {} +
doc=$stage/usr/share/doc/qevdrk
install -d "$doc"
install -m 0644 packaging/debian/copyright "$doc/copyright"
gzip -9nc packaging/debian/changelog >"$doc/changelog.Debian.gz"
chmod 0644 "$doc/changelog.Debian.gz"
install -D -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/qevdrk"
# The units' settings file: /etc/default/qevdrk, the package's one conffile (dpkg keeps an
# operator's changes across upgrades and asks before replacing them).
install -d -m 0755 "$stage/etc/default"
mv "$stage/usr/share/qevdrk/default/qevdrk" "$stage/etc/default/qevdrk"
rmdir "$stage/usr/share/qevdrk/default"

# The units the package holds, for the maintainer scripts.
units=$(cd "$stage/lib/systemd/system" 2>/dev/null && ls | tr '\n' ' ' | sed 's/ $//')

# Dependencies from the binaries' own needs. dpkg-shlibdeps knows the package's tree by its
# DEBIAN directory.
install -d -m 0755 "$stage/DEBIAN"
mapfile -t elves < <(cd "$pkgroot" && find debian/qevdrk -type f -exec sh -c 'head -c 4 "$1" | grep -q "^.ELF"' _ {} \; -print)
shlibs=$(cd "$pkgroot" && dpkg-shlibdeps -O "${elves[@]}" | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s|@VERSION@|$version|; s|@ARCH@|$arch|; s|@SIZE@|$size|; s|@SHLIBS@|$shlibs|" \
  packaging/debian/control.in >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  sed -e "s|@UNITS@|$units|" "packaging/debian/$script" >"$stage/DEBIAN/$script"
  chmod 0755 "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
# Every file below /etc is a conffile.
(cd "$stage" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$stage/DEBIAN/conffiles"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums" "$stage/DEBIAN/conffiles"

deb=$out/qevdrk_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
