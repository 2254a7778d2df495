"""Proxies that ask for a sign-in, for process-level tests inside the sandbox's namespace.

    Squid(schemes, port=3128, users=USERS, realm=None, ntlm="fake")
        Debian's squid on 127.0.0.1:port while in its `with` block: it tunnels CONNECT requests
        (to the names that resolve to 127.0.0.1 in the namespace) for those who sign in with one
        of `schemes`, offered in that order: "negotiate" (a Kerberos service key of `realm`, a
        KerberosRealm), "ntlm" (squid's ntlm_fake_auth: the whole handshake, any account),
        "digest" (digest_file_auth) or "basic" (basic_ncsa_auth), both with `users`. With
        ntlm="users", NTLM goes through ntlm_helper.py instead, which gives a challenge that Samba's
        client takes too and accepts the names in `users`, whatever the password. No scheme:
        a proxy that asks for nothing. After the block, `.sign_ins()` lists what each request
        carried, as (method, target, status, scheme or None).

    KerberosRealm()
        A throwaway MIT Kerberos realm REALM with its KDC on 127.0.0.1:88 while in its `with`
        block: the user `keel` (password USERS["keel"]) and the proxy's service principal
        HTTP/proxy.test, whose key is in `.keytab`. `.kinit()` gets the user a ticket and
        returns the environment (KRB5_CONFIG, KRB5CCNAME) that finds it.

The files that the servers read are written into a fresh directory at test time; the accounts
are throwaway ones that exist only there.
"""

import atexit
import os
import pwd
import shutil
import subprocess
import tempfile
import urllib.parse

from sandbox.workdir import wait_port

USERS = {"keel": "right-word"}
HELPERS = "/usr/lib/squid"
SQUID_USER = "proxy"  # Debian's squid drops to this account: what it reads must be readable


def _require(path):
    if shutil.which(path) is None and not os.access(path, os.X_OK):
        raise RuntimeError(f"{path} is missing: run scripts/deps.sh")
    return path


def _readable_dir(prefix):
    # Not below the sandbox's own directory, which only root may enter.
    directory = tempfile.mkdtemp(prefix="keelpost-" + prefix)
    os.chmod(directory, 0o755)
    atexit.register(shutil.rmtree, directory, True)
    return directory


def _write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def _stop(proc):
    if proc is not None and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Squid:
    def __init__(self, schemes=(), port=3128, users=None, realm=None, ntlm="fake"):
        self.schemes = tuple(schemes)
        self.ntlm = ntlm
        self.port = port
        self.users = USERS if users is None else users
        self.realm = realm
        self.dir = _readable_dir("squid-")
        self.logs = os.path.join(self.dir, "logs")
        self.proc = None

    def _auth_lines(self):
        lines = []
        for scheme in self.schemes:
            if scheme == "negotiate":
                lines.append(f"auth_param negotiate program {HELPERS}/negotiate_kerberos_auth "
                             f"-k {self.realm.keytab} -s HTTP/proxy.test@{self.realm.REALM}")
            elif scheme == "ntlm" and self.ntlm == "users":
                helper = os.path.join(self.dir, "ntlm_helper.py")
                shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                         "ntlm_helper.py"), helper)
                os.chmod(helper, 0o644)
                lines.append(f"auth_param ntlm program /usr/bin/python3 {helper} "
                             + " ".join(self.users))
            elif scheme == "ntlm":
                lines.append(f"auth_param ntlm program {HELPERS}/ntlm_fake_auth")
            elif scheme == "digest":
                digest = _write(os.path.join(self.dir, "digest"),
                                "".join(f"{u}:{p}\n" for u, p in self.users.items()))
                lines += [f"auth_param digest program {HELPERS}/digest_file_auth {digest}",
                          "auth_param digest realm keelpost-test"]
            elif scheme == "basic":
                hashed = []
                for user, password in self.users.items():
                    result = subprocess.run(["openssl", "passwd", "-apr1", password],
                                            capture_output=True, check=True, text=True)
                    hashed.append(f"{user}:{result.stdout.strip()}\n")
                passwd = _write(os.path.join(self.dir, "passwd"), "".join(hashed))
                lines += [f"auth_param basic program {HELPERS}/basic_ncsa_auth {passwd}",
                          "auth_param basic realm keelpost-test"]
            else:
                raise ValueError(f"no such scheme: {scheme}")
        if lines:
            lines += ["acl signed proxy_auth REQUIRED", "http_access allow signed"]
        else:
            lines.append("http_access allow all")
        return lines

    def config(self):
        logs = self.logs
        return "\n".join([
            f"http_port 127.0.0.1:{self.port}",
            f"pid_filename {self.dir}/squid.pid",
            f"cache_log {logs}/cache.log",
            f"coredump_dir {logs}",
            # What each request carried, reduced to its scheme when read back (sign_ins()).
            "logformat signin %rm %ru %>Hs %{Proxy-Authorization}>h",
            f"access_log stdio:{logs}/sign_in.log signin",
            "cache deny all",
            "cache_mem 0",
            "shutdown_lifetime 0 seconds",
            "dns_nameservers 127.0.0.1",  # nothing answers: names come from /etc/hosts
            "acl tunnel_ports port 443 8443",
            "http_access deny CONNECT !tunnel_ports",
            *self._auth_lines(),
            "http_access deny all",
        ]) + "\n"

    def __enter__(self):
        _require("squid")
        os.mkdir(self.logs)
        account = pwd.getpwnam(SQUID_USER)
        os.chown(self.logs, account.pw_uid, account.pw_gid)
        config = _write(os.path.join(self.dir, "squid.conf"), self.config())
        env = dict(os.environ)
        if self.realm is not None:
            env["KRB5_CONFIG"] = self.realm.config
        self._stderr = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen(
            ["squid", "-N", "-f", config, "-n", f"keelpost{os.getpid()}x{self.port}"],
            stdout=subprocess.DEVNULL, stderr=self._stderr, env=env)
        try:
            wait_port(self.port, self.proc, timeout=30)
        except Exception as error:
            self.__exit__(None, None, None)
            with open(os.path.join(self.dir, "stderr"), encoding="utf-8", errors="replace") as f:
                raise RuntimeError(f"squid did not start: {f.read()[-2000:]}") from error
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        self._stderr.close()
        return False

    def sign_ins(self):
        """(method, target, status, scheme or None) for each request, in order; after the block."""
        found = []
        path = os.path.join(self.logs, "sign_in.log")
        if not os.path.exists(path):
            return found
        with open(path, encoding="utf-8") as f:
            for line in f:
                method, target, status, authorization = line.rstrip("\n").split(" ", 3)
                if method == "-":
                    continue  # a connection without a request: the check that squid listens
                scheme = None
                if authorization != "-":
                    scheme = urllib.parse.unquote(authorization).split(" ", 1)[0]
                found.append((method, target, int(status), scheme))
        return found


class KerberosRealm:
    REALM = "KEELPOST.TEST"
    PORT = 88

    def __init__(self):
        self.dir = _readable_dir("krb5-")
        self.config = os.path.join(self.dir, "krb5.conf")
        self.keytab = os.path.join(self.dir, "proxy.keytab")
        self.proc = None

    def _env(self):
        return dict(os.environ, KRB5_CONFIG=self.config,
                    KRB5_KDC_PROFILE=os.path.join(self.dir, "kdc.conf"))

    def _admin(self, query):
        subprocess.run(["kadmin.local", "-r", self.REALM, "-q", query], env=self._env(),
                       capture_output=True, check=True)

    def __enter__(self):
        for tool in ("kdb5_util", "kadmin.local", "krb5kdc", "kinit"):
            _require(tool)
        d = self.dir
        _write(self.config, f"""[libdefaults]
    default_realm = {self.REALM}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
[realms]
    {self.REALM} = {{
        kdc = 127.0.0.1:{self.PORT}
    }}
[domain_realm]
    proxy.test = {self.REALM}
""")
        _write(os.path.join(d, "kdc.conf"), f"""[kdcdefaults]
    kdc_listen = 127.0.0.1:{self.PORT}
    kdc_tcp_listen = 127.0.0.1:{self.PORT}
[realms]
    {self.REALM} = {{
        database_name = {d}/principal
        key_stash_file = {d}/stash
        acl_file = {d}/kadm5.acl
    }}
[logging]
    kdc = FILE:{d}/kdc.log
""", mode=0o600)
        subprocess.run(["kdb5_util", "create", "-s", "-r", self.REALM, "-P", "throwaway-master"],
                       env=self._env(), capture_output=True, check=True)
        self._admin(f"addprinc -pw {USERS['keel']} keel")
        self._admin("addprinc -randkey HTTP/proxy.test")
        self._admin(f"ktadd -k {self.keytab} HTTP/proxy.test")
        account = pwd.getpwnam(SQUID_USER)
        os.chown(self.keytab, account.pw_uid, account.pw_gid)
        os.chmod(self.keytab, 0o600)
        self.proc = subprocess.Popen(["krb5kdc", "-n"], env=self._env(),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_port(self.PORT, self.proc)
        except Exception:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        _stop(self.proc)
        return False

    def kinit(self, user="keel"):
        cache = os.path.join(self.dir, f"ccache-{user}")
        env = {"KRB5_CONFIG": self.config, "KRB5CCNAME": f"FILE:{cache}"}
        subprocess.run(["kinit", user], input=USERS[user].encode(), env=dict(os.environ, **env),
                       capture_output=True, check=True)
        return env
