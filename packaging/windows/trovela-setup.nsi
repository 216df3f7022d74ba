; The Windows setup program, trovela-setup.exe, built by CMake with Debian's makensis
; (packaging/windows/installer.cmake passes the defines below).
;
; Per user by default, without administrator rights: the program goes into the user's programs
; folder (%LOCALAPPDATA%\Programs\Trovela), the Start menu entry and the Run value (start with
; the session) into the user's own profile and registry. Run with administrator rights, it also
; adds a Windows Defender Firewall rule that lets the server's discovery answer in (UDP, local
; subnet, private and domain profiles) and offers an installation for all users
; (Program Files, the common Start menu, HKLM). The uninstaller removes exactly that.
;
; Command line: /S silent (the defaults below), /ALLUSERS (with administrator rights) for all
; users, /NOAUTOSTART without the Run value, /D=<folder> another installation folder.
;
; Defines: VERSION (x.y.z), OUTFILE, PROGRAM (trovela.exe), UI_DIR (src/ui), ICON (.ico, when
; ImageMagick made one), and WEBVIEW2_LOADER (WebView2Loader.dll, in a build with the WebView2
; SDK).

; A 64-bit setup for a 64-bit program: it also runs where only 64-bit programs run.
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
RequestExecutionLevel user
SetCompressor /SOLID lzma
Name "Trovela"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Trovela"
BrandingText "Trovela ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "Trovela"
VIAddVersionKey /LANG=1033 "FileDescription" "Trovela launcher setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "Trovela"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Trovela"

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Trovela"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define FIREWALL_RULE "Trovela discovery answer"
; The Evergreen WebView2 Runtime registers its version ("pv") under this client id.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!define MUI_ABORTWARNING

Var IsAdmin        ; "1" when running with administrator rights
Var AllUsers       ; "1": Program Files, the common Start menu, HKLM
Var AutoStart      ; "1": the Run value
Var AutoStartBox
Var AllUsersBox
Var ChosenDir      ; the folder given with /D=, else empty

!insertmacro MUI_PAGE_WELCOME
Page custom OptionsPage OptionsPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 64
  StrCpy $AutoStart "1"
  StrCpy $AllUsers "0"
  StrCpy $IsAdmin "0"
  StrCpy $ChosenDir ""
  ${If} $INSTDIR != "$LOCALAPPDATA\Programs\Trovela"
    StrCpy $ChosenDir $INSTDIR
  ${EndIf}
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $IsAdmin "1"
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOAUTOSTART" $R1
  ${IfNot} ${Errors}
    StrCpy $AutoStart "0"
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    ${If} $IsAdmin == "1"
      StrCpy $AllUsers "1"
    ${Else}
      MessageBox MB_ICONSTOP "Installing for all users needs administrator rights." /SD IDOK
      SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
  ${EndIf}
  Call ApplyInstallMode
FunctionEnd

; Where everything goes for the chosen mode; a folder given with /D= (or on the folder page) is
; kept. The user's folders are read before SetShellVarContext all, which renames them.
Function ApplyInstallMode
  SetShellVarContext current
  ${If} $ChosenDir == ""
    ${If} $AllUsers == "1"
      StrCpy $INSTDIR "$PROGRAMFILES64\Trovela"
    ${Else}
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\Trovela"
    ${EndIf}
  ${EndIf}
  ${If} $AllUsers == "1"
    SetShellVarContext all
  ${EndIf}
FunctionEnd

Function OptionsPage
  !insertmacro MUI_HEADER_TEXT "Options" "How Trovela starts on this computer."
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 0 100% 12u "Start Trovela when I sign in to Windows"
  Pop $AutoStartBox
  ${If} $AutoStart == "1"
    ${NSD_Check} $AutoStartBox
  ${EndIf}
  ${If} $IsAdmin == "1"
    ${NSD_CreateCheckbox} 0 20u 100% 12u "Install for all users of this computer"
    Pop $AllUsersBox
    ${NSD_CreateLabel} 0 40u 100% 36u "With administrator rights, setup also lets the server's discovery answer through Windows Defender Firewall (UDP, local subnet, private and domain networks)."
    Pop $0
  ${Else}
    ${NSD_CreateLabel} 0 20u 100% 36u "Trovela is installed for you alone. To install it for every user, and let the server's discovery answer through the firewall, run setup as an administrator."
    Pop $0
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function OptionsPageLeave
  ${NSD_GetState} $AutoStartBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $AutoStart "1"
  ${Else}
    StrCpy $AutoStart "0"
  ${EndIf}
  ${If} $IsAdmin == "1"
    ${NSD_GetState} $AllUsersBox $0
    ${If} $0 == ${BST_CHECKED}
      StrCpy $AllUsers "1"
    ${Else}
      StrCpy $AllUsers "0"
    ${EndIf}
    Call ApplyInstallMode
  ${EndIf}
FunctionEnd

; The WebView2 Runtime is Windows' own component (part of Windows 11, installed by Edge on most
; Windows 10 machines); Trovela cannot show the application without it.
Function CheckWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKLM "SOFTWARE\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime is missing: get it from ${WEBVIEW2_DOWNLOAD}"
    MessageBox MB_ICONEXCLAMATION "Trovela needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall the Evergreen runtime from ${WEBVIEW2_DOWNLOAD} (or ask your administrator) before you start Trovela." /SD IDOK
  ${Else}
    DetailPrint "Microsoft Edge WebView2 Runtime $0 found"
  ${EndIf}
FunctionEnd

Section "Trovela" SecMain
  SectionIn RO
  ; The packaged layout the program finds its resources by: bin\ and share\trovela\.
  SetOutPath "$INSTDIR\bin"
  File "${PROGRAM}"
  !ifdef WEBVIEW2_LOADER
    File "${WEBVIEW2_LOADER}"
  !endif
  SetOutPath "$INSTDIR\share\trovela"
  File /r "${UI_DIR}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Trovela.lnk" "$INSTDIR\bin\trovela.exe" "" "$INSTDIR\bin\trovela.exe" 0

  ${If} $AllUsers == "1"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Trovela"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Trovela"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\trovela.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /ALLUSERS'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S /ALLUSERS'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${If} $AutoStart == "1"
      WriteRegStr HKLM "${RUN_KEY}" "Trovela" '"$INSTDIR\bin\trovela.exe"'
    ${Else}
      DeleteRegValue HKLM "${RUN_KEY}" "Trovela"
    ${EndIf}
  ${Else}
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Trovela"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Trovela"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\trovela.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${If} $AutoStart == "1"
      WriteRegStr HKCU "${RUN_KEY}" "Trovela" '"$INSTDIR\bin\trovela.exe"'
    ${Else}
      DeleteRegValue HKCU "${RUN_KEY}" "Trovela"
    ${EndIf}
  ${EndIf}
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  ${If} $AllUsers == "1"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  ${Else}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
  ${EndIf}

  ; The discovery answer comes back by unicast to the port the query left from; the rule lets
  ; it in for this program alone, from the local subnet, on private and domain networks.
  ${If} $IsAdmin == "1"
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $0
    nsExec::ExecToLog 'netsh advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in \
        action=allow protocol=UDP program="$INSTDIR\bin\trovela.exe" remoteip=localsubnet \
        profile=private,domain'
    Pop $0
    ${If} $0 != "0"
      DetailPrint "The firewall rule could not be added (netsh: $0)"
    ${EndIf}
  ${EndIf}

  Call CheckWebView2Runtime
SectionEnd

Function un.onInit
  SetRegView 64
  StrCpy $IsAdmin "0"
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    StrCpy $IsAdmin "1"
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    SetShellVarContext all
    StrCpy $AllUsers "1"
  ${Else}
    SetShellVarContext current
    StrCpy $AllUsers "0"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ; The launcher may be running (it starts with the session); its files would stay behind.
  nsExec::ExecToLog 'taskkill /IM trovela.exe /F'
  Pop $0
  Delete "$SMPROGRAMS\Trovela.lnk"
  ${If} $AllUsers == "1"
    DeleteRegValue HKLM "${RUN_KEY}" "Trovela"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Else}
    DeleteRegValue HKCU "${RUN_KEY}" "Trovela"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  ${If} $IsAdmin == "1"
    nsExec::ExecToLog 'netsh advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $0
  ${EndIf}
  ; Only what setup put there: a folder the user chose keeps anything else it holds.
  Delete "$INSTDIR\bin\trovela.exe"
  Delete "$INSTDIR\bin\WebView2Loader.dll"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share\trovela\ui"
  RMDir "$INSTDIR\share\trovela"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ; The user's programs folder, when setup made it and nothing else is in it now.
  ${If} $AllUsers != "1"
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}
SectionEnd
