"""What docs/windows.md gives administrators, tried under Wine with the real keelpost.exe: the
batch file under Wine's cmd.exe (its service control pointed at a stand-in for net.exe), the task
definition, the release zip packed from this build and from the one with trusted keys, and
proxies that ask for a sign-in: NTLM (Debian's squid with tests/support/ntlm_helper.py; Wine's
NTLM goes through Samba's ntlm_auth) and Negotiate (a throwaway Kerberos realm; Wine's Kerberos
goes through the system's GSS-API, with the user's ticket).

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.

What Wine's cmd.exe cannot show: it reads the lines of `for /f` byte by byte rather than in the
console's code page, so the lines that the batch file copies (net's and keelpost's) are checked
with ASCII text here; the batch file's own lines carry a name outside ASCII.
"""

import sandbox

sandbox.enter_namespace()

import ntpath  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shlex  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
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
SERVICE_CONTROL = rb'set "NET=%SystemRoot%\System32\net.exe"'
SERVICE_NAME = rb'set "SERVICE=OrvaneAppServer"'


def windows_path(path):
    """The name Wine gives a Linux path (its drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# A stand-in for net.exe (tests/windows/service_control.cpp).
SERVICE_STUB = sandbox.build_program("service_control") + ".exe"
STAMPED = re.compile(r"\[[^\]]*[0-9]{1,2}:[0-9]{2}[^\]]*\] (.*)")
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
        self.assertIn(SERVICE_CONTROL, batch)
        self.assertIn(SERVICE_NAME, batch)
        # The batch file as an administrator saves it, in the console's code page.
        name = f'set "SERVICE={self.service}"'.encode("cp850")
        write(self.path("keelpost-update.cmd"),
              batch.replace(SERVICE_CONTROL, rb'set "NET=%~dp0service-control.exe"')
              .replace(SERVICE_NAME, name))
        shutil.copy(SERVICE_STUB, self.path("service-control.exe"))
        shutil.copy(EXE, self.path("keelpost.exe"))
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        # In a console of code page 850: the batch file, then the code page it leaves behind.
        self.console_run = os.path.join(self.top, "console-run.cmd")
        write(self.console_run,
              b"@echo off\r\nchcp 850 >nul\r\ncmd /c \"%s\"\r\nset \"STATUS=%%ERRORLEVEL%%\"\r\n"
              b"chcp\r\nexit /b %%STATUS%%\r\n" % windows_path(self.path("keelpost-update.cmd")).encode())

    def run_batch(self):
        """A run with a console (Wine gives one on a pseudo-terminal); what the console showed."""
        screen = os.path.join(self.top, "screen")
        command = shlex.join([WINE, "cmd", "/c", windows_path(self.console_run)])
        # Started from another directory, as a scheduler may: the file finds its own.
        result = subprocess.run(["script", "-qefc", command, screen], cwd=self.top,
                                env=wine_env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        with open(screen, "rb") as f:
            shown = f.read()
        # The console's code page is the one it had before the run.
        self.assertIn(b"Active code page: 850", shown)
        return result.returncode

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

        cases = [
            # what serves, what keelpost.exe prints, and the run's status and summary
            ("a newer package", lambda: Nginx(self.docroot), CHECKING + transfer_lines(),
             10, "installed"),
            ("the same package again", lambda: Nginx(self.docroot), UP_TO_DATE,
             0, "up to date"),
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
        # Nothing of the run's own is left beside the log.
        for name in ("keelpost-update.out", "keelpost-update.stopped"):
            self.assertFalse(os.path.exists(self.path(name)), name)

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
                self.assertEqual(read(self.path("keelpost.log")), before)
            finally:
                release.set()
                first_out, first_err = first.communicate(timeout=180)
        self.assertEqual(second.returncode, 30, second.stdout + second.stderr)
        self.assertIn(b"cannot write keelpost.log: another run of it is working here",
                      second.stdout + second.stderr)
        self.assertEqual(first.returncode, 10, first_out + first_err)
        # The service was stopped and started once, by the first run only. Without a console
        # the log is written as cmd.exe writes, which for these lines is the same.
        self.assertEqual(self.log_lines(), self.run_lines(CHECKING + transfer_lines(), 0,
                                                          "10: installed"))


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
        # Every file the guide links is in the zip beside it.
        links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", files["GUIDE.txt"].decode())
        self.assertTrue(links)
        for link in links:
            self.assertIn(link, files, "GUIDE.txt links " + link)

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
