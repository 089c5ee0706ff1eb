"""Keys and certificates, made fresh for each run."""

import datetime
import functools

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import (
    Encoding,
    NoEncryption,
    PrivateFormat,
    PublicFormat,
)

from .harness import tool, write


@functools.cache
def rsa_key(label, bits=2048):
    """The same key for the same label, since making one is slow."""
    return rsa.generate_private_key(65537, bits)


def private_bytes(key, encoding=Encoding.DER, form=PrivateFormat.PKCS8):
    return key.private_bytes(encoding, form, NoEncryption())


def public_bytes(key, form=PublicFormat.SubjectPublicKeyInfo):
    return key.public_key().public_bytes(Encoding.DER, form)


class Identity:
    """A key with its certificate, in the files LABEL.key and LABEL.pem."""

    def __init__(self, label, issuer=None, *, ca=False, expired=False, subject=None):
        self.key = rsa_key(label)
        if subject is None:
            subject = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, label)])
        self.subject = subject
        issuer = issuer or self
        self.certificate = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer.subject)
            .public_key(self.key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(datetime.datetime(2001, 1, 1))
            .not_valid_after(datetime.datetime(2002 if expired else 2200, 1, 1))
            .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
            .sign(issuer.key, hashes.SHA256())
        )
        self.der = self.certificate.public_bytes(Encoding.DER)
        self.key_file = write(f"{label}.key", private_bytes(self.key, Encoding.PEM))
        self.pem = write(f"{label}.pem", self.certificate.public_bytes(Encoding.PEM))

    def trusted_in(self, directory):
        write(f"{directory}/{self.pem.name}", self.pem.read_bytes())
        tool("openssl", "rehash", directory)
        return directory
