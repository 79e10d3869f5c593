"""Runs the generator: python3 asn1/tools/asn1gen ..., or python3 -m asn1gen ...
with asn1/tools on the module path."""

import os
import sys

if not __package__:
    # Run as a directory: make the package importable by its name.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from asn1gen.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
