"""A name server that never answers, for lookups that hang."""

import os
import socket
import subprocess
import tempfile

from .workdir import check, workdir


class SilentResolver:
    """While in its `with` block, the system resolver asks a name server on 127.0.0.1 that takes
    every query and answers none, and the names in `hidden` are no longer in /etc/hosts, so that
    looking them up hangs in the resolver's own timeouts and retries."""

    def __init__(self, hidden):
        self.hidden = set(hidden)
        self._sockets = []
        self._mounts = []

    def __enter__(self):
        try:
            for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                sock = socket.socket(socket.AF_INET, kind)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind(("127.0.0.1", 53))
                if kind == socket.SOCK_STREAM:
                    sock.listen(16)  # connections wait in the backlog, never accepted
                self._sockets.append(sock)
            directory = tempfile.mkdtemp(prefix="resolver-", dir=workdir())
            resolv_conf = os.path.join(directory, "resolv.conf")
            with open(resolv_conf, "w") as out:
                out.write("nameserver 127.0.0.1\n")
            hosts = os.path.join(directory, "hosts")
            with open("/etc/hosts", encoding="utf-8") as original, open(hosts, "w") as out:
                for line in original:
                    names = line.split("#", 1)[0].split()[1:]
                    if self.hidden.isdisjoint(names):
                        out.write(line)
            for source, target in ((resolv_conf, "/etc/resolv.conf"), (hosts, "/etc/hosts")):
                check(["mount", "--bind", source, target])
                self._mounts.append(target)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for target in reversed(self._mounts):
            subprocess.run(["umount", target], capture_output=True)
        self._mounts.clear()
        for sock in self._sockets:
            sock.close()
        self._sockets.clear()
        return False
