; The Windows installer: a per-machine install into Program Files (64-bit) with the resident, the
; window, the icon, the configuration and a binaries folder for the tunnel core and wintun.dll; a
; Start-menu entry and an uninstaller registered with Windows. packaging/windows/CMakeLists.txt
; builds it with makensis and passes every path and name below (-D).
;   VERSION      the product's version (CMake's project version)
;   BIN_DIR      the Windows build's bin folder (tovuvpn.exe, tovuvpn-cli.exe, tovuvpn-window.exe,
;                tovu.config.toml)
;   STAGING_DIR  where a packager puts sing-box.exe and wintun.dll, taken in when there
;   CORE_DIR     where the core is taken from: STAGING_DIR, or the build's own cross-built core
;   CORE_NOTICES (optional) the core's module list, licences and source pointers (build-core.sh)
;   CORE_EMBEDS_WINTUN (optional) the core carries wintun.dll inside it and needs none beside it
;   ICON         the application icon (.ico)
;   APP_ID       the application identifier, which names the logon task and the tray's window class
;   PUBLISHER    the publisher shown under installed programs
;   OUT_FILE     the installer to write

!macro REQUIRE NAME
  !ifndef ${NAME}
    !error "define ${NAME} (makensis -D${NAME}=...)"
  !endif
!macroend
!insertmacro REQUIRE VERSION
!insertmacro REQUIRE BIN_DIR
!insertmacro REQUIRE STAGING_DIR
!insertmacro REQUIRE CORE_DIR
!insertmacro REQUIRE ICON
!insertmacro REQUIRE APP_ID
!insertmacro REQUIRE PUBLISHER
!insertmacro REQUIRE OUT_FILE

Unicode true
; The product is 64-bit only, and so is the installer: it needs no 32-bit Windows layer (nor Wine's).
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define PRODUCT "TovuVPN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define TRAY_CLASS "${APP_ID}.tray"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
; The tunnel needs administrator rights anyway, and the install is for every user of the machine.
RequestExecutionLevel admin
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh

; What the packager staged decides what the last page says.
!define CORE_NAME "sing-box.exe"
!define CORE_ARCH_NAME "sing-box-x86_64-pc-windows-msvc.exe"
!if /FileExists "${CORE_DIR}\${CORE_NAME}"
  !define HAVE_CORE
!else if /FileExists "${CORE_DIR}\${CORE_ARCH_NAME}"
  !define HAVE_CORE
!endif
!if /FileExists "${STAGING_DIR}\wintun.dll"
  !define HAVE_WINTUN
!else ifdef HAVE_CORE & CORE_EMBEDS_WINTUN
  ; A core that carries the driver's library inside it needs none beside it.
  !define HAVE_WINTUN
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!ifdef HAVE_CORE & HAVE_WINTUN
  !define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} 설치를 마쳤습니다."
!else
  !ifdef HAVE_CORE
    !define MISSING "wintun.dll 은"
  !else ifdef HAVE_WINTUN
    !define MISSING "터널 코어(${CORE_NAME})는"
  !else
    !define MISSING "터널 코어(${CORE_NAME})와 wintun.dll 은"
  !endif
  !define MUI_FINISHPAGE_TEXT "${PRODUCT} ${VERSION} 설치를 마쳤습니다.$\r$\n$\r$\n${MISSING} 함께 설치되지 않았습니다. 연결하려면 다음 폴더에 넣으세요:$\r$\n$\r$\n$INSTDIR\binaries"
!endif

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Korean"

; Asks a running client to quit as its own 종료 does (its tray window takes WM_CLOSE for that) and
; waits up to 15 s for its process to end, so its files can be replaced or removed.
!macro CLOSE_RUNNING_CLIENT
  FindWindow $0 "${TRAY_CLASS}"
  ${If} $0 <> 0
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    ; SYNCHRONIZE
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'
    SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i 15000) i'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
  ${EndIf}
!macroend

; Program Files lets only the administrators and the system change what it holds, and the
; elevated client runs what is here: a folder chosen elsewhere gets the same access list (users
; may read and run), or the install stops.
!macro LOCK_INSTALL_FOLDER
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  StrLen $1 "$PROGRAMFILES64\"
  StrCpy $2 "$INSTDIR\" $1
  ${If} $2 != "$PROGRAMFILES64\"
    ; SDDL_REVISION_1
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r3, p 0) i .r4'
    ${If} $4 == 0
      MessageBox MB_ICONSTOP "$INSTDIR 폴더의 권한을 정할 수 없어 설치를 멈춥니다." /SD IDOK
      Abort
    ${EndIf}
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r3, *i .r5, *p .r6, *i .r7) i .r4'
    ; SE_FILE_OBJECT; DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
    System::Call 'advapi32::SetNamedSecurityInfoW(w "$INSTDIR", i 1, i 0x80000004, p 0, p 0, p r6, p 0) i .r4'
    System::Call 'kernel32::LocalFree(p r3)'
    ${If} $4 != 0
      MessageBox MB_ICONSTOP "$INSTDIR 폴더의 권한을 정할 수 없어 설치를 멈춥니다. ($4)" /SD IDOK
      Abort
    ${EndIf}
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
!macroend

!macro FILE_IF_STAGED DIR NAME
  !if /FileExists "${DIR}\${NAME}"
    File "${DIR}\${NAME}"
  !endif
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "${PRODUCT}" main
  SectionIn RO
  !insertmacro CLOSE_RUNNING_CLIENT
  CreateDirectory "$INSTDIR"
  !insertmacro LOCK_INSTALL_FOLDER
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}\tovuvpn.exe"
  ; The command line, with the user's own rights.
  File "${BIN_DIR}\tovuvpn-cli.exe"
  ; The window program is built apart; an installer without it still gives the tray.
  !if /FileExists "${BIN_DIR}\tovuvpn-window.exe"
    File "${BIN_DIR}\tovuvpn-window.exe"
  !endif
  File "${BIN_DIR}\tovu.config.toml"
  File "/oname=tovuvpn.ico" "${ICON}"

  CreateDirectory "$INSTDIR\binaries"
  SetOutPath "$INSTDIR\binaries"
  !insertmacro FILE_IF_STAGED "${CORE_DIR}" "${CORE_NAME}"
  !insertmacro FILE_IF_STAGED "${CORE_DIR}" "${CORE_ARCH_NAME}"
  !insertmacro FILE_IF_STAGED "${STAGING_DIR}" "wintun.dll"
  ; What a shipped copy of the core owes its users: the build's module list, every licence and
  ; where its source is.
  !ifdef CORE_NOTICES
    SetOutPath "$INSTDIR\binaries\sing-box-notices"
    File /r "${CORE_NOTICES}\*"
  !endif
  SetOutPath "$INSTDIR"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\tovuvpn.exe" "" "$INSTDIR\tovuvpn.ico" 0

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tovuvpn.ico"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; In KiB, as Windows reads it.
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  !insertmacro CLOSE_RUNNING_CLIENT
  ; The logon task the client registers when the user asks it to start at login.
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "\${APP_ID}" /F'
  Pop $0

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\tovuvpn.exe"
  Delete "$INSTDIR\tovuvpn-cli.exe"
  Delete "$INSTDIR\tovuvpn-window.exe"
  Delete "$INSTDIR\tovu.config.toml"
  Delete "$INSTDIR\tovuvpn.ico"
  ; The client puts a copy of wintun.dll beside itself.
  Delete "$INSTDIR\wintun.dll"
  ; Whatever the packager or the user put in for the core goes with it.
  RMDir /r "$INSTDIR\binaries"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
