"""The command line: reads the description and the ones it uses, checks them
and writes <module>.h and <module>.cc; files whose text does not change are
left alone, so the build does not recompile them."""

import argparse
import os
import sys

from .check import check
from .emit_header import emit_header
from .emit_source import emit_source
from .model import DescError, Types
from .parse import load


def write_if_changed(path, text):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description='Generate the C++ classes of an ASN.1 module.')
    ap.add_argument('--desc', required=True, help='the module description')
    ap.add_argument('--search', default=None,
                    help='directory holding <module>/<module>.desc of the modules used')
    ap.add_argument('--out', help='output directory')
    ap.add_argument('--include-dir', default=None,
                    help='directory prefix under which the generated header is included '
                         '(default asn1/<module>)')
    ap.add_argument('--check', action='store_true', help='only verify the description')
    args = ap.parse_args(argv)
    search = args.search or os.path.dirname(os.path.dirname(os.path.abspath(args.desc)))
    try:
        mod, used = load(args.desc, search)
        types = Types([mod] + used)
        for m in used:
            check(m, types)
        check(mod, types)
        # Even --check emits: the emitters refuse a few shapes themselves.
        source = emit_source(mod, types, args.include_dir or 'asn1/' + mod.name)
        header = emit_header(mod)
    except DescError as err:
        sys.stderr.write('%s: %s\n' % (args.desc, err))
        return 1
    if args.check:
        return 0
    if not args.out:
        sys.stderr.write('--out is required unless --check is given\n')
        return 2
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, mod.name + '.h'), header)
    write_if_changed(os.path.join(args.out, mod.name + '.cc'), source)
    return 0
