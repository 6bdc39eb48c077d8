@echo off
rem Makes the local server start by itself: creates (or replaces) the scheduled
rem task Selvarin-Server from Selvarin-Server.xml beside this file, opens the
rem server's port to the clinic's network when the server is shared there, and
rem starts it. Needs administrator rights and asks for them when it lacks them.
rem The task runs the program and the component as SYSTEM: it is registered only
rem for files that the installer placed (the Administrators' or SYSTEM's, and
rem nobody else may change them), never for one someone else put there.
rem   [/S]   no pause at the end (scripted use)
rem
rem The file is UTF-8 (no byte-order mark) and its first non-ASCII byte comes
rem after the line that switches the console to code page 65001: cmd decodes
rem each line of a batch file in the console's code page when it reaches it.
rem Every program is run by its full path in the system folder, never found in
rem the current folder or on PATH: this runs as an administrator.
setlocal EnableExtensions DisableDelayedExpansion
set "NoDefaultCurrentDirectoryInExePath=1"
set "SV_SYS=%SystemRoot%\System32"
set "SV_OLDCP="
for /f "tokens=2 delims=:." %%c in ('"%SV_SYS%\chcp.com"') do set "SV_OLDCP=%%c"
if defined SV_OLDCP set "SV_OLDCP=%SV_OLDCP: =%"
"%SV_SYS%\chcp.com" 65001 >nul

set "SV_QUIET="
set "SV_ELEVATED="
:args
if "%~1"=="" goto args_done
if /i "%~1"=="/S" set "SV_QUIET=1"
if /i "%~1"=="/elevated" set "SV_ELEVATED=1"
shift
goto args
:args_done

set "SV_BASE=%~dp0"
set "SV_TASK=Selvarin-Server"
set "SV_PS=%SV_SYS%\WindowsPowerShell\v1.0\powershell.exe"

rem An administrator: "net session" answers only to one (unless the Server
rem service is off), "fltmc" likewise (it needs the driver-loading privilege).
"%SV_SYS%\net.exe" session >nul 2>&1
if not errorlevel 1 goto admin
"%SV_SYS%\fltmc.exe" >nul 2>&1
if not errorlevel 1 goto admin
if defined SV_ELEVATED goto still_not_admin

rem Not one: ask for the rights (the elevation prompt) and run this file again
rem with them, in a window of its own. PowerShell is part of every Windows
rem 10/11; the path travels in the environment, never inside the command text.
echo 셀바린 로컬 서버 등록에는 관리자 권한이 필요합니다 — 나타나는 확인 창에서 "예"를 누르세요.
set "SV_SELF=%~f0"
set "SV_ARGS=/elevated"
if defined SV_QUIET set "SV_ARGS=/elevated /S"
"%SV_PS%" -NoProfile -NonInteractive -Command "try { Start-Process -FilePath $env:SV_SELF -ArgumentList $env:SV_ARGS -Verb RunAs -ErrorAction Stop } catch { exit 1 }"
if errorlevel 1 goto declined
echo 관리자 권한으로 연 새 창에서 계속합니다.
set "SV_RC=0"
goto done

:admin
if not exist "%SV_BASE%selvarin.exe" goto no_program
if not exist "%SV_BASE%sv_local.dll" goto no_component
if not exist "%SV_BASE%Selvarin-Server.xml" goto no_definition
rem The folder, the program, the component and the definition: owned by
rem SYSTEM, Administrators or TrustedInstaller, and no other account may
rem write, add, delete or change the rights of any of them. (PowerShell reads
rem the rights; the files' names travel in the environment.)
set "SV_CHECK=%SV_BASE:~0,-1%|%SV_BASE%selvarin.exe|%SV_BASE%sv_local.dll|%SV_BASE%Selvarin-Server.xml"
"%SV_PS%" -NoProfile -NonInteractive -Command "$ErrorActionPreference = 'Stop'; try { $ours = 'S-1-5-18','S-1-5-32-544','S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464'; $changes = [Security.AccessControl.FileSystemRights]'WriteData,AppendData,WriteExtendedAttributes,DeleteSubdirectoriesAndFiles,WriteAttributes,Delete,ChangePermissions,TakeOwnership'; $sid = [Security.Principal.SecurityIdentifier]; foreach ($f in $env:SV_CHECK -split '\|') { $a = Get-Acl -LiteralPath $f; if ($ours -notcontains $a.GetOwner($sid).Value) { exit 3 }; foreach ($r in $a.GetAccessRules($true, $true, $sid)) { if ($r.AccessControlType -eq 'Allow' -and -not ($r.PropagationFlags -band 'InheritOnly') -and (($r.FileSystemRights -band $changes) -or ([int64]$r.FileSystemRights -band 0x50000000)) -and $ours -notcontains $r.IdentityReference.Value -and $r.IdentityReference.Value -ne 'S-1-3-4') { exit 3 } } } } catch { exit 4 }"
if errorlevel 1 goto not_installed_rights
"%SV_SYS%\schtasks.exe" /Create /TN "%SV_TASK%" /XML "%SV_BASE%Selvarin-Server.xml" /F >nul
if errorlevel 1 goto create_failed
rem The port other PCs reach the server on, when sv_config.json shares it on
rem the LAN (PowerShell's exit status: the port, 0 when it is not shared,
rem 8100 when the file says nothing); only from this PC's own network, and
rem only to selvarin.exe.
set "SV_CFG=%SV_BASE%sv_config.json"
"%SV_PS%" -NonInteractive -NoProfile -Command "try { $c = Get-Content -Raw -LiteralPath $env:SV_CFG | ConvertFrom-Json; if ($c.lan -eq $false) { exit 0 }; if ($c.port -ge 1 -and $c.port -le 65535) { exit [int]$c.port } } catch { }; exit 8100"
set "SV_PORT=%errorlevel%"
"%SV_SYS%\netsh.exe" advfirewall firewall delete rule name="%SV_TASK%" >nul 2>&1
if "%SV_PORT%"=="0" goto firewall_done
"%SV_SYS%\netsh.exe" advfirewall firewall add rule name="%SV_TASK%" dir=in action=allow protocol=TCP localport=%SV_PORT% program="%SV_BASE%selvarin.exe" remoteip=localsubnet profile=any enable=yes >nul
if errorlevel 1 echo ! 방화벽에 포트 %SV_PORT% 를 열지 못했습니다 — 다른 PC 에서 연결되지 않으면 Windows 방화벽에서 selvarin.exe 를 허용하세요.
:firewall_done
"%SV_SYS%\schtasks.exe" /Run /TN "%SV_TASK%" >nul
if errorlevel 1 goto run_failed
echo ✔ 셀바린 로컬 서버를 PC 가 켜질 때 자동으로 시작하도록 등록하고(작업 %SV_TASK%) 지금 시작했습니다. 멈추면 1분 뒤 다시 시작합니다.
set "SV_RC=0"
goto done

:run_failed
echo ✔ 셀바린 로컬 서버를 PC 가 켜질 때 자동으로 시작하도록 등록했습니다(작업 %SV_TASK%).
echo ! 다만 지금 시작하지는 못했습니다 — 1분 안에 작업 스케줄러가 다시 시작하거나, PC 를 다시 켜면 시작됩니다.
set "SV_RC=0"
goto done

:create_failed
echo ! 작업 %SV_TASK% 을 만들지 못했습니다 — 위의 schtasks 메시지를 확인하세요. 바뀐 것은 없습니다.
set "SV_RC=1"
goto done

:not_installed_rights
echo ! selvarin.exe, sv_local.dll 이나 설치 폴더의 소유자·권한이 설치 프로그램이 준 것과 달라 등록하지 않았습니다(누군가 바꾸거나 둔 파일일 수 있습니다) — 셀바린을 다시 설치하세요. 바뀐 것은 없습니다.
set "SV_RC=1"
goto done

:no_program
echo ! 이 폴더에 selvarin.exe 가 없습니다 — 설치_서비스.bat 는 셀바린이 설치된 폴더에서 실행하세요: %SV_BASE%
set "SV_RC=1"
goto done

:no_component
echo ! 로컬 서버 구성 요소 sv_local.dll 이 없습니다 — 서버 PC 용 셀바린 설치 파일로 다시 설치하세요. 바뀐 것은 없습니다.
set "SV_RC=1"
goto done

:no_definition
echo ! 작업 정의 파일 Selvarin-Server.xml 이 없습니다 — 셀바린을 다시 설치하세요. 바뀐 것은 없습니다.
set "SV_RC=1"
goto done

:declined
echo ! 관리자 권한을 받지 못해 아무것도 바꾸지 않았습니다 — 관리자 계정으로 다시 실행하세요.
set "SV_RC=1"
goto done

:still_not_admin
echo ! 관리자 권한으로 다시 열었지만 권한이 확인되지 않습니다 — 관리자 계정으로 로그인해 다시 실행하세요.
set "SV_RC=1"
goto done

:done
if not defined SV_QUIET pause
if defined SV_OLDCP "%SV_SYS%\chcp.com" %SV_OLDCP% >nul
exit /b %SV_RC%
