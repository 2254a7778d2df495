"""What docs/windows.md gives administrators, tried under Wine with the real keelpost.exe: the
batch file under Wine's cmd.exe (its service control pointed at a stand-in for net.exe), the task
definition, the release zip packed from this build and from the one with trusted keys, and
proxies that ask for a sign-in: NTLM (Debian's squid with tests/support/ntlm_helper.py; Wine's
NTLM goes through Samba's ntlm_auth) and Negotiate (a throwaway Kerberos realm; Wine's Kerberos
goes through the system's GSS-API, with the user's ticket).

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.

What Wine's cmd.exe cannot show: it reads the lines of `for /f` byte by byte rather than in the
console's code page, so the lines that the batch file copies (net's and keelpost's) are checked
with ASCII text here; the batch file's own lines carry a name outside ASCII. It expands !name!
once more inside a value that delayed expansion wrote, and %name% inside the result of a
substitution, which Windows' cmd.exe does neither, so the outside text tried here holds no ! and
no %; and it splits a command line at an & between quotes, so the reason given to the rollback
holds none either.
"""

import sandbox

sandbox.enter_namespace()

import base64  # noqa: E402
import hashlib  # noqa: E402
import ntpath  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402
import zipfile  # noqa: E402
from xml.etree import ElementTree  # noqa: E402

import pefile  # noqa: E402

from installation import (CHECKING, PACKAGE_TIME, read, transfer_lines, wait_for,  # noqa: E402
                          write)
from proxy_sign_in import USERS, KerberosRealm, Squid  # noqa: E402
from sandbox import Nginx, ScriptedServer  # noqa: E402
from sandbox.scripted import ABORT  # noqa: E402
from smoke import (EXE, PACKAGE, VERSION, WINE, ServedVersionTest, held_server,  # noqa: E402,F401
                   keelpost, setUpModule, tearDownModule, wine_env)

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DOCS = os.path.join(ROOT, "docs", "windows")
# The build of this program with two trusted keys (tests/e2e/signed_build.py), keys in keys/.
SIGNED_BUILD = os.environ["KEELPOST_SIGNED_BUILD_DIR"]
TASK = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
SERVICE_NAME = rb'set "SERVICE=OrvaneAppServer"'
# The tools the batch file names by their full paths, and the stand-ins the tests put there.
TOOLS = {
    rb'set "NET=%SystemRoot%\System32\net.exe"': rb'set "NET=%~dp0service-control.exe"',
    rb'set "CERTUTIL=%SystemRoot%\System32\certutil.exe"':
        rb'set "CERTUTIL=%~dp0tools\certutil.exe"',
    rb'set "EVENTCREATE=%SystemRoot%\System32\eventcreate.exe"':
        rb'set "EVENTCREATE=%~dp0tools\eventcreate.exe"',
    rb'set "POWERSHELL=%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe"':
        rb'set "POWERSHELL=%~dp0tools\powershell.exe"',
}


# What Wine's cmd.exe says when it cannot start a program that is there, now and then, and more
# often on a loaded machine (a batch run starts some forty programs: each stamp of the log, the
# code page, the stand-ins, keelpost.exe): the emulation failing, not the batch file. The line
# goes to the console, or into the log where the program's output is. A run that shows it is made
# once more from where it started; a fault of the batch file itself shows in both runs.
WINE_COULD_NOT_START = b"Can't recognize"
# The stamp the batch file falls back to when PowerShell gives no time (the system's regional
# form): the PowerShell stand-in always gives one, so a line stamped so is one whose stand-in Wine
# did not start (its complaint went to nul with the stand-in's errors).
REGIONAL_STAMP = re.compile(rb"^\[[0-9]{1,2}/[0-9]{1,2}/[0-9]{4} [0-9]{1,2}:[0-9]{2}", re.M)


def wine_could_not_start(shown, logged):
    """Whether a batch run shows that Wine could not start one of its programs."""
    return (WINE_COULD_NOT_START in shown or WINE_COULD_NOT_START in logged
            or REGIONAL_STAMP.search(logged) is not None)


def windows_path(path):
    """The name Wine gives a Linux path (its drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# A stand-in for net.exe (tests/windows/service_control.cpp), and one for certutil.exe,
# eventcreate.exe and powershell.exe (tests/windows/windows_tools.cpp).
SERVICE_STUB = sandbox.build_program("service_control") + ".exe"
TOOLS_STUB = sandbox.build_program("windows_tools") + ".exe"
# Each step's time: ISO 8601, to the second, with the offset from UTC.
STAMPED = re.compile(r"\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{2}:[0-9]{2}\]"
                     r" (.*)")
URL = sandbox.ORIGIN + "/quorlan-2.4-latest.jar"
UP_TO_DATE = b"running update...\nall up to date\n"


class BatchFileCase(ServedVersionTest):
    """The batch file as the task runs it: with the console that the Task Scheduler gives it,
    here in code page 850 as on a French server, or without one (started with pipes)."""

    service = "OrvaneAppServer"

    def setUp(self):
        super().setUp()
        with open(os.path.join(DOCS, "keelpost-update.cmd"), "rb") as f:
            batch = f.read()
        for tool, stand_in in TOOLS.items():
            self.assertEqual(batch.count(tool), 1, tool)
            batch = batch.replace(tool, stand_in)
        self.assertIn(SERVICE_NAME, batch)
        # The batch file as an administrator saves it, in the console's code page.
        name = f'set "SERVICE={self.service}"'.encode("cp850")
        write(self.path("keelpost-update.cmd"), batch.replace(SERVICE_NAME, name))
        shutil.copy(SERVICE_STUB, self.path("service-control.exe"))
        os.mkdir(self.path("tools"))
        for tool in ("certutil", "eventcreate", "powershell"):
            shutil.copy(TOOLS_STUB, self.path(f"tools/{tool}.exe"))
        shutil.copy(EXE, self.path("keelpost.exe"))
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        # In a console of code page 850: the batch file, then the code page it leaves behind.
        self.console_run = os.path.join(self.top, "console-run.cmd")
        write(self.console_run,
              b"@echo off\r\nchcp 850 >nul\r\ncmd /c \"\"%s\" %%*\"\r\nset \"STATUS=%%ERRORLEVEL%%\"\r\n"
              b"chcp\r\nexit /b %%STATUS%%\r\n" % windows_path(self.path("keelpost-update.cmd")).encode())

    def run_batch(self, *args):
        """A run with a console (Wine gives one on a pseudo-terminal), with `args`; its status.
        A run in which Wine could not start one of the programs (WINE_COULD_NOT_START) is put
        back to where it started and made once more."""
        before = os.path.join(self.top, "before-the-run")
        shutil.rmtree(before, ignore_errors=True)
        shutil.copytree(self.updater, before, symlinks=True)
        for attempt in (1, 2):
            status, shown = self.run_batch_once(args)
            log = os.path.join(self.updater, "keelpost.log")
            logged = read(log) if os.path.exists(log) else b""
            if attempt == 2 or not wine_could_not_start(shown, logged):
                break
            print(f"{self.id()}: Wine could not start a program of the batch file; once more",
                  file=sys.stderr)
            shutil.rmtree(self.updater)
            shutil.copytree(before, self.updater, symlinks=True)
        shutil.rmtree(before)
        # The console's code page is the one it had before the run.
        self.assertIn(b"Active code page: 850", shown)
        return status

    def run_batch_once(self, args):
        """One run with a console: its status, and what the console showed."""
        screen = os.path.join(self.top, "screen")
        command = shlex.join([WINE, "cmd", "/c", windows_path(self.console_run), *args])
        # Started from another directory, as a scheduler may: the file finds its own.
        result = subprocess.run(["script", "-qefc", command, screen], cwd=self.top,
                                env=wine_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        with open(screen, "rb") as f:
            return result.returncode, f.read()

    def start_batch(self):
        """A run without a console, its standard streams pipes, going on in the background."""
        return subprocess.Popen([WINE, "cmd", "/c", windows_path(self.path("keelpost-update.cmd"))],
                                cwd=self.top, env=wine_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def log_lines(self):
        """The log's lines, each time stamp checked and taken off. The log is read as UTF-8 and
        every line ends in CRLF, whatever wrote it."""
        data = read(self.path("keelpost.log"))
        text = data.decode("utf-8")  # fails unless the whole log is UTF-8
        self.assertTrue(data.endswith(b"\r\n"), data[-200:])
        self.assertNotRegex(data, rb"(?<!\r)\n|\r(?!\n)")
        lines = []
        for line in text.split("\r\n")[:-1]:
            stamped = STAMPED.fullmatch(line.rstrip())
            lines.append(("stamp", stamped.group(1)) if stamped else ("", line.rstrip()))
        return lines

    def events(self):
        """The entries the run wrote to the event log (through the stand-in's events.txt), each
        as its type, ID and text; the file is then removed."""
        path = self.path("events.txt")
        if not os.path.exists(path):
            return []
        entries = []
        for line in read(path).decode("utf-8").splitlines():
            args = line.split("\t")
            self.assertEqual(args[:4] + args[4::2][:3], ["/L", "APPLICATION", "/SO", "keelpost",
                                                          "/T", "/ID", "/D"], line)
            entries.append((args[5], int(args[7]), args[9]))
        os.remove(path)
        return entries

    def event(self, status, summary):
        """The event a run that ends with `summary` writes, with the installed package's hash."""
        kind = ("INFORMATION" if status in (0, 10, 15) else "ERROR" if status == 40
                else "WARNING")
        package = self.path("last/quorlan.jar")
        digest = hashlib.sha256(read(package)).hexdigest() if os.path.exists(package) else "none"
        return (kind, 100 + status, f"keelpost-update.cmd ends with exit status {summary} "
                f"(keelpost {PROGRAM_VERSION}; last\\quorlan.jar SHA-256 {digest})")

    def run_lines(self, output, status, summary, start=()):
        """The lines of one run: keelpost.exe's output, its status, what starting the service
        added to net's own line, and the summary's end."""
        return ([("stamp", f"stopping {self.service}"),
                 ("", "service control: stop"),
                 ("stamp", "keelpost.exe -u")]
                + [("", line) for line in output.decode().splitlines()]
                + [("stamp", f"keelpost.exe -u ended with exit status {status}"),
                   ("stamp", f"starting {self.service}"),
                   ("", "service control: start")]
                + list(start)
                + [("stamp", "keelpost-update.cmd ends with exit status " + summary)])


class ConsoleRunTest(BatchFileCase):
    # A name outside ASCII shows how cmd.exe's own lines reach the log: in UTF-8, whatever the
    # console's code page.
    service = "Orvane\u00dcberwachung"

    def test_summary_line_and_status_tell_installed_up_to_date_and_not_installed(self):
        def check_answered(status):
            return lambda request: sandbox.response(status)

        def download_cut(request):
            if request.method == "HEAD":
                return sandbox.response(200)
            head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(PACKAGE)
            return [head, PACKAGE[:1000], ABORT]

        def same_size_same_minute():
            # What a time to the minute and a size cannot tell from the installed package.
            os.utime(os.path.join(self.docroot, "quorlan-2.4-latest.jar"),
                     (PACKAGE_TIME + 40, PACKAGE_TIME + 40))
            write(self.path("last/quorlan.jar"), bytes(len(PACKAGE)), PACKAGE_TIME + 10)
            return Nginx(self.docroot)

        cases = [
            # what serves, what keelpost.exe prints, and the run's status and summary
            ("a newer package", lambda: Nginx(self.docroot), CHECKING + transfer_lines(),
             10, "installed"),
            ("the same package again", lambda: Nginx(self.docroot), UP_TO_DATE,
             0, "up to date"),
            ("a package of the same size, in the same minute", same_size_same_minute,
             CHECKING + transfer_lines(), 10, "installed"),
            ("the check answered 404", lambda: ScriptedServer(check_answered(404)),
             b"running update...\nupdate check failed: server answered 404\n",
             20, "not installed: update check failed: server answered 404"),
            # keelpost.exe ends this line without a line break; the log does not.
            ("a download cut short", lambda: ScriptedServer(download_cut),
             CHECKING + transfer_lines() + b"download failed: Error while downloading file\n",
             20, "not installed: download failed: Error while downloading file"),
        ]
        for name, server, output, status, summary in cases:
            with self.subTest(name):
                with server():
                    self.assertEqual(self.run_batch(), status)
                self.assertEqual(self.log_lines(), self.run_lines(output, 0, f"{status}: {summary}"))
                self.assertEqual(self.events(), [self.event(status, f"{status}: {summary}")])
                os.remove(self.path("keelpost.log"))
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)

        # No server: keelpost.exe stops, its stop line goes to the log and into the summary.
        self.assertEqual(self.run_batch(), 20)
        lines = self.log_lines()
        stop_line = lines[4][1]
        self.assertTrue(stop_line.startswith(f"update check failed: no response for '{URL}': "),
                        lines)
        self.assertEqual(lines, self.run_lines(
            b"running update...\n" + stop_line.encode() + b"\n", 101,
            "20: not installed: keelpost.exe ended with exit status 101: " + stop_line))
        self.assertEqual(self.events(), [self.event(
            20, "20: not installed: keelpost.exe ended with exit status 101: " + stop_line)])
        # Nothing of the run's own is left beside the log.
        for name in ("keelpost-update.out", "keelpost-update.stopped", "keelpost-update.event"):
            self.assertFalse(os.path.exists(self.path(name)), name)

    def test_the_proxy_line_keeps_an_escaped_password_whole(self):
        # As the guide says: an @ and a : in the password are %40 and %3A in the address, and
        # %%40 and %%3A in the batch file.
        batch = read(self.path("keelpost-update.cmd"))
        line = b'rem set "HTTPS_PROXY=http://proxy.corp.example:3128"'
        self.assertIn(line, batch)
        write(self.path("keelpost-update.cmd"), batch.replace(
            line, b'set "HTTPS_PROXY=http://keel:p%%40ss%%3Aw@proxy.test:3128"'))
        sent = []

        def proxy(request):
            sent.append(request.header("Proxy-Authorization"))
            return sandbox.response(407, headers=[("Proxy-Authenticate", 'Basic realm="x"')])

        with ScriptedServer(proxy, tls=False, port=3128):
            self.assertEqual(self.run_batch(), 20)
        self.assertEqual(sent[0], "Basic " + base64.b64encode(b"keel:p@ss:w").decode())

    def test_a_service_that_does_not_stop_is_left_alone_and_the_update_skipped(self):
        write(self.path("stop-fails"), b"")
        self.assertEqual(self.run_batch(), 50)
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old package")
        summary = f"50: the update was skipped: {self.service} did not stop; it was left as it was"
        self.assertEqual(self.log_lines(), [
            ("stamp", f"stopping {self.service}"), ("", "service control: stop"),
            ("", "The service could not be controlled in its present state."),
            ("stamp", f"net stop {self.service} ended with exit status 2"),
            ("stamp", "keelpost-update.cmd ends with exit status " + summary)])
        self.assertEqual(self.events(), [self.event(50, summary)])
        self.assertFalse(os.path.exists(self.path("keelpost-update.stopped")))

    def test_the_way_back_puts_the_previous_package_in_place_and_holds_updates(self):
        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 10, read(self.path("keelpost.log")))
        self.assertEqual(read(self.path("last/quorlan.jar.previous")), b"old package")
        os.remove(self.path("keelpost.log"))
        self.events()

        # (Wine's cmd.exe splits a command line at an & even between quotes.)
        why = "2.5 breaks the sign-in"
        self.assertEqual(self.run_batch("rollback", why), 15)
        self.assertEqual(os.listdir(self.path("last")), ["quorlan.jar"])
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old package")
        summary = ("15: rolled back to the previous package; updates are held until "
                   "keelpost-update.hold is removed; why: " + why)
        lines = self.log_lines()
        asked = lines[0][1]
        self.assertRegex(asked, r"^rollback to last\\quorlan\.jar\.previous, asked by .*\\.+: ")
        self.assertTrue(asked.endswith(": " + why), asked)
        self.assertEqual(lines[1:], [
            ("stamp", f"stopping {self.service}"), ("", "service control: stop"),
            ("stamp", "last\\quorlan.jar.previous is in place"),
            ("stamp", f"starting {self.service}"), ("", "service control: start"),
            ("stamp", "keelpost-update.cmd ends with exit status " + summary)])
        self.assertEqual(self.events(), [self.event(15, summary)])
        hold = read(self.path("keelpost-update.hold")).decode()
        self.assertRegex(hold, r"^held by .*\\.+ at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9:]{5}: "
                               r"rolled back to the previous package: ")
        self.assertIn(why + " -- remove this file to let keelpost-update.cmd update again\r\n", hold)

        # Held: nothing is stopped or run, and the hold says why in the log and the event, as
        # its text stands.
        hold = 'held by "ops" & <me> at noon: ^ticket^\r\n'
        write(self.path("keelpost-update.hold"), hold.encode())
        os.remove(self.path("keelpost.log"))
        with Nginx(self.docroot) as server:
            self.assertEqual(self.run_batch(), 60)
            self.assertEqual(server.access_log(), [])
        held = "60: the update was skipped: updates are held: " + hold.rstrip("\r\n")
        self.assertEqual(self.log_lines(), [
            ("stamp", "keelpost-update.cmd ends with exit status " + held)])
        self.assertEqual(self.events(), [self.event(60, held.replace('"', "'"))])

        # Once the hold is removed the update runs again; with nothing kept, there is no way back.
        os.remove(self.path("keelpost-update.hold"))
        os.remove(self.path("keelpost.log"))
        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 10)
        os.remove(self.path("last/quorlan.jar.previous"))
        os.remove(self.path("keelpost.log"))
        self.events()
        self.assertEqual(self.run_batch("rollback"), 25)
        self.assertEqual(self.log_lines()[1:], [
            ("stamp", "keelpost-update.cmd ends with exit status 25: not rolled back: there is no "
                      "last\\quorlan.jar.previous")])
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertFalse(os.path.exists(self.path("keelpost-update.hold")))

    def test_a_log_past_its_limit_is_kept_as_the_previous_one(self):
        with open(os.path.join(DOCS, "keelpost-update.cmd"), "rb") as f:
            limit = int(re.search(rb'set "LOG_LIMIT=([0-9]+)"', f.read()).group(1))
        old_log = b"[an old run]\r\n" * (limit // 14 + 1)
        write(self.path("keelpost.log"), old_log)
        write(self.path("eventcreate-fails"), b"")
        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 10)
        self.assertEqual(read(self.path("keelpost.previous.log")), old_log)
        # A failed entry in the event log is said in the log; the run's status stays its own.
        failed = [("stamp", "eventcreate ended with exit status 1: the run's entry is not in the "
                            "event log")]
        first = self.run_lines(CHECKING + transfer_lines(), 0, "10: installed") + failed
        self.assertEqual(self.log_lines(), first)
        # Below the limit, the log grows.
        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 0)
        self.assertEqual(read(self.path("keelpost.previous.log")), old_log)
        self.assertEqual(self.log_lines(),
                         first + self.run_lines(UP_TO_DATE, 0, "0: up to date") + failed)

    def test_a_service_that_does_not_start_again_is_the_runs_status(self):
        write(self.path("start-fails"), b"")
        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 40)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(self.log_lines(), self.run_lines(
            CHECKING + transfer_lines(), 0,
            f"40: {self.service} was not started again; the update: installed",
            start=[("", "System error 1069 has occurred."),
                   ("stamp", f"net start {self.service} ended with exit status 2")]))


class BackgroundRunTest(BatchFileCase):
    def test_a_run_ended_between_stop_and_start_is_named_by_the_next(self):
        # What the Task Scheduler's End does: the batch file's process is ended at once, and the
        # keelpost.exe that it started works on to its end.
        server, holding, release = held_server()
        with server:
            batch = self.start_batch()
            try:
                self.assertTrue(holding.wait(120), "the transfer did not start")
                batch.kill()
            finally:
                release.set()
            # keelpost.exe holds what the batch file held, its pipes among them, to its end.
            batch.communicate(timeout=120)
            wait_for(lambda: not os.path.exists(self.path("keelpost.lock")), "keelpost.exe's end",
                     timeout=120)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertEqual(self.log_lines(), [("stamp", "stopping OrvaneAppServer"),
                                            ("", "service control: stop"),
                                            ("stamp", "keelpost.exe -u")])

        with Nginx(self.docroot):
            self.assertEqual(self.run_batch(), 0)
        lines = self.log_lines()[3:]
        self.assertEqual(lines, [("stamp", "the last run ended before it started OrvaneAppServer "
                                           "again")]
                         + self.run_lines(UP_TO_DATE, 0, "0: up to date"))
        self.assertFalse(os.path.exists(self.path("keelpost-update.stopped")))

    def test_a_second_run_does_nothing_while_the_first_works(self):
        server, holding, release = held_server()
        with server:
            first = self.start_batch()
            try:
                self.assertTrue(holding.wait(120), "the transfer did not start")
                before = read(self.path("keelpost.log"))
                second = subprocess.run(
                    [WINE, "cmd", "/c", windows_path(self.path("keelpost-update.cmd"))],
                    cwd=self.top, env=wine_env(), stdin=subprocess.DEVNULL, capture_output=True,
                    timeout=180)
                # Its one line goes to the log, and to the console.
                busy = ("keelpost-update.cmd ends with exit status 30: nothing done: another run "
                        "of it is working here, or this directory cannot be written")
                added = read(self.path("keelpost.log"))[len(before):].decode()
                self.assertRegex(added, r"^\[[^]]*\] " + re.escape(busy) + "\r\n$")
            finally:
                release.set()
                first_out, first_err = first.communicate(timeout=180)
        self.assertEqual(second.returncode, 30, second.stdout + second.stderr)
        self.assertIn(busy.encode(), second.stdout + second.stderr)
        self.assertEqual(first.returncode, 10, first_out + first_err)
        # The service was stopped and started once, by the first run only. Without a console
        # the log is written as cmd.exe writes, which for these lines is the same.
        expected = self.run_lines(CHECKING + transfer_lines(), 0, "10: installed")
        self.assertEqual(self.log_lines(), expected[:3] + [("stamp", busy)] + expected[3:])
        events = self.events()
        self.assertEqual([(kind, number) for kind, number, _ in events],
                         [("WARNING", 130), ("INFORMATION", 110)])
        self.assertTrue(events[0][2].startswith(busy + " (keelpost "), events[0])
        self.assertEqual(events[1], self.event(10, "10: installed"))


class TaskDefinitionTest(unittest.TestCase):
    def test_definition_holds_the_working_directory_and_the_rules_for_runs(self):
        path = os.path.join(DOCS, "keelpost-task.xml")
        task = ElementTree.parse(path).getroot()  # fails unless well-formed
        self.assertEqual(task.tag, TASK + "Task")
        action = task.find(f"{TASK}Actions/{TASK}Exec")
        command = action.findtext(TASK + "Command")
        directory = action.findtext(TASK + "WorkingDirectory")
        self.assertEqual(ntpath.basename(command), "keelpost-update.cmd")
        self.assertEqual(ntpath.dirname(command), directory)
        self.assertEqual(ntpath.basename(directory), "updater")

        settings = task.find(TASK + "Settings")
        self.assertEqual(settings.findtext(TASK + "MultipleInstancesPolicy"), "IgnoreNew")
        # No time limit: the Task Scheduler never ends a run between stopping and starting the
        # service.
        self.assertEqual(settings.findtext(TASK + "ExecutionTimeLimit"), "PT0S")
        self.assertEqual(task.findtext(f"{TASK}Principals/{TASK}Principal/{TASK}UserId"),
                         "S-1-5-18")

        trigger = task.find(f"{TASK}Triggers/{TASK}CalendarTrigger")
        self.assertRegex(trigger.findtext(TASK + "RandomDelay"), r"^PT[1-9][0-9]*[HM]$")
        self.assertEqual(trigger.findtext(f"{TASK}ScheduleByDay/{TASK}DaysInterval"), "1")
        # A calendar trigger's children come in this order, or the definition is refused.
        order = ["Enabled", "StartBoundary", "EndBoundary", "Repetition", "ExecutionTimeLimit",
                 "RandomDelay", "ScheduleByDay"]
        names = [child.tag.removeprefix(TASK) for child in trigger]
        self.assertEqual(names, sorted(names, key=order.index))


def cmake_cache(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in {build}/CMakeCache.txt")


PROGRAM_VERSION = cmake_cache(sandbox.BUILD_DIR, "CMAKE_PROJECT_VERSION")


def version_comments(exe):
    pe = pefile.PE(data=exe)
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                if b"Comments" in table.entries:
                    return table.entries[b"Comments"].decode()
    return None


class ReleaseKitTest(unittest.TestCase):
    """The zip an administrator receives, packed by scripts/release.sh from this build and from
    the one that trusts two keys."""

    FILES = {"keelpost.exe", "README.txt", "GUIDE.txt", "keelpost-update.cmd", "keelpost-task.xml",
             "TRUSTED-KEYS.txt", "licenses/curl.txt", "licenses/libsodium.txt",
             "licenses/librhash.txt", "licenses/zstd.txt", "licenses/zlib.txt",
             "licenses/mingw-w64.txt"}

    @classmethod
    def setUpClass(cls):
        cls.dist = tempfile.mkdtemp(prefix="keelpost-kit-")
        cls.kits = {}
        for label, build in (("plain", sandbox.BUILD_DIR), ("signed", SIGNED_BUILD)):
            out = os.path.join(cls.dist, label)
            packed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "release.sh"),
                                     "package", build, out], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=300)
            if packed.returncode != 0:
                raise AssertionError(packed.stderr.decode(errors="replace"))
            names = [n for n in os.listdir(out) if n.endswith(".zip")]
            with zipfile.ZipFile(os.path.join(out, names[0])) as kit:
                cls.kits[label] = (names, {e.filename: kit.read(e) for e in kit.infolist()})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dist, ignore_errors=True)

    def test_the_zip_is_the_kit_in_windows_line_ends(self):
        names, files = self.kits["plain"]
        self.assertEqual(set(files), self.FILES)
        self.assertEqual(files["keelpost.exe"], read(EXE))
        for name in self.FILES - {"keelpost.exe"}:
            with self.subTest(name):
                text = files[name]
                text.decode("utf-8")
                self.assertTrue(text.endswith(b"\r\n"))
                self.assertNotRegex(text, rb"(?<!\r)\n")
        # The batch file and the task definition are the ones the tests run and read.
        with open(os.path.join(DOCS, "keelpost-update.cmd"), "rb") as f:
            self.assertEqual(files["keelpost-update.cmd"], f.read())
        files["keelpost-update.cmd"].decode("ascii")
        ElementTree.fromstring(files["keelpost-task.xml"])

        # README.txt is written for the administrator, not the developers' README.
        readme = files["README.txt"].decode()
        for needed in ("keelpost-update.cmd", "keelpost-task.xml", "GUIDE.txt", "TRUSTED-KEYS.txt",
                       "certutil -hashfile", "schtasks /Create", "keelpost.log", "HTTPS_PROXY",
                       "-1073741510", "0xC000013A", "without -u"):
            self.assertIn(needed, readme)
        for status in ("0", "10", "20", "30", "40", "1", "2", "101"):
            self.assertRegex(readme, rf"(?m)^ +{status} ")
        for developers in ("cmake", "apt-get", "ctest", "MinGW"):
            self.assertNotIn(developers, readme)
        # The guide is plain text, and names nothing outside the zip for the kit's own files.
        guide = files["GUIDE.txt"].decode()
        for mark in ("](", "`", "**", "|---", "docs/", "Wine"):
            self.assertNotIn(mark, guide)
        self.assertRegex(guide, r"\r\nExit statuses and stop lines\r\n-+\r\n")
        for needed in ("msiexec /i", "rollback", "keelpost-update.hold", "110", "%%40",
                       "version.txt", "last\\quorlan.jar.previous", "-h"):
            self.assertIn(needed, guide)
        for name in ("keelpost-update.cmd", "keelpost-task.xml"):
            self.assertNotIn(b"docs/", files[name])

    def test_a_build_with_trusted_keys_is_told_apart_where_an_administrator_looks(self):
        version = cmake_cache(sandbox.BUILD_DIR, "CMAKE_PROJECT_VERSION")
        (plain_names, plain), (signed_names, signed) = self.kits["plain"], self.kits["signed"]
        self.assertEqual(plain_names, [f"keelpost-{version}-windows-x86_64.zip"])
        self.assertEqual(signed_names, [f"keelpost-{version}-windows-x86_64-trusted-keys.zip"])

        ids, lines = [], []
        for name in ("a", "b"):
            with open(os.path.join(SIGNED_BUILD, "keys", name + ".pub"), encoding="ascii") as f:
                comment, key = f.read().splitlines()[:2]
            ids.append(comment.split()[-1].rjust(16, "0"))
            lines.append(f"  key {ids[-1]}  {key}")
        keys_text = signed["TRUSTED-KEYS.txt"].decode()
        for line in lines:
            self.assertIn(line + "\r\n", keys_text)
        self.assertIn("trusts no keys", plain["TRUSTED-KEYS.txt"].decode())
        self.assertNotIn("trusts no keys", keys_text)

        # The file's version information, which inventory tools and PowerShell read.
        self.assertEqual(version_comments(plain["keelpost.exe"]),
                         "Built without trusted keys: installs files without checking a signature")
        self.assertEqual(version_comments(signed["keelpost.exe"]),
                         "Installs only files signed with a trusted key: " + ", ".join(ids))
        # And nothing else differs.
        for name in self.FILES - {"keelpost.exe", "TRUSTED-KEYS.txt"}:
            self.assertEqual(plain[name], signed[name], name)


def code_signing_certificate(work):
    """A throwaway code-signing CA and a certificate it issued, as PKCS#12 with a password; the
    paths of the CA's certificate, of the PKCS#12 file and of the password's file."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)

    write(os.path.join(work, "password.txt"), b"correct horse battery\n")
    write(os.path.join(work, "signer.cnf"), b"basicConstraints=CA:FALSE\n"
          b"keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=keelpost test code-signing CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
            "-subj", "/O=The keelpost developers/CN=keelpost test signer")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "signer.cnf")
    openssl("pkcs12", "-export", "-in", "signer.pem", "-inkey", "signer.key", "-certfile", "ca.pem",
            "-out", "signer.pfx", "-passout", "file:password.txt")
    return (os.path.join(work, "ca.pem"), os.path.join(work, "signer.pfx"),
            os.path.join(work, "password.txt"))


class SignedReleaseTest(unittest.TestCase):
    """scripts/release.sh given a code-signing certificate and a key for the checksums."""

    def test_the_signed_kit_comes_beside_the_reproducible_one(self):
        with tempfile.TemporaryDirectory() as work:
            ca, pfx, password = code_signing_certificate(work)
            subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(work, "sums.pub"),
                            "-s", os.path.join(work, "sums.key")], check=True,
                           capture_output=True)
            env = dict(os.environ, KEELPOST_SIGNING_PFX=pfx,
                       KEELPOST_SIGNING_PASSWORD_FILE=password,
                       KEELPOST_SUMS_KEY=os.path.join(work, "sums.key"))
            out = os.path.join(work, "dist")
            unsigned = os.path.join(work, "unsigned")
            for build, target, with_env in ((sandbox.BUILD_DIR, unsigned, None),
                                            (sandbox.BUILD_DIR, out, env),
                                            (SIGNED_BUILD, out, env)):
                packed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "release.sh"),
                                         "package", build, target], env=with_env,
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=300)
                self.assertEqual(packed.returncode, 0, packed.stderr.decode(errors="replace"))
                self.assertNotIn(b"correct horse", packed.stdout + packed.stderr)

            # Packing the build with keys deleted nothing of the first: every artefact is there.
            plain = f"keelpost-{PROGRAM_VERSION}-windows-x86_64"
            keys = plain + "-trusted-keys"
            zips = sorted(name + end for name in (plain, keys)
                          for end in (".zip", "-signed.zip", ".msi", "-signed.msi"))
            self.assertEqual(sorted(os.listdir(out)), sorted(zips + ["SHA256SUMS",
                                                                     "SHA256SUMS.minisig"]))
            # The unsigned zip is the reproducible one, the same bytes as without a certificate.
            self.assertEqual(read(os.path.join(out, plain + ".zip")),
                             read(os.path.join(unsigned, plain + ".zip")))

            sums = read(os.path.join(out, "SHA256SUMS")).decode()
            self.assertEqual(sums, "".join(
                f"{hashlib.sha256(read(os.path.join(out, name))).hexdigest()}  {name}\n"
                for name in zips))
            checked = subprocess.run(["minisign", "-V", "-p", os.path.join(work, "sums.pub"),
                                      "-m", os.path.join(out, "SHA256SUMS")], capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stderr)

            for name in (plain, keys):
                with self.subTest(name), \
                        zipfile.ZipFile(os.path.join(out, name + "-signed.zip")) as signed, \
                        zipfile.ZipFile(os.path.join(out, name + ".zip")) as kit:
                    self.assertEqual(signed.namelist(), kit.namelist())
                    for entry in kit.namelist():
                        if entry != "keelpost.exe":
                            self.assertEqual(signed.read(entry), kit.read(entry), entry)
                    exes = {}
                    for label, archive in (("signed", signed), ("unsigned", kit)):
                        exes[label] = os.path.join(work, f"{name}-{label}.exe")
                        write(exes[label], archive.read("keelpost.exe"))
                    verified = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in",
                                               exes["signed"]], capture_output=True)
                    self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                    self.assertRegex(verified.stdout, rb"Message digest algorithm *: SHA256")
                    refused = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in",
                                              exes["unsigned"]], capture_output=True)
                    self.assertNotEqual(refused.returncode, 0)
                    # The signed MSI, as Windows Installer and SmartScreen check it.
                    package = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in",
                                              os.path.join(out, name + "-signed.msi")],
                                             capture_output=True)
                    self.assertEqual(package.returncode, 0, package.stdout + package.stderr)


class InstallerTest(ServedVersionTest):
    """The kit's MSI, as Group Policy or Intune deploy it: installed and removed silently by
    Wine's msiexec, its settings given as properties."""

    def msiexec(self, *args):
        return subprocess.run([WINE, "msiexec", *args], env=wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300)

    def test_a_silent_install_with_properties_and_a_clean_uninstall(self):
        out = os.path.join(self.top, "dist")
        packed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "release.sh"), "package",
                                 sandbox.BUILD_DIR, out], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=300)
        self.assertEqual(packed.returncode, 0, packed.stderr.decode(errors="replace"))
        name = f"keelpost-{PROGRAM_VERSION}-windows-x86_64"
        msi = windows_path(os.path.join(out, name + ".msi"))
        with zipfile.ZipFile(os.path.join(out, name + ".zip")) as kit:
            files = {entry: kit.read(entry) for entry in kit.namelist()}
        # The installation's own files, which the package must leave alone.
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        directory = windows_path(self.updater) + "\\"

        # A proxy address with a password is refused: msiexec's log and the registry would
        # keep it.
        refused = self.msiexec("/i", msi, "/qn", "INSTALLDIR=" + directory,
                               "HTTPS_PROXY=http://keel:secret@proxy.test:3128")
        self.assertNotEqual(refused.returncode, 0)
        self.assertFalse(os.path.exists(self.path("keelpost.exe")))

        installed = self.msiexec("/i", msi, "/qn", "INSTALLDIR=" + directory,
                                 "SERVICE=Orvane Test", "HTTPS_PROXY=http://proxy.test:3128")
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        for entry, data in files.items():
            self.assertEqual(read(self.path(entry)), data, entry)

        # The batch file takes its settings from the install: here Wine's net.exe knows no such
        # service, so the run stops there, naming it.
        run = subprocess.run([WINE, "cmd", "/c", windows_path(self.path("keelpost-update.cmd"))],
                             cwd=self.top, env=wine_env(), stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 50, run.stdout + run.stderr)
        log = read(self.path("keelpost.log")).decode()
        self.assertIn("] stopping Orvane Test\r\n", log)
        query = subprocess.run([WINE, "reg", "query", r"HKLM\Software\keelpost", "/v",
                                "HttpsProxy"], env=wine_env(), capture_output=True, timeout=120)
        self.assertIn(b"http://proxy.test:3128", query.stdout)

        removed = self.msiexec("/x", msi, "/qn")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        # What the installation and the runs wrote stays.
        self.assertEqual(sorted(os.listdir(self.updater)),
                         ["keelpost-update.lock", "keelpost.log", "last", "version.txt"])
        self.assertEqual(read(self.path("last/quorlan.jar")), b"old package")
        gone = subprocess.run([WINE, "reg", "query", r"HKLM\Software\keelpost"], env=wine_env(),
                              capture_output=True, timeout=120)
        self.assertNotEqual(gone.returncode, 0)


class ProxySignInTest(ServedVersionTest):
    def test_ntlm_with_the_credentials_of_the_proxy_address(self):
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        password = USERS["keel"]
        env = wine_env(HTTPS_PROXY=f"http://keel:{password}@proxy.test:3128")
        with Nginx(self.docroot), Squid(("ntlm",), ntlm="users") as squid:
            result = keelpost("-u", cwd=self.updater, env=env)
        self.assertRun(result, CHECKING + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        self.assertNotIn(password.encode(), result.stdout + result.stderr)
        # Basic first, as ever; then NTLM's two legs, for the check and for the download.
        connects = [scheme for method, _, _, scheme in squid.sign_ins() if method == "CONNECT"]
        self.assertEqual(connects, ["Basic", "NTLM", "NTLM"] * 2)

        # An account the proxy does not know: the stop line names the scheme, and no more.
        env = wine_env(HTTPS_PROXY=f"http://stranger:{password}@proxy.test:3128")
        with Squid(("ntlm",), ntlm="users"):
            refused = keelpost("-u", cwd=self.updater, env=env)
        url = sandbox.ORIGIN + "/quorlan-2.4-latest.jar"
        self.assertRun(refused, b"running update...\n", status=101)
        self.assertEqual(refused.stderr,
                         f"update check failed: no response for '{url}': the proxy refused the "
                         "sign-in (NTLM): it answered 407\n".encode())

    def test_without_credentials_negotiate_signs_in_with_the_accounts_ticket(self):
        # Wine's security package takes the Kerberos ticket of the user who runs it, as Windows
        # takes the logged-on account's: no credentials in the address.
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        with KerberosRealm() as realm, Nginx(self.docroot), \
                Squid(("negotiate",), realm=realm) as squid:
            env = wine_env(HTTPS_PROXY="http://proxy.test:3128", **realm.kinit())
            result = keelpost("-u", cwd=self.updater, env=env)
        self.assertRun(result, CHECKING + transfer_lines())
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        connects = [(scheme, status) for method, _, status, scheme in squid.sign_ins()
                    if method == "CONNECT"]
        self.assertEqual(connects, [(None, 407), ("Negotiate", 200)] * 2)

    def test_without_credentials_ntlm_is_tried_with_the_logged_on_account(self):
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        with Squid(("ntlm",), ntlm="users") as squid:
            keelpost("-u", cwd=self.updater, env=wine_env(HTTPS_PROXY="http://proxy.test:3128"))
        # The answer to NTLM's offer is an NTLM sign-in through the security package. How it
        # ends is Wine's: its NTLM asks Samba's winbind for the account's cached credentials,
        # and with no winbind running here it gives up after the first leg.
        connects = [scheme for method, _, _, scheme in squid.sign_ins() if method == "CONNECT"]
        self.assertEqual(connects[:2], [None, "NTLM"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
