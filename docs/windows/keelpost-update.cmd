@echo off
rem Stops the application server's service, runs keelpost.exe -u, starts the service again, and
rem appends both output streams and the exit status, each step with a time stamp, to
rem keelpost.log. Keep this file in the installation's updater directory, beside keelpost.exe.
rem Its exit status is keelpost.exe's.
setlocal
rem The Windows service that runs the application server: put in its name.
set "SERVICE=OrvaneAppServer"
rem Service control, by its full path, so that no other "net" can stand in for it.
set "NET=%SystemRoot%\System32\net.exe"

rem keelpost.exe runs only in its updater directory.
cd /d "%~dp0"
set "LOG=%~dp0keelpost.log"

>>"%LOG%" echo [%DATE% %TIME%] stopping %SERVICE%
call "%NET%" stop "%SERVICE%" >>"%LOG%" 2>&1
>>"%LOG%" echo [%DATE% %TIME%] keelpost.exe -u
"%~dp0keelpost.exe" -u >>"%LOG%" 2>&1
set "STATUS=%ERRORLEVEL%"
>>"%LOG%" echo [%DATE% %TIME%] keelpost.exe -u ended with exit status %STATUS%
>>"%LOG%" echo [%DATE% %TIME%] starting %SERVICE%
call "%NET%" start "%SERVICE%" >>"%LOG%" 2>&1
exit /b %STATUS%
