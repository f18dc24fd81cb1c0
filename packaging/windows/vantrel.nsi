; The Windows installer of Vantrel, compiled by makensis from the staged install of the Windows
; build (installer.cmake passes VERSION, FILES, ICON, SIDE_BITMAP and OUTFILE).
;
; A per-user install: no administrator prompt, the program in the user's local programs folder,
; the shortcuts, the Explorer "Send to" entry and the uninstall entry in the user's own profile
; and registry. Installing over an earlier version upgrades it in place; a running Vantrel is
; asked to quit first, and started again afterwards. /S installs and uninstalls silently.

; A 64-bit installer for the 64-bit program (and for Wine without its 32-bit half).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define APP_NAME "Vantrel"
!define APP_EXE "vantrel.exe"
; The id that the program declares for its toasts; the Start-menu shortcut carries it too.
!define APP_ID "Vantrel"
!define PUBLISHER "the Vantrel contributors"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantrel"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The running program's names (platform/windows/single_instance_windows.cpp).
!define INSTANCE_MUTEX "Vantrel_SingleInstance_Mutex"
!define QUIT_EVENT "Vantrel_Quit_Event"
!define QUIT_WAIT_MS 30000

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP_NAME} ${VERSION} setup"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "LegalCopyright" "Copyright (C) ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEFINISHPAGE_BITMAP "${SIDE_BITMAP}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "${FILES}"

Var WasRunning

; QuitRunning: asks a running Vantrel to end, as its tray menu's Quit does, and waits until its
; process is gone (its DLLs are free only then). One that stays is left to the user, who is
; told to quit it; silently, or on Cancel, the setup ends with status 2 and changes nothing.
; $WasRunning tells whether one was running.
!macro QUIT_RUNNING prefix
Function ${prefix}QuitRunning
  StrCpy $WasRunning 0
  retry:
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
  ${If} $0 = 0
    Return
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r0)'
  StrCpy $WasRunning 1
  ; The process behind the main window, whose end is awaited; hidden windows count.
  StrCpy $3 0
  System::Call 'user32::FindWindowW(p 0, w "${APP_NAME}") p .r1'
  ${If} $1 <> 0
    System::Call 'user32::GetWindowThreadProcessId(p r1, *i .r2)'
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r2) p .r3'
  ${EndIf}
  System::Call 'kernel32::OpenEventW(i 2, i 0, w "${QUIT_EVENT}") p .r4'
  ${If} $4 <> 0
    DetailPrint "Asking the running ${APP_NAME} to quit"
    System::Call 'kernel32::SetEvent(p r4)'
    System::Call 'kernel32::CloseHandle(p r4)'
    ${If} $3 <> 0
      System::Call 'kernel32::WaitForSingleObject(p r3, i ${QUIT_WAIT_MS}) i .r5'
    ${Else}
      ; No window found: the instance mutex going away is what is awaited.
      StrCpy $5 0
      ${Do}
        Sleep 250
        IntOp $5 $5 + 250
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
        ${If} $0 = 0
          ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
      ${LoopUntil} $5 >= ${QUIT_WAIT_MS}
    ${EndIf}
  ${EndIf}
  ${If} $3 <> 0
    System::Call 'kernel32::CloseHandle(p r3)'
  ${EndIf}
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p .r0'
  ${If} $0 <> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${APP_NAME} is still running. Quit it from its icon in the notification area (Quit), then press Retry." \
      /SD IDCANCEL IDRETRY retry
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; The process may still be unloading after its mutex went.
  Sleep 500
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING ""
!insertmacro QUIT_RUNNING "un."

; SetAppId: gives the shortcut $0 the application id $1 (PKEY_AppUserModel_ID), the id the
; program's toasts carry, so that Windows ties them to the Start-menu entry.
Function SetAppId
  System::Call 'ole32::CoCreateInstance(g "{00021401-0000-0000-C000-000000000046}", p 0, i 1, g "{000214F9-0000-0000-C000-000000000046}", *p .r2) i .r3'
  ${If} $3 <> 0
    DetailPrint "No shell link object ($3); the shortcut keeps no application id"
    Return
  ${EndIf}
  ; IShellLinkW -> IPersistFile (QueryInterface), Load
  System::Call '$2->0(g "{0000010b-0000-0000-C000-000000000046}", *p .r4) i .r3'
  ${If} $3 = 0
    System::Call '$4->5(w r0, i 2) i .r3'
    ; IShellLinkW -> IPropertyStore, SetValue(PKEY_AppUserModel_ID, VT_LPWSTR), Commit
    System::Call '$2->0(g "{886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99}", *p .r5) i .r3'
    ${If} $3 = 0
      System::Call '*(&g16 "{9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}", i 5) p .r6'
      System::Call '*(&w64 "$1") p .r7'
      System::Call '*(&i2 31, &i2 0, &i2 0, &i2 0, p r7, p 0) p .r8'
      System::Call '$5->6(p r6, p r8) i .r3'
      System::Call '$5->7() i .r9'
      System::Call '$5->2()'
      System::Free $6
      System::Free $7
      System::Free $8
      ${If} $3 = 0
        ; IPersistFile::Save(NULL, TRUE): back into the file it was loaded from
        System::Call '$4->6(p 0, i 1) i .r3'
      ${EndIf}
    ${EndIf}
    System::Call '$4->2()'
  ${EndIf}
  System::Call '$2->2()'
FunctionEnd

Section "${APP_NAME}" SecProgram
  SectionIn RO
  Call QuitRunning
  SetOutPath "$INSTDIR"
  !insertmacro VANTREL_INSTALL_FILES
  WriteUninstaller "$INSTDIR\uninstall.exe"

  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
  StrCpy $0 "$SMPROGRAMS\${APP_NAME}.lnk"
  StrCpy $1 "${APP_ID}"
  Call SetAppId
  ; Explorer's "Send to" menu hands the chosen files to the program on its command line.
  CreateShortcut "$SENDTO\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; An upgrade over a running Vantrel starts the new version in its place.
  ${If} $WasRunning = 1
    Exec '"$INSTDIR\${APP_EXE}"'
  ${EndIf}
SectionEnd

Section /o "Desktop shortcut" SecDesktop
  SetOutPath "$INSTDIR"
  CreateShortcut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecProgram} \
    "The program, its Start-menu shortcut and its entry in Explorer's Send to menu."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecDesktop} "A shortcut to ${APP_NAME} on the desktop."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

Function .onInit
  ; /DESKTOP asks for the desktop shortcut, also with /S.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/DESKTOP" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecDesktop} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.QuitRunning
  !insertmacro VANTREL_REMOVE_FILES
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  Delete "$SENDTO\${APP_NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${APP_NAME}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The program's local data (the dropbox of files handed over by later launches). The received
  ; files in Downloads\Vantrel are the user's and stay.
  RMDir /r "$LOCALAPPDATA\${APP_NAME}"
SectionEnd
