#!/usr/bin/env bash
# The maker's release step: signs an installer package with the update key, putting the release
# facts into the signed (trusted) comment, and writes the signature beside it as <package>.sig.
#   scripts/sign-release.sh PACKAGE VERSION CHANNEL DAYS
# CHANNEL is the brand's channel folder (e.g. downloads/corvane); the signature stops being accepted
# DAYS days from now. The secret key is minisign's (-s; default ~/.minisign/minisign.key, or
# MINISIGN_SECRET_KEY); minisign asks for its password.
set -euo pipefail
if [[ $# -ne 4 ]]; then
  echo "usage: scripts/sign-release.sh PACKAGE VERSION CHANNEL DAYS" >&2
  exit 2
fi
package=$1 version=$2 channel=$3 days=$4
[[ -f "$package" ]] || { echo "sign-release: no package at $package" >&2; exit 1; }
# Each fact is one token of the comment: no blanks, no line breaks.
for fact in "$version" "$channel"; do
  [[ -n "$fact" && "$fact" != *[[:space:]]* ]] || { echo "sign-release: '$fact' must be one word" >&2; exit 1; }
done
[[ "$days" =~ ^[1-9][0-9]{0,4}$ ]] || { echo "sign-release: DAYS must be a whole number of days" >&2; exit 1; }
expires=$(( $(date +%s) + days * 86400 ))
key_args=()
[[ -n "${MINISIGN_SECRET_KEY:-}" ]] && key_args=(-s "$MINISIGN_SECRET_KEY")
minisign -S "${key_args[@]}" -m "$package" -x "$package.sig" \
  -t "corvane-release version=$version channel=$channel expires=$expires"
echo "signed: $package.sig (expires $(date -u -d "@$expires" +%Y-%m-%dT%H:%M:%SZ))" >&2
