"""What Windows and its tools read of keelpost.exe: the version resource and the manifest.

Looked at twice, with binutils' objdump (the resource directory) and with pefile (the fields),
and held against the project version and what `keelpost.exe --version` prints under Wine.
Environment: KEELPOST_BIN (the .exe), KEELPOST_VERSION (the project version, such as 0.1.0),
and a Wine prefix in WINEPREFIX.
"""

import os
import re
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

EXE = os.environ["KEELPOST_BIN"]
VERSION = os.environ["KEELPOST_VERSION"]
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump") or "x86_64-w64-mingw32-objdump"

ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WINDOWS_SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def four_part(version):
    parts = [int(p) for p in version.split(".")]
    return tuple(parts + [0] * (4 - len(parts)))


class Identity(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def resource(self, type_name):
        """The data of the one resource of that type (its first name, first language)."""
        wanted = pefile.RESOURCE_TYPE[type_name]
        entries = [e for e in self.pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == wanted]
        self.assertEqual(len(entries), 1, type_name)
        names = entries[0].directory.entries
        self.assertEqual(len(names), 1, type_name)
        data = names[0].directory.entries[0].data.struct
        return names[0].id, self.pe.get_data(data.OffsetToData, data.Size)

    def test_objdump_lists_a_version_resource_and_a_manifest(self):
        dump = subprocess.run([OBJDUMP, "-p", EXE], capture_output=True, text=True, check=True)
        directory = dump.stdout[dump.stdout.index("The .rsrc Resource Directory section:"):]
        # The type table's entries stand three spaces in: 0x10 is RT_VERSION, 0x18 RT_MANIFEST.
        types = re.findall(r"^[0-9a-f]+   Entry: ID: 0x([0-9a-f]+),", directory, re.MULTILINE)
        self.assertEqual(sorted(int(t, 16) for t in types), [0x10, 0x18])

    def test_version_resource(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                   fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
        product = (fixed.ProductVersionMS >> 16, fixed.ProductVersionMS & 0xFFFF,
                   fixed.ProductVersionLS >> 16, fixed.ProductVersionLS & 0xFFFF)
        self.assertEqual(numbers, four_part(VERSION))
        self.assertEqual(product, four_part(VERSION))
        self.assertEqual(fixed.FileType, 1)  # VFT_APP

        strings = {}
        for info in self.pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
        text = ".".join(str(n) for n in four_part(VERSION))
        self.assertEqual(strings, {
            # This build trusts no keys (the release kit's test holds a build that does).
            "Comments": "Built without trusted keys: installs files without checking a signature",
            # What inventory tools and AppLocker's publisher rules show as the publisher.
            "CompanyName": "The keelpost developers",
            "FileDescription": "Orvane Appserver update tool",
            "FileVersion": text,
            "InternalName": "keelpost",
            "LegalCopyright": "Copyright (C) The keelpost developers",
            "OriginalFilename": "keelpost.exe",
            "ProductName": "keelpost",
            "ProductVersion": text,
        })

    def test_manifest(self):
        # Name 1: the manifest Windows applies when it creates the process.
        name, data = self.resource("RT_MANIFEST")
        self.assertEqual(name, 1)
        root = ElementTree.fromstring(data)
        self.assertEqual(root.tag, ASM_V1 + "assembly")
        levels = root.findall(f".//{ASM_V3}requestedExecutionLevel")
        self.assertEqual([(e.get("level"), e.get("uiAccess")) for e in levels],
                         [("asInvoker", "false")])
        supported = {e.get("Id") for e in root.findall(f".//{COMPATIBILITY}supportedOS")}
        self.assertEqual(supported, SUPPORTED_OS)
        long_paths = root.findall(f".//{WINDOWS_SETTINGS_2016}longPathAware")
        self.assertEqual([e.text for e in long_paths], ["true"])

    def test_version_option_agrees(self):
        result = subprocess.run(["wine", EXE, "--version"], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120)
        self.assertEqual(result.stdout, f"keelpost {VERSION}\n".encode())
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
