"""What docs/windows.md gives administrators, tried under Wine with the real keelpost.exe: the
batch file under Wine's cmd.exe (its service control pointed at a stub), the task definition,
and proxies that ask for a sign-in: NTLM (Debian's squid with tests/support/ntlm_helper.py;
Wine's NTLM goes through Samba's ntlm_auth) and Negotiate (a throwaway Kerberos realm; Wine's
Kerberos goes through the system's GSS-API, with the user's ticket).

Uses the Wine prefix and helpers of smoke.py, in the same kind of private namespace.
"""

import sandbox

sandbox.enter_namespace()

import ntpath  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402
from xml.etree import ElementTree  # noqa: E402

from installation import CHECKING, PACKAGE_TIME, read, transfer_lines, write  # noqa: E402
from proxy_sign_in import USERS, KerberosRealm, Squid  # noqa: E402
from sandbox import Nginx  # noqa: E402
from smoke import (EXE, PACKAGE, VERSION, WINE, ServedVersionTest, keelpost,  # noqa: E402,F401
                   setUpModule, tearDownModule, wine_env)

DOCS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                     "docs", "windows"))
TASK = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
SERVICE_CONTROL = rb'set "NET=%SystemRoot%\System32\net.exe"'


def windows_path(path):
    """The name Wine gives a Linux path (its drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class BatchFileTest(ServedVersionTest):
    def setUp(self):
        super().setUp()
        with open(os.path.join(DOCS, "keelpost-update.cmd"), "rb") as f:
            batch = f.read()
        self.assertIn(SERVICE_CONTROL, batch)
        # The stub notes each call in the log, as net.exe's own messages would appear there.
        write(self.path("keelpost-update.cmd"),
              batch.replace(SERVICE_CONTROL, rb'set "NET=%~dp0service-stub.cmd"'))
        write(self.path("service-stub.cmd"), b"@echo off\r\necho service control: %*\r\n")
        shutil.copy(EXE, self.path("keelpost.exe"))
        write(self.path("version.txt"), VERSION)
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)

    def run_batch(self):
        # Started from another directory, as a scheduler may: the file finds its own.
        return subprocess.run([WINE, "cmd", "/c", windows_path(self.path("keelpost-update.cmd"))],
                              cwd=self.top, env=wine_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=180)

    def log_lines(self):
        """The log's lines, each time stamp checked and taken off."""
        lines = []
        for line in read(self.path("keelpost.log")).decode().splitlines():
            stamped = re.fullmatch(r"\[[^\]]*[0-9]{1,2}:[0-9]{2}[^\]]*\] (.*)", line.rstrip())
            lines.append(("stamp", stamped.group(1)) if stamped else ("", line.rstrip()))
        return lines

    def test_stops_the_service_updates_starts_it_and_logs_each_step(self):
        def run_lines(output, status):
            return ([("stamp", "stopping OrvaneAppServer"),
                     ("", 'service control: stop "OrvaneAppServer"'),
                     ("stamp", "keelpost.exe -u")]
                    + [("", line) for line in output.decode().splitlines()]
                    + [("stamp", f"keelpost.exe -u ended with exit status {status}"),
                       ("stamp", "starting OrvaneAppServer"),
                       ("", 'service control: start "OrvaneAppServer"')])

        with Nginx(self.docroot):
            updated = self.run_batch()
        self.assertEqual(updated.returncode, 0, updated.stdout + updated.stderr)
        self.assertEqual(read(self.path("last/quorlan.jar")), PACKAGE)
        expected = run_lines(CHECKING + transfer_lines(), 0)
        self.assertEqual(self.log_lines(), expected)

        # No server: the stop line on standard error lands in the log, and the status is the
        # batch file's own. The service is started again all the same.
        write(self.path("last/quorlan.jar"), b"old package", PACKAGE_TIME - 3600)
        stopped = self.run_batch()
        self.assertEqual(stopped.returncode, 101, stopped.stdout + stopped.stderr)
        url = sandbox.ORIGIN + "/quorlan-2.4-latest.jar"
        lines = self.log_lines()
        self.assertEqual(lines[:len(expected)], expected)
        again = lines[len(expected):]
        self.assertEqual(again[:4] + again[5:], run_lines(b"running update...\n", 101))
        self.assertTrue(again[4][1].startswith(f"update check failed: no response for '{url}': "),
                        again[4])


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
        self.assertRegex(settings.findtext(TASK + "ExecutionTimeLimit"), r"^PT[1-9][0-9]*H$")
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
