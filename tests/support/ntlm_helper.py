"""An NTLM helper for squid (its helper protocol: "YR"/"KK" in, "TT"/"OK"/"NA" out) that runs the
whole handshake with a well-formed challenge and accepts the user names given as arguments,
whatever the password.

squid's own ntlm_fake_auth (5.7) leaves the offset of its challenge's target name unset, which
libcurl's NTLM overlooks and Samba's ntlm_auth (Wine's NTLM) refuses; this one gives what a
Windows server gives: a Unicode target name and the target information of NTLMv2.

    python3 ntlm_helper.py USER...
"""

import base64
import os
import struct
import sys

SIGNATURE = b"NTLMSSP\0"
UNICODE, REQUEST_TARGET, NTLM, ALWAYS_SIGN = 0x1, 0x4, 0x200, 0x8000
TARGET_TYPE_DOMAIN, EXTENDED_SECURITY, TARGET_INFO = 0x10000, 0x80000, 0x800000
KEY_128, KEY_56 = 0x20000000, 0x80000000
DOMAIN = "KEELPOST".encode("utf-16-le")
COMPUTER = "PROXY".encode("utf-16-le")


def challenge():
    flags = (UNICODE | REQUEST_TARGET | NTLM | ALWAYS_SIGN | TARGET_TYPE_DOMAIN
             | EXTENDED_SECURITY | TARGET_INFO | KEY_128 | KEY_56)
    info = (struct.pack("<HH", 2, len(DOMAIN)) + DOMAIN      # MsvAvNbDomainName
            + struct.pack("<HH", 1, len(COMPUTER)) + COMPUTER  # MsvAvNbComputerName
            + struct.pack("<HH", 0, 0))                       # MsvAvEOL
    head = 48
    return (SIGNATURE + struct.pack("<I", 2)
            + struct.pack("<HHI", len(DOMAIN), len(DOMAIN), head)
            + struct.pack("<I", flags) + os.urandom(8) + bytes(8)
            + struct.pack("<HHI", len(info), len(info), head + len(DOMAIN))
            + DOMAIN + info)


def user_of(authenticate):
    """The user name of an NTLM AUTHENTICATE message, or None when it is none."""
    if len(authenticate) < 64 or not authenticate.startswith(SIGNATURE):
        return None
    if struct.unpack_from("<I", authenticate, 8)[0] != 3:
        return None
    length, _, offset = struct.unpack_from("<HHI", authenticate, 36)
    flags = struct.unpack_from("<I", authenticate, 60)[0]
    raw = authenticate[offset:offset + length]
    return raw.decode("utf-16-le" if flags & UNICODE else "latin-1", errors="replace")


def main(accepted):
    for line in sys.stdin:
        request, _, token = line.strip().partition(" ")
        if request == "YR":
            reply = "TT " + base64.b64encode(challenge()).decode()
        elif request == "KK":
            try:
                user = user_of(base64.b64decode(token))
            except ValueError:
                user = None
            reply = f"OK user={user}" if user in accepted else "NA unknown user"
        else:
            reply = "BH unexpected request"
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main(set(sys.argv[1:]))
