#!/usr/bin/env bash
# Packs the built hub and update service of one brand into a Debian package:
#   scripts/build-deb.sh BRAND [OUT_DIR]
# BRAND is quillory, tavrin, quessel, ombrak or corvane. The package is named after the brand's
# install folder and installs /opt/<folder>/<folder> (the hub), its window's web view module
# /opt/<folder>/libcorvane_web_view.so and /opt/<folder>/corvane-update-agent, and reserves the
# cameras' live tap ports (/usr/lib/sysctl.d/60-<folder>-tap-ports.conf);
# its postinst applies that reservation and registers the update service. Reads the build in CORVANE_BUILD_DIR (default build/;
# a release is packed from a Release tree, see scripts/build.sh);
# writes <folder>_<version>_<arch>.deb into OUT_DIR (default the build folder) and prints its path.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: scripts/build-deb.sh BRAND [OUT_DIR]" >&2
  exit 2
fi
case "$1" in
  quillory) folder=quillory-corvane ;;
  tavrin) folder=tavrin-lodestry ;;
  quessel) folder=quessel-hub ;;
  ombrak) folder=ombrak-corvane ;;
  corvane) folder=corvane ;;
  *) echo "build-deb: unknown brand '$1'" >&2; exit 2 ;;
esac
out=${2:-$build}
hub=$build/app/quillory_corvane
web_view=$build/app/libcorvane_web_view.so
agent=$build/updater-service/corvane_update_agent
for program in "$hub" "$web_view" "$agent"; do
  [[ -x "$program" ]] || { echo "build-deb: $program is not built (scripts/build.sh)" >&2; exit 1; }
done
version=$(sed -n 's/^project(quillory_corvane VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[[ -n "$version" ]] || { echo "build-deb: no project version in CMakeLists.txt" >&2; exit 1; }
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
install -d -m 0755 "$tree/DEBIAN" "$tree/opt" "$tree/opt/$folder"
# Debug information stays in the build; the package carries the programs only.
strip --strip-unneeded -o "$tree/opt/$folder/$folder" "$hub"
strip --strip-unneeded -o "$tree/opt/$folder/corvane-update-agent" "$agent"
# The hub loads its web view module from its own folder.
strip --strip-unneeded -o "$tree/opt/$folder/libcorvane_web_view.so" "$web_view"
chmod 0755 "$tree/opt/$folder/$folder" "$tree/opt/$folder/corvane-update-agent"
chmod 0644 "$tree/opt/$folder/libcorvane_web_view.so"

# The cameras' live taps listen on 127.0.0.1 at 49152-51151 (the port follows from the camera id),
# inside Linux's ephemeral range: reserved, no outgoing connection and no server given port 0 is
# handed one. The key holds the whole list, so the file is named to sort before a station's own.
tap_ports=49152-51151
sysctl_file=usr/lib/sysctl.d/60-$folder-tap-ports.conf
install -d -m 0755 "$tree/usr/lib/sysctl.d"
cat > "$tree/$sysctl_file" <<SYSCTL
# The live taps of $folder's cameras (127.0.0.1, the port from the camera id) lie in the
# ephemeral range: reserved, no outgoing connection takes one. A station that reserves other ports
# lists these beside them, in a file of its own that sorts after this one.
net.ipv4.ip_local_reserved_ports = $tap_ports
SYSCTL
chmod 0644 "$tree/$sysctl_file"

# The shared libraries both programs and the module link, as package dependencies.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$folder" "$folder" > "$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "$tree/opt/$folder/$folder" "$tree/opt/$folder/libcorvane_web_view.so" \
  "$tree/opt/$folder/corvane-update-agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')

cat > "$tree/DEBIAN/control" <<CONTROL
Package: $folder
Version: $version
Architecture: $arch
Maintainer: Quillory <support@quillory.com>
Depends: $depends
Recommends: pkexec
Section: misc
Priority: optional
Description: Quillory Corvane station hub
 Connects a packing desk's scales, printers, dimensioning station and pack cameras to the
 maker's web pages and cloud, with a root update service that installs signed releases.
CONTROL

# The tap ports are reserved at once, beside what the running system reserves already (the file
# above takes over from the next boot on). The service is registered only under systemd; a running
# service is never restarted here, so a dpkg run that the service itself started is not cut short.
cat > "$tree/DEBIAN/postinst" <<SCRIPT
#!/bin/sh
set -e
reserved=/proc/sys/net/ipv4/ip_local_reserved_ports
if [ "\$1" = configure ] && [ -f "\$reserved" ]; then
  held=\$(cat "\$reserved")
  { echo "\${held:+\$held,}$tap_ports" > "\$reserved"; } 2>/dev/null ||
    echo "$folder: the live tap ports $tap_ports are reserved from the next boot on" >&2
fi
if [ "\$1" = configure ] && [ -d /run/systemd/system ]; then
  /opt/$folder/corvane-update-agent --install || echo "$folder: the update service could not be registered" >&2
fi
exit 0
SCRIPT
cat > "$tree/DEBIAN/prerm" <<SCRIPT
#!/bin/sh
set -e
if [ "\$1" = remove ] && [ -d /run/systemd/system ]; then
  /opt/$folder/corvane-update-agent --uninstall || true
fi
exit 0
SCRIPT
chmod 0755 "$tree/DEBIAN/postinst" "$tree/DEBIAN/prerm"

mkdir -p "$out"
package=$out/${folder}_${version}_${arch}.deb
dpkg-deb --build --root-owner-group -Zzstd "$tree" "$package" >/dev/null
echo "$package"
