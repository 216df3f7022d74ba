#!/usr/bin/env bash
# Fetches the WebView2 SDK (the NuGet package Microsoft.Web.WebView2) for the Windows build with
# the ordinary NuGet client (`dotnet restore` of a throwaway project) into build/nuget/, and
# checks the package's SHA-512 against the one pinned here. The Windows build takes the headers
# and the x64 loader DLL from there (cmake/WebView2.cmake). Without a NuGet client, or with no
# package source in reach, the Windows build goes on without its web view; this script then
# says so and succeeds. A package that fails its check is removed and the script fails. Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly name=microsoft.web.webview2
readonly version=1.0.2903.40
# SHA-512 of microsoft.web.webview2.1.0.2903.40.nupkg, base64 (NuGet's own form).
readonly pinned_sha512='pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw=='
readonly packages=build/nuget
readonly folder="$packages/$name/$version"
readonly nupkg="$folder/$name.$version.nupkg"

sha512_of() { openssl dgst -sha512 -binary "$1" | base64 -w0; }

verified() { [ -f "$nupkg" ] && [ -f "$folder/build/native/include/WebView2.h" ] &&
  [ "$(sha512_of "$nupkg")" = "$pinned_sha512" ]; }

if verified; then exit 0; fi
if ! command -v dotnet >/dev/null; then
  echo "fetch-webview2-sdk: no NuGet client (dotnet): the Windows build has no web view"
  exit 0
fi

echo "fetch-webview2-sdk: fetching Microsoft.Web.WebView2 $version"
rm -rf "$folder"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No framework references: the restore fetches this one package and nothing else.
cat >"$work/fetch.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
    <DisableImplicitFrameworkReferences>true</DisableImplicitFrameworkReferences>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
PROJECT
mkdir -p "$packages"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/fetch.csproj" --packages "$packages" --verbosity quiet >"$work/log" 2>&1 || {
  # No package source reachable (an offline machine): like a machine without the client, the
  # Windows build goes on without its web view. A package that arrives but fails its check
  # (below) is an error.
  tail -n 5 "$work/log" >&2
  echo "fetch-webview2-sdk: the restore failed: the Windows build has no web view"
  rm -rf "$folder"
  exit 0
}
if [ ! -f "$nupkg" ] || [ "$(sha512_of "$nupkg")" != "$pinned_sha512" ]; then
  rm -rf "$folder"
  echo "fetch-webview2-sdk: $name.$version.nupkg does not have the pinned SHA-512; removed" >&2
  exit 1
fi
# The restore unpacks the package it checked itself; compare the unpacked files to it as well.
while read -r entry; do
  case $entry in */) continue ;; esac
  if ! unzip -p "$nupkg" "$entry" | cmp -s - "$folder/$entry"; then
    rm -rf "$folder"
    echo "fetch-webview2-sdk: $entry differs from the package; removed" >&2
    exit 1
  fi
done < <(unzip -Z1 "$nupkg" 'build/native/include/*' 'build/native/x64/*')
echo "fetch-webview2-sdk: Microsoft.Web.WebView2 $version in $folder (SHA-512 checked)"
