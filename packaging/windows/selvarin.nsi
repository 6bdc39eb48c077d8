; The Windows installer: selvarin-<version>-setup.exe (NSIS 3, 64-bit, Korean).
;
; Built by packaging/windows/CMakeLists.txt (target `installer`), which passes:
;   SV_VERSION    the program's version, e.g. 0.1.0
;   SV_BIN_DIR    the folder with selvarin.exe, selvarin_setup.exe and selvarin.ico
;   SV_GEN_DIR    the folder with the generated files: task_xml.nsh (writes the
;                 task definition) and 설치_서비스.bat (with CRLF line breaks)
;   SV_OUTFILE    the installer to write
;   SV_LOCAL_DLL  (optional) the local server component to install as sv_local.dll
;   SV_LICENSES_DIR (optional, with SV_LOCAL_DLL) the licences of the libraries
;                 built into the component, installed beside it as LICENSE-<name>.txt:
;                 cpp-httplib.txt, SQLite.txt, libsodium.txt
;   SV_COMPRESSOR (optional) lzma (the default) or zlib
;
; Command line: /S (silent), /D=<folder> (last, unquoted), /ROLE=server|client
; (writes sv_role.txt; without it a silent install keeps the role file there is).
; The uninstaller takes /S as well. Every failure ends with exit status 2
; (a user's "cancel" with 1), silent or not.
;
; Rights. The installation folder is the Administrators' and SYSTEM's: no
; other account may create, replace or delete anything in it, so nothing that
; runs from it (the desktop app, the set-ups, the SYSTEM task) can be planted
; there. Users read and run what is in it (the desktop app reads the
; installation files). secrets\ and server_data\ are SYSTEM's and the
; Administrators' alone. The set-ups, which write the installation files, run
; with administrator rights (the program asks through the elevation prompt).
; The default folder is C:\Selvarin, made by this installer; a folder that
; exists already must be the Administrators', SYSTEM's or the installing
; account's, and so must every folder above it (whoever may delete what a
; folder holds may rename the installation folder and put another in its place).
;
; An installation finishes or changes nothing: the files are made in a folder
; of their own inside the installation folder, the running 셀바린 of every
; session is asked to end (the one-instance event "Global\kr.selvarin.Desktop.quit")
; and the task disabled and ended, and only once every file it replaces is free
; are the new ones moved into place, each old one kept aside until all are; a
; failure on the way puts back what was moved, the folder's rights and the task.
;
; The task runs as SYSTEM (S-1-5-18), which can read the key and the store;
; see Selvarin-Server.xml.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef SV_COMPRESSOR
  !define SV_COMPRESSOR lzma
!endif
SetCompressor /SOLID ${SV_COMPRESSOR}

!include MUI2.nsh
!include nsDialogs.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include TextFunc.nsh
!include WinMessages.nsh
!include WordFunc.nsh

!define SV_NAME "셀바린"
!define SV_TASK "Selvarin-Server"
!define SV_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Selvarin"
!define SV_UNINSTALLER "uninstall.exe"
!define SV_BAT "설치_서비스.bat"
!define SV_TASK_XML "Selvarin-Server.xml"
; Where the new files are made before they take the old ones' places, and where
; each old one waits until all have; inside the installation folder, so that
; every move is a rename on one disk.
!define SV_STAGE ".sv-install"
; Code that was in the folder while users could add files to it, and that
; this installer did not put there, is moved here out of every search.
!define SV_MOVED "옮긴 파일"
; The running desktop apps of every session end when this is set.
!define SV_QUIT_EVENT "Global\kr.selvarin.Desktop.quit"
; The inbound firewall rule for the local server (server PC, LAN sharing).
!define SV_FIREWALL_RULE "Selvarin-Server"
!define SV_DEFAULT_PORT 8100

; Security descriptors (SDDL). SIDs by number: S-1-5-18 SYSTEM, S-1-5-32-544
; Administrators, S-1-5-32-545 Users.
; The installation folder: SYSTEM and Administrators full control; Users read
; and run (0x1200a9: no file or folder may be added, nothing replaced or
; deleted, no rights changed), passed on to what is made in it.
!define SV_SDDL_FOLDER "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;OICI;0x1200a9;;;S-1-5-32-545)"
; Each program file: the same, nothing inherited, so that it keeps them
; wherever the folder's rights go.
!define SV_SDDL_PROGRAM "O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)"
; secrets\ and server_data\ (the key and the store) and the folder the new
; files are made in: SYSTEM and Administrators only.
!define SV_SDDL_SECRET "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)"
; What an earlier version's users made in the folder: the Administrators'
; now, with only what its folder passes on.
!define SV_SDDL_INHERIT "O:S-1-5-32-544D:"

Name "${SV_NAME}"
Caption "${SV_NAME} ${SV_VERSION} 설치"
UninstallCaption "${SV_NAME} 제거"
OutFile "${SV_OUTFILE}"
InstallDir "C:\Selvarin"
; An earlier installation's folder, from its entry in the installed programs.
InstallDirRegKey HKLM "${SV_UNINSTALL_KEY}" "InstallLocation"
BrandingText "${SV_NAME} ${SV_VERSION}"
ShowInstDetails show
ShowUninstDetails show
AllowSkipFiles off
; A drive's top folder is refused by CheckFolder, with a reason, rather than
; passed over in silence for the folder of an earlier installation.
AllowRootDirInstall true

VIProductVersion "${SV_VERSION}.0"
VIAddVersionKey /LANG=1042 "ProductName" "${SV_NAME}"
VIAddVersionKey /LANG=1042 "FileDescription" "${SV_NAME} 설치 프로그램"
VIAddVersionKey /LANG=1042 "FileVersion" "${SV_VERSION}"
VIAddVersionKey /LANG=1042 "ProductVersion" "${SV_VERSION}"
VIAddVersionKey /LANG=1042 "LegalCopyright" "Selvarin"

Var Role          ; "server", "client", or "" (keep the role file there is)
Var RadioServer
Var RadioClient
Var SvInstDirXml  ; $INSTDIR for the task definition, XML-escaped
Var TaskExisted   ; 1 when the task was registered before this installation
Var TaskDisabled  ; 1 while this installation keeps it disabled
Var QuitEvent     ; the handle of the quit event while it is set, or 0
Var OldRights     ; the folder's rights before this installation (SDDL), or ""
Var Swapped       ; the files moved into place so far, "|"-separated
Var Existed       ; 1 when the folder was there before this installation
Var RightsChanged ; 1 once this installation has set the folder's rights

!define MUI_ICON "${SV_BIN_DIR}/selvarin.ico"
!define MUI_UNICON "${SV_BIN_DIR}/selvarin.ico"
!define MUI_ABORTWARNING
!define MUI_CUSTOMFUNCTION_ABORT SvUserAbort
!define MUI_WELCOMEPAGE_TEXT "셀바린 ${SV_VERSION} 을(를) 이 PC 에 설치합니다.$\r$\n$\r$\n병원의 서버 PC 한 대와, 대시보드를 보는 다른 PC(클라이언트 PC)에 같은 설치 파일을 씁니다. 설치 중에 이 PC 의 역할을 고릅니다.$\r$\n$\r$\n셀바린이 열려 있으면 설치하는 동안 닫힙니다."
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "셀바린을 설치할 폴더입니다(기본: C:\Selvarin). 관리자만 바꿀 수 있는 폴더가 되며, 설정과 병원 자료도 이 폴더에 둡니다. Windows, Program Files, ProgramData, 사용자 폴더와 드라이브의 맨 위 폴더에는 설치할 수 없습니다."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom RolePageShow RolePageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "셀바린 설치를 마쳤습니다"
!define MUI_FINISHPAGE_TEXT "시작 메뉴의 «셀바린» 으로 프로그램을 엽니다. 처음 열면 설정 화면이 나옵니다(관리자 권한을 묻습니다).$\r$\n$\r$\n서버 PC 는 설정을 마친 뒤 시작 메뉴의 «설치_서비스» 를 한 번 실행하세요(관리자 권한). 그러면 로컬 서버가 PC 가 켜질 때 자동으로 시작합니다."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"

; ------------------------------------------------------------ helpers

; Sets the owner and the DACL of a file or folder from SDDL. Mode 1: the DACL
; protected from inheritance and handed down to what the folder holds
; (SetNamedSecurityInfoW); 0: this object only (SetFileSecurityW; the SDDL's
; "P" marks the DACL protected); 2: the DACL's entries and then what its folder
; passes on (SetNamedSecurityInfoW, unprotected). A failure stops the
; installation: an object with rights other than these is not one to leave.
;   !insertmacro SetRights <path> <sddl>
Function SetRightsOf
  Exch $2 ; mode
  Exch
  Exch $1 ; sddl
  Exch 2
  Exch $0 ; path
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w r1, i 1, *p .r3, p 0) i .r4 ?e'
  Pop $7
  ${If} $4 = 0
    DetailPrint "권한 설명을 해석하지 못했습니다(오류 $7): $1"
    SetErrorLevel 2
    Abort "권한을 설정하지 못했습니다: $0"
  ${EndIf}
  ${If} $2 = 0
    ; OWNER | DACL
    System::Call 'advapi32::SetFileSecurityW(w r0, i 5, p r3) i .r4 ?e'
    Pop $7
    ${If} $4 <> 0
      StrCpy $7 0
    ${EndIf}
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r3, *p .r5, *i .r6) i'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r3, *i .r6, *p .r4, *i .r6) i'
    ; SE_FILE_OBJECT (1); OWNER | DACL | PROTECTED_DACL, or UNPROTECTED_DACL
    ${If} $2 = 1
      System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x80000005, p r5, p 0, p r4, p 0) i .r7'
    ${Else}
      System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x20000005, p r5, p 0, p r4, p 0) i .r7'
    ${EndIf}
  ${EndIf}
  System::Call 'kernel32::LocalFree(p r3) p'
  ${If} $7 <> 0
    DetailPrint "권한을 설정하지 못했습니다(오류 $7): $0"
    SetErrorLevel 2
    Abort "권한을 설정하지 못했습니다: $0"
  ${EndIf}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $0
  Pop $2
  Pop $1
FunctionEnd

!macro SetRights path sddl
  Push `${path}`
  Push `${sddl}`
  Push 1
  Call SetRightsOf
!macroend

!macro SetRightsHere path sddl
  Push `${path}`
  Push `${sddl}`
  Push 0
  Call SetRightsOf
!macroend

!macro SetRightsInherited path sddl
  Push `${path}`
  Push `${sddl}`
  Push 2
  Call SetRightsOf
!macroend

; Within EnablePrivileges: the token's handle in $1.
!macro SV_ENABLE_PRIVILEGE name
  ; TOKEN_PRIVILEGES { 1, { LUID, SE_PRIVILEGE_ENABLED } }: 16 bytes
  System::Call 'advapi32::LookupPrivilegeValueW(p 0, w "${name}", *l .r3) i'
  System::Alloc 16
  Pop $2
  System::Call '*$2(i 1, l r3, i 2)'
  System::Call 'advapi32::AdjustTokenPrivileges(p r1, i 0, p r2, i 0, p 0, p 0) i'
  System::Free $2
!macroend

; The privileges an administrator's token holds but has off: taking the
; ownership of what another account made, and setting an owner.
Function EnablePrivileges
  Push $0
  Push $1
  Push $2
  Push $3
  System::Call 'kernel32::GetCurrentProcess() p .r0'
  ; TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY
  System::Call 'advapi32::OpenProcessToken(p r0, i 0x28, *p .r1) i .r2'
  ${If} $2 <> 0
    !insertmacro SV_ENABLE_PRIVILEGE "SeTakeOwnershipPrivilege"
    !insertmacro SV_ENABLE_PRIVILEGE "SeRestorePrivilege"
    System::Call 'kernel32::CloseHandle(p r1) i'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd


; $R1 = 1 when the owner of $R0 is SYSTEM, Administrators, TrustedInstaller
; or the account that runs this installer; 0 when it is another; "" when it
; cannot be read.
Function OwnerIsOurs
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R1 ""
  ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
  System::Call 'advapi32::GetNamedSecurityInfoW(w R0, i 1, i 1, *p .r1, p 0, p 0, p 0, *p .r2) i .r0'
  ${If} $0 = 0
    StrCpy $R1 0
    ; WinLocalSystemSid (22), WinBuiltinAdministratorsSid (26)
    System::Call 'advapi32::IsWellKnownSid(p r1, i 22) i .r3'
    ${If} $3 <> 0
      StrCpy $R1 1
    ${EndIf}
    System::Call 'advapi32::IsWellKnownSid(p r1, i 26) i .r3'
    ${If} $3 <> 0
      StrCpy $R1 1
    ${EndIf}
    System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", *p .r4) i .r3'
    ${If} $3 <> 0
      System::Call 'advapi32::EqualSid(p r1, p r4) i .r3'
      ${If} $3 <> 0
        StrCpy $R1 1
      ${EndIf}
      System::Call 'kernel32::LocalFree(p r4) p'
    ${EndIf}
    ; The account of this process's token (TOKEN_QUERY 8, TokenUser 1).
    System::Call 'kernel32::GetCurrentProcess() p .r5'
    System::Call 'advapi32::OpenProcessToken(p r5, i 8, *p .r5) i .r3'
    ${If} $3 <> 0
      System::Alloc 256
      Pop $6
      System::Call 'advapi32::GetTokenInformation(p r5, i 1, p r6, i 256, *i 0) i .r3'
      ${If} $3 <> 0
        System::Call '*$6(p .r3)'
        System::Call 'advapi32::EqualSid(p r1, p r3) i .r3'
        ${If} $3 <> 0
          StrCpy $R1 1
        ${EndIf}
      ${EndIf}
      System::Free $6
      System::Call 'kernel32::CloseHandle(p r5) i'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r2) p'
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = "" when the folder $INSTDIR does not exist yet or belongs to SYSTEM,
; Administrators or the account that runs this installer, and so does every
; folder above it; else why it is refused. A folder someone else made (any
; user may make one in C:\) may hold files of theirs, or a handle open with
; the owner's rights, that would outlive the rights set here; whoever owns a
; folder above may rename this one away and put another in its place.
Function CheckOwner
  Push $0
  Push $1
  Push $R0
  Push $R1
  StrCpy $R9 ""
  StrCpy $0 $INSTDIR
  ${Do}
    ${If} ${FileExists} "$0\*.*"
      StrCpy $R0 $0
      Call OwnerIsOurs
      ${If} $R1 == ""
        StrCpy $R9 "설치 폴더의 소유자를 확인하지 못했습니다: $0"
      ${ElseIf} $R1 = 0
        ${If} $0 == $INSTDIR
          StrCpy $R9 "이 폴더는 관리자가 만든 폴더가 아니어서 설치하지 않습니다 — 폴더를 지우거나 다른 폴더를 고르세요: $INSTDIR"
        ${Else}
          StrCpy $R9 "위 폴더 $0 를 관리자가 만들지 않아 이 아래에는 설치하지 않습니다 — 다른 폴더를 고르세요"
        ${EndIf}
      ${EndIf}
    ${EndIf}
    ${If} $R9 != ""
      ${Break}
    ${EndIf}
    ${GetParent} $0 $1
    ; Up to the drive's top folder, which is the system's.
    StrLen $R1 $1
    ${If} $R1 <= 2
      ${Break}
    ${EndIf}
    StrCpy $0 $1
  ${Loop}
  Pop $R1
  Pop $R0
  Pop $1
  Pop $0
FunctionEnd

; Runs the system's schtasks.exe (by its full path: never one found elsewhere)
; hidden, its output in the details; in $0 its exit status, or "error".
!macro SV_SYSTEM_PROGRAM_FUNCTION prefix name program
Function ${prefix}${name}
  Exch $1 ; arguments
  nsExec::ExecToLog '"$SYSDIR\${program}" $1'
  Pop $0
  Pop $1
FunctionEnd
!macroend
!insertmacro SV_SYSTEM_PROGRAM_FUNCTION "" SchTasks schtasks.exe
!insertmacro SV_SYSTEM_PROGRAM_FUNCTION "un." SchTasks schtasks.exe
!insertmacro SV_SYSTEM_PROGRAM_FUNCTION "" NetSh netsh.exe
!insertmacro SV_SYSTEM_PROGRAM_FUNCTION "un." NetSh netsh.exe

; $INSTDIR as the system names it, its full long path ("C:/x" is C:\x,
; "C:\Windows.\Selvarin" C:\Windows\Selvarin, a short name its long one), or
; $R9 = why it cannot be a folder to install in: not a full path on a drive of
; this PC (a relative one would count from wherever the installer was run).
Function CanonicalFolder
  Push $0
  Push $1
  Push $2
  Push $3
  StrCpy $R9 ""
  StrCpy $0 $INSTDIR 1 1
  StrCpy $1 $INSTDIR 1 2
  StrCpy $2 $INSTDIR 1
  ${If} $1 == "/"
    StrCpy $1 "\"
  ${EndIf}
  ${If} $0 != ":"
  ${OrIf} $1 != "\"
    StrCpy $R9 "설치 폴더는 드라이브부터 쓴 전체 경로여야 합니다(예: C:\Selvarin): $INSTDIR"
  ${Else}
    ; A drive letter of this PC's own disks (not a network drive, a CD or a stick).
    System::Call 'kernel32::GetDriveTypeW(w "$2:\") i .r3'
    ${If} $3 <> 3
      StrCpy $R9 "이 PC 의 고정 디스크가 아닌 드라이브에는 설치할 수 없습니다: $INSTDIR"
    ${EndIf}
  ${EndIf}
  ${If} $R9 == ""
    System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r3'
    ${If} $3 = 0
    ${OrIf} $3 >= ${NSIS_MAX_STRLEN}
      StrCpy $R9 "설치 폴더의 경로를 해석하지 못했습니다: $INSTDIR"
    ${Else}
      ; Without a separator at the end (a drive's top folder keeps its own).
      ${Do}
        StrLen $3 $0
        StrCpy $1 $0 1 -1
        ${If} $3 > 3
        ${AndIf} $1 == "\"
          StrCpy $0 $0 -1
        ${Else}
          ${Break}
        ${EndIf}
      ${Loop}
      ; The long names of the part that exists ($1), the rest ($2) as given.
      StrCpy $1 $0
      StrCpy $2 ""
      ${Do}
        StrLen $3 $1
        ${If} $3 <= 3
          ${Break}  ; the drive's top folder
        ${EndIf}
        ${If} ${FileExists} "$1\*.*"
          System::Call 'kernel32::GetLongPathNameW(w r1, w .r3, i ${NSIS_MAX_STRLEN}) i .r1'
          ${If} $1 <> 0
            StrCpy $0 "$3$2"
          ${EndIf}
          ${Break}
        ${EndIf}
        ${GetParent} $1 $3
        StrLen $3 $3
        StrCpy $3 $1 "" $3
        StrCpy $2 "$3$2"
        ${GetParent} $1 $1
        ; "C:" for what is right below the drive's top: that folder is "C:\".
        StrLen $3 $1
        ${If} $3 = 2
          StrCpy $1 "$1\"
        ${EndIf}
      ${Loop}
      StrCpy $INSTDIR $0
    ${EndIf}
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = "" when $INSTDIR may hold the installation, else why not (Korean):
; not a drive's top folder, nor Windows, Program Files, ProgramData, the
; users' folders or the temporary folder, nor a folder in them, whose rights
; must not change.
Function CheckFolder
  Push $0
  StrCpy $R9 ""
  StrLen $0 $INSTDIR
  ${If} $0 <= 3
    StrCpy $R9 "드라이브의 맨 위 폴더에는 설치할 수 없습니다: $INSTDIR"
  ${EndIf}
  StrCpy $R8 $WINDIR
  Call RefuseBelow
  StrCpy $R8 $PROGRAMFILES64
  Call RefuseBelow
  ; Both Program Files folders, as the system names them to programs.
  ReadEnvStr $R8 "ProgramW6432"
  Call RefuseBelow
  ReadEnvStr $R8 "ProgramFiles(x86)"
  Call RefuseBelow
  ReadEnvStr $R8 "ProgramData"
  Call RefuseBelow
  ; Every user's profile is under this one.
  ReadRegStr $R8 HKLM "SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList" "ProfilesDirectory"
  ExpandEnvStrings $R8 $R8
  Call RefuseBelow
  ReadEnvStr $R8 "PUBLIC"
  Call RefuseBelow
  StrCpy $R8 $TEMP
  Call RefuseBelow
  Pop $0
FunctionEnd

; Sets $R9 when $INSTDIR is the folder $R8 or one below it.
Function RefuseBelow
  Push $0
  Push $1
  Push $2
  ${If} $R9 == ""
  ${AndIf} $R8 != ""
    ; Compared as the system names it.
    System::Call 'kernel32::GetLongPathNameW(w R8, w .r0, i ${NSIS_MAX_STRLEN}) i .r1'
    ${If} $1 <> 0
      StrCpy $R8 $0
    ${EndIf}
    StrLen $0 $R8
    StrCpy $1 $INSTDIR $0
    StrCpy $2 $INSTDIR 1 $0
    ${If} $1 == $R8
      ${If} $2 == ""
        StrCpy $R9 "이 폴더에는 설치할 수 없습니다(권한을 바꾸면 안 되는 시스템 폴더): $R8"
      ${ElseIf} $2 == "\"
        StrCpy $R9 "이 폴더 아래에는 설치할 수 없습니다(권한을 바꾸면 안 되는 시스템 폴더): $R8"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9 = "" unless another folder of this PC holds an installation already:
; one installation per PC, with one entry in the installed programs and one task.
Function CheckSingleInstallation
  Push $0
  StrCpy $R9 ""
  ReadRegStr $0 HKLM "${SV_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 != $INSTDIR
  ${AndIf} ${FileExists} "$0\${SV_UNINSTALLER}"
    StrCpy $R9 "셀바린이 이미 $0 에 설치되어 있습니다 — 같은 폴더에 설치하거나, 먼저 «셀바린 제거»로 지운 뒤 설치하세요"
  ${EndIf}
  Pop $0
FunctionEnd

; $INSTDIR = the folder /D= names on the command line, as it was typed: the
; installer itself takes one it does not like (relative, with "/", a network
; folder) for none and falls back to its default or an earlier installation's
; folder, which would install where nobody asked. The system's own copy of the
; command line is whole.
Function FolderAsGiven
  Push $0
  Push $1
  System::Call 'kernel32::GetCommandLineW() w .r0'
  ${WordFind} $0 " /D=" "E+1}" $1
  ${IfNot} ${Errors}
    ; The installer drops a "/" from $INSTDIR as no character of a name: the
    ; system takes it for "\".
    ${WordReplace} $1 "/" "\" "+" $1
    StrCpy $INSTDIR $1
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; All the checks of the folder, in order; $R9 = "" or why it is refused.
Function CheckInstallFolder
  Call CanonicalFolder
  ${If} $R9 == ""
    Call CheckFolder
  ${EndIf}
  ${If} $R9 == ""
    Call CheckSingleInstallation
  ${EndIf}
  ${If} $R9 == ""
    Call CheckOwner
  ${EndIf}
FunctionEnd

; $R0 = $R0 with every "&" written as "&amp;" (a folder name may hold one;
; no other character that XML escapes can be in a Windows path).
Function XmlEscape
  Push $1
  Push $2
  Push $3
  StrCpy $1 ""
  StrCpy $2 0
  ${Do}
    StrCpy $3 $R0 1 $2
    ${If} $3 == ""
      ${Break}
    ${EndIf}
    ${If} $3 == "&"
      StrCpy $3 "&amp;"
    ${EndIf}
    StrCpy $1 "$1$3"
    IntOp $2 $2 + 1
  ${Loop}
  StrCpy $R0 $1
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; $R0 = the role in the role file of $INSTDIR ("server", "client" or "").
Function ReadRoleFile
  StrCpy $R0 ""
  ClearErrors
  FileOpen $0 "$INSTDIR\sv_role.txt" r
  ${IfNot} ${Errors}
    FileRead $0 $R0
    FileClose $0
    ${TrimNewLines} $R0 $R0
  ${EndIf}
  ; As the program reads it, but for surrounding blanks (StrCmp ignores case).
  ${If} $R0 == "server"
    StrCpy $R0 "server"
  ${ElseIf} $R0 == "client"
    StrCpy $R0 "client"
  ${Else}
    StrCpy $R0 ""
  ${EndIf}
FunctionEnd

; From sv_config.json as the set-ups write it (one member a line): $R0 = the
; local server's port, and $R1 = 0 when LAN sharing is off, else 1. Without the
; file, the set-up's own defaults (8100, shared).
Function ReadServerConfig
  Push $0
  Push $1
  Push $2
  StrCpy $R0 ${SV_DEFAULT_PORT}
  StrCpy $R1 1
  ClearErrors
  FileOpen $0 "$INSTDIR\sv_config.json" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileRead $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ${TrimNewLines} $1 $1
      ${WordFind} $1 '"port":' "+1}" $2
      ${If} $2 != $1
        ; The number, without the blanks before it and the comma after it.
        ${WordFind} $2 " " "+1" $2
        IntOp $2 $2 + 0
        ${If} $2 > 0
        ${AndIf} $2 < 65536
          StrCpy $R0 $2
        ${EndIf}
      ${EndIf}
      ${WordFind} $1 '"lan":' "+1}" $2
      ${If} $2 != $1
        ${WordFind} $2 "false" "E+1{" $2
        ${IfNot} ${Errors}
          StrCpy $R1 0
        ${EndIf}
      ${EndIf}
    ${Loop}
    FileClose $0
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; ------------------------------------------------------------ what holds the files

; Asks the desktop app of every session to end (it holds selvarin.exe open).
!macro SV_ASK_APPS_TO_QUIT_FUNCTION prefix
Function ${prefix}AskAppsToQuit
  Push $0
  ; EVENT_MODIFY_STATE (2); there is none when no app runs.
  System::Call 'kernel32::OpenEventW(i 2, i 0, w "${SV_QUIT_EVENT}") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::SetEvent(p r0) i'
    StrCpy $QuitEvent $0
  ${EndIf}
  Pop $0
FunctionEnd

; Lets apps start again: the event is reset, so that one started later stays.
Function ${prefix}LetAppsRun
  ${If} $QuitEvent != ""
  ${AndIf} $QuitEvent != 0
    System::Call 'kernel32::ResetEvent(p $QuitEvent) i'
    System::Call 'kernel32::CloseHandle(p $QuitEvent) i'
  ${EndIf}
  StrCpy $QuitEvent 0
FunctionEnd

; $R1 = "" when the file $R0 is missing or free; else the program to close,
; in Korean. A file that runs is open without write sharing.
Function ${prefix}InUse
  Push $0
  Push $1
  StrCpy $R1 ""
  ${If} ${FileExists} $R0
    ; GENERIC_WRITE, no sharing, OPEN_EXISTING
    System::Call 'kernel32::CreateFileW(w R0, i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .r0 ?e'
    Pop $1
    ${If} $0 = -1
      ${If} $1 = 32
        ${GetFileName} $R0 $1
        ${If} $1 == "selvarin_setup.exe"
          StrCpy $R1 "«셀바린 설정»(selvarin_setup.exe)"
        ${ElseIf} $1 == "sv_local.dll"
          StrCpy $R1 "셀바린 로컬 서버(sv_local.dll)"
        ${Else}
          StrCpy $R1 "셀바린 또는 «셀바린 설정»($1)"
        ${EndIf}
      ${EndIf}
    ${Else}
      System::Call 'kernel32::CloseHandle(p r0) i'
    ${EndIf}
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd

; $R1 = "" once none of the program's files is held, waiting up to 30 s for
; what was asked to end; else the program that still holds one.
Function ${prefix}WaitFilesFree
  Push $0
  Push $R0
  StrCpy $0 0
  ${Do}
    StrCpy $R1 ""
    !insertmacro SV_IN_USE_OF "${prefix}" "$INSTDIR\selvarin.exe"
    !insertmacro SV_IN_USE_OF "${prefix}" "$INSTDIR\selvarin_setup.exe"
    !insertmacro SV_IN_USE_OF "${prefix}" "$INSTDIR\sv_local.dll"
    ${If} $R1 == ""
    ${OrIf} $0 >= 60
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $0 $0 + 1
  ${Loop}
  Pop $R0
  Pop $0
FunctionEnd
!macroend

!macro SV_IN_USE_OF prefix file
  ${If} $R1 == ""
    StrCpy $R0 `${file}`
    Call ${prefix}InUse
  ${EndIf}
!macroend
!insertmacro SV_ASK_APPS_TO_QUIT_FUNCTION ""
!insertmacro SV_ASK_APPS_TO_QUIT_FUNCTION "un."

; The task, if there is one, disabled and ended: a server that runs holds
; selvarin.exe and sv_local.dll open, and the scheduler starts it again
; within a minute while it is enabled.
Function StopTask
  StrCpy $TaskExisted 0
  Push '/Query /TN "${SV_TASK}"'
  Call SchTasks
  ${If} $0 == "0"
    StrCpy $TaskExisted 1
    Push '/Change /TN "${SV_TASK}" /DISABLE'
    Call SchTasks
    StrCpy $TaskDisabled 1
    Push '/End /TN "${SV_TASK}"'
    Call SchTasks
  ${EndIf}
FunctionEnd

; The rights of $INSTDIR as SDDL in $OldRights ("" when they cannot be read).
Function KeepRights
  Push $0
  Push $1
  Push $2
  StrCpy $OldRights ""
  ; OWNER | DACL
  System::Call 'advapi32::GetNamedSecurityInfoW(w "$INSTDIR", i 1, i 5, p 0, p 0, p 0, p 0, *p .r1) i .r0'
  ${If} $0 = 0
    System::Call 'advapi32::ConvertSecurityDescriptorToStringSecurityDescriptorW(p r1, i 1, i 5, *p .r2, p 0) i .r0'
    ${If} $0 <> 0
      System::Call '*$2(&w${NSIS_MAX_STRLEN} .s)'
      Pop $OldRights
      System::Call 'kernel32::LocalFree(p r2) p'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r1) p'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Puts everything this installation changed back as it was: the files moved
; into place, the folder's rights, the task; lets the apps run again. Safe to
; call more than once.
Function Undo
  Push $0
  Push $1
  ${Do}
    ${If} $Swapped == ""
      ${Break}
    ${EndIf}
    ${WordFind} $Swapped "|" "+1" $0
    ${WordFind} $Swapped "|" "+1}" $Swapped
    ${If} $Swapped == $0
      StrCpy $Swapped ""
    ${EndIf}
    Delete "$INSTDIR\$0"
    ${If} ${FileExists} "$INSTDIR\${SV_STAGE}\$0.old"
      Rename "$INSTDIR\${SV_STAGE}\$0.old" "$INSTDIR\$0"
    ${EndIf}
  ${Loop}
  ${If} $OldRights != ""
  ${AndIf} $RightsChanged = 1
    ; As they were, handed down again to what the folder holds.
    System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "$OldRights", i 1, *p .r0, p 0) i .r1'
    ${If} $1 <> 0
      Push "$INSTDIR"
      Push "$OldRights"
      System::Call 'advapi32::GetSecurityDescriptorControl(p r0, *i .r1, *i) i'
      ; SE_DACL_PROTECTED (0x1000)
      IntOp $1 $1 & 0x1000
      ${If} $1 <> 0
        Push 1
      ${Else}
        Push 2
      ${EndIf}
      System::Call 'kernel32::LocalFree(p r0) p'
      Call SetRightsOf
    ${EndIf}
  ${EndIf}
  StrCpy $OldRights ""
  StrCpy $RightsChanged 0
  RMDir /r "$INSTDIR\${SV_STAGE}"
  ${If} $Existed = 0
    RMDir "$INSTDIR"
  ${EndIf}
  ${If} $TaskDisabled = 1
    Push '/Change /TN "${SV_TASK}" /ENABLE'
    Call SchTasks
    StrCpy $TaskDisabled 0
  ${EndIf}
  Call LetAppsRun
  Pop $1
  Pop $0
FunctionEnd

; Ends the installation as failed, with everything as it was: $R9 says why.
!macro SV_FAIL
  DetailPrint $R9
  Call Undo
  MessageBox MB_ICONSTOP|MB_OK $R9 /SD IDOK
  SetErrorLevel 2
  Abort $R9
!macroend

; Moves the staged file `name` into place, the one it replaces aside in the
; stage; on a failure $R9 says why and the old one is back.
!macro SV_SWAP name
  ${If} $R9 == ""
  ${AndIf} ${FileExists} "$INSTDIR\${SV_STAGE}\${name}"
    ; (Testing the error flag clears it: each test comes right after its step.)
    StrCpy $R8 ""
    ${If} ${FileExists} "$INSTDIR\${name}"
      ClearErrors
      Rename "$INSTDIR\${name}" "$INSTDIR\${SV_STAGE}\${name}.old"
      ${If} ${Errors}
        StrCpy $R8 "aside"
      ${EndIf}
    ${EndIf}
    ${If} $R8 == ""
      ClearErrors
      Rename "$INSTDIR\${SV_STAGE}\${name}" "$INSTDIR\${name}"
      ${If} ${Errors}
        StrCpy $R8 "in place"
        Rename "$INSTDIR\${SV_STAGE}\${name}.old" "$INSTDIR\${name}"
      ${Else}
        StrCpy $Swapped "${name}|$Swapped"
      ${EndIf}
    ${EndIf}
    ${If} $R8 != ""
      StrCpy $R9 "파일을 바꾸지 못해 설치를 되돌렸습니다: $INSTDIR\${name}"
    ${EndIf}
  ${EndIf}
!macroend

; Code that someone other than the administrators put in the folder while an
; earlier version let users add files to it (a DLL of a system name, a
; program the set-ups would run, a .local folder that redirects DLLs) is
; moved out of every search, into ${SV_MOVED}; it is not deleted.
Function MovePlantedCode
  Push $0
  Push $1
  Push $2
  Push $R0
  Push $R1
  FindFirst $0 $1 "$INSTDIR\*"
  ${Do}
    ${If} $1 == ""
      ${Break}
    ${EndIf}
    StrCpy $2 0
    ${If} $1 != "."
    ${AndIf} $1 != ".."
      ${GetFileExt} $1 $R0
      ${If} $R0 == "dll"
      ${OrIf} $R0 == "exe"
      ${OrIf} $R0 == "com"
      ${OrIf} $R0 == "bat"
      ${OrIf} $R0 == "cmd"
      ${OrIf} $R0 == "ps1"
      ${OrIf} $R0 == "vbs"
      ${OrIf} $R0 == "js"
      ${OrIf} $R0 == "wsf"
      ${OrIf} $R0 == "msi"
      ${OrIf} $R0 == "cpl"
      ${OrIf} $R0 == "ocx"
      ${OrIf} $R0 == "scr"
      ${OrIf} $R0 == "sys"
      ${OrIf} $R0 == "drv"
      ${OrIf} $R0 == "manifest"
      ${OrIf} $R0 == "config"
      ${OrIf} $R0 == "local"
      ${OrIf} $R0 == "lnk"
        StrCpy $2 1
      ${EndIf}
      ; This installer's own, which it replaces.
      ${If} $1 == "selvarin.exe"
      ${OrIf} $1 == "selvarin_setup.exe"
      ${OrIf} $1 == "${SV_BAT}"
      ${OrIf} $1 == "${SV_UNINSTALLER}"
        StrCpy $2 0
      ${EndIf}
!ifdef SV_LOCAL_DLL
      ${If} $1 == "sv_local.dll"
        StrCpy $2 0
      ${EndIf}
!endif
    ${EndIf}
    ${If} $2 = 1
      StrCpy $R0 "$INSTDIR\$1"
      Call OwnerIsOurs
      ${If} $R1 != 1
        CreateDirectory "$INSTDIR\${SV_MOVED}"
        StrCpy $R0 "$INSTDIR\${SV_MOVED}\$1"
        ${If} ${FileExists} $R0
          StrCpy $R0 "$R0.$0"
        ${EndIf}
        Rename "$INSTDIR\$1" $R0
        DetailPrint "관리자가 두지 않은 프로그램 파일을 옮겼습니다: $1 → ${SV_MOVED}"
      ${EndIf}
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
  Pop $R1
  Pop $R0
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; What users made in the folder under an earlier version is the
; Administrators' now, with only the rights its folder passes on: as its
; owner, a user could otherwise give themselves back what the folder no
; longer does. A key file in secrets\ that an administrator did not make is
; left to the set-up, which refuses it by name, unless the server is set up
; already (its stored logins are encrypted with that key).
Function ResetEarlierData
  ${Locate} "$INSTDIR" "/L=FD /G=1" "ResetOne"
FunctionEnd

Function ResetOne
  Push $0
  Push $R0
  Push $R1
  StrCpy $0 1
  StrLen $R1 "$INSTDIR\${SV_STAGE}"
  StrCpy $R0 $R9 $R1
  ${If} $R0 == "$INSTDIR\${SV_STAGE}"
    StrCpy $0 0
  ${EndIf}
  ${If} $R8 == $INSTDIR
    ${If} $R7 == "selvarin.exe"
    ${OrIf} $R7 == "selvarin_setup.exe"
    ${OrIf} $R7 == "sv_local.dll"
    ${OrIf} $R7 == "LICENSE-cpp-httplib.txt"
    ${OrIf} $R7 == "LICENSE-SQLite.txt"
    ${OrIf} $R7 == "LICENSE-libsodium.txt"
    ${OrIf} $R7 == "selvarin.ico"
    ${OrIf} $R7 == "${SV_BAT}"
    ${OrIf} $R7 == "${SV_TASK_XML}"
    ${OrIf} $R7 == "sv_role.txt"
    ${OrIf} $R7 == "${SV_UNINSTALLER}"
      StrCpy $R0 $R9
      Call OwnerIsOurs
      ${If} $R1 = 1
        StrCpy $0 0  ; this installer's own, with rights of its own
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $R9 == "$INSTDIR\secrets\server_private.pem"
  ${AndIfNot} ${FileExists} "$INSTDIR\sv_config.json"
    StrCpy $R0 $R9
    Call OwnerIsOurs
    ${If} $R1 != 1
      StrCpy $0 0
      DetailPrint "관리자가 만들지 않은 열쇠 파일은 그대로 둡니다(설정이 쓰지 않습니다): $R9"
    ${EndIf}
  ${EndIf}
  ${If} $0 = 1
    Call TakeOwnership
    !insertmacro SetRightsInherited $R9 "${SV_SDDL_INHERIT}"
  ${EndIf}
  Pop $R1
  Pop $R0
  Pop $0
  Push ""  ; go on (Locate's own convention)
FunctionEnd

; The Administrators become the owner of $R9, which another account may own
; with rights that leave the administrators out: opened for backup, as the
; privileges enabled at the start allow.
Function TakeOwnership
  Push $0
  Push $1
  Push $2
  Push $3
  ; WRITE_OWNER, share all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT
  System::Call 'kernel32::CreateFileW(w R9, i 0x80000, i 7, p 0, i 3, i 0x02200000, p 0) p .r0'
  ${If} $0 != -1
    System::Call 'advapi32::ConvertStringSidToSidW(w "S-1-5-32-544", *p .r1) i .r2'
    ${If} $2 <> 0
      ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
      System::Call 'advapi32::SetSecurityInfo(p r0, i 1, i 1, p r1, p 0, p 0, p 0) i .r3'
      System::Call 'kernel32::LocalFree(p r1) p'
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0) i'
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; ------------------------------------------------------------ pages

Function .onInit
  SetRegView 64
  SetShellVarContext all
  StrCpy $Role ""
  StrCpy $QuitEvent 0
  StrCpy $TaskDisabled 0
  StrCpy $Existed 1
  StrCpy $Swapped ""
  StrCpy $OldRights ""
  StrCpy $RightsChanged 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ROLE=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == "server"
      StrCpy $Role "server"
    ${ElseIf} $R1 == "client"
      StrCpy $Role "client"
    ${Else}
      MessageBox MB_ICONSTOP|MB_OK "/ROLE= 에는 server 나 client 를 씁니다: $R1" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
  ; A silent installation's folder (/D=) is checked here, before the
  ; installer's own check of it could end it without a word.
  Call FolderAsGiven
  ${If} ${Silent}
    Call CheckInstallFolder
    ${If} $R9 != ""
      MessageBox MB_ICONSTOP|MB_OK $R9 /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function .onInstFailed
  Call Undo
  SetErrorLevel 2
FunctionEnd

Function SvUserAbort
  Call Undo
FunctionEnd

Function DirectoryLeave
  Call CheckInstallFolder
  ${If} $R9 != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK $R9
    Abort
  ${EndIf}
FunctionEnd

Function RolePageShow
  ${If} $Role == ""
    Call ReadRoleFile
    StrCpy $Role $R0
  ${EndIf}
  !insertmacro MUI_HEADER_TEXT "이 PC 의 역할" "셀바린 서버 PC 인지, 화면만 보는 클라이언트 PC 인지 고르세요."
  nsDialogs::Create 1018
  Pop $0
  ${If} $0 == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 28u "병원마다 서버 PC 는 한 대입니다. 그 PC 에서 셀바린 로컬 서버가 돌고, 다른 PC 는 그 서버의 대시보드를 봅니다."
  Pop $0
  ${NSD_CreateRadioButton} 10u 36u 95% 14u "서버 PC — 이 PC 에서 셀바린 로컬 서버가 돕니다"
  Pop $RadioServer
  ${NSD_CreateRadioButton} 10u 56u 95% 14u "클라이언트 PC — 서버 PC 의 대시보드만 봅니다"
  Pop $RadioClient
  ${If} $Role == "client"
    ${NSD_Check} $RadioClient
  ${Else}
    ${NSD_Check} $RadioServer
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function RolePageLeave
  ${NSD_GetState} $RadioClient $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $Role "client"
  ${Else}
    StrCpy $Role "server"
  ${EndIf}
FunctionEnd

; ------------------------------------------------------------ installation

; A licence of a library built into the component: a program file like the others.
!macro SvLicense name
  File "/oname=LICENSE-${name}.txt" "${SV_LICENSES_DIR}/${name}.txt"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\LICENSE-${name}.txt" "${SV_SDDL_PROGRAM}"
!macroend

Section "셀바린" SecMain
  SectionIn RO
  SetShellVarContext all

  ; Checked again where it counts (the folder as the system names it).
  Call CheckInstallFolder
  ${If} $R9 != ""
    StrCpy $Existed 1  ; nothing of it is this installation's to remove
    !insertmacro SV_FAIL
  ${EndIf}
  Call EnablePrivileges

  StrCpy $Existed 0
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $Existed 1
    Call KeepRights
  ${Else}
    CreateDirectory $INSTDIR
  ${EndIf}
  ${If} $Role == ""
    Call ReadRoleFile
    StrCpy $Role $R0
  ${EndIf}

  ; 1. The new files, made aside in a folder of the administrators' alone,
  ;    where nothing else can reach them before they are in place.
  RMDir /r "$INSTDIR\${SV_STAGE}"
  CreateDirectory "$INSTDIR\${SV_STAGE}"
  !insertmacro SetRightsHere "$INSTDIR\${SV_STAGE}" "${SV_SDDL_SECRET}"
  SetOutPath "$INSTDIR\${SV_STAGE}"
  SetOverwrite on
  File "${SV_BIN_DIR}/selvarin.exe"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\selvarin.exe" "${SV_SDDL_PROGRAM}"
  File "${SV_BIN_DIR}/selvarin_setup.exe"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\selvarin_setup.exe" "${SV_SDDL_PROGRAM}"
!ifdef SV_LOCAL_DLL
  File "/oname=sv_local.dll" "${SV_LOCAL_DLL}"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\sv_local.dll" "${SV_SDDL_PROGRAM}"
!ifdef SV_LICENSES_DIR
  !insertmacro SvLicense "cpp-httplib"
  !insertmacro SvLicense "SQLite"
  !insertmacro SvLicense "libsodium"
!endif
!endif
  File "${SV_BIN_DIR}/selvarin.ico"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\selvarin.ico" "${SV_SDDL_PROGRAM}"
  File "${SV_GEN_DIR}/${SV_BAT}"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\${SV_BAT}" "${SV_SDDL_PROGRAM}"

  ; The task definition, with this folder in it.
  StrCpy $R0 $INSTDIR
  Call XmlEscape
  StrCpy $SvInstDirXml $R0
  ClearErrors
  FileOpen $0 "$INSTDIR\${SV_STAGE}\${SV_TASK_XML}" w
  ${If} ${Errors}
    StrCpy $R9 "작업 정의 파일을 쓰지 못했습니다: $INSTDIR\${SV_TASK_XML}"
    !insertmacro SV_FAIL
  ${EndIf}
  !include "${SV_GEN_DIR}/task_xml.nsh"
  FileClose $0
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\${SV_TASK_XML}" "${SV_SDDL_PROGRAM}"

  ; The role file, as the program reads it: the word and a line break.
  ${If} $Role != ""
    ClearErrors
    FileOpen $0 "$INSTDIR\${SV_STAGE}\sv_role.txt" w
    ${If} ${Errors}
      StrCpy $R9 "역할 파일을 쓰지 못했습니다: $INSTDIR\sv_role.txt"
      !insertmacro SV_FAIL
    ${EndIf}
    FileWrite $0 "$Role$\r$\n"
    FileClose $0
    !insertmacro SetRights "$INSTDIR\${SV_STAGE}\sv_role.txt" "${SV_SDDL_PROGRAM}"
  ${EndIf}

  WriteUninstaller "$INSTDIR\${SV_STAGE}\${SV_UNINSTALLER}"
  !insertmacro SetRights "$INSTDIR\${SV_STAGE}\${SV_UNINSTALLER}" "${SV_SDDL_PROGRAM}"
  SetOutPath $INSTDIR

  ; 2. What holds the files it replaces lets go of them: the task, the
  ;    desktop app of every session; any other program, the user closes.
  Call StopTask
  Call AskAppsToQuit
  ${Do}
    Call WaitFilesFree
    ${If} $R1 == ""
      ${Break}
    ${EndIf}
    MessageBox MB_ICONEXCLAMATION|MB_RETRYCANCEL "$R1 이(가) 아직 열려 있어 파일을 바꿀 수 없습니다 — 그 창을 닫은 뒤 «다시 시도»를 누르세요. «취소»를 누르면 아무것도 바꾸지 않고 끝냅니다." /SD IDCANCEL IDRETRY +2
    ${Break}
  ${Loop}
  ${If} $R1 != ""
    StrCpy $R9 "$R1 이(가) 열려 있어 설치하지 않았습니다 — 닫은 뒤 다시 설치하세요. 바뀐 것은 없습니다"
    !insertmacro SV_FAIL
  ${EndIf}

  ; 3. The folder the administrators', then the files in place, each old one
  ;    kept aside until all are.
  StrCpy $RightsChanged 1
  !insertmacro SetRights $INSTDIR "${SV_SDDL_FOLDER}"
  ${If} $Existed = 1
    Call MovePlantedCode
  ${EndIf}
  StrCpy $R9 ""
  !insertmacro SV_SWAP "selvarin.exe"
  !insertmacro SV_SWAP "selvarin_setup.exe"
  !insertmacro SV_SWAP "sv_local.dll"
  !insertmacro SV_SWAP "LICENSE-cpp-httplib.txt"
  !insertmacro SV_SWAP "LICENSE-SQLite.txt"
  !insertmacro SV_SWAP "LICENSE-libsodium.txt"
  !insertmacro SV_SWAP "selvarin.ico"
  !insertmacro SV_SWAP "${SV_BAT}"
  !insertmacro SV_SWAP "${SV_TASK_XML}"
  !insertmacro SV_SWAP "sv_role.txt"
  !insertmacro SV_SWAP "${SV_UNINSTALLER}"
  ${If} $R9 != ""
    !insertmacro SV_FAIL
  ${EndIf}
  StrCpy $Swapped ""
  StrCpy $OldRights ""
  StrCpy $RightsChanged 0
  RMDir /r /REBOOTOK "$INSTDIR\${SV_STAGE}"

  ; 4. What an earlier version left, and the clinic's data folders: the
  ;    server PC's made here (the server, run as SYSTEM, writes into them),
  ;    and any that exist closed to all but SYSTEM and the Administrators.
  ${If} $Existed = 1
    Call ResetEarlierData
  ${EndIf}
  ${If} $Role == "server"
    CreateDirectory "$INSTDIR\server_data"
    CreateDirectory "$INSTDIR\secrets"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\server_data\*.*"
    !insertmacro SetRights "$INSTDIR\server_data" "${SV_SDDL_SECRET}"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\secrets\*.*"
    !insertmacro SetRights "$INSTDIR\secrets" "${SV_SDDL_SECRET}"
  ${EndIf}
  ; The folder's rights once more, handed down to all it holds now.
  !insertmacro SetRights $INSTDIR "${SV_SDDL_FOLDER}"

  ; The Start menu, for every user.
  CreateDirectory "$SMPROGRAMS\${SV_NAME}"
  CreateShortcut "$SMPROGRAMS\${SV_NAME}\셀바린.lnk" "$INSTDIR\selvarin.exe" "" "$INSTDIR\selvarin.ico" 0 \
    SW_SHOWNORMAL "" "셀바린 대시보드"
  CreateShortcut "$SMPROGRAMS\${SV_NAME}\셀바린 설정.lnk" "$INSTDIR\selvarin_setup.exe" "" "$INSTDIR\selvarin.ico" 0 \
    SW_SHOWNORMAL "" "셀바린 설정(콘솔 마법사, 관리자 권한)"
  ${If} $Role == "client"
    Delete "$SMPROGRAMS\${SV_NAME}\설치_서비스.lnk"
  ${Else}
    CreateShortcut "$SMPROGRAMS\${SV_NAME}\설치_서비스.lnk" "$INSTDIR\${SV_BAT}" "" "$INSTDIR\selvarin.ico" 0 \
      SW_SHOWNORMAL "" "로컬 서버 자동 시작 등록(관리자 권한)"
  ${EndIf}
  CreateShortcut "$SMPROGRAMS\${SV_NAME}\셀바린 제거.lnk" "$INSTDIR\${SV_UNINSTALLER}"

  ; The entry in the installed programs.
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "DisplayName" "${SV_NAME}"
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "DisplayVersion" "${SV_VERSION}"
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "Publisher" "Selvarin"
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\selvarin.ico"
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${SV_UNINSTALLER}"'
  WriteRegStr HKLM "${SV_UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${SV_UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${SV_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${SV_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${SV_UNINSTALL_KEY}" "EstimatedSize" $0

  ; The server PC with LAN sharing: other PCs reach the local server on its
  ; port (Windows does not ask about a program that runs as SYSTEM). Only
  ; from this PC's own network, and only to selvarin.exe.
  Push 'advfirewall firewall delete rule name="${SV_FIREWALL_RULE}"'
  Call NetSh
  ${If} $Role == "server"
    Call ReadServerConfig
    ${If} $R1 = 1
      Push 'advfirewall firewall add rule name="${SV_FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=$R0 program="$INSTDIR\selvarin.exe" remoteip=localsubnet profile=any enable=yes'
      Call NetSh
    ${EndIf}
  ${EndIf}

  ; A task registered before gets this definition (enabled again; the folder
  ; may have moved) and runs again; otherwise none is made: 설치_서비스.bat does that.
  ${If} $TaskExisted = 1
    Push '/Create /TN "${SV_TASK}" /XML "$INSTDIR\${SV_TASK_XML}" /F'
    Call SchTasks
    ${If} $0 != "0"
      Push '/Change /TN "${SV_TASK}" /ENABLE'
      Call SchTasks
    ${EndIf}
    StrCpy $TaskDisabled 0
    Push '/Run /TN "${SV_TASK}"'
    Call SchTasks
  ${EndIf}
  Call LetAppsRun
SectionEnd

; ------------------------------------------------------------ removal

Function un.onInit
  SetRegView 64
  StrCpy $QuitEvent 0
FunctionEnd

; Removes the task, the firewall rule, the program files and the Start menu
; entries; keeps the clinic's data (sv_config.json, 에이전트설정.json, secrets\,
; server_data\ and whatever else is there), so the folder stays when any is
; left, and says so. A file still in use is removed when the PC starts again.
Section "Uninstall"
  SetShellVarContext all

  Call un.AskAppsToQuit
  Push '/End /TN "${SV_TASK}"'
  Call un.SchTasks
  Call un.WaitFilesFree
  Push '/Delete /TN "${SV_TASK}" /F'
  Call un.SchTasks
  Push 'advfirewall firewall delete rule name="${SV_FIREWALL_RULE}"'
  Call un.NetSh

  Delete /REBOOTOK "$INSTDIR\selvarin.exe"
  Delete /REBOOTOK "$INSTDIR\selvarin_setup.exe"
  Delete /REBOOTOK "$INSTDIR\sv_local.dll"
  Delete /REBOOTOK "$INSTDIR\LICENSE-cpp-httplib.txt"
  Delete /REBOOTOK "$INSTDIR\LICENSE-SQLite.txt"
  Delete /REBOOTOK "$INSTDIR\LICENSE-libsodium.txt"
  Delete /REBOOTOK "$INSTDIR\selvarin.ico"
  Delete /REBOOTOK "$INSTDIR\${SV_BAT}"
  Delete /REBOOTOK "$INSTDIR\${SV_TASK_XML}"
  Delete /REBOOTOK "$INSTDIR\sv_role.txt"
  Delete /REBOOTOK "$INSTDIR\.sv-setup.lock"
  Delete /REBOOTOK "$INSTDIR\${SV_UNINSTALLER}"
  RMDir /r /REBOOTOK "$INSTDIR\${SV_STAGE}"

  Delete "$SMPROGRAMS\${SV_NAME}\셀바린.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\셀바린 설정.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\설치_서비스.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\셀바린 제거.lnk"
  RMDir "$SMPROGRAMS\${SV_NAME}"

  DeleteRegKey HKLM "${SV_UNINSTALL_KEY}"
  Call un.LetAppsRun

  ; Only when empty: the data stay, and so does their folder.
  RMDir "$INSTDIR\server_data"
  RMDir "$INSTDIR\secrets"
  RMDir "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    StrCpy $0 "셀바린을 제거했습니다. 병원 자료(sv_config.json, 에이전트설정.json, secrets, server_data 등)는 지우지 않았고 $INSTDIR 에 그대로 있습니다 — 다시 설치하면 그대로 씁니다."
  ${Else}
    StrCpy $0 "셀바린을 제거했습니다."
  ${EndIf}
  ${If} ${RebootFlag}
    StrCpy $0 "$0$\r$\n$\r$\n쓰는 중이던 파일 몇 개는 PC 를 다시 시작할 때 지워집니다."
  ${EndIf}
  DetailPrint $0
  MessageBox MB_ICONINFORMATION|MB_OK $0 /SD IDOK
SectionEnd
