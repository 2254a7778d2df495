"""The build accepts only an https origin with a host name as the update server."""

import os
import subprocess
import unittest

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CHECK = os.path.join(os.environ["KEELPOST_SOURCE_DIR"], "cmake", "check_origin.cmake")


def check(origin):
    return subprocess.run([CMAKE, f"-DKEELPOST_UPDATE_ORIGIN={origin}", "-P", CHECK],
                          capture_output=True, text=True, timeout=60)


class OriginSettingTest(unittest.TestCase):
    def test_accepted(self):
        for origin in ("https://updates.orvane.example", "https://localhost",
                       "https://a-1.b2.example", "https://xn--bcher-kva.example"):
            with self.subTest(origin=origin):
                result = check(origin)
                self.assertEqual(result.returncode, 0, result.stderr)

    def test_refused_with_a_message_naming_the_setting(self):
        for origin in ("", "http://updates.orvane.example", "https://updates.orvane.example/",
                       "https://updates.orvane.example:443", "https://updates.orvane.example/x",
                       "https://user@updates.orvane.example", "https://", "https://-a.example",
                       "https://a..example", "https://10.0.0.1", "ftp://updates.orvane.example",
                       "https://updates.orvane.example?q", "HTTPS://updates.orvane.example",
                       "https://updates.orvane.example\nhttps://other.example"):
            with self.subTest(origin=origin):
                result = check(origin)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("KEELPOST_UPDATE_ORIGIN", result.stderr)


if __name__ == "__main__":
    unittest.main()
