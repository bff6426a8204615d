#!/bin/sh
# Makes a release of the updater for your update server and certificate.
#
#   scripts/release.sh --host update.example.com --support support@example.com \
#       --cert publisher.crt --key publisher.key [--pass-file key.pass] \
#       [--timestamp http://timestamp.example.com] [--out DIR] [settings]
#   scripts/release.sh ... --pkcs12 publisher.pfx [--pass-file pfx.pass]
#   scripts/release.sh ... --pins <SHA-256> --no-sign    (sign elsewhere)
#
# Builds the release preset afresh with the given settings (stripped; the
# same sources and settings give the same bytes), signs the updater with
# osslsigncode (SHA-256, one signature), checks the signature and writes
# into one folder (default build/release-out in the checkout):
#   StoneleafPatcher.exe             signed: what customers get
#   StoneleafPatcher.unsigned.exe    the build before signing, reproducible
#   StoneleafPatcher.unstripped.exe  the same code with its symbols, to read
#                                    crash addresses; not for customers
#   SHA256SUMS                       of the three
#   policy/<Product>Patcher.admx     the administrative template for Group Policy,
#   policy/en-US/<Product>Patcher.adml  for this build's company and product
#                                    (tools/policy-template.py; docs/policy.md)
#   RELEASE.txt                      what was built: commit, settings, pins, signer, tools
#
# Settings: each of cmake/Settings.table by its option, listed at the end of
# --help with its default and range (--host and --support are required;
# --port defaults to 80, or 443 with --https; --pins to the signing
# certificate's key SHA-256). Give each release its own --version A.B.C.D.
# Checking: --ca FILE, the roots that the signer's chain ends in (default:
# the system's bundle and the given certificates); --tsa-ca FILE, those of
# the timestamp authority (default: the system's bundle).
# Passwords are read from --pass-file only, never from the command line.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "release: $*" >&2
  exit 1
}
usage() {
  echo "release: $*" >&2
  echo "release: scripts/release.sh --help lists every option (the README's \"Releasing the updater\" says more)" >&2
  exit 2
}

settings_table="$root/cmake/Settings.table"
# The rows of the settings that a release sets:
# variable|option|name|default|range|meaning.
setting_rows() { grep '^STONELEAF_' "$settings_table" | awk -F'|' '$3 != ""'; }
# Each setting's default, from the table; the release asks for the update
# server and the support address itself, and works the port and the pins
# out when they are not given.
while IFS='|' read -r variable option name default range meaning; do
  eval "$name=\$default"
done <<ROWS
$(setting_rows)
ROWS
host="" support="" port="" pins=""
cert="" key="" pkcs12="" passfile="" timestamp="" ca="" tsaca="" out="$root/build/release-out" sign=yes
# A relative path is taken from the folder the command runs in.
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
help() {
  sed -n '2,/^set -eu$/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
  echo
  echo "Settings (cmake/Settings.table):"
  setting_rows | while IFS='|' read -r variable option name default range meaning; do
    case "$name" in
      host|support) default="required" ;;
      port) default="80, or 443 with --https" ;;
      pins) default="the signing certificate's key SHA-256" ;;
    esac
    case "$option" in
      *=*) printf '  %s\n      %s (%s when given; else %s)\n' "${option%%=*}" "$meaning" "${option#*=}" "$default" ;;
      *) printf '  %s VALUE\n      %s (%s; default %s)\n' "$option" "$meaning" "$range" "${default:-none}" ;;
    esac
  done
}
# The setting an option sets: "name|value" for a switch, "name|" for one
# that takes a value; nothing for an option that names no setting.
setting_of() {
  setting_rows | while IFS='|' read -r variable option name default range meaning; do
    case "$option" in
      "$1") echo "$name|"; break ;;
      "$1="*) echo "$name|${option#*=}"; break ;;
    esac
  done
}
while [ $# -gt 0 ]; do
  case "$1" in
    --help|-h) help; exit 0 ;;
    --no-sign) sign=no; shift; continue ;;
    --cert|--key|--pkcs12|--pass-file|--timestamp|--ca|--tsa-ca|--out)
      [ $# -ge 2 ] || usage "$1 needs a value"
      case "$1" in
        --cert) cert=$(absolute "$2") ;;
        --key) key=$(absolute "$2") ;;
        --pkcs12) pkcs12=$(absolute "$2") ;;
        --pass-file) passfile=$(absolute "$2") ;;
        --timestamp) timestamp=$2 ;;
        --ca) ca=$(absolute "$2") ;;
        --tsa-ca) tsaca=$(absolute "$2") ;;
        --out) out=$(absolute "$2") ;;
      esac
      shift 2
      continue ;;
  esac
  found=$(setting_of "$1")
  [ -n "$found" ] || usage "unknown option: $1"
  name=${found%%|*}
  value=${found#*|}
  if [ -n "$value" ]; then
    eval "$name=\$value"
    shift
  else
    [ $# -ge 2 ] || usage "$1 needs a value"
    eval "$name=\$2"
    shift 2
  fi
done

# Everything given is checked before anything is built.
[ -n "$host" ] || usage "--host is required: the name of your update server, as customers' machines resolve it"
if [ -z "$port" ]; then
  if [ $scheme = https ]; then port=443; else port=80; fi
fi
[ -n "$support" ] || usage "--support is required: the e-mail address that the failure report shows"
# The numbers within the table's ranges.
while IFS='|' read -r variable option name default range meaning; do
  case "$range" in
    *..*)
      eval "value=\$$name"
      low=${range%..*}
      high=${range#*..}
      case "$value" in
        '' | *[!0-9]*) usage "$option must be a number from $low to $high: '$value'" ;;
      esac
      { [ "$value" -ge "$low" ] && [ "$value" -le "$high" ]; } 2>/dev/null ||
        usage "$option must be a number from $low to $high: '$value'" ;;
  esac
done <<ROWS
$(setting_rows)
ROWS
if [ $sign = yes ]; then
  if [ -z "$cert$pkcs12" ]; then
    usage "no signing certificate given. Pass --cert publisher.crt --key publisher.key (PEM; the certificate" \
          "file may hold its chain after it) or --pkcs12 publisher.pfx (a .pfx export), with --pass-file FILE" \
          "when the key has a password; or --no-sign with --pins to build only and sign elsewhere (a key on" \
          "a hardware token)"
  fi
  if [ -n "$pkcs12" ]; then
    [ -z "$cert$key" ] || usage "give either --pkcs12 or --cert and --key, not both"
    [ -f "$pkcs12" ] || usage "no such file: $pkcs12"
  else
    [ -n "$key" ] || usage "--cert needs --key, the certificate's private key (PEM)"
    [ -f "$cert" ] || usage "no such file: $cert"
    [ -f "$key" ] || usage "no such file: $key"
  fi
  [ -z "$passfile" ] || [ -f "$passfile" ] || usage "no such file: $passfile"
else
  [ -z "$cert$key$pkcs12$timestamp" ] || usage "--no-sign takes no certificate, key or timestamp"
  [ -n "$pins" ] || usage "--no-sign needs --pins: the SHA-256 of the certificate or key that signs the update programs"
fi
[ -z "$ca" ] || [ -f "$ca" ] || usage "no such file: $ca"
[ -z "$tsaca" ] || [ -f "$tsaca" ] || usage "no such file: $tsaca"
if [ -e "$out" ] && [ -n "$(ls -A "$out")" ] && [ ! -f "$out/RELEASE.txt" ]; then
  usage "$out holds files of something else; give an empty or new folder with --out"
fi

cd "$root"
sh scripts/install-deps.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bundle=/etc/ssl/certs/ca-certificates.crt

# The pins of a certificate, as the publishing tool prints them.
pin_of() { python3 tools/publish.py --pins --cert "$1" | sed -n "s/^$2 SHA-256: *//p"; }
if [ -n "$passfile" ]; then passin="file:$passfile"; else passin="pass:"; fi

if [ $sign = yes ]; then
  # The signing certificate (the first one) and any chain that comes with it.
  if [ -n "$pkcs12" ]; then
    openssl pkcs12 -in "$pkcs12" -nokeys -passin "$passin" -out "$work/certs.pem" 2>/dev/null ||
      openssl pkcs12 -legacy -in "$pkcs12" -nokeys -passin "$passin" -out "$work/certs.pem" 2>/dev/null ||
      fail "cannot read $pkcs12: not a PKCS#12 file, or the password (--pass-file) is wrong"
    openssl pkcs12 -in "$pkcs12" -nokeys -clcerts -passin "$passin" -out "$work/signer.pem" 2>/dev/null ||
      openssl pkcs12 -legacy -in "$pkcs12" -nokeys -clcerts -passin "$passin" -out "$work/signer.pem" 2>/dev/null
  else
    openssl x509 -in "$cert" -out "$work/signer.pem" 2>/dev/null || fail "$cert is not a PEM certificate"
    cp "$cert" "$work/certs.pem"
    # The key must be the certificate's: osslsigncode's own message for a
    # mismatch does not say so.
    theirs=$(openssl pkey -in "$key" -passin "$passin" -pubout -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1)
    [ "$(pin_of "$work/signer.pem" key)" = "$theirs" ] || fail "$key is not the key of $cert (or its password, --pass-file, is wrong)"
  fi
  signer_cert_pin=$(pin_of "$work/signer.pem" certificate)
  signer_key_pin=$(pin_of "$work/signer.pem" key)
  signer_subject=$(openssl x509 -in "$work/signer.pem" -noout -subject -nameopt oneline | sed 's/^subject= *//')
  signer_until=$(openssl x509 -in "$work/signer.pem" -noout -enddate | sed 's/^notAfter=//')
  [ -n "$pins" ] || pins=$signer_key_pin
  if [ -z "$ca" ]; then
    cat "$work/certs.pem" > "$work/ca.pem"
    [ -f "$bundle" ] && cat "$bundle" >> "$work/ca.pem"
    ca="$work/ca.pem"
  fi
  [ -n "$tsaca" ] || tsaca=$bundle
  if [ -n "$timestamp" ]; then
    # osslsigncode only says that signing failed; say why, before building.
    # Any answer to an empty query shows that the authority is reached.
    if ! reason=$(curl -sS -o /dev/null --max-time 30 -H "Content-Type: application/timestamp-query" \
                    --data-binary "" "$timestamp" 2>&1); then
      fail "the timestamp server $timestamp cannot be reached (${reason#curl: }). The timestamp is asked for" \
           "while signing, so this machine must reach it: check the address and the network, or leave out" \
           "--timestamp to sign without one"
    fi
  fi
fi

# Every setting of the table, as the release has it.
set --
while IFS='|' read -r variable option name default range meaning; do
  eval "set -- \"\$@\" \"-D$variable=\$$name\""
done <<ROWS
$(setting_rows)
ROWS
cmake --preset release --fresh "$@" >/dev/null ||
  fail "configuring failed (the message above says which setting)"
cmake --build --preset release --target StoneleafPatcher -j"$(nproc)" >/dev/null || fail "the build failed"
built=build/release

rm -rf "$out"
mkdir -p "$out"
cp "$built/StoneleafPatcher.exe" "$out/StoneleafPatcher.unsigned.exe"
cp "$built/StoneleafPatcher.unstripped.exe" "$out/StoneleafPatcher.unstripped.exe"

if [ $sign = yes ]; then
  if [ -n "$pkcs12" ]; then set -- -pkcs12 "$pkcs12"; else set -- -certs "$cert" -key "$key"; fi
  [ -z "$passfile" ] || set -- "$@" -readpass "$passfile"
  [ -z "$timestamp" ] || set -- "$@" -ts "$timestamp"
  if ! osslsigncode sign "$@" -h sha256 -n "$description" \
         -in "$out/StoneleafPatcher.unsigned.exe" -out "$out/StoneleafPatcher.exe" >"$work/sign.log" 2>&1; then
    rm -rf "$out"
    fail "signing failed: $(grep -v '^$' "$work/sign.log" | tail -n 3 | tr '\n' ' ')"
  fi
  # The signature just made: it verifies, its signer is the given
  # certificate, and the timestamp asked for is in it and verifies.
  if ! check=$(python3 tools/publish.py --check --program "$out/StoneleafPatcher.exe" --cert "$work/signer.pem" \
                 --ca "$ca" 2>&1); then
    rm -rf "$out"
    fail "the signature made does not check: ${check#publish: refused: } (--ca names the roots to check against)"
  fi
  if [ -n "$timestamp" ]; then
    osslsigncode verify -in "$out/StoneleafPatcher.exe" -CAfile "$ca" -TSA-CAfile "$tsaca" >"$work/verify.log" 2>&1 || true
    if ! grep -q "Timestamp Server Signature verification: ok" "$work/verify.log"; then
      rm -rf "$out"
      fail "the signature carries no timestamp that verifies against $tsaca (--tsa-ca names the" \
           "timestamp authority's roots)"
    fi
  fi
fi

(cd "$out" && sha256sum StoneleafPatcher*.exe > SHA256SUMS)
# The administrative template, for this build's key and its own limits.
template=$(python3 tools/policy-template.py --company "$company" --product "$product" --out "$out/policy" \
             --port "$port" --stall-seconds "$stall" --connect-seconds "$connect" --min-rate "$minrate") ||
  fail "the administrative template could not be written"

if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  commit=$(git -C "$root" rev-parse HEAD)
  git -C "$root" diff --quiet HEAD || commit="$commit, with changes not committed"
else
  commit="none (not a git checkout)"
fi
version=$(sed -n 's/^#define PATCHER_VERSION_TEXT "\(.*\)"$/\1/p' "$built/generated/PatcherVersion.h")
# The connect limit in force, as the start line of the log gives it: at most
# the stall limit.
inforce=$(sed -n 's/^#define CONNECT_SECONDS \([0-9]*\)$/\1/p' "$built/generated/PatcherSettings.h")
connect_line="$inforce"
[ "$inforce" = "$connect" ] || connect_line="$inforce (--connect-seconds $connect: the connect limit counts at most the stall limit)"
# The command that makes the same unsigned bytes from the same commit.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
rebuild="scripts/release.sh --no-sign --version $(quote "$version")"
while IFS='|' read -r variable option name default range meaning; do
  eval "value=\$$name"
  case "$option" in
    --version) ;;
    *=*) [ "$value" != "${option#*=}" ] || rebuild="$rebuild ${option%%=*}" ;;
    *) rebuild="$rebuild $option $(quote "$value")" ;;
  esac
done <<ROWS
$(setting_rows)
ROWS
{
  echo "Stoneleaf Patcher $version"
  echo "commit: $commit"
  echo
  echo "settings:"
  while IFS='|' read -r variable option name default range meaning; do
    case "$variable" in
      STONELEAF_CONNECT_SECONDS) value=$connect_line ;;
      STONELEAF_VERSION) value=$version ;;
      *) eval "value=\$$name" ;;
    esac
    echo "  $variable=$value"
  done <<ROWS
$(setting_rows)
ROWS
  echo
  echo "rebuild (the same StoneleafPatcher.unsigned.exe, from this commit):"
  echo "  $rebuild"
  echo
  if [ $sign = yes ]; then
    echo "signed by: $signer_subject (valid until $signer_until)"
    echo "  certificate SHA-256: $signer_cert_pin"
    echo "  key SHA-256:         $signer_key_pin"
    echo "  timestamp: ${timestamp:-none}"
  else
    echo "not signed: sign StoneleafPatcher.unsigned.exe elsewhere"
  fi
  echo
  echo "tools:"
  # The same packages give the same bytes.
  dpkg-query -W -f='  ${Package} ${Version}\n' g++-mingw-w64-i686-posix binutils-mingw-w64-i686 \
    mingw-w64-i686-dev libz-mingw-w64-dev cmake python3 2>/dev/null || true
  [ $sign = no ] || dpkg-query -W -f='  ${Package} ${Version}\n' osslsigncode 2>/dev/null || true
  echo
  echo "SHA256SUMS:"
  sed 's/^/  /' "$out/SHA256SUMS"
  echo
  echo "sizes (bytes):"
  for file in "$out"/StoneleafPatcher*.exe; do
    printf '  %s %s\n' "$(basename "$file")" "$(wc -c < "$file" | tr -d ' ')"
  done
  echo
  echo "policy template (Group Policy; docs/policy.md):"
  printf '%s\n' "$template" | sed "s|^$out/|  |"
} > "$out/RELEASE.txt"

echo "release: $out"
sed 's/^/  /' "$out/SHA256SUMS"
if [ $sign = yes ]; then
  echo "release: customers get $out/StoneleafPatcher.exe"
else
  echo "release: sign $out/StoneleafPatcher.unsigned.exe, then check it with" \
       "tools/publish.py --check --program <signed file> --cert <your certificate>"
fi
