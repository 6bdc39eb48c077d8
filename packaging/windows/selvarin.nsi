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
; The uninstaller takes /S as well.
;
; Rights. The program keeps its data beside itself and its users write it there,
; so the folder lets ordinary users add files and folders and change what is in
; them, but not delete or rename what it holds (no "delete child" on the folder):
; the program files each carry a DACL of their own, without inheritance, that
; gives users read and execute only and is owned by Administrators. So no user
; can change, replace, rename or delete selvarin.exe, sv_local.dll, the task
; definition or the batch file, while every user can replace every data file.
; While the files are made the folder lets users create nothing, so that no
; handle of theirs reaches a file before its rights are set; a folder that
; exists already must be the Administrators', SYSTEM's or the installing
; account's (any user may create C:\Selvarin beforehand and fill it).
; The default folder is C:\Selvarin: under Program Files users could not write
; beside the program, and loosening the rights there would put user-writable
; files where every administrator and tool takes them for trusted ones.
;
; The task runs as SYSTEM (S-1-5-18), not a lesser account: the
; server key file the set-up writes is readable by its creator, SYSTEM and
; Administrators only, so LOCAL SERVICE could not read it without a change to
; the program; see Selvarin-Server.xml.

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

!define SV_NAME "셀바린"
!define SV_TASK "Selvarin-Server"
!define SV_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Selvarin"
!define SV_UNINSTALLER "uninstall.exe"
!define SV_BAT "설치_서비스.bat"
!define SV_TASK_XML "Selvarin-Server.xml"

; Security descriptors (SDDL). SIDs by number: S-1-5-18 SYSTEM, S-1-5-32-544
; Administrators, S-1-5-32-545 Users, S-1-3-4 OWNER RIGHTS.
; The installation folder and the data folders made here: SYSTEM and
; Administrators full control; Users read and traverse it, add files and
; folders (0x1200af: RX, WD, AD; no delete, no delete child, no change of
; attributes or rights);
; what is created inside inherits for Users modify (0x1301bf: read, write,
; delete, not the rights), and its owner gets no more than that either
; (OWNER RIGHTS), so that no user can lock the others out of a data file.
!define SV_SDDL_FOLDER "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;;0x1200af;;;S-1-5-32-545)(A;OICIIO;0x1301bf;;;S-1-5-32-545)(A;OICIIO;0x1301bf;;;S-1-3-4)"
; While installing: users may look but create nothing, so that every file
; made here is the Administrators' from its first moment (a handle a user
; opened on it before its rights were set would keep its access).
!define SV_SDDL_FOLDER_INSTALLING "O:S-1-5-32-544D:P(A;OICI;FA;;;S-1-5-18)(A;OICI;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)"
; Each program file: SYSTEM and Administrators full control, Users read and
; execute (0x1200a9), nothing inherited.
!define SV_SDDL_PROGRAM "O:S-1-5-32-544D:P(A;;FA;;;S-1-5-18)(A;;FA;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-5-32-545)"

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

!define MUI_ICON "${SV_BIN_DIR}/selvarin.ico"
!define MUI_UNICON "${SV_BIN_DIR}/selvarin.ico"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TEXT "셀바린 ${SV_VERSION} 을(를) 이 PC 에 설치합니다.$\r$\n$\r$\n병원의 서버 PC 한 대와, 대시보드를 보는 다른 PC(클라이언트 PC)에 같은 설치 파일을 씁니다. 설치 중에 이 PC 의 역할을 고릅니다."
!insertmacro MUI_PAGE_WELCOME
!define MUI_DIRECTORYPAGE_TEXT_TOP "셀바린을 설치할 폴더입니다. 셀바린은 설정과 자료를 프로그램 옆에 두고 이 PC 의 사용자가 그 파일을 쓸 수 있어야 하므로, Program Files 가 아닌 폴더(기본: C:\Selvarin)에 설치합니다."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom RolePageShow RolePageLeave
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "셀바린 설치를 마쳤습니다"
!define MUI_FINISHPAGE_TEXT "시작 메뉴의 «셀바린» 으로 프로그램을 엽니다. 처음 열면 설정 화면이 나옵니다.$\r$\n$\r$\n서버 PC 는 설정을 마친 뒤 시작 메뉴의 «설치_서비스» 를 한 번 실행하세요(관리자 권한). 그러면 로컬 서버가 PC 가 켜질 때 자동으로 시작합니다."
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"

; ------------------------------------------------------------ helpers

; Sets the owner and the DACL of a file or folder from SDDL, with inheritance
; from the parent cut off. SetRights also hands the folder's inheritable
; entries down to what is in it already (SetNamedSecurityInfoW); SetRightsHere
; changes the one object only (SetFileSecurityW). A failure stops the
; installation: a folder with rights other than these is not one to leave.
;   !insertmacro SetRights <path> <sddl>
Function SetRightsOf
  Exch $2 ; 1: hand down, 0: this object only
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
  ${If} $2 = 1
    System::Call 'advapi32::GetSecurityDescriptorOwner(p r3, *p .r5, *i .r6) i'
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r3, *i .r6, *p .r4, *i .r6) i'
    ; SE_FILE_OBJECT (1); OWNER | DACL | PROTECTED_DACL
    System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x80000005, p r5, p 0, p r4, p 0) i .r7'
  ${Else}
    ; OWNER | DACL; the SDDL's "P" marks the DACL protected.
    System::Call 'advapi32::SetFileSecurityW(w r0, i 5, p r3) i .r4 ?e'
    Pop $7
    ${If} $4 <> 0
      StrCpy $7 0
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

; $R9 = "" when the folder $INSTDIR does not exist yet or belongs to SYSTEM,
; Administrators or the account that runs this installer; else why it is
; refused. A folder someone else made (any user may make one in
; C:\) may hold files of theirs, or a handle open with the owner's rights, that
; would outlive the rights set here.
Function CheckOwner
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  StrCpy $R9 ""
  ${If} ${FileExists} "$INSTDIR\*.*"
    ; SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
    System::Call 'advapi32::GetNamedSecurityInfoW(w "$INSTDIR", i 1, i 1, *p .r1, p 0, p 0, p 0, *p .r2) i .r0'
    ${If} $0 <> 0
      StrCpy $R9 "설치 폴더의 소유자를 확인하지 못했습니다(오류 $0): $INSTDIR"
    ${Else}
      ; WinLocalSystemSid (22), WinBuiltinAdministratorsSid (26)
      System::Call 'advapi32::IsWellKnownSid(p r1, i 22) i .r3'
      System::Call 'advapi32::IsWellKnownSid(p r1, i 26) i .r4'
      ; The account of this process's token (TOKEN_QUERY 8, TokenUser 1).
      StrCpy $5 0
      System::Call 'kernel32::GetCurrentProcess() p .r6'
      System::Call 'advapi32::OpenProcessToken(p r6, i 8, *p .r6) i .r0'
      ${If} $0 <> 0
        System::Alloc 256
        Pop $0
        System::Call 'advapi32::GetTokenInformation(p r6, i 1, p r0, i 256, *i 0) i .r5'
        ${If} $5 <> 0
          System::Call '*$0(p .r5)'
          System::Call 'advapi32::EqualSid(p r1, p r5) i .r5'
        ${EndIf}
        System::Free $0
        System::Call 'kernel32::CloseHandle(p r6) i'
      ${EndIf}
      System::Call 'kernel32::LocalFree(p r2) p'
      ${If} $3 = 0
      ${AndIf} $4 = 0
      ${AndIf} $5 = 0
        StrCpy $R9 "이 폴더는 관리자가 만든 폴더가 아니어서 설치하지 않습니다 — 폴더를 지우거나 다른 폴더를 고르세요: $INSTDIR"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Runs the system's schtasks.exe (by its full path: never one found elsewhere)
; hidden, its output in the details; in $0 its exit status, or "error".
!macro SV_SCHTASKS_FUNCTION prefix
Function ${prefix}SchTasks
  Exch $1 ; arguments
  nsExec::ExecToLog '"$SYSDIR\schtasks.exe" $1'
  Pop $0
  Pop $1
FunctionEnd
!macroend
!insertmacro SV_SCHTASKS_FUNCTION ""
!insertmacro SV_SCHTASKS_FUNCTION "un."

; $R9 = "" when $INSTDIR may hold the installation, else why not (Korean):
; not a drive's top folder, nor Windows or Program Files or a folder in them,
; whose rights must not be loosened.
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
  Pop $0
FunctionEnd

; Sets $R9 when $INSTDIR is the folder $R8 or one below it.
Function RefuseBelow
  Push $0
  Push $1
  Push $2
  ${If} $R9 == ""
  ${AndIf} $R8 != ""
    StrLen $0 $R8
    StrCpy $1 $INSTDIR $0
    StrCpy $2 $INSTDIR 1 $0
    ${If} $1 == $R8
      ${If} $2 == ""
        StrCpy $R9 "이 폴더에는 설치할 수 없습니다(사용자에게 쓰기 권한을 줄 수 없는 폴더): $R8"
      ${ElseIf} $2 == "\"
        StrCpy $R9 "이 폴더 아래에는 설치할 수 없습니다(사용자에게 쓰기 권한을 줄 수 없는 폴더): $R8"
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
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

; ------------------------------------------------------------ pages

Function .onInit
  SetRegView 64
  StrCpy $Role ""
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
  ; installer's own check of it could end it without a word (a drive's top).
  ${If} ${Silent}
    Call CheckFolder
    ${If} $R9 != ""
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call CheckFolder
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
  !insertmacro SetRights "$INSTDIR\LICENSE-${name}.txt" "${SV_SDDL_PROGRAM}"
!macroend

Section "셀바린" SecMain
  SectionIn RO
  SetShellVarContext all

  ; Checked again where it counts.
  Call CheckFolder
  ${If} $R9 != ""
    DetailPrint $R9
    SetErrorLevel 2
    Abort $R9
  ${EndIf}

  Call CheckOwner
  ${If} $R9 != ""
    DetailPrint $R9
    MessageBox MB_ICONSTOP|MB_OK $R9 /SD IDOK
    SetErrorLevel 2
    Abort $R9
  ${EndIf}

  ; A server that runs holds selvarin.exe and sv_local.dll open: it is ended
  ; for the copy and started again afterwards.
  StrCpy $TaskExisted 0
  Push '/Query /TN "${SV_TASK}"'
  Call SchTasks
  ${If} $0 == "0"
    StrCpy $TaskExisted 1
    Push '/End /TN "${SV_TASK}"'
    Call SchTasks
  ${EndIf}

  ; The folder closed to users while the program files are made (each then
  ; gets its own rights); opened to them for their data at the end.
  CreateDirectory $INSTDIR
  !insertmacro SetRightsHere $INSTDIR "${SV_SDDL_FOLDER_INSTALLING}"
  SetOutPath $INSTDIR
  SetOverwrite on

  ; Code: the program, the set-up program, the component, the batch file.
  File "${SV_BIN_DIR}/selvarin.exe"
  !insertmacro SetRights "$INSTDIR\selvarin.exe" "${SV_SDDL_PROGRAM}"
  File "${SV_BIN_DIR}/selvarin_setup.exe"
  !insertmacro SetRights "$INSTDIR\selvarin_setup.exe" "${SV_SDDL_PROGRAM}"
!ifdef SV_LOCAL_DLL
  File "/oname=sv_local.dll" "${SV_LOCAL_DLL}"
  !insertmacro SetRights "$INSTDIR\sv_local.dll" "${SV_SDDL_PROGRAM}"
!ifdef SV_LICENSES_DIR
  !insertmacro SvLicense "cpp-httplib"
  !insertmacro SvLicense "SQLite"
  !insertmacro SvLicense "libsodium"
!endif
!endif
  File "${SV_BIN_DIR}/selvarin.ico"
  !insertmacro SetRights "$INSTDIR\selvarin.ico" "${SV_SDDL_PROGRAM}"
  File "${SV_GEN_DIR}/${SV_BAT}"
  !insertmacro SetRights "$INSTDIR\${SV_BAT}" "${SV_SDDL_PROGRAM}"

  ; The task definition, with this folder in it; written aside and moved into
  ; place, so that a failed write leaves the earlier one.
  StrCpy $R0 $INSTDIR
  Call XmlEscape
  StrCpy $SvInstDirXml $R0
  Delete "$INSTDIR\${SV_TASK_XML}.new"
  ClearErrors
  FileOpen $0 "$INSTDIR\${SV_TASK_XML}.new" w
  ${If} ${Errors}
    SetErrorLevel 2
    Abort "작업 정의 파일을 쓰지 못했습니다: $INSTDIR\${SV_TASK_XML}"
  ${EndIf}
  !include "${SV_GEN_DIR}/task_xml.nsh"
  FileClose $0
  !insertmacro SetRights "$INSTDIR\${SV_TASK_XML}.new" "${SV_SDDL_PROGRAM}"
  Delete "$INSTDIR\${SV_TASK_XML}"
  Rename "$INSTDIR\${SV_TASK_XML}.new" "$INSTDIR\${SV_TASK_XML}"

  ; The role file, as the program reads it: the word and a line break.
  ${If} $Role != ""
    Delete "$INSTDIR\sv_role.txt.new"
    ClearErrors
    FileOpen $0 "$INSTDIR\sv_role.txt.new" w
    ${If} ${Errors}
      SetErrorLevel 2
      Abort "역할 파일을 쓰지 못했습니다: $INSTDIR\sv_role.txt"
    ${EndIf}
    FileWrite $0 "$Role$\r$\n"
    FileClose $0
    !insertmacro SetRights "$INSTDIR\sv_role.txt.new" "${SV_SDDL_PROGRAM}"
    Delete "$INSTDIR\sv_role.txt"
    Rename "$INSTDIR\sv_role.txt.new" "$INSTDIR\sv_role.txt"
  ${Else}
    Call ReadRoleFile
    StrCpy $Role $R0
  ${EndIf}

  ; The server PC's data folders, made here so that they are the
  ; Administrators' and no user can remove them or put something else in their
  ; place (the server, run as SYSTEM, writes into them); users write inside.
  ${If} $Role == "server"
    ${IfNot} ${FileExists} "$INSTDIR\server_data\*.*"
      CreateDirectory "$INSTDIR\server_data"
      !insertmacro SetRights "$INSTDIR\server_data" "${SV_SDDL_FOLDER}"
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\secrets\*.*"
      CreateDirectory "$INSTDIR\secrets"
      !insertmacro SetRights "$INSTDIR\secrets" "${SV_SDDL_FOLDER}"
    ${EndIf}
  ${EndIf}

  WriteUninstaller "$INSTDIR\${SV_UNINSTALLER}"
  !insertmacro SetRights "$INSTDIR\${SV_UNINSTALLER}" "${SV_SDDL_PROGRAM}"

  ; Now users may write their data beside the program; what is in the folder
  ; already (data of an earlier installation) inherits that again.
  !insertmacro SetRights $INSTDIR "${SV_SDDL_FOLDER}"

  ; The Start menu, for every user.
  CreateDirectory "$SMPROGRAMS\${SV_NAME}"
  CreateShortcut "$SMPROGRAMS\${SV_NAME}\셀바린.lnk" "$INSTDIR\selvarin.exe" "" "$INSTDIR\selvarin.ico" 0 \
    SW_SHOWNORMAL "" "셀바린 대시보드"
  CreateShortcut "$SMPROGRAMS\${SV_NAME}\셀바린 설정.lnk" "$INSTDIR\selvarin_setup.exe" "" "$INSTDIR\selvarin.ico" 0 \
    SW_SHOWNORMAL "" "셀바린 설정(콘솔 마법사)"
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

  ; A task registered before gets this definition (the folder may have moved)
  ; and runs again; otherwise none is made here: 설치_서비스.bat does that.
  ${If} $TaskExisted = 1
    Push '/Create /TN "${SV_TASK}" /XML "$INSTDIR\${SV_TASK_XML}" /F'
    Call SchTasks
    Push '/Run /TN "${SV_TASK}"'
    Call SchTasks
  ${EndIf}
SectionEnd

; ------------------------------------------------------------ removal

Function un.onInit
  SetRegView 64
FunctionEnd

; Removes the task, the program files and the Start menu entries; keeps the
; clinic's data (sv_config.json, 에이전트설정.json, secrets\, server_data\ and
; whatever else the users wrote), so the folder stays when any is left.
Section "Uninstall"
  SetShellVarContext all

  Push '/End /TN "${SV_TASK}"'
  Call un.SchTasks
  Push '/Delete /TN "${SV_TASK}" /F'
  Call un.SchTasks

  Delete "$INSTDIR\selvarin.exe"
  Delete "$INSTDIR\selvarin_setup.exe"
  Delete "$INSTDIR\sv_local.dll"
  Delete "$INSTDIR\LICENSE-cpp-httplib.txt"
  Delete "$INSTDIR\LICENSE-SQLite.txt"
  Delete "$INSTDIR\LICENSE-libsodium.txt"
  Delete "$INSTDIR\selvarin.ico"
  Delete "$INSTDIR\${SV_BAT}"
  Delete "$INSTDIR\${SV_TASK_XML}"
  Delete "$INSTDIR\${SV_TASK_XML}.new"
  Delete "$INSTDIR\sv_role.txt"
  Delete "$INSTDIR\sv_role.txt.new"
  Delete "$INSTDIR\${SV_UNINSTALLER}"

  Delete "$SMPROGRAMS\${SV_NAME}\셀바린.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\셀바린 설정.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\설치_서비스.lnk"
  Delete "$SMPROGRAMS\${SV_NAME}\셀바린 제거.lnk"
  RMDir "$SMPROGRAMS\${SV_NAME}"

  DeleteRegKey HKLM "${SV_UNINSTALL_KEY}"

  ; Only when empty: the data stay, and so does their folder.
  RMDir "$INSTDIR\server_data"
  RMDir "$INSTDIR\secrets"
  RMDir "$INSTDIR"
SectionEnd
