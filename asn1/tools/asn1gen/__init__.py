"""asn1gen: generates the C++ classes of one ASN.1 module from its description.

Usage:
  python3 asn1/tools/asn1gen --desc asn1/pkix1/pkix1.desc --search asn1 --out <dir>
  python3 asn1/tools/asn1gen --desc asn1/pkix1/pkix1.desc --search asn1 --check

The description format and where each concern lives are described in
asn1/tools/README.md. Standard library only. The output is <dir>/<module>.h
and <dir>/<module>.cc.
"""

from .cli import main

__all__ = ['main']
