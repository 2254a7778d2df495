@echo off
rem Stops the application server's service, runs keelpost.exe -u, starts the service again, and
rem appends what each step printed to keelpost.log, each step with a time stamp, ending with one
rem line that sums the run up. Keep this file in the installation's updater directory, beside
rem keelpost.exe. Its exit status:
rem    0  up to date: the update server has no newer package
rem   10  installed: a new package is in place
rem   20  not installed: keelpost.exe said why, and the last line of the log repeats it
rem   30  nothing done: another run of this file is working here, or keelpost.log cannot be
rem       written
rem   40  the service was not started again, whatever the update did
rem The log is UTF-8 with CRLF line ends when this file runs with a console, as the Task
rem Scheduler and a Command Prompt give it. Text from a program or the server is only ever
rem written out, never part of a command.
setlocal EnableExtensions DisableDelayedExpansion

rem The Windows service that runs the application server: put in its name.
set "SERVICE=OrvaneAppServer"
rem A proxy for keelpost alone, when it needs one that the environment does not give: remove the
rem "rem " in front of the next line and put in the proxy's address.
rem set "HTTPS_PROXY=http://proxy.corp.example:3128"

rem Service control and the code page, by their full paths, so that no other program of the same
rem name can stand in for them.
set "NET=%SystemRoot%\System32\net.exe"
set "CHCP=%SystemRoot%\System32\chcp.com"

rem keelpost.exe runs only in its updater directory; the names below are relative to it.
cd /d "%~dp0"
if errorlevel 1 exit /b 30
set "STATUS="
rem One run at a time: the log stays open for writing while a run works (the programs it starts
rem keep it open too), and a second run cannot open it.
call :run >>"keelpost.log"
if not defined STATUS (
  echo keelpost-update.cmd: cannot write keelpost.log: another run of it is working here, or the file is read-only 1>&2
  exit /b 30
)
exit /b %STATUS%

:run
rem The console writes in UTF-8 while this run works, and in its own code page again after.
set "CODEPAGE="
for /f "tokens=2 delims=:." %%C in ('"%CHCP%"') do set /a "CODEPAGE=%%C" 2>nul
if "%CODEPAGE%"=="0" set "CODEPAGE="
if defined CODEPAGE "%CHCP%" 65001 >nul

if not exist "keelpost-update.stopped" goto stop_service
set "SAY=the last run ended before it started %SERVICE% again"
call :say
:stop_service
for %%F in ("last\quorlan.jar") do set "BEFORE=%%~tzF"
set "SAY=stopping %SERVICE%"
call :say
rem Removed once the service has been started again: found by a later run, it says that this
rem run was ended in between.
type nul >"keelpost-update.stopped"
call :service stop

set "SAY=keelpost.exe -u"
call :say
"%~dp0keelpost.exe" -u >"keelpost-update.out" 2>&1
set "UPDATE=%ERRORLEVEL%"
rem Every line ends with a line break in the log, the last one too ("download failed: ..." is
rem printed without one).
set "LAST="
for /f "usebackq delims=" %%L in ("keelpost-update.out") do (
  echo %%L
  set "LAST=%%L"
)
del "keelpost-update.out" 2>nul
set "SAY=keelpost.exe -u ended with exit status %UPDATE%"
call :say

set "SAY=starting %SERVICE%"
call :say
call :service start
set "STARTED=%ERRORLEVEL%"
del "keelpost-update.stopped" 2>nul

rem Installed when the package's time stamp or size changed; up to date when keelpost.exe found
rem nothing newer; else not installed, for the reason keelpost.exe gave last.
for %%F in ("last\quorlan.jar") do set "AFTER=%%~tzF"
set "STATUS=20"
set "RESULT=not installed: "
set "WHY=last"
if "%UPDATE%"=="0" goto completed
set "WHY=status"
if "%UPDATE%"=="-1073741510" set "WHY=interrupted"
goto summary
:completed
call :compare AFTER BEFORE
if defined DIFFERENT if defined AFTER (
  set "STATUS=10"
  set "RESULT=installed"
  set "WHY="
  goto summary
)
set "UP_TO_DATE=all up to date"
call :compare LAST UP_TO_DATE
if not defined DIFFERENT (
  set "STATUS=0"
  set "RESULT=up to date"
  set "WHY="
)
:summary
set "SERVICE_PART="
if not "%STARTED%"=="0" (
  set "STATUS=40"
  set "SERVICE_PART=%SERVICE% was not started again; the update: "
)
set "SAY=keelpost-update.cmd ends with exit status %STATUS%: %SERVICE_PART%%RESULT%"
if "%WHY%"=="status" set "SAY=%SAY%keelpost.exe ended with exit status %UPDATE%"
if "%WHY%"=="status" if defined LAST set "SAY=%SAY%: "
if "%WHY%"=="status" if not defined LAST set "WHY="
if "%WHY%"=="interrupted" set "SAY=%SAY%keelpost.exe was interrupted (Ctrl-C)"
if "%WHY%"=="interrupted" set "WHY="
if "%WHY%"=="last" if not defined LAST set "SAY=%SAY%keelpost.exe printed nothing"
if "%WHY%"=="last" if not defined LAST set "WHY="
if defined WHY call :say LAST
if not defined WHY call :say
if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
exit /b

rem Runs net.exe with %1 for the service, in the console's own code page, which is the one its
rem messages come in; each of their lines goes to the log in UTF-8. Its exit status is net's.
:service
if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
"%NET%" %1 "%SERVICE%" >"keelpost-update.out" 2>&1
set "NET_STATUS=%ERRORLEVEL%"
for /f "usebackq delims=" %%L in ("keelpost-update.out") do (
  if defined CODEPAGE "%CHCP%" 65001 >nul
  echo %%L
  if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
)
del "keelpost-update.out" 2>nul
if defined CODEPAGE "%CHCP%" 65001 >nul
if not "%NET_STATUS%"=="0" (
  set "SAY=net %1 %SERVICE% ended with exit status %NET_STATUS%"
  call :say
)
exit /b %NET_STATUS%

rem Writes the time stamp and SAY, then the variable named %1 (text from outside, which delayed
rem expansion writes as it is).
:say
setlocal EnableDelayedExpansion
if "%~1"=="" (
  echo [%DATE% %TIME%] !SAY!
) else (
  echo [%DATE% %TIME%] !SAY!!%~1!
)
endlocal
exit /b

rem DIFFERENT is set when the variables named %1 and %2 hold different text.
:compare
setlocal EnableDelayedExpansion
if "!%~1!"=="!%~2!" (
  endlocal
  set "DIFFERENT="
) else (
  endlocal
  set "DIFFERENT=1"
)
exit /b
