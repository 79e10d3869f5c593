"""The model of a module description: its rows (Field, Class, Module), the
run-time classes, and what a type name means (Types): its kind and the
identifiers it writes and accepts."""

# Run-time classes: universal tag, and whether a constructed form exists.
RUNTIME = {
    'ktAsnBool': (0x01, False),
    'ktAsnInt': (0x02, False),
    'ktAsnBits': (0x03, True),
    'ktAsnOcts': (0x04, True),
    'ktAsnNull': (0x05, False),
    'ktAsnOid': (0x06, False),
    'ktAsnEnum': (0x0A, False),
    'ktAsnUTF8String': (0x0C, True),
    'ktAsnPrintableString': (0x13, True),
    'ktAsnTeletexString': (0x14, True),
    'ktAsnIA5String': (0x16, True),
    'ktAsnUTCTime': (0x17, True),
    'ktAsnGeneralizedTime': (0x18, True),
    'ktAsnUniversalString': (0x1C, True),
    'ktAsnBMPString': (0x1E, True),
}
SUBTYPE_BASES = ('ktAsnInt', 'ktAsnEnum', 'ktAsnBits')


class DescError(Exception):
    pass


# ---------------------------------------------------------------------------
# The description's rows


class Field:
    """A SEQUENCE member or a CHOICE alternative."""

    def __init__(self, line):
        self.line = line
        self.name = ''          # ASN.1 name
        self.cname = ''         # C++ field name
        self.type = ''          # type name
        self.holding = ''       # 'e' or 'p' (members)
        self.number = None      # choice number (alternatives)
        self.written = ''
        self.accepted = ''
        self.optional = False
        self.default = False
        self.tagnum = None
        self.tagging = None     # None, 'IMPLICIT', 'EXPLICIT'
        self.defined_by = None
        self.setter = None
        self.narrow = False     # accepts only some of the identifiers its type has
        self.acc_outer = None   # identifiers the decoder takes (after check)
        self.acc_inner = None   # EXPLICIT: the inner identifiers (None: any)

    @property
    def absent_ok(self):
        return self.optional or self.default


class Class:
    def __init__(self, name, kind, line, module):
        self.name = name
        self.kind = kind        # SEQUENCE, CHOICE, SEQUENCE-OF, SET-OF, SUBTYPE
        self.line = line
        self.module = module
        self.fields = []
        self.elem = None        # lists: element type
        self.elem_written = ''
        self.elem_accepted = ''
        self.keep_encoding = False
        self.narrow = False
        self.acc = None         # lists: element identifiers the decoder takes
        self.base = None        # subtypes
        self.named = []
        self.notes = []
        self.messages = {}


class Module:
    def __init__(self, path):
        self.path = path
        self.name = None
        self.uses = []
        self.settings = {}
        self.oids = []          # (name, arcs)
        self.ints = []          # (name, value)
        self.anys = []          # (kind, key, proto, anyId)
        self.classes = {}
        self.order = []


# ---------------------------------------------------------------------------
# Types and their tags


class Types:
    """Resolves type names over this module and the modules it uses."""

    def __init__(self, modules):
        self.classes = {}
        for m in modules:
            for name, cls in m.classes.items():
                if name in self.classes:
                    raise DescError('class %s defined in two modules' % name)
                self.classes[name] = cls

    def kind(self, name):
        if name == 'ANY':
            return 'any'
        if name in RUNTIME:
            return 'prim'
        cls = self.classes.get(name)
        if cls is None:
            raise DescError('unknown type %s' % name)
        return {'SEQUENCE': 'seq', 'CHOICE': 'choice', 'SEQUENCE-OF': 'list',
                'SET-OF': 'list', 'SUBTYPE': 'prim'}[cls.kind]

    def prim_info(self, name):
        if name in RUNTIME:
            return RUNTIME[name]
        return RUNTIME[self.classes[name].base]

    def is_enum(self, name):
        if name == 'ktAsnEnum':
            return True
        cls = self.classes.get(name)
        return cls is not None and cls.kind == 'SUBTYPE' and cls.base == 'ktAsnEnum'

    def own_tag(self, name):
        """The identifier an untagged value of the type writes (None: CHOICE or ANY)."""
        k = self.kind(name)
        if k == 'prim':
            return self.prim_info(name)[0]
        if k == 'seq':
            return 0x30
        if k == 'list':
            return 0x31 if self.classes[name].kind == 'SET-OF' else 0x30
        return None

    def accepted_untagged(self, name, seen=()):
        k = self.kind(name)
        if k == 'prim':
            tag, cons = self.prim_info(name)
            return {tag, tag | 0x20} if cons else {tag}
        if k in ('seq', 'list'):
            return {self.own_tag(name)}
        if k == 'choice':
            if name in seen:
                raise DescError('CHOICE %s contains itself untagged' % name)
            tags = set()
            for alt in self.classes[name].fields:
                tags |= self.accepted_field(alt, seen + (name,))
            return tags
        return None  # ANY: anything

    def accepted_field(self, fld, seen=()):
        """The outer identifiers a member or alternative is recognised by."""
        if fld.tagging == 'EXPLICIT':
            return {0xA0 | fld.tagnum}
        if fld.tagging == 'IMPLICIT':
            k = self.kind(fld.type)
            if k == 'prim':
                cons = self.prim_info(fld.type)[1]
                return {0x80 | fld.tagnum, 0xA0 | fld.tagnum} if cons else {0x80 | fld.tagnum}
            return {0xA0 | fld.tagnum}
        return self.accepted_untagged(fld.type, seen)

    def inner_accepted(self, fld):
        """For an EXPLICIT member: the identifiers of the inner element (None: any)."""
        return self.accepted_untagged(fld.type)

    def written_field(self, fld):
        inner = self.own_tag(fld.type)
        inner_text = ('0x%02X' % inner) if inner is not None else (
            'any' if self.kind(fld.type) == 'any' else 'alt')
        if fld.tagging == 'EXPLICIT':
            return '0x%02X(%s)' % (0xA0 | fld.tagnum, inner_text)
        if fld.tagging == 'IMPLICIT':
            k = self.kind(fld.type)
            return '0x%02X' % ((0x80 if k == 'prim' else 0xA0) | fld.tagnum)
        return inner_text
