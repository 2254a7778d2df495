"""The build accepts only an https origin with a host name as the update server, only a
positive whole number of seconds as the stall limit, and only minisign Ed25519 public keys as the
keys that sign releases."""

import os
import subprocess
import unittest

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CHECK = os.path.join(os.environ["KEELPOST_SOURCE_DIR"], "cmake", "check_settings.cmake")


def check(setting, value, **others):
    settings = [f"-D{name}={v}" for name, v in others.items()]
    return subprocess.run([CMAKE, f"-D{setting}={value}", *settings, "-P", CHECK],
                          capture_output=True, text=True, timeout=60)


class SettingsTest(unittest.TestCase):
    def assertAccepted(self, setting, values, **others):
        for value in values:
            with self.subTest(setting=setting, value=value):
                result = check(setting, value, **others)
                self.assertEqual(result.returncode, 0, result.stderr)

    def assertRefused(self, setting, values, **others):
        for value in values:
            with self.subTest(setting=setting, value=value):
                result = check(setting, value, **others)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(setting, result.stderr)

    def test_origin(self):
        self.assertAccepted("KEELPOST_UPDATE_ORIGIN", (
            "https://updates.orvane.example", "https://localhost", "https://a-1.b2.example",
            "https://xn--bcher-kva.example"))
        self.assertRefused("KEELPOST_UPDATE_ORIGIN", (
            "", "http://updates.orvane.example", "https://updates.orvane.example/",
            "https://updates.orvane.example:443", "https://updates.orvane.example/x",
            "https://user@updates.orvane.example", "https://", "https://-a.example",
            "https://a..example", "https://10.0.0.1", "ftp://updates.orvane.example",
            "https://updates.orvane.example?q", "HTTPS://updates.orvane.example",
            "https://updates.orvane.example\nhttps://other.example"))

    def test_stall_seconds(self):
        self.assertAccepted("KEELPOST_STALL_SECONDS", ("1", "2", "300", "86400", "2147483"))
        self.assertRefused("KEELPOST_STALL_SECONDS", (
            "", "0", "-1", "+5", "0300", " 300", "1.5", "300s", "1e3", "0x10", "2147484",
            "9999999", "99999999999999999999", "3\n4", "ON"))

    def test_trusted_keys(self):
        # The keys of tests/data/minisign, as `minisign -G` writes them (a .pub file's 2nd line).
        a = "RWSMgbHd5RMTIqdTiK8rQdPp1k4W+odn+NxwseWmspG53GbAIZh683r8"
        b = "RWQMRU8gCMq4JZG0MUl5yxFZELiE8H7Nn+HuDK2xJ2j9THvZ4AlQK8uN"
        self.assertAccepted("KEELPOST_TRUSTED_KEYS", ("", a, f"{a};{b}", f"{b};{a};{a}"))
        self.assertRefused("KEELPOST_TRUSTED_KEYS", (
            "x", a[:-1], a + "A", f" {a}", f"{a} ;{b}", f"{a},{b}", f"{a} {b}", f"{a};",
            f";{a}", f"{a};;{b}", "RWU" + a[3:], "RWP" + a[3:], "RU" + a[2:],
            "rw" + a[2:], a[:-1] + "=", a[:20] + "-" + a[21:], a[:20] + "_" + a[21:],
            f"untrusted comment: minisign public key 221313E5DDB1818C\n{a}",
            "RUQiE7HdjoGxIgiAbTnlXv33Q2JOgkJAOc2KDNnqu6a2+zeBJJ42yz8rKVAcaTu1FBDXM9/k9HawYrd7r"
            "Am9sdp8gO6q/28TtQs="))

    def test_freshness_keys(self):
        # Keys of the same form, for the statement only: never one of the release keys (not
        # even the same Ed25519 key under another key id), and only beside release keys.
        a = "RWSMgbHd5RMTIqdTiK8rQdPp1k4W+odn+NxwseWmspG53GbAIZh683r8"
        b = "RWQMRU8gCMq4JZG0MUl5yxFZELiE8H7Nn+HuDK2xJ2j9THvZ4AlQK8uN"
        a_other_id = "RWSAAAAAAAAAAqdTiK8rQdPp1k4W+odn+NxwseWmspG53GbAIZh683r8"
        self.assertAccepted("KEELPOST_FRESHNESS_KEYS", ("", b), KEELPOST_TRUSTED_KEYS=a)
        self.assertAccepted("KEELPOST_FRESHNESS_KEYS", ("",), KEELPOST_TRUSTED_KEYS="")
        self.assertRefused("KEELPOST_FRESHNESS_KEYS", (a, f"{b};{a}", a_other_id, "x", f"{b};"),
                           KEELPOST_TRUSTED_KEYS=a)
        self.assertRefused("KEELPOST_FRESHNESS_KEYS", (b,), KEELPOST_TRUSTED_KEYS="")
        both = check("KEELPOST_FRESHNESS_KEYS", b, KEELPOST_TRUSTED_KEYS=f"{a};{b}")
        self.assertIn("is in KEELPOST_TRUSTED_KEYS too", " ".join(both.stderr.split()))


if __name__ == "__main__":
    unittest.main()
