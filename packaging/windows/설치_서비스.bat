@echo off
rem Makes the local server start by itself: creates (or replaces) the scheduled
rem task Selvarin-Server from Selvarin-Server.xml beside this file and starts it.
rem Needs administrator rights and asks for them when it lacks them.
rem   [/S]   no pause at the end (scripted use)
rem
rem The file is UTF-8 (no byte-order mark) and its first non-ASCII byte comes
rem after the line that switches the console to code page 65001: cmd decodes
rem each line of a batch file in the console's code page when it reaches it.
rem Every program is run by its full path in the system folder, never found in
rem the current folder or on PATH: this runs as an administrator, and the
rem installation folder is one that ordinary users may add files to.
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
"%SV_SYS%\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -NonInteractive -Command "try { Start-Process -FilePath $env:SV_SELF -ArgumentList $env:SV_ARGS -Verb RunAs -ErrorAction Stop } catch { exit 1 }"
if errorlevel 1 goto declined
echo 관리자 권한으로 연 새 창에서 계속합니다.
set "SV_RC=0"
goto done

:admin
if not exist "%SV_BASE%selvarin.exe" goto no_program
if not exist "%SV_BASE%sv_local.dll" goto no_component
if not exist "%SV_BASE%Selvarin-Server.xml" goto no_definition
"%SV_SYS%\schtasks.exe" /Create /TN "%SV_TASK%" /XML "%SV_BASE%Selvarin-Server.xml" /F >nul
if errorlevel 1 goto create_failed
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
