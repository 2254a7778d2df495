"""Certificates made at test time: a test CA that the namespace trusts, one that nothing trusts,
and server certificates signed by either."""

import os
from collections import namedtuple

from .workdir import check, workdir

CertPair = namedtuple("CertPair", "cert key")

_certs = {}


def _new_ca(name):
    directory = os.path.join(workdir(), name)
    os.makedirs(directory, exist_ok=True)
    pair = CertPair(os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key"))
    check(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
           "ec_paramgen_curve:P-256", "-nodes", "-keyout", pair.key, "-out", pair.cert,
           "-subj", f"/CN=keelpost {name}", "-days", "30"])
    return pair


def trusted_ca():
    """The CA that enter_namespace() adds to the system trust store."""
    if "ca" not in _certs:
        _certs["ca"] = _new_ca("test-ca")
    return _certs["ca"]


def _untrusted_ca():
    if "untrusted-ca" not in _certs:
        _certs["untrusted-ca"] = _new_ca("untrusted-ca")
    return _certs["untrusted-ca"]


def _issue(host, ca, days, label):
    key = (label, host)
    if key in _certs:
        return _certs[key]
    directory = os.path.join(workdir(), f"{label}-{host}")
    os.makedirs(directory, exist_ok=True)
    pair = CertPair(os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem"))
    csr = os.path.join(directory, "req.csr")
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as out:
        out.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    check(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", pair.key, "-out", csr, "-subj", f"/CN={host}"])
    # A negative validity puts notAfter in the past: an expired certificate.
    check(["openssl", "x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key,
           "-CAcreateserial", "-out", pair.cert, "-days", str(days), "-extfile", ext])
    _certs[key] = pair
    return pair


def cert_for(host):
    return _issue(host, trusted_ca(), 30, "trusted")


def untrusted_cert(host):
    return _issue(host, _untrusted_ca(), 30, "untrusted")


def expired_cert(host):
    return _issue(host, trusted_ca(), -1, "expired")
