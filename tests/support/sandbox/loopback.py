"""A threaded server on loopback that serves each accepted connection on a thread of its own."""

import socket
import threading


class LoopbackServer:
    """Listens on 127.0.0.1:port while in its `with` block; each accepted connection is served
    on a thread of its own by `_handle(sock)`."""

    def __init__(self, port):
        self.port = port
        self._stop = threading.Event()
        self._threads = []

    def __enter__(self):
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", self.port))
        self._listener.listen(16)
        self._listener.settimeout(0.2)
        accept = threading.Thread(target=self._accept_loop, daemon=True)
        accept.start()
        self._threads.append(accept)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in list(self._threads):
            thread.join(10)
        self._listener.close()
        return False

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._handle, args=(sock,), daemon=True)
            thread.start()
            self._threads.append(thread)
