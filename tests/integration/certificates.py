"""Certificates made at test time with OpenSSL: a self-signed one, and a CA
whose certificates a service trusts through SSL_CERT_FILE. Keys are P-256,
quick to make."""
import atexit
import functools
import os
import shutil
import subprocess
import tempfile

NEW_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


@functools.cache
def self_signed():
    """A certificate for 127.0.0.1 that nothing trusts, made once per run:
    (cert, key)."""
    directory = tempfile.mkdtemp(prefix="self-signed-")
    atexit.register(shutil.rmtree, directory, ignore_errors=True)
    cert, key = os.path.join(directory, "self-signed.pem"), os.path.join(directory, "self-signed.key")
    openssl("req", "-x509", *NEW_KEY, "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
            "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert)
    return cert, key


class CertificateAuthority:
    """A CA made at test time, and certificates for servers that it signs."""

    def __init__(self, workdir):
        self.dir = str(workdir)
        self.cert = os.path.join(self.dir, "ca.pem")
        self.key = os.path.join(self.dir, "ca.key")
        openssl("req", "-x509", *NEW_KEY, "-nodes", "-days", "2", "-subj", "/CN=Test Root",
                "-keyout", self.key, "-out", self.cert)

    def issue(self, name, subject, san=None):
        """A certificate with that subject and subject alternative names: (cert, key)."""
        key, csr, cert = (os.path.join(self.dir, f"{name}.{ext}") for ext in ("key", "csr", "pem"))
        openssl("req", "-new", *NEW_KEY, "-nodes", "-subj", subject, "-keyout", key, "-out", csr)
        ext = os.path.join(self.dir, f"{name}.ext")
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            if san:
                f.write(f"subjectAltName={san}\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-CAcreateserial", "-days", "2",
                "-extfile", ext, "-out", cert)
        return cert, key
