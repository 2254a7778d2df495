@echo off
rem Stops the application server's service, runs keelpost.exe -u, starts the service again, and
rem appends what each step printed to keelpost.log, each step with its time (ISO 8601, with the
rem offset from UTC), ending with one line that sums the run up; the same line goes to the
rem Application event log (source keelpost). Keep this file in the installation's updater
rem directory, beside keelpost.exe.
rem
rem   keelpost-update.cmd                  the update, as the scheduled task runs it
rem   keelpost-update.cmd rollback "why"   puts last\quorlan.jar.previous back in place, and holds
rem                                        further updates until keelpost-update.hold is removed
rem
rem Its exit status (the event's ID is 100 more):
rem    0  up to date: the update server has no newer package
rem   10  installed: a new package is in place (its SHA-256 changed)
rem   15  rolled back: the previous package is in place again; updates are held
rem   20  not installed: keelpost.exe said why, and the last line of the log repeats it
rem   25  not rolled back: there is no previous package, or it could not be put in place
rem   30  nothing done: another run of this file is working here, or this directory cannot be
rem       written
rem   40  the service was not started again, whatever the update did
rem   50  the update was skipped: the service did not stop (it was left as it was)
rem   60  the update was skipped: updates are held (keelpost-update.hold says by whom and why)
rem The log is UTF-8 with CRLF line ends when this file runs with a console, as the Task
rem Scheduler and a Command Prompt give it. Text from a program, a file or the server is only
rem ever written out, never part of a command.
setlocal EnableExtensions DisableDelayedExpansion

rem The Windows service that runs the application server: put in its name.
set "SERVICE=OrvaneAppServer"
rem A proxy for keelpost alone, when it needs one that the environment does not give: remove the
rem "rem " in front of the next line and put in the proxy's address. In this file an @ or : in
rem its user name or password is written %%40 or %%3A: a single % is cmd.exe's own.
rem set "HTTPS_PROXY=http://proxy.corp.example:3128"
rem keelpost.log grows to this many bytes; then the next run renames it keelpost.previous.log
rem (replacing the one before) and starts a new one.
set "LOG_LIMIT=1048576"

rem Installed with keelpost.msi, the settings given to msiexec for this directory, which it keeps
rem in the registry, take the place of the lines above (see GUIDE.txt).
set "REG=%SystemRoot%\System32\reg.exe"
set "MSI_DIRECTORY="
for /f "tokens=2,*" %%A in ('"%REG%" query HKLM\SOFTWARE\keelpost /v Directory 2^>nul') do (
  if "%%A"=="REG_SZ" set "MSI_DIRECTORY=%%B"
)
if /i "%MSI_DIRECTORY%"=="%~dp0" call :installed_settings

rem The tools, by their full paths, so that no other program of the same name can stand in for
rem them.
set "NET=%SystemRoot%\System32\net.exe"
set "CHCP=%SystemRoot%\System32\chcp.com"
set "CERTUTIL=%SystemRoot%\System32\certutil.exe"
set "EVENTCREATE=%SystemRoot%\System32\eventcreate.exe"
set "POWERSHELL=%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe"

rem keelpost.exe runs only in its updater directory; the names below are relative to it.
cd /d "%~dp0"
if errorlevel 1 exit /b 30
set "MODE=update"
set "REASON="
if /i "%~1"=="rollback" (
  set "MODE=rollback"
  set "REASON=%~2"
) else if not "%~1"=="" (
  echo usage: keelpost-update.cmd [rollback "why"] 1>&2
  exit /b 30
)
set "STATUS="
rem One run at a time: keelpost-update.lock stays open for writing while a run works (the
rem programs it starts keep it open too), and a second run cannot open it.
call :run >"keelpost-update.lock"
if defined STATUS exit /b %STATUS%
set "STATUS=30"
set "SAY=keelpost-update.cmd ends with exit status 30: nothing done: another run of it is working here, or this directory cannot be written"
echo %SAY% 1>&2
call :say
call :event
exit /b 30

:run
rem The console writes in UTF-8 while this run works, and in its own code page again after.
set "CODEPAGE="
for /f "tokens=2 delims=:." %%C in ('"%CHCP%"') do set /a "CODEPAGE=%%C" 2>nul
if "%CODEPAGE%"=="0" set "CODEPAGE="
if defined CODEPAGE "%CHCP%" 65001 >nul
call :rotate
set "WHY="
if "%MODE%"=="rollback" (call :rollback) else (call :update)
if not defined STATUS set "STATUS=20"
if "%MODE%"=="rollback" if defined REASON (
  set "SAY=%SAY%; why: "
  set "WHY=REASON"
)
call :say %WHY%
call :event %WHY%
if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
exit /b

rem The service and the proxy that msiexec was given; a proxy left empty is none.
:installed_settings
for /f "tokens=2,*" %%A in ('"%REG%" query HKLM\SOFTWARE\keelpost /v Service 2^>nul') do (
  if "%%A"=="REG_SZ" set "SERVICE=%%B"
)
for /f "tokens=2,*" %%A in ('"%REG%" query HKLM\SOFTWARE\keelpost /v HttpsProxy 2^>nul') do (
  if "%%A"=="REG_SZ" set "HTTPS_PROXY=%%B"
)
exit /b

rem --- the update -------------------------------------------------------------------------------

:update
if not exist "keelpost-update.hold" goto not_held
set "HOLD="
set /p "HOLD=" <"keelpost-update.hold"
set "STATUS=60"
set "SAY=keelpost-update.cmd ends with exit status 60: the update was skipped: updates are held: "
set "WHY=HOLD"
if not defined HOLD set "WHY="
exit /b
:not_held
set "RESUMED="
if not exist "keelpost-update.stopped" goto stop_service
set "RESUMED=1"
set "SAY=the last run ended before it started %SERVICE% again"
call :say
:stop_service
call :hash BEFORE
call :stop
if not defined STOPPED exit /b

set "SAY=keelpost.exe -u"
call :say
"%~dp0keelpost.exe" -u >"keelpost-update.out" 2>&1
set "UPDATE=%ERRORLEVEL%"
rem Every line ends with a line break in the log, the last one too ("download failed: ..." is
rem printed without one).
set "LAST="
for /f "usebackq delims=" %%L in ("keelpost-update.out") do (
  >>"keelpost.log" echo %%L
  set "LAST=%%L"
)
del "keelpost-update.out" 2>nul
set "SAY=keelpost.exe -u ended with exit status %UPDATE%"
call :say
call :start

rem Installed when the package's SHA-256 changed; up to date when keelpost.exe found nothing
rem newer; else not installed, for the reason keelpost.exe gave last.
call :hash AFTER
set "STATUS=20"
set "RESULT=not installed: "
set "WHY=LAST"
if "%UPDATE%"=="0" goto completed
set "WHY="
set "RESULT=not installed: keelpost.exe ended with exit status %UPDATE%"
if defined LAST (
  set "RESULT=%RESULT%: "
  set "WHY=LAST"
)
if "%UPDATE%"=="-1073741510" set "RESULT=not installed: keelpost.exe was interrupted (Ctrl-C)"
if "%UPDATE%"=="-1073741510" set "WHY="
goto summary
:completed
if not defined AFTER goto compared
if not defined BEFORE goto installed
if not "%AFTER%"=="%BEFORE%" goto installed
:compared
if not defined LAST (
  set "RESULT=not installed: keelpost.exe printed nothing"
  set "WHY="
  goto summary
)
set "UP_TO_DATE=all up to date"
call :compare LAST UP_TO_DATE
if defined DIFFERENT goto summary
set "STATUS=0"
set "RESULT=up to date"
set "WHY="
goto summary
:installed
set "STATUS=10"
set "RESULT=installed"
set "WHY="
:summary
set "SERVICE_PART="
if not "%STARTED%"=="0" (
  set "STATUS=40"
  set "SERVICE_PART=%SERVICE% was not started again; the update: "
)
set "SAY=keelpost-update.cmd ends with exit status %STATUS%: %SERVICE_PART%%RESULT%"
exit /b

rem --- the way back -----------------------------------------------------------------------------

rem The previous package (and its signature) in place again, one rename each, with the service
rem stopped; then a hold, so that the next update does not bring back what was rolled back.
:rollback
set "SAY=rollback to last\quorlan.jar.previous, asked by %USERDOMAIN%\%USERNAME%: "
call :say REASON
if exist "last\quorlan.jar.previous" goto roll_back
set "STATUS=25"
set "SAY=keelpost-update.cmd ends with exit status 25: not rolled back: there is no last\quorlan.jar.previous"
exit /b
:roll_back
set "RESUMED="
if exist "keelpost-update.stopped" set "RESUMED=1"
call :stop
if not defined STOPPED (
  set "SAY=keelpost-update.cmd ends with exit status 50: not rolled back: %SERVICE% did not stop; it was left as it was"
  exit /b
)
set "RESULT=rolled back to the previous package; updates are held until keelpost-update.hold is removed"
set "STATUS=15"
move /y "last\quorlan.jar.previous" "last\quorlan.jar" >nul 2>&1
if errorlevel 1 (
  set "STATUS=25"
  set "RESULT=not rolled back: last\quorlan.jar.previous could not replace last\quorlan.jar"
  goto rolled_back
)
rem A signature beside the package is always its own: the previous one's, or none.
if exist "last\quorlan.jar.minisig.previous" (
  move /y "last\quorlan.jar.minisig.previous" "last\quorlan.jar.minisig" >nul 2>&1
) else if exist "last\quorlan.jar.minisig" (
  del "last\quorlan.jar.minisig" 2>nul
)
call :stamp
call :hold
set "SAY=last\quorlan.jar.previous is in place"
call :say
:rolled_back
call :start
set "SERVICE_PART="
if not "%STARTED%"=="0" (
  set "STATUS=40"
  set "SERVICE_PART=%SERVICE% was not started again; the rollback: "
)
set "SAY=keelpost-update.cmd ends with exit status %STATUS%: %SERVICE_PART%%RESULT%"
exit /b

rem Writes keelpost-update.hold: who rolled back, when, and why (the administrator's text).
:hold
setlocal EnableDelayedExpansion
>"keelpost-update.hold" echo held by !USERDOMAIN!\!USERNAME! at !STAMP!: rolled back to the previous package: !REASON! -- remove this file to let keelpost-update.cmd update again
endlocal
exit /b

rem --- the service ------------------------------------------------------------------------------

rem Stops the service; STOPPED is set when it stopped, or when the last run left it stopped.
rem A service that does not stop is left as it was, and the run changes nothing: the package
rem it holds open could not be replaced anyway.
:stop
set "STOPPED="
set "SAY=stopping %SERVICE%"
call :say
rem Removed once the service has been started again: found by a later run, it says that this
rem run was ended in between.
type nul >"keelpost-update.stopped"
call :service stop
if "%NET_STATUS%"=="0" set "STOPPED=1"
if defined RESUMED set "STOPPED=1"
if defined STOPPED exit /b
del "keelpost-update.stopped" 2>nul
set "STATUS=50"
set "SAY=keelpost-update.cmd ends with exit status 50: the update was skipped: %SERVICE% did not stop; it was left as it was"
exit /b

:start
set "SAY=starting %SERVICE%"
call :say
call :service start
set "STARTED=%NET_STATUS%"
del "keelpost-update.stopped" 2>nul
exit /b

rem Runs net.exe with %1 for the service, in the console's own code page, which is the one its
rem messages come in; each of their lines goes to the log in UTF-8. NET_STATUS is net's status.
:service
if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
"%NET%" %1 "%SERVICE%" >"keelpost-update.out" 2>&1
set "NET_STATUS=%ERRORLEVEL%"
for /f "usebackq delims=" %%L in ("keelpost-update.out") do (
  if defined CODEPAGE "%CHCP%" 65001 >nul
  >>"keelpost.log" echo %%L
  if defined CODEPAGE "%CHCP%" %CODEPAGE% >nul
)
del "keelpost-update.out" 2>nul
if defined CODEPAGE "%CHCP%" 65001 >nul
if not "%NET_STATUS%"=="0" (
  set "SAY=net %1 %SERVICE% ended with exit status %NET_STATUS%"
  call :say
)
exit /b

rem --- the log, the package's hash, the event log ---------------------------------------------

rem A log past LOG_LIMIT bytes becomes keelpost.previous.log, and the run starts a new one.
:rotate
set "LOG_SIZE="
if exist "keelpost.log" for %%F in ("keelpost.log") do set "LOG_SIZE=%%~zF"
if not defined LOG_SIZE exit /b
if %LOG_SIZE% LSS %LOG_LIMIT% exit /b
move /y "keelpost.log" "keelpost.previous.log" >nul 2>&1
exit /b

rem STAMP: the time now, ISO 8601 with the offset from UTC; in the system's regional form when
rem PowerShell cannot tell it.
:stamp
set "STAMP="
for /f "delims=" %%T in ('"%POWERSHELL%" -NoLogo -NoProfile -NonInteractive -Command Get-Date -Format yyyy-MM-ddTHH:mm:sszzz 2^>nul') do set "STAMP=%%T"
if not defined STAMP set "STAMP=%DATE% %TIME%"
exit /b

rem The variable named %1 gets the SHA-256 of last\quorlan.jar, in hexadecimal; it is undefined
rem when there is no package or certutil cannot read it. In the commands that for /f runs, the
rem tool's path is the only quoted text: cmd.exe keeps one pair of quotes as it is.
:hash
set "%~1="
if not exist "last\quorlan.jar" exit /b
set "HASH="
for /f "skip=1 delims=" %%H in ('"%CERTUTIL%" -hashfile last\quorlan.jar SHA256 2^>nul') do (
  if not defined HASH set "HASH=%%H"
)
if not defined HASH exit /b
rem Older versions of certutil write the bytes apart.
set "HASH=%HASH: =%"
for /f "delims=0123456789abcdefABCDEF" %%X in ("%HASH%") do set "HASH="
if defined HASH set "%~1=%HASH%"
exit /b

rem Writes the time and SAY to the log, then the variable named %1 (text from outside, which
rem delayed expansion writes as it is).
:say
call :stamp
setlocal EnableDelayedExpansion
if "%~1"=="" (
  >>"keelpost.log" echo [!STAMP!] !SAY!
) else (
  >>"keelpost.log" echo [!STAMP!] !SAY!!%~1!
)
endlocal
exit /b

rem One entry in the Application log for the run: its event ID is 100 more than its status, and
rem it holds the summary (SAY, then the variable named %1), keelpost's version and the installed
rem package's SHA-256. The text from outside goes in with its double quotes made single ones, so
rem that it stays one argument.
:event
set "DETAIL="
if "%~1"=="LAST" if defined LAST set "DETAIL=%LAST:"='%"
if "%~1"=="HOLD" if defined HOLD set "DETAIL=%HOLD:"='%"
if "%~1"=="REASON" if defined REASON set "DETAIL=%REASON:"='%"
set "VERSION=unknown"
for /f "tokens=1,2" %%A in ('"%~dp0keelpost.exe" --version 2^>nul') do (
  if "%%A"=="keelpost" set "VERSION=%%B"
)
call :hash INSTALLED
if not defined INSTALLED set "INSTALLED=none"
set "TYPE=WARNING"
for %%S in (0 10 15) do if "%STATUS%"=="%%S" set "TYPE=INFORMATION"
if "%STATUS%"=="40" set "TYPE=ERROR"
set /a "EVENT_ID=100 + STATUS"
set "SAY=%SAY:"='%"
setlocal EnableDelayedExpansion
"!EVENTCREATE!" /L APPLICATION /SO keelpost /T !TYPE! /ID !EVENT_ID! /D "!SAY!!DETAIL! (keelpost !VERSION!; last\quorlan.jar SHA-256 !INSTALLED!)" >"keelpost-update.event" 2>&1
endlocal & set "EVENT_STATUS=%ERRORLEVEL%"
del "keelpost-update.event" 2>nul
if "%EVENT_STATUS%"=="0" exit /b
set "SAY=eventcreate ended with exit status %EVENT_STATUS%: the run's entry is not in the event log"
call :say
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
