#!/usr/bin/env python3
"""The description errors of the ASN.1 module generator.

Usage: asn1gen_errors_test.py [GENERATOR] [unittest options]

GENERATOR is the generator as the build runs it (default: asn1/tools/asn1gen
of this tree). Each row of ERRORS is a small description, and sometimes the
descriptions of the modules it uses, that the generator must refuse with one
message. The line the message must name is marked in the row with "# <-"
(comments are ignored by the generator); a row without a mark expects a
message without a line number. Every error the reader, the checks and the
emitters raise has a row, except "classes ... embed each other": the holding
check already refuses a SEQUENCE embedded by value, so no description
reaches it.

The rows call the generator's command-line entry (asn1gen.main) in this
process, so that the table runs in well under a second; the valid
description goes through the real command line, as the build runs it.
"""

import contextlib
import io
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, '..', '..', '..', 'asn1', 'tools', 'asn1gen')
if len(sys.argv) > 1 and not sys.argv[1].startswith('-'):
    GENERATOR = sys.argv.pop(1)
GENERATOR = os.path.abspath(GENERATOR)
sys.path.insert(0, os.path.dirname(GENERATOR))
import asn1gen  # noqa: E402  (found through the path set just above)

MARK = '# <-'

# The lines every row starts with unless it is about them.
HEAD = '''module t
setting any_init t_any_init
'''


class Row:
    """A description the generator refuses with |message|."""

    def __init__(self, name, desc, message, uses=None):
        self.name = name
        self.desc = desc
        self.message = message
        self.uses = uses or {}  # module name -> description text


ERRORS = [
    # The module lines and settings.
    Row('module line not first',
        'setting any_init t_any_init  # <-\nmodule t\n',
        'the first line must be "module <name>"'),
    Row('module line twice',
        HEAD + 'module t  # <-\n',
        'bad module line'),
    Row('module line with two names',
        'module t u  # <-\n',
        'bad module line'),
    Row('only comments',
        '# nothing but a comment\n\n',
        'empty description'),
    Row('module named unlike its file',
        'module u\nsetting any_init u_any_init\n',
        'module u must be described in u.desc'),
    Row('setting without value',
        HEAD + 'setting messages  # <-\n',
        'setting <key> <value>'),
    Row('unknown setting',
        HEAD + 'setting colour blue\n',
        'unknown setting colour'),
    Row('setting value outside its choices',
        HEAD + 'setting messages 6\n',
        'setting messages must be one of 4, 5'),
    Row('empty_choice value outside its choices',
        HEAD + 'setting empty_choice 1\n',
        'setting empty_choice must be one of 0, -1'),
    Row('no ANY-table initialiser',
        'module t\n',
        'setting any_init is missing'),
    Row('unknown line kind',
        HEAD + 'field a ktAsnInt  # <-\n',
        'unknown line: field'),

    # Constants and the ANY table.
    Row('oid without arcs',
        HEAD + 'oid id_a  # <-\n',
        'oid <name> <arcs>'),
    Row('oid of one arc',
        HEAD + 'oid id_a 1  # <-\n',
        'not an identifier of 2 to 11 arcs: 1'),
    Row('oid of twelve arcs',
        HEAD + 'oid id_a 1.2.3.4.5.6.7.8.9.10.11.12  # <-\n',
        'not an identifier of 2 to 11 arcs: 1.2.3.4.5.6.7.8.9.10.11.12'),
    Row('oid arc that is not a number',
        HEAD + 'oid id_a 1.2.x  # <-\n',
        'not an identifier of 2 to 11 arcs: 1.2.x'),
    Row('oid second arc above 39 under arc 1',
        HEAD + 'oid id_a 1.40  # <-\n',
        'arcs out of range: 1.40'),
    Row('oid first arc above 2',
        HEAD + 'oid id_a 3.1  # <-\n',
        'arcs out of range: 3.1'),
    Row('oid arc above 31 bits',
        HEAD + 'oid id_a 2.2147483648  # <-\n',
        'arcs out of range: 2.2147483648'),
    Row('constant name that is not an identifier',
        HEAD + 'oid 9lives 1.2  # <-\n',
        'not a usable name: 9lives'),
    Row('int without value',
        HEAD + 'int ten  # <-\n',
        'int <name> <value>'),
    Row('constant defined twice',
        HEAD + 'oid id_a 1.2\nint id_a 3\n',
        'constant id_a defined twice'),
    Row('any keyed by neither int nor oid',
        HEAD + 'any text abc ktAsnInt 5  # <-\n',
        'any int|oid <key> <prototype> <anyId>'),
    Row('any with a key of one arc',
        HEAD + 'any oid 1 ktAsnInt 5  # <-\n',
        'not an identifier of 2 to 11 arcs: 1'),
    Row('any prototype unknown',
        HEAD + 'any int 1 ktASN_Missing 5  # <-\n',
        'unknown prototype class ktASN_Missing'),
    Row('any prototype ENUMERATED',
        HEAD + 'any int 1 ktAsnEnum 5  # <-\n',
        'an ENUMERATED cannot be an ANY prototype'),
    Row('any prototype a subtype of ENUMERATED',
        HEAD + 'any int 1 ktASN_E 5  # <-\nclass ktASN_E SUBTYPE ktAsnEnum\n',
        'an ENUMERATED cannot be an ANY prototype'),

    # Class lines and the lines that belong to a class.
    Row('class without kind',
        HEAD + 'class ktASN_A  # <-\n',
        'class <name> <kind> ...'),
    Row('class kind unknown',
        HEAD + 'class ktASN_A SET  # <-\n',
        'unknown class kind SET'),
    Row('class defined twice',
        HEAD + 'class ktASN_A SUBTYPE ktAsnInt\nclass ktASN_A SUBTYPE ktAsnInt  # <-\n',
        'class ktASN_A defined twice'),
    Row('class name without the ktASN_ prefix',
        HEAD + 'class Plain SUBTYPE ktAsnInt  # <-\n',
        'class names start with ktASN_'),
    Row('words after SEQUENCE',
        HEAD + 'class ktASN_A SEQUENCE ktAsnInt  # <-\n',
        'unexpected words after SEQUENCE'),
    Row('list without accepted column',
        HEAD + 'class ktASN_L SET-OF ktAsnInt 0x02  # <-\n',
        'SET-OF <element> <written> <accepted>'),
    Row('list flag unknown',
        HEAD + 'class ktASN_L SEQUENCE-OF ktAsnInt 0x02 0x02 sorted  # <-\n',
        'unknown flag: sorted'),
    Row('subtype of a type without named values',
        HEAD + 'class ktASN_S SUBTYPE ktAsnOid  # <-\n',
        'SUBTYPE of ktAsnInt, ktAsnEnum, ktAsnBits only'),
    Row('member before any class',
        HEAD + 'member a ktAsnInt e 0x02 0x02  # <-\n',
        'member outside a class'),
    Row('note before any class',
        HEAD + 'note a note  # <-\n',
        'note outside a class'),
    Row('message key unknown',
        HEAD + 'class ktASN_L SEQUENCE-OF ktAsnInt 0x02 0x02\n'
        '  message list_enc_len text  # <-\n',
        'message <list_dec_len|first_eoc> <text>'),
    Row('list message on a SEQUENCE',
        HEAD + 'class ktASN_A SEQUENCE  # <-\n'
        '  member a ktAsnInt e 0x02 0x02\n'
        '  message list_dec_len ktASN_A: length\n',
        'list_dec_len applies to lists only'),
    Row('first end message on a SEQUENCE with a mandatory member',
        HEAD + 'class ktASN_A SEQUENCE  # <-\n'
        '  member a ktAsnInt e 0x02 0x02\n'
        '  message first_eoc ktASN_A: second end octet\n',
        'first_eoc applies to SEQUENCE classes whose members are all optional'),
    Row('named value outside a SUBTYPE',
        HEAD + 'class ktASN_A SEQUENCE\n  named one 1  # <-\n',
        'named <name> <number> (SUBTYPE classes only)'),
    Row('member in a CHOICE',
        HEAD + 'class ktASN_C CHOICE\n  member a ktAsnInt e 0x02 0x02  # <-\n',
        'member <name> <type> <e|p> <written> <accepted> [flags] (SEQUENCE classes only)'),
    Row('member without accepted column',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x02  # <-\n',
        'member <name> <type> <e|p> <written> <accepted> [flags] (SEQUENCE classes only)'),
    Row('alternative in a SEQUENCE',
        HEAD + 'class ktASN_A SEQUENCE\n  alt 0 a ktAsnInt 0x02 0x02  # <-\n',
        'alt <number> <name> <type> <written> <accepted> [flags] (CHOICE classes only)'),
    Row('holding neither e nor p',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt x 0x02 0x02  # <-\n',
        'holding must be e or p'),
    Row('member name that is not an identifier',
        HEAD + 'class ktASN_A SEQUENCE\n  member a.b ktAsnInt e 0x02 0x02  # <-\n',
        'not a usable name: a.b'),

    # Flags.
    Row('tag number without its tagging',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0x80 0x80 [0] OPTIONAL  # <-\n',
        '[n] must be followed by IMPLICIT or EXPLICIT'),
    Row('tag number above 30',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0x9F 0x9F [31] IMPLICIT OPTIONAL  # <-\n',
        'tag numbers above 30 are not supported'),
    Row('setter on a member',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x02 0x02 setter  # <-\n',
        'unknown flag: setter'),
    Row('OPTIONAL on an alternative',
        HEAD + 'class ktASN_C CHOICE\n  alt 0 a ktAsnInt 0x02 0x02 OPTIONAL  # <-\n',
        'unknown flag: OPTIONAL'),
    Row('DEFINED-BY on a member that is not an ANY',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member id ktAsnOid e 0x06 0x06\n'
        '  member a ktAsnInt e 0x02 0x02 DEFINED-BY=id  # <-\n',
        'DEFINED-BY on a member that is not an ANY'),

    # Types.
    Row('member of an unknown type',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnReal e 0x09 0x09\n',
        'unknown type ktAsnReal'),
    Row('CHOICE that holds itself untagged',
        HEAD + 'class ktASN_C CHOICE\n'
        '  alt 0 a ktAsnInt 0x02 0x02\n'
        '  alt 1 self ktASN_C alt alt\n',
        'CHOICE ktASN_C contains itself untagged'),
    Row('class defined in a used module too',
        'module t\nuses u\nsetting any_init t_any_init\n'
        'class ktASN_A SUBTYPE ktAsnInt\n',
        'class ktASN_A defined in two modules',
        uses={'u': 'module u\nsetting any_init u_any_init\nclass ktASN_A SUBTYPE ktAsnInt\n'}),
    Row('used module with an error of its own',
        'module t\nuses u\nsetting any_init t_any_init\n',
        'bad module line',
        uses={'u': 'module u\nsetting any_init u_any_init\nmodule u  # <-\n'}),

    # Tags and holding against the type.
    Row('tag not in hexadecimal',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0xZZ 0x02  # <-\n',
        'not a hexadecimal tag: 0xZZ'),
    Row('tag of the high-number form',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x1F 0x02  # <-\n',
        'tag out of range: 0x1F'),
    Row('tag above one octet',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x02 0x102  # <-\n',
        'tag out of range: 0x102'),
    Row('written tag not the type\'s',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x04 0x02  # <-\n',
        'ktASN_A.a: written tag 0x04, but the type gives 0x02'),
    Row('written tag without the EXPLICIT wrapper',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0x02 0xA0(0x02) [0] EXPLICIT OPTIONAL  # <-\n',
        'ktASN_A.a: written tag 0x02, but the type gives 0xA0(0x02)'),
    Row('written tag of an IMPLICIT SEQUENCE as primitive',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktASN_B p 0x80 0xA0 [0] IMPLICIT OPTIONAL  # <-\n'
        'class ktASN_B SEQUENCE\n  member b ktAsnInt e 0x02 0x02\n',
        'ktASN_A.a: written tag 0x80, but the type gives 0xA0'),
    Row('accepted without the constructed form',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnOcts e 0x04 0x04  # <-\n',
        'ktASN_A.a: accepted 0x04, but the type gives 0x04,0x24'),
    Row('accepted narrow but outside the type',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnOcts e 0x04 0x05 narrow  # <-\n',
        'ktASN_A.a: accepted 0x05, but the type gives 0x04,0x24'),
    Row('accepted any for a typed member',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x02 any  # <-\n',
        'ktASN_A.a: accepted any, but the type gives 0x02'),
    Row('accepted plain for an EXPLICIT member',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0xA0(0x02) 0xA0 [0] EXPLICIT OPTIONAL  # <-\n',
        'ktASN_A.a: accepted column and tagging disagree'),
    Row('accepted inner without the constructed form',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnOcts p 0xA0(0x04) 0xA0(0x04) [0] EXPLICIT OPTIONAL  # <-\n',
        'ktASN_A.a: accepted inner 0x04, but the type gives 0x04,0x24'),
    Row('CHOICE alternative accepting a tag it does not have',
        HEAD + 'class ktASN_C CHOICE\n'
        '  alt 0 a ktAsnIA5String 0x80 0x80 [0] IMPLICIT  # <-\n',
        'ktASN_C.a: accepted 0x80, but the type gives 0x80,0xA0'),
    Row('list element accepted unlike its type',
        HEAD + 'class ktASN_L SEQUENCE-OF ktAsnOcts 0x04 0x04  # <-\n',
        'ktASN_L.element: accepted 0x04, but the type gives 0x04,0x24'),
    Row('mandatory primitive held through a pointer',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt p 0x02 0x02  # <-\n',
        'ktASN_A.a: holding p, but the rule gives e'),
    Row('OPTIONAL primitive embedded',
        HEAD + 'class ktASN_A SEQUENCE\n  member a ktAsnInt e 0x02 0x02 OPTIONAL  # <-\n',
        'ktASN_A.a: holding e, but the rule gives p'),
    Row('mandatory SEQUENCE embedded',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktASN_B e 0x30 0x30  # <-\n'
        'class ktASN_B SEQUENCE\n  member b ktAsnInt e 0x02 0x02\n',
        'ktASN_A.a: holding e, but the rule gives p'),
    Row('IMPLICIT CHOICE',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktASN_C p 0xA0 0xA0 [0] IMPLICIT  # <-\n'
        'class ktASN_C CHOICE\n  alt 0 i ktAsnInt 0x02 0x02\n',
        'a CHOICE or ANY cannot be IMPLICIT'),
    Row('IMPLICIT ANY',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ANY e 0xA0 0xA0 [0] IMPLICIT  # <-\n',
        'a CHOICE or ANY cannot be IMPLICIT'),

    # SEQUENCE and CHOICE rules.
    Row('CHOICE without alternatives',
        HEAD + 'class ktASN_C CHOICE  # <-\n',
        'ktASN_C has no members'),
    Row('member name used twice',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt e 0x02 0x02\n'
        '  member a ktAsnOid e 0x06 0x06  # <-\n',
        'member name a used twice or reserved'),
    Row('member names equal in C++',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member type-id ktAsnInt e 0x02 0x02\n'
        '  member type_id ktAsnOid e 0x06 0x06  # <-\n',
        'member name type_id used twice or reserved'),
    Row('alternative named value',
        HEAD + 'class ktASN_C CHOICE\n  alt 0 value ktAsnInt 0x02 0x02  # <-\n',
        'member name value used twice or reserved'),
    Row('member named choiceId',
        HEAD + 'class ktASN_A SEQUENCE\n  member choiceId ktAsnInt e 0x02 0x02  # <-\n',
        'member name choiceId used twice or reserved'),
    Row('choice numbers not from 0',
        HEAD + 'class ktASN_C CHOICE\n  alt 1 a ktAsnInt 0x02 0x02  # <-\n',
        'choice numbers run from 0 in order'),
    Row('alternatives sharing a tag',
        HEAD + 'class ktASN_C CHOICE\n'
        '  alt 0 a ktAsnInt 0x02 0x02\n'
        '  alt 1 b ktAsnInt 0x80 0x80 [0] IMPLICIT\n'
        '  alt 2 c ktAsnBool 0x80 0x80 [0] IMPLICIT  # <-\n',
        'ktASN_C: alternatives share a tag'),
    Row('untagged ANY alternative',
        HEAD + 'class ktASN_C CHOICE\n  alt 0 a ANY any any  # <-\n',
        'an untagged ANY alternative is not supported'),
    Row('EXPLICIT ANY alternative',
        HEAD + 'class ktASN_C CHOICE\n'
        '  alt 0 a ANY 0xA0(any) 0xA0(any) [0] EXPLICIT  # <-\n',
        'EXPLICIT ANY alternatives are not supported'),
    Row('untagged ANY after an OPTIONAL member',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0x02 0x02 OPTIONAL\n'
        '  member b ANY e any any  # <-\n',
        'an untagged ANY may not follow an OPTIONAL member'),
    Row('OPTIONAL untagged ANY before the last member',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ANY p any any OPTIONAL  # <-\n'
        '  member b ktAsnInt e 0x02 0x02\n',
        'an OPTIONAL untagged ANY must be the last member'),
    Row('DEFINED-BY naming a later member',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ANY p 0xA0(any) 0xA0(any) [0] EXPLICIT OPTIONAL DEFINED-BY=id  # <-\n'
        '  member id ktAsnOid e 0x06 0x06\n',
        'DEFINED-BY must name an earlier mandatory OBJECT IDENTIFIER member'),
    Row('DEFINED-BY naming an OPTIONAL member',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member id ktAsnOid p 0x06 0x06 OPTIONAL\n'
        '  member a ANY p 0xA0(any) 0xA0(any) [0] EXPLICIT OPTIONAL DEFINED-BY=id  # <-\n',
        'DEFINED-BY must name an earlier mandatory OBJECT IDENTIFIER member'),
    Row('DEFINED-BY naming a member that is not an OBJECT IDENTIFIER',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member id ktAsnInt e 0x02 0x02\n'
        '  member a ANY e any any DEFINED-BY=id  # <-\n',
        'DEFINED-BY must name an earlier mandatory OBJECT IDENTIFIER member'),
    Row('member sharing a tag with an OPTIONAL one before it',
        HEAD + 'class ktASN_A SEQUENCE\n'
        '  member a ktAsnInt p 0x02 0x02 OPTIONAL\n'
        '  member b ktAsnBool p 0x01 0x01 OPTIONAL\n'
        '  member c ktAsnInt e 0x02 0x02  # <-\n',
        'ktASN_A.c: shares a tag with an OPTIONAL member before it'),
    Row('list of ANY',
        HEAD + 'class ktASN_L SEQUENCE-OF ANY any any  # <-\n',
        'lists of ANY are not supported'),
]

# A description of every kind of line, shape and flag that --check accepts.
VALID = HEAD + '''setting empty_choice -1
setting messages 5
setting list_prepend no

oid id_t 1.3.6.1.4.1.55555.9
int t_ten 10
any oid 1.3.6.1.4.1.55555.9.1 ktAsnOcts 901
any int 7 ktASN_Flags 902

class ktASN_Flags SUBTYPE ktAsnBits
  named first 0
  named second 1

class ktASN_Either CHOICE
  alt 0 text   ktAsnIA5String 0x80        0x80,0xA0  [0] IMPLICIT setter
  alt 1 items  ktASN_Items    0xA1(0x30)  0xA1(0x30) [1] EXPLICIT
  alt 2 when   ktAsnUTCTime   0x17        0x17,0x37
  note the text alternative is never constructed on output

class ktASN_Item SEQUENCE
  member kind    ktAsnOid      e  0x06        0x06
  member flags   ktASN_Flags   e  0x03        0x03,0x23
  member type-id ktAsnInt      p  0x80        0x80        [0] IMPLICIT OPTIONAL
  member either  ktASN_Either  p  0xA1(alt)   0xA1(alt)   [1] EXPLICIT DEFAULT
  member body    ANY           p  0xA2(any)   0xA2(any)   [2] EXPLICIT OPTIONAL DEFINED-BY=kind

class ktASN_Items SEQUENCE-OF ktASN_Item 0x30 0x30 keep-encoding
  message list_dec_len ktASN_Items: an item's length is unreadable

class ktASN_Texts SET-OF ktASN_Either alt 0x17,0x37,0x80 narrow
'''


def marked_line(texts):
    """The number of the line marked in one of |texts|, or None."""
    for text in texts:
        for number, line in enumerate(text.splitlines(), 1):
            if MARK in line:
                return number
    return None


def write_modules(root, desc, uses):
    """Writes <root>/t/t.desc and the used modules beside it; gives the path
    of t.desc."""
    for name, text in [('t', desc)] + sorted(uses.items()):
        os.makedirs(os.path.join(root, name), exist_ok=True)
        with open(os.path.join(root, name, name + '.desc'), 'w', encoding='utf-8') as f:
            f.write(text)
    return os.path.join(root, 't', 't.desc')


def run_in_process(argv):
    """Runs the generator's command line in this process: (exit code, stderr)."""
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        rc = asn1gen.main(argv)
    return rc, err.getvalue()


class DescriptionErrors(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_each_error_names_its_line(self):
        for index, row in enumerate(ERRORS):
            with self.subTest(row.name):
                root = os.path.join(self.tmp.name, str(index))
                path = write_modules(root, row.desc, row.uses)
                line = marked_line([row.desc] + list(row.uses.values()))
                message = row.message if line is None else '%d: %s' % (line, row.message)
                rc, err = run_in_process(['--desc', path, '--search', root, '--check'])
                self.assertEqual(err, '%s: %s\n' % (path, message))
                self.assertEqual(rc, 1)

    def test_valid_description_passes_check(self):
        # Through the real command line, as the build runs it.
        path = write_modules(self.tmp.name, VALID, {})
        proc = subprocess.run(
            [sys.executable, '-B', GENERATOR, '--desc', path, '--search', self.tmp.name,
             '--check'],
            capture_output=True, text=True, check=False)
        self.assertEqual(proc.stderr, '')
        self.assertEqual(proc.returncode, 0)

    def test_output_directory_required_without_check(self):
        path = write_modules(self.tmp.name, VALID, {})
        rc, err = run_in_process(['--desc', path])
        self.assertEqual(err, '--out is required unless --check is given\n')
        self.assertEqual(rc, 2)


if __name__ == '__main__':
    unittest.main()
