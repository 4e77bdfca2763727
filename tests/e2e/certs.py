"""Certificates made by the real openssl, with the validity a test asks for.

    from certs import Openssl
    ssl = Openssl(workdir)
    path = ssl.certificate(cert_dir / "web.crt", "/CN=web", days_left=30)
    path = ssl.certificate(cert_dir / "old.crt", "/CN=old", start=..., end=..., issuer=ssl.ca())

`openssl ca -startdate -enddate` sets both bounds exactly, in the past too, which `req -x509`
cannot. Dates are datetime objects in UTC.
"""

import datetime
import os
import subprocess

UTC = datetime.timezone.utc


def stamp(when):
    return when.astimezone(UTC).strftime("%Y%m%d%H%M%SZ")


def openssl(*args, stdin=None):
    """Runs openssl; its standard output as bytes. A failure fails the test with openssl's text."""
    proc = subprocess.run(["openssl", *map(str, args)], input=stdin, capture_output=True)
    if proc.returncode != 0:
        raise AssertionError(f"openssl {' '.join(map(str, args))} failed:\n{proc.stderr.decode(errors='replace')}")
    return proc.stdout


class Openssl:
    """A scratch directory for keys, requests and the database of `openssl ca`."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "openssl")
        os.makedirs(os.path.join(self.dir, "new"), exist_ok=True)
        self.config = os.path.join(self.dir, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(f"""[ ca ]
default_ca = karvo_test_ca
[ karvo_test_ca ]
database = {self.dir}/index.txt
new_certs_dir = {self.dir}/new
serial = {self.dir}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[ anything ]
commonName = optional
organizationName = optional
countryName = optional
""")
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self._count = 0
        self._ca = None

    def _scratch(self, suffix):
        self._count += 1
        return os.path.join(self.dir, f"{self._count}{suffix}")

    def key(self, path=None):
        path = path or self._scratch(".key")
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)
        return path

    def ca(self):
        """A self-signed CA (CN "Test CA"): (certificate path, key path)."""
        if self._ca is None:
            key = self.key()
            crt = self._scratch(".crt")
            openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=Test CA", "-days", "3650", "-out", crt)
            self._ca = (crt, key)
        return self._ca

    def certificate(self, out, subject, start=None, end=None, days_left=None, san=None, issuer=None,
                    key=None, der=False):
        """Writes a certificate for `subject` to `out`: self-signed unless `issuer` (from ca()) is
        given; valid from `start` (default a day ago) to `end`, or to now plus `days_left` days and
        an hour (so the listing reads exactly that many whole days). Returns `out`."""
        now = datetime.datetime.now(UTC)
        start = start or now - datetime.timedelta(days=1)
        if end is None:
            end = now + datetime.timedelta(days=days_left if days_left is not None else 365, hours=1)
        key = key or self.key()
        csr = self._scratch(".csr")
        req = ["req", "-new", "-key", key, "-subj", subject, "-out", csr]
        if san:
            req += ["-addext", f"subjectAltName={san}"]
        openssl(*req)
        pem = self._scratch(".pem")
        args = ["ca", "-batch", "-config", self.config, "-notext", "-in", csr, "-out", pem,
                "-startdate", stamp(start), "-enddate", stamp(end)]
        if issuer:
            args += ["-cert", issuer[0], "-keyfile", issuer[1]]
        else:
            args += ["-selfsign", "-keyfile", key]
        openssl(*args)
        if der:
            openssl("x509", "-in", pem, "-outform", "DER", "-out", out)
        else:
            with open(pem, "rb") as src, open(out, "wb") as dst:
                dst.write(src.read())
        return out
