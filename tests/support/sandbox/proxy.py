"""An HTTP proxy on loopback that only tunnels."""

import socket
import struct

from .loopback import LoopbackServer


class ConnectProxy(LoopbackServer):
    """`cut_after`, when set, cuts the next tunnel (resets both ends) once that many bytes have
    gone from the server to the client: a download cut on the way, wherever the server is."""

    def __init__(self, port=3128):
        super().__init__(port)
        self.requests = []
        self.cut_after = None

    def _handle(self, client):
        self._tunnel(client)

    def _tunnel(self, client):
        with client:
            client.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                data = client.recv(4096)
                if not data:
                    return
                head += data
            self.requests.append(head)
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            if len(line) < 2 or line[0] != "CONNECT":
                client.sendall(b"HTTP/1.1 405 Only CONNECT\r\nContent-Length: 0\r\n\r\n")
                return
            _, _, port = line[1].rpartition(":")
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            except (OSError, ValueError):
                client.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                return
            with upstream:
                budget, self.cut_after = self.cut_after, None
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                client.settimeout(0.2)
                upstream.settimeout(0.2)
                ends = [client, upstream]
                open_ends = {client: True, upstream: True}
                while not self._stop.is_set() and all(open_ends.values()):
                    for src in ends:
                        dst = upstream if src is client else client
                        try:
                            data = src.recv(65536)
                        except socket.timeout:
                            continue
                        except OSError:
                            data = b""
                        if not data:
                            open_ends[src] = False
                            try:
                                dst.shutdown(socket.SHUT_WR)
                            except OSError:
                                pass
                            break
                        if src is upstream and budget is not None:
                            if len(data) >= budget:
                                dst.sendall(data[:budget])
                                _reset(client)
                                _reset(upstream)
                                return
                            budget -= len(data)
                        dst.sendall(data)


def _reset(sock):
    """Closes `sock` with a reset, as a connection that breaks does."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
