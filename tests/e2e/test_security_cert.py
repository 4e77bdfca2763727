"""`karvo security cert`: certificates that the real openssl accepts byte for byte, written so that
a key never sits in a readable file, and the listing of a certificate directory."""

import base64
import datetime
import hashlib
import os
import re
import shutil
import stat
import unittest

from certs import UTC, Openssl, openssl
from harness import KARVO, KarvoTestCase, require_sandbox

CERT_MAKER = os.environ.get("KARVO_CERT_MAKER") or os.path.join(
    os.path.dirname(os.path.abspath(KARVO)), "tests", "tools", "cert_maker")
RULE = "─" * 60


def pem_body(path):
    with open(path) as f:
        lines = f.read().splitlines()
    return base64.b64decode("".join(l for l in lines if not l.startswith("-----")))


class CertCase(KarvoTestCase):
    def setUp(self):
        super().setUp()
        self.certs = os.path.join(self.env.config_home, "karvo", "certs")

    def cert(self, name):
        return os.path.join(self.certs, name)

    def generate(self, *args, umask=None, status=0, env=None):
        argv = [KARVO, "security", "cert", "generate", *args]
        if umask is not None:
            argv = ["sh", "-c", f'umask {umask:03o} && exec "$@"', "sh", *argv]
        r = self.env.run_command(argv, env=env)
        self.assert_status(r, status)
        return r

    def text(self, path):
        return openssl("x509", "-in", path, "-noout", "-text").decode()


class Generation(CertCase):
    def test_the_certificate_and_key_as_openssl_reads_them(self):
        r = self.generate("web", "-s", "a.example", "-s", "10.0.0.5", "-s", "::1", "-s", "localhost")
        self.assertEqual(r.stdout, "Certificate generated\n  Common Name: web\n"
                                   "  SANs: a.example, 10.0.0.5, ::1, localhost\n  Valid for: 365 days\n"
                                   f"  Certificate: {self.cert('web.crt')}\n  Private Key: {self.cert('web.key')}\n")
        self.assertIn("Generating self-signed certificate for web", r.stderr)
        self.assertIn(f"Certificate generated: {self.cert('web.crt')}", r.stderr)
        crt, key = self.cert("web.crt"), self.cert("web.key")

        text = self.text(crt)
        self.assertIn("Version: 3 (0x2)", text)
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertIn("Subject: CN = web, O = LUNOR/VAREK Network, C = US\n", text)
        self.assertIn("Issuer: CN = web, O = LUNOR/VAREK Network, C = US\n", text)
        self.assertIn("NIST CURVE: P-256", text)
        self.assertRegex(text, r"Not Before: \w+ +\d+ 00:00:00 \d{4} GMT")
        self.assertRegex(text, r"Not After : \w+ +\d+ 00:00:00 \d{4} GMT")
        extensions = text.split("X509v3 extensions:\n")[1].split("Signature Algorithm")[0]
        self.assertEqual(re.findall(r"^ {12}(\S.*?):", extensions, re.M), ["X509v3 Subject Alternative Name"])
        self.assertNotIn("critical", extensions)
        self.assertEqual(
            openssl("x509", "-in", crt, "-noout", "-ext", "subjectAltName").decode().splitlines()[1].strip(),
            "DNS:a.example, IP Address:10.0.0.5, IP Address:0:0:0:0:0:0:0:1, DNS:localhost, DNS:localhost, "
            "IP Address:127.0.0.1")

        asn1 = openssl("asn1parse", "-in", crt).decode()
        self.assertEqual(asn1.count("UTF8STRING"), 6)  # CN, O, C in subject and issuer
        self.assertNotIn("PRINTABLESTRING", asn1)
        self.assertEqual(openssl("verify", "-x509_strict", "-CAfile", crt, crt).decode(), f"{crt}: OK\n")
        self.assertEqual(asn1.count("UTCTIME"), 2)
        self.generate("far", "-d", "9000")  # past 2049: GeneralizedTime, as RFC 5280 asks
        far = openssl("asn1parse", "-in", self.cert("far.crt")).decode()
        self.assertEqual((far.count("UTCTIME"), far.count("GENERALIZEDTIME")), (1, 1))

        # The key: PKCS#8 of 138 bytes, valid, and the certificate's own.
        with open(key) as f:
            self.assertTrue(f.read().startswith("-----BEGIN PRIVATE KEY-----\n"))
        self.assertEqual(len(pem_body(key)), 138)
        self.assertIn(b"valid", openssl("pkey", "-in", key, "-check", "-noout"))
        self.assertEqual(openssl("pkey", "-in", key, "-pubout"), openssl("x509", "-in", crt, "-noout", "-pubkey"))
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        # The serial: the first 20 bytes of SHA-256 over the public point, top bit cleared.
        point = openssl("x509", "-in", crt, "-noout", "-pubkey")
        point = openssl("pkey", "-pubin", "-outform", "DER", stdin=point)[-65:]
        digest = bytearray(hashlib.sha256(point).digest()[:20])
        digest[0] &= 0x7F
        serial = openssl("x509", "-in", crt, "-noout", "-serial").decode().strip().split("=")[1]
        self.assertEqual(int(serial, 16), int.from_bytes(digest, "big"))

        # PEM as RFC 7468 writes it: 64-character lines, every line ended by a line feed.
        with open(crt, "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"-----END CERTIFICATE-----\n"))
        self.assertNotIn(b"\r", data)
        self.assertTrue(all(len(l) <= 64 for l in data.splitlines()))

    def test_a_san_text_never_adds_names_of_its_own(self):
        self.generate("web", "-s", "a.example,IP:1.2.3.4", "-s", "010.0.0.1", "-s", "[::1]", "-s", "fe80::1%eth0",
                      "-s", " 10.0.0.1")
        der = openssl("x509", "-in", self.cert("web.crt"), "-outform", "DER")
        names = openssl("asn1parse", "-inform", "DER", "-strparse", str(self.san_offset(der)), stdin=der).decode()
        self.assertEqual(re.findall(r"cont \[ (\d) \]", names), ["2", "2", "2", "2", "2", "2", "7"])
        self.assertEqual(
            openssl("x509", "-in", self.cert("web.crt"), "-noout", "-ext", "subjectAltName").decode().splitlines()[1]
            .strip(),
            "DNS:a.example,IP:1.2.3.4, DNS:010.0.0.1, DNS:[::1], DNS:fe80::1%eth0, DNS: 10.0.0.1, DNS:localhost, "
            "IP Address:127.0.0.1")

    @staticmethod
    def san_offset(der):
        """Where the subjectAltName's OCTET STRING starts in the DER."""
        listing = openssl("asn1parse", "-inform", "DER", stdin=der).decode().splitlines()
        for i, line in enumerate(listing):
            if "X509v3 Subject Alternative Name" in line:
                return int(listing[i + 1].split(":")[0])
        raise AssertionError("no subjectAltName")

    def test_failures_write_no_file(self):
        cases = [
            (["web", "-d", "3000000"], "Error: Failed to generate certificate: a validity of 3000000 days ends after "
                                       "the year 9999\n", False),
            (["web", "-s", "bücher.example"], "Error: Invalid DNS name: Invalid IA5String: 'bücher.example'\n", True),
            (["a/b"], "Error: Invalid common name: it must not contain '/'\n", False),
            ([""], "Error: Invalid common name: it must not be empty\n", False),
            (["a\nb"], "Error: Invalid common name: it must not contain control characters\n", False),
        ]
        for args, message, dir_made in cases:
            with self.subTest(args=args):
                shutil.rmtree(self.certs, ignore_errors=True)
                r = self.generate(*args, status=1)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.endswith(message), r.stderr)
                self.assertEqual(os.path.isdir(self.certs), dir_made)
                if dir_made:
                    self.assertEqual(os.listdir(self.certs), [])
        r = self.env.run("security", "cert", "delete", "a/b")
        self.assert_status(r, 1)
        self.assertIn("Invalid common name", r.stderr)
        for days in ("-1", "1.5", "4294967296"):
            r = self.env.run("security", "cert", "generate", "web", "-d", days)
            self.assert_status(r, 2)

    def test_regenerating_never_writes_through_the_old_key_file(self):
        for umask in (0o022, 0o077):
            with self.subTest(umask=oct(umask)):
                shutil.rmtree(self.certs, ignore_errors=True)
                self.generate("web", "-s", "a.example", umask=umask)
                crt, key = self.cert("web.crt"), self.cert("web.key")
                self.assertEqual(stat.S_IMODE(os.stat(crt).st_mode), 0o666 & ~umask)
                self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                os.chmod(key, 0o644)
                os.chmod(crt, 0o640)
                old_link = os.path.join(self.env.root, f"old-{umask:o}.key")
                os.link(key, old_link)
                with open(key, "rb") as f:
                    old_key = f.read()

                self.generate("web", umask=umask)
                self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(crt).st_mode), 0o640)  # an existing certificate keeps its mode
                with open(old_link, "rb") as f:
                    self.assertEqual(f.read(), old_key)
                with open(key, "rb") as f:
                    self.assertNotEqual(f.read(), old_key)
                self.assertEqual(openssl("pkey", "-in", key, "-pubout"),
                                 openssl("x509", "-in", crt, "-noout", "-pubkey"))
                self.assertEqual(sorted(os.listdir(self.certs)), ["web.crt", "web.key"])

    def test_renew_and_delete(self):
        self.generate("web", "-s", "a.example", "-d", "30")
        before = datetime.datetime.now(UTC)
        r = self.env.run("security", "cert", "renew", "web")
        after = datetime.datetime.now(UTC)
        self.assert_status(r, 0)
        dates = {(t + datetime.timedelta(days=365)).strftime("%Y-%m-%d") for t in (before, after)}
        self.assertIn(r.stdout, {f"Certificate renewed\n  Valid until: {d}\n" for d in dates})
        self.assertEqual(
            openssl("x509", "-in", self.cert("web.crt"), "-noout", "-ext", "subjectAltName").decode().splitlines()[1]
            .strip(), "DNS:localhost, IP Address:127.0.0.1")

        r = self.env.run("security", "cert", "renew", "fresh", "-s", "b.example")
        self.assert_status(r, 0)
        self.assertTrue(os.path.exists(self.cert("fresh.key")))

        os.remove(self.cert("fresh.crt"))
        for name in ("web", "fresh", "never"):
            with self.subTest(name=name):
                r = self.env.run("security", "cert", "delete", name)
                self.assert_status(r, 0)
                self.assertEqual(r.stdout, f"Certificate '{name}' deleted\n")
        self.assertEqual(os.listdir(self.certs), [])

    def test_libcrypto_that_cannot_be_loaded_is_the_operations_error(self):
        lib = os.path.join(self.env.root, "badlib")
        os.makedirs(lib)
        open(os.path.join(lib, "libcrypto.so.3"), "w").close()
        env = {"LD_LIBRARY_PATH": lib}
        r = self.env.run("--version", env=env)
        self.assert_status(r, 0)
        r = self.env.run("security", "cert", "generate", "web", env=env)
        self.assert_status(r, 1)
        self.assertRegex(r.stderr, r"Error: Failed to generate key pair: cannot load libcrypto\.so\.3: .+\n")
        self.assertEqual(os.listdir(self.certs), [])

    def test_karvo_needs_only_libc_and_libm(self):
        # libcrypto is opened at first use; linked, it would slow every start of karvo.
        r = self.env.run_command(["readelf", "-d", KARVO])
        self.assert_status(r, 0)
        needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", r.stdout))
        self.assertEqual([n for n in needed if not n.startswith("ld-linux")], ["libc.so.6", "libm.so.6"])

    def test_the_certificate_directory(self):
        self.env.write(".config/elsewhere/.keep", "")
        for xdg, where in [("relative/dir", os.path.join(self.env.home, ".config")),
                           (os.path.join(self.env.home, "xdg"), os.path.join(self.env.home, "xdg"))]:
            with self.subTest(xdg=xdg):
                r = self.env.run("security", "cert", "generate", "web", env={"XDG_CONFIG_HOME": xdg})
                self.assert_status(r, 0)
                self.assertIn(f"  Certificate: {where}/karvo/certs/web.crt\n", r.stdout)


class Listing(CertCase):
    def setUp(self):
        super().setUp()
        os.makedirs(self.certs)
        self.ssl = Openssl(self.env.root)

    def listing(self, env=None):
        r = self.env.run("security", "cert", "list", "--json", env=env)
        self.assert_status(r, 0)
        return {os.path.basename(c["cert_path"]): c for c in r.json()}, r

    def test_an_empty_or_missing_directory(self):
        for args, out in ((["list"], "No certificates found\n"), (["list", "--json"], "[]\n")):
            r = self.env.run("security", "cert", *args)
            self.assert_status(r, 0)
            self.assertEqual((r.stdout, r.stderr), (out, ""))
        os.rmdir(self.certs)
        r = self.env.run("security", "cert", "list", "--json")
        self.assertEqual((r.status, r.stdout), (0, "[]\n"))

        os.makedirs(os.path.dirname(self.certs), exist_ok=True)
        open(self.certs, "w").close()
        r = self.env.run("security", "cert", "list", "--json")
        self.assert_status(r, 1)
        self.assertEqual(r.stdout, "")
        self.assertEqual(r.stderr, "Error: Failed to read cert directory: Not a directory (os error 20)\n")

    def test_what_each_file_gives(self):
        ssl, c = self.ssl, self.cert
        now = datetime.datetime.now(UTC).replace(microsecond=0)
        start, end = now - datetime.timedelta(days=10), now + datetime.timedelta(days=20, hours=1)
        ssl.certificate(c("a.crt"), "/CN=alpha/O=Org", start=start, end=end,
                        san="DNS:localhost,IP:127.0.0.1,IP:::1,email:x@example.org,URI:http://x")
        ssl.certificate(c("signed.crt"), "/CN=leaf", issuer=ssl.ca(), days_left=5)
        # A chain: the first certificate counts.
        ssl.certificate(os.path.join(self.env.root, "second.pem"), "/CN=second")
        ssl.certificate(os.path.join(self.env.root, "first.pem"), "/CN=first")
        with open(c("chain.pem"), "wb") as out:
            for name in ("first.pem", "second.pem"):
                with open(os.path.join(self.env.root, name), "rb") as f:
                    out.write(f.read())
        ssl.certificate(c("noname.pem"), "/O=Only Org")
        for kind in ("printable", "bmp", "two-cn", "bmp-then-utf8", "two-san"):
            r = self.env.run_command([CERT_MAKER, kind, c(f"{kind}.pem")])
            self.assert_status(r, 0)
        # Passed over without a word.
        for name in ("c.CRT", "d.crt.bak", ".crt", "e.key", "f.der", "g.Pem"):
            ssl.certificate(c(name), "/CN=skipped")
        # Left out with one warning each.
        key = ssl.key()
        with open(c("key-first.pem"), "wb") as out:
            for path in (key, c("a.crt")):
                with open(path, "rb") as f:
                    out.write(f.read())
        ssl.certificate(c("raw.crt"), "/CN=raw", der=True)
        os.mkfifo(c("pipe.pem"))
        os.mkdir(c("folder.crt"))
        with open(c("big.pem"), "wb") as f:
            f.write(b"x" * (1 << 20 + 1))

        records, r = self.listing()
        self.assertEqual(sorted(records), sorted(["a.crt", "signed.crt", "chain.pem", "noname.pem", "printable.pem",
                                                  "bmp.pem", "two-cn.pem", "bmp-then-utf8.pem", "two-san.pem"]))
        a = records["a.crt"]
        self.assertEqual(list(a), ["common_name", "san", "issuer", "not_before", "not_after", "days_until_expiry",
                                   "is_expired", "is_self_signed", "cert_path", "key_path"])
        self.assertEqual(a, {
            "common_name": "alpha", "san": ["localhost", "127.0.0.1"], "issuer": "alpha",
            "not_before": start.strftime("%Y-%m-%dT%H:%M:%SZ"), "not_after": end.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "days_until_expiry": 20, "is_expired": False, "is_self_signed": True,
            "cert_path": c("a.crt"), "key_path": c("a.key")})
        self.assertEqual((records["signed.crt"]["issuer"], records["signed.crt"]["is_self_signed"]), ("Test CA", False))
        self.assertEqual(records["signed.crt"]["days_until_expiry"], 5)
        self.assertEqual(records["chain.pem"]["common_name"], "first")
        self.assertEqual(records["chain.pem"]["key_path"], c("chain.key"))
        names = {k: (v["common_name"], v["issuer"]) for k, v in records.items()}
        self.assertEqual(names["noname.pem"], ("unknown", "unknown"))
        self.assertEqual(names["printable.pem"], ("printable", "printable"))
        self.assertEqual(names["bmp.pem"], ("unknown", "unknown"))
        self.assertEqual(names["two-cn.pem"], ("first", "first"))
        self.assertEqual(names["bmp-then-utf8.pem"], ("unknown", "unknown"))
        self.assertEqual(records["two-san.pem"]["san"], [])

        warnings = [l for l in r.stderr.splitlines() if "WARN" in l]
        self.assertEqual(len(warnings), 5, r.stderr)
        expected = {
            "key-first.pem": "Failed to parse certificate: ",
            "raw.crt": "Failed to parse PEM: ",
            "pipe.pem": "Failed to read certificate: not a regular file (a named pipe)",
            "folder.crt": "Failed to read certificate: Is a directory (os error 21)",
            "big.pem": "Failed to read certificate: file is larger than 1048576 bytes",
        }
        for name, text in expected.items():
            self.assertTrue(any(f"Failed to parse certificate {c(name)}: {text}" in w for w in warnings),
                            f"{name}: {r.stderr}")

    def test_the_text_listing_and_its_colours(self):
        now = datetime.datetime.now(UTC)
        self.ssl.certificate(self.cert("soon.crt"), "/CN=soon", days_left=7, san="DNS:a.example,IP:10.0.0.1")
        self.ssl.certificate(self.cert("gone.crt"), "/CN=gone", start=now - datetime.timedelta(days=40),
                             end=now - datetime.timedelta(days=3, hours=1), issuer=self.ssl.ca())
        for days in (8, 30, 31):
            self.ssl.certificate(self.cert(f"d{days}.crt"), f"/CN=d{days}", days_left=days)
        r = self.env.run("security", "cert", "list")
        self.assert_status(r, 0)
        self.assertTrue(r.stdout.startswith(f"Certificates\n{RULE}\n\n"), r.stdout)
        blocks = {b.splitlines()[0]: b.rstrip("\n") for b in r.stdout.split("\n\n")[1:]}
        day = lambda d: d.strftime("%Y-%m-%d")
        self.assertEqual(blocks["soon"], "soon\n  Issuer: soon\n  SANs: a.example, 10.0.0.1\n"
                                         f"  Valid: {day(now - datetime.timedelta(days=1))} to "
                                         f"{day(now + datetime.timedelta(days=7, hours=1))}\n"
                                         "  Status: Expires in 7 days\n  (self-signed)")
        self.assertEqual(blocks["gone"].splitlines()[1:3], ["  Issuer: Test CA", "  SANs: "])
        self.assertEqual(blocks["gone"].splitlines()[4], "  Status: EXPIRED 3 days ago")
        self.assertEqual(len(blocks["gone"].splitlines()), 5)
        self.assertTrue(r.stdout.endswith("(self-signed)\n") or r.stdout.endswith("days ago\n"))

        r = self.env.run("security", "cert", "list", env={"CLICOLOR_FORCE": "1"})
        styled = {b.splitlines()[0]: b for b in r.stdout.split("\n\n")[1:]}
        self.assertTrue(r.stdout.startswith("\x1b[36m\x1b[1mCertificates\x1b[0m\n\x1b[2m" + RULE + "\x1b[0m\n"))
        status = {k: v.splitlines()[4] for k, v in styled.items()}
        self.assertEqual(status["\x1b[1msoon\x1b[0m"], "  Status: \x1b[31mExpires in 7 days\x1b[0m")
        self.assertEqual(status["\x1b[1md8\x1b[0m"], "  Status: \x1b[33mExpires in 8 days\x1b[0m")
        self.assertEqual(status["\x1b[1md30\x1b[0m"], "  Status: \x1b[33mExpires in 30 days\x1b[0m")
        self.assertEqual(status["\x1b[1md31\x1b[0m"], "  Status: \x1b[32mExpires in 31 days\x1b[0m")
        self.assertEqual(status["\x1b[1mgone\x1b[0m"], "  Status: \x1b[31m\x1b[1mEXPIRED 3 days ago\x1b[0m")
        self.assertEqual(styled["\x1b[1msoon\x1b[0m"].splitlines()[5], "  \x1b[2m(self-signed)\x1b[0m")

    def test_a_path_that_is_not_utf8_refuses_the_json(self):
        config = os.path.join(self.env.root, "conf\udcff")  # the byte 0xff, as os.fsdecode gives it
        os.makedirs(os.path.join(config, "karvo", "certs"))
        self.ssl.certificate(os.path.join(config, "karvo", "certs", "web.crt"), "/CN=web")
        r = self.env.run("security", "cert", "list", "--json", env={"XDG_CONFIG_HOME": config})
        self.assert_status(r, 0)
        self.assertEqual(r.stdout, '{"error":"path contains invalid UTF-8 characters"}\n')
        r = self.env.run("security", "cert", "list", env={"XDG_CONFIG_HOME": config})
        self.assert_status(r, 0)
        self.assertIn("\nweb\n", r.stdout)

    def test_without_any_configuration_directory_etc_karvo_holds_them(self):
        require_sandbox(self)
        etc = self.env.system_path("/etc/karvo")
        os.makedirs(os.path.join(etc, "certs"))
        self.ssl.certificate(os.path.join(etc, "certs", "host.crt"), "/CN=host")
        # A user without a password entry, HOME or XDG_CONFIG_HOME.
        r = self.env.run_command(["setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", KARVO,
                                  "security", "cert", "list", "--json"],
                                 env={"HOME": None, "XDG_CONFIG_HOME": None}, sandbox=True, cwd="/")
        self.assert_status(r, 0)
        self.assertEqual([c["cert_path"] for c in r.json()], ["/etc/karvo/certs/host.crt"])


if __name__ == "__main__":
    unittest.main()
