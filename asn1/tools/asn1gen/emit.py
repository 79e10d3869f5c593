"""The C++ emitter: the header and the source of one module."""

from .model import DescError, Field


def c_str(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def tag_test(tags, var='tag'):
    tags = sorted(tags)
    return ' || '.join('%s == 0x%02X' % (var, t) for t in tags)


class Dumper:
    """What the Print and Herror bodies of a class differ in: the method and
    its parameters, the guard at the top (which also gives the function's
    result when there is nothing to do), how a line is written and how a
    member is asked to dump itself. The texts of the lines are the callers'."""

    def __init__(self, method, params, guard, writer, child_args):
        self.method = method
        self.params = params
        self.guard = guard
        self.writer = writer
        self.child_args = child_args

    def head(self, n, result):
        """The signature, the guard and the indent every body starts with."""
        lines = ['int %s::%s(%s) const noexcept {' % (n, self.method, self.params)]
        lines.extend(g % {'result': result} for g in self.guard)
        lines.append('  char indent[40];')
        lines.append('  AsnIndent(level, indent, sizeof(indent));')
        return lines

    def write(self, text, args='indent'):
        """A statement writing |text| (the inside of a C string literal) with
        the writer's arguments |args| (None: none)."""
        return '%s"%s"%s);' % (self.writer, text, ', ' + args if args else '')

    def child(self, access, level):
        """A statement asking a member to dump itself at |level|; |access| is
        the member with its operator ("p->" or "v.")."""
        return '%s%s(%s%s);' % (access, self.method, self.child_args, level)


PRINT = Dumper('Print', 'FILE *f, int level',
               ['  if (f == nullptr) {', '    f = stdout;', '  }'], 'fprintf(f, ', 'f, ')
HERROR = Dumper('Herror', 'int level',
                ['  if (!HERROR_DEBUG_ON()) {', '    return %(result)d;', '  }'],
                'herror_func(0, 0, ', '')


class Emitter:
    def __init__(self, mod, types):
        self.mod = mod
        self.types = types
        self.tag_sets = {}     # frozenset -> function name
        self.h = []
        self.cc = []

    # Tag-set predicates shared by the module's decoders.
    def accepts(self, tags, var='tag'):
        if tags is None:
            return 'true'
        if len(tags) <= 4:
            return '(' + tag_test(tags, var) + ')'
        key = frozenset(tags)
        if key not in self.tag_sets:
            self.tag_sets[key] = 'AcceptsTag%d' % (len(self.tag_sets) + 1)
        return '%s(%s)' % (self.tag_sets[key], var)

    def kind(self, t):
        return self.types.kind(t)

    def cls(self, name):
        return self.types.classes.get(name)

    # -- encoding of one value (member, alternative or element) ------------
    def enc_value(self, out, ind, cname, ref, typ, tagging, tagnum, msgs, any_sel=None):
        """Emits code writing the value |ref| (an lvalue) with its tags and
        adding the octets to |sum|; failures log and return -1."""
        k = self.kind(typ)
        content_msg, len_prim, len_cons, tag_msg = msgs
        inner_ind = ind
        if tagging == 'EXPLICIT':
            out.append(ind + '{')
            out.append(ind + '  int outer = sum;')
            inner_ind = ind + '  '
        i = inner_ind
        if k in ('any', 'choice'):
            # An ANY writes its own identifier and length; a CHOICE's content
            # is the chosen alternative's whole encoding.
            if k == 'any' and any_sel:
                out.append(i + '%s.SelectByOid(%s);' % (ref, any_sel))
            out.append(i + '{')
            out.append(i + '  int l = %s.%s(b);' % (ref, 'BEnc' if k == 'any' else 'BEncContent'))
            out.append(i + '  if (l < 0) {')
            out.append(i + '    return Fail(%s);' % c_str(content_msg))
            out.append(i + '  }')
            out.append(i + '  sum += l;')
            out.append(i + '}')
        else:
            if tagging == 'IMPLICIT':
                tag = (0x80 if k == 'prim' else 0xA0) | tagnum
            else:
                tag = self.types.own_tag(typ)
            lmsg = len_prim if k == 'prim' else len_cons
            if k == 'prim' and self.types.is_enum(typ):
                lmsg = len_prim.lstrip(' ')
            out.append(i + '{')
            out.append(i + '  int l = %s.BEncContent(b);' % ref)
            out.append(i + '  if (l < 0) {')
            out.append(i + '    return Fail(%s);' % c_str(content_msg))
            out.append(i + '  }')
            out.append(i + '  l = Wrap(b, l, 0x%02X, %s, %s);' % (tag, c_str(lmsg), c_str(tag_msg)))
            out.append(i + '  if (l < 0) {')
            out.append(i + '    return -1;')
            out.append(i + '  }')
            out.append(i + '  sum += l;')
            out.append(i + '}')
        if tagging == 'EXPLICIT':
            out.append(ind + '  int l = Wrap(b, sum - outer, 0x%02X, %s, %s);'
                       % (0xA0 | tagnum, c_str(len_cons), c_str(tag_msg)))
            out.append(ind + '  if (l < 0) {')
            out.append(ind + '    return -1;')
            out.append(ind + '  }')
            out.append(ind + '  sum = outer + l;')
            out.append(ind + '}')

    # -- decoding of one value whose outer tag is in |tag| -----------------
    def dec_value(self, out, ind, ref, typ, tagging, msgs, make=None, any_sel=None, inner=None):
        """Emits code decoding into |ref| after its outer identifier (in
        |tag|) was read; counts into |count|. |make| is the statement list
        that (re)creates a pointer member before its content is decoded."""
        k = self.kind(typ)
        content_msg, len_msg = msgs[:2]
        if k == 'any' and tagging is None:
            self.dec_any(out, ind, ref, content_msg, make, any_sel)
            return
        out.append(ind + 'len = BDecLen(b, &count);')
        out.append(ind + 'if (len < 0 && len != zaric::kAsnIndefiniteLen) {')
        out.append(ind + '  return Fail(%s);' % c_str(len_msg))
        out.append(ind + '}')
        if tagging == 'EXPLICIT':
            self.dec_explicit(out, ind, ref, typ, msgs, make, any_sel, inner)
            return
        for s in make or []:
            out.append(ind + s)
        out.append(ind + 'if (%s.BDecContent(b, tag, len, &count) < 0) {' % ref)
        out.append(ind + '  return Fail(%s);' % c_str(content_msg))
        out.append(ind + '}')

    def dec_any(self, out, ind, ref, content_msg, make, any_sel):
        """Emits the decoding of a whole ANY element into |ref|."""
        for s in make or []:
            out.append(ind + s)
        if any_sel:
            out.append(ind + '%s.SelectByOid(%s);' % (ref, any_sel))
        out.append(ind + 'if (%s.BDec(b, &count) < 0) {' % ref)
        out.append(ind + '  return Fail(%s);' % c_str(content_msg))
        out.append(ind + '}')

    def dec_explicit(self, out, ind, ref, typ, msgs, make=None, any_sel=None, inner=None):
        """Emits the decoding of an EXPLICIT wrapper whose length was read
        into |len|: the inner element into |ref|, then the wrapper's end."""
        content_msg, len_msg, unexpected_msg, eoc_msg, discrepancy_msg = msgs
        out.append(ind + '{')
        i = ind + '  '
        out.append(i + 'const int outerLen = len;')
        out.append(i + 'const int outerStart = count;')
        if self.kind(typ) == 'any':
            self.dec_any(out, i, ref, content_msg, make, any_sel)
        else:
            if inner is None:
                inner = self.types.inner_accepted(Field_stub(typ))
            out.append(i + 'tag = BDecTag(b, &count);')
            out.append(i + 'if (!%s) {' % self.accepts(inner))
            out.append(i + '  return FailAt(%s, b);' % c_str(unexpected_msg))
            out.append(i + '}')
            out.append(i + 'len = BDecLen(b, &count);')
            out.append(i + 'if (len < 0 && len != zaric::kAsnIndefiniteLen) {')
            out.append(i + '  return Fail(%s);' % c_str(len_msg))
            out.append(i + '}')
            for s in make or []:
                out.append(i + s)
            out.append(i + 'if (%s.BDecContent(b, tag, len, &count) < 0) {' % ref)
            out.append(i + '  return Fail(%s);' % c_str(content_msg))
            out.append(i + '}')
        out.append(i + 'if (outerLen == zaric::kAsnIndefiniteLen) {')
        out.append(i + '  if (BDecEoc(b, &count) < 0) {')
        out.append(i + '    return Fail(%s);' % c_str(eoc_msg))
        out.append(i + '  }')
        # A definite wrapper must hold exactly its inner element; anything
        # else would be re-encoded differently from what was read.
        out.append(i + '} else if (count - outerStart != outerLen) {')
        out.append(i + '  return FailAt(%s, b);' % c_str(discrepancy_msg))
        out.append(i + '}')
        out.append(ind + '}')

    # -----------------------------------------------------------------------
    def generate(self):
        mod = self.mod
        for name in mod.order:
            cls = mod.classes[name]
            getattr(self, 'cc_' + cls.kind.replace('-', '_').lower())(cls)
        return self.header(), self.source()

    # -- header ------------------------------------------------------------
    def decl_order(self):
        mod = self.mod
        done, order = set(), []

        def visit(name, stack):
            if name in done:
                return
            if name in stack:
                raise DescError('classes %s embed each other' % ' -> '.join(stack + (name,)))
            cls = mod.classes[name]
            if cls.kind == 'SEQUENCE':
                for fld in cls.fields:
                    if fld.holding == 'e' and fld.type in mod.classes:
                        visit(fld.type, stack + (name,))
            done.add(name)
            order.append(name)

        for name in mod.order:
            visit(name, ())
        return order

    def field_ctype(self, typ):
        return 'ktAsnAny' if typ == 'ANY' else typ

    def header(self):
        mod = self.mod
        guard = 'ZARIC_ASN1_%s_%s_H' % (mod.name.upper(), mod.name.upper())
        h = []
        h.append('// Generated by asn1/tools/asn1gen.py from %s.desc; do not edit.' % mod.name)
        h.append('//')
        h.append('// The ASN.1 module %s: its classes, constants and ANY-table initialiser.'
                 % mod.name)
        h.append('// Every class derives from ktAsnType with the nine virtual slots, adds')
        h.append('// BEncContent and BDecContent, and copies deeply. Decoding fills the object')
        h.append('// it is called on; a failed decode leaves it partly filled (delete it).')
        h.append('#ifndef %s' % guard)
        h.append('#define %s' % guard)
        h.append('')
        h.append('#include <cstdint>')
        h.append('#include <cstdio>')
        h.append('')
        h.append('#include "asn1/runtime/asn_any.h"')
        h.append('#include "asn1/runtime/asn_string.h"')
        h.append('#include "asn1/runtime/asn_type.h"')
        for u in mod.uses:
            h.append('#include "asn1/%s/%s.h"' % (u, u))
        h.append('')
        for name in mod.order:
            h.append('class %s;' % name)
        h.append('')
        for name in self.decl_order():
            cls = mod.classes[name]
            getattr(self, 'h_' + cls.kind.replace('-', '_').lower())(h, cls)
            h.append('')
        h.append('// The module\'s constants. Each is filled once, before main and at the')
        h.append('// latest by zaric::%s_constants_init(), and never destroyed.' % mod.name)
        for n, arcs in mod.oids:
            h.append('extern const ktAsnOid &%s;  // %s' % (n, '.'.join(map(str, arcs))))
        for n, v in mod.ints:
            h.append('extern const ktAsnInt &%s;  // %d' % (n, v))
        h.append('')
        h.append('// %s registers the module\'s ANY table (after its constants are' %
                 mod.settings['any_init'])
        h.append('// built). Keys registered earlier keep their entries. The ordered module')
        h.append('// initialisation (asn1/modules) calls it; call that instead.')
        h.append('void %s() noexcept;' % mod.settings['any_init'])
        h.append('')
        h.append('namespace zaric {')
        h.append('')
        h.append('// %s_constants_init builds the module\'s constants, once per process' % mod.name)
        h.append('// (later calls return at once). It runs before main; code that reads the')
        h.append('// constants from a static initialiser calls it first.')
        h.append('void %s_constants_init() noexcept;' % mod.name)
        h.append('')
        h.append('}  // namespace zaric')
        h.append('')
        h.append('#endif  // %s' % guard)
        return '\n'.join(h) + '\n'

    def h_common(self, h, cls, extra_public=()):
        n = cls.name
        h.append('  %s() noexcept = default;' % n)
        h.append('  %s(const %s &other) noexcept;' % (n, n))
        h.append('  %s &operator=(const %s &other) noexcept;' % (n, n))
        h.append('  ~%s() override;' % n)
        h.append('')
        h.append('  const char *TypeName() const noexcept override;')
        if cls.kind == 'CHOICE':
            h.append('  ktAsnType *IsA(const char *name) noexcept override;')
        h.append('  ktAsnType *Clone() const noexcept override;')
        h.append('  ktAsnType *Copy() const noexcept override;')
        h.append('  int BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept override;')
        h.append('  int BEnc(ktAsnWriteBuf &b) noexcept override;')
        h.append('  int Herror(int level) const noexcept override;')
        h.append('  int Print(FILE *f, int level) const noexcept override;')
        h.append('  int BEncContent(ktAsnWriteBuf &b) noexcept;')
        h.append('  int BDecContent(ktAsnReadBuf &b, int tag, int elmtLen, int *bytesDecoded) noexcept;')
        for line in extra_public:
            h.append(line)

    def h_notes(self, h, cls, summary):
        h.append('// %s: %s.' % (cls.name, summary))
        for note in cls.notes:
            h.append('// %s' % note)

    def h_sequence(self, h, cls):
        parts = []
        for f in cls.fields:
            p = '%s %s' % (f.name, f.type)
            if f.tagging:
                p += ' [%d] %s' % (f.tagnum, f.tagging)
            if f.optional:
                p += ' OPTIONAL'
            if f.default:
                p += ' DEFAULT (held as OPTIONAL)'
            parts.append(p)
        self.h_notes(h, cls, 'SEQUENCE')
        h.append('class %s : public ktAsnType {' % cls.name)
        h.append(' public:')
        for f in cls.fields:
            ct = self.field_ctype(f.type)
            comment = ''
            if f.absent_ok:
                comment = '  // NULL when absent'
            elif f.holding == 'p':
                comment = '  // mandatory: set before encoding'
            if f.defined_by:
                comment += ('; ' if comment else '  // ') + 'DEFINED BY ' + f.defined_by
            if f.holding == 'p':
                h.append('  %s *%s = nullptr;%s' % (ct, f.cname, comment))
            else:
                h.append('  %s %s;%s' % (ct, f.cname, comment))
        h.append('')
        self.h_common(h, cls)
        h.append('};')

    def h_choice(self, h, cls):
        self.h_notes(h, cls, 'CHOICE of ' + ', '.join(
            '%d %s' % (a.number, a.name) for a in cls.fields))
        h.append('class %s : public ktAsnType {' % cls.name)
        h.append(' public:')
        h.append('  // The chosen alternative\'s number (-1: none) and the alternative,')
        h.append('  // owned, under its generic name |value| or its own name.')
        h.append('  int choiceId = -1;')
        h.append('  union {')
        h.append('    ktAsnType *value = nullptr;')
        for a in cls.fields:
            h.append('    %s *%s;' % (self.field_ctype(a.type), a.cname))
        h.append('  };')
        h.append('')
        extra = ['  // Clear deletes the alternative; choiceId stays as it was.',
                 '  void Clear() noexcept;']
        for a in cls.fields:
            if a.setter:
                extra.append('  // %s clears, chooses %s and holds a copy of |v|.' % (a.setter, a.name))
                extra.append('  void %s(const %s &v) noexcept;' % (a.setter, a.type))
        self.h_common(h, cls, extra)
        h.append('};')

    def h_list(self, h, cls):
        kind = 'SET OF' if cls.kind == 'SET-OF' else 'SEQUENCE OF'
        self.h_notes(h, cls, '%s %s' % (kind, cls.elem))
        e = cls.elem
        node = 'ktAsnEncodedListNode' if cls.keep_encoding else 'ktAsnListNode'
        h.append('class %s : public ktAsnType {' % cls.name)
        h.append(' public:')
        if cls.keep_encoding:
            h.append('  // A node keeps a copy of its element\'s encoding as decoded (NULL when')
            h.append('  // the element was added otherwise).')
            h.append('  struct %s {' % node)
            h.append('    uint8_t *encoding;')
            h.append('    int encodingLen;')
            h.append('    %s *next;' % node)
            h.append('    %s *prev;' % node)
            h.append('    %s *elmt;' % e)
            h.append('  };')
        else:
            h.append('  struct %s {' % node)
            h.append('    %s *next;' % node)
            h.append('    %s *prev;' % node)
            h.append('    %s *elmt;' % e)
            h.append('  };')
        h.append('')
        h.append('  int count = 0;')
        h.append('  %s *first = nullptr;' % node)
        h.append('  %s *curr = nullptr;' % node)
        h.append('  %s *last = nullptr;' % node)
        h.append('')
        extra = [
            '  // Append adds a new empty element at the end, makes it current and',
            '  // returns it (NULL when memory runs out).',
            '  %s *Append() noexcept;' % e,
        ]
        if self.mod.settings['list_prepend'] == 'yes':
            extra += ['  // Prepend is Append at the front.',
                      '  %s *Prepend() noexcept;' % e]
        extra += [
            '  // AppendCopy adds a deep copy of |elmt| at the end; curr stays.',
            '  %s &AppendCopy(const %s &elmt) noexcept;' % (cls.name, e),
            '  // RemoveCurrent deletes the current element; curr moves to the next',
            '  // node, or to the new last one.',
            '  void RemoveCurrent() noexcept;',
            '  // GoNext moves curr to the next node and returns its element; NULL (curr',
            '  // unchanged) at the end.',
            '  %s *GoNext() noexcept;' % e,
        ]
        self.h_common(h, cls, extra)
        h.append('')
        h.append(' private:')
        h.append('  %s *NewNode() noexcept;' % node)
        h.append('  void RemoveAll() noexcept;')
        h.append('};')

    h_sequence_of = h_list
    h_set_of = h_list

    def h_subtype(self, h, cls):
        self.h_notes(h, cls, 'a %s with its own name' % cls.base)
        h.append('class %s : public %s {' % (cls.name, cls.base))
        h.append(' public:')
        if cls.named:
            h.append('  enum : int {')
            for n, v in cls.named:
                h.append('    %s = %d,' % (n, v))
            h.append('  };')
            h.append('')
        h.append('  using %s::%s;' % (cls.base, cls.base))
        h.append('  %s() noexcept = default;' % cls.name)
        h.append('  %s(const %s &) noexcept = default;' % (cls.name, cls.name))
        h.append('  %s &operator=(const %s &) noexcept = default;' % (cls.name, cls.name))
        h.append('  ~%s() override;' % cls.name)
        h.append('')
        h.append('  const char *TypeName() const noexcept override;')
        h.append('  // IsA answers its own name and "%s".' % cls.base)
        h.append('  ktAsnType *IsA(const char *name) noexcept override;')
        h.append('};')

    # -- source ------------------------------------------------------------
    def cc_common(self, cls):
        n = cls.name
        c = self.cc
        c.append('%s::%s(const %s &other) noexcept : ktAsnType(other) {' % (n, n, n))
        c.append('  *this = other;')
        c.append('}')
        c.append('')
        c.append('const char *%s::TypeName() const noexcept {' % n)
        c.append('  return %s;' % c_str(n))
        c.append('}')
        c.append('')
        c.append('ktAsnType *%s::Clone() const noexcept {' % n)
        c.append('  return new (std::nothrow) %s;' % n)
        c.append('}')
        c.append('')
        c.append('ktAsnType *%s::Copy() const noexcept {' % n)
        c.append('  auto *copy = new (std::nothrow) %s;' % n)
        c.append('  if (copy != nullptr) {')
        c.append('    *copy = *this;')
        c.append('  }')
        c.append('  return copy;')
        c.append('}')
        c.append('')

    def cc_sequence(self, cls):
        n = cls.name
        c = self.cc
        fields = cls.fields
        c.append('// %s' % n)
        c.append('')
        self.cc_common(cls)
        # Destructor.
        c.append('%s::~%s() {' % (n, n))
        for f in fields:
            if f.holding == 'p':
                c.append('  delete this->%s;' % f.cname)
        c.append('}')
        c.append('')
        # operator=
        c.append('%s &%s::operator=(const %s &other) noexcept {' % (n, n, n))
        c.append('  if (this == &other) {')
        c.append('    return *this;')
        c.append('  }')
        for f in fields:
            ct = self.field_ctype(f.type)
            if f.holding == 'e':
                c.append('  this->%s = other.%s;' % (f.cname, f.cname))
            else:
                c.append('  AssignOwned(&this->%s, other.%s);' % (f.cname, f.cname))
        c.append('  return *this;')
        c.append('}')
        c.append('')
        self.cc_universal_benc(n, 0x30, 'attempt to encoded  content failed')
        # BEncContent
        c.append('int %s::BEncContent(ktAsnWriteBuf &b) noexcept {' % n)
        c.append('  int sum = 0;')
        for f in reversed(fields):
            k = self.kind(f.type)
            msgs = self.enc_msgs(n, f)
            ind = '  '
            if f.holding == 'p':
                if f.absent_ok:
                    c.append('  if (this->%s != nullptr) {' % f.cname)
                else:
                    c.append('  if (this->%s == nullptr) {' % f.cname)
                    c.append('    return Fail(%s);' % c_str(msgs[0]))
                    c.append('  }')
                    c.append('  {')
                ind = '    '
                ref = '(*this->%s)' % f.cname
            else:
                ref = 'this->' + f.cname
            sel = None
            if k == 'any' and f.defined_by:
                sel = 'this->' + [x for x in fields if x.name == f.defined_by][0].cname
            self.enc_value(c, ind, f.cname, ref, f.type, f.tagging, f.tagnum, msgs, sel)
            if f.holding == 'p':
                c.append('  }')
        c.append('  return sum;')
        c.append('}')
        c.append('')
        self.cc_universal_bdec(n, 0x30, 'attempt to decoded Content failed')
        self.cc_seq_bdeccontent(cls)
        self.cc_seq_print(cls)

    # BEnc and BDec of the SEQUENCE and list classes: the content under the
    # universal constructed tag |own|. The texts of a failed content step
    # differ between the kinds.
    def cc_universal_benc(self, n, own, content_failed):
        c = self.cc
        c.append('int %s::BEnc(ktAsnWriteBuf &b) noexcept {' % n)
        c.append('  int l = BEncContent(b);')
        c.append('  if (l < 0) {')
        c.append('    return Fail(%s);' % c_str('%s::BEnc: %s' % (n, content_failed)))
        c.append('  }')
        c.append('  return Wrap(b, l, 0x%02X, %s, %s);' % (
            own, c_str('%s::BEnc: attempt to encoded length failed' % n),
            c_str('%s::BEnc: attempt to encoded tag failed' % n)))
        c.append('}')
        c.append('')

    def cc_universal_bdec(self, n, own, content_failed):
        c = self.cc
        c.append('int %s::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {' % n)
        c.append('  int tag = BDecTag(b, bytesDecoded);')
        c.append('  if (tag != 0x%02X) {' % own)
        c.append('    return FailAt(%s, b);' % c_str('%s::BDec: ERROR - wrong tag offset = %%d' % n))
        c.append('  }')
        c.append('  int len = BDecLen(b, bytesDecoded);')
        c.append('  if (len < 0 && len != zaric::kAsnIndefiniteLen) {')
        c.append('    return Fail(%s);' % c_str('%s::BDec: attempt to decoded length failed' % n))
        c.append('  }')
        c.append('  if (BDecContent(b, tag, len, bytesDecoded) < 0) {')
        c.append('    return Fail(%s);' % c_str('%s::BDec: %s' % (n, content_failed)))
        c.append('  }')
        c.append('  return 1;')
        c.append('}')
        c.append('')

    def enc_msgs(self, n, f):
        k = self.kind(f.type)
        if k == 'any' and self.mod.settings['messages'] == '5':
            content = '%s::BEncContent: attempt to encoded %s  failed' % (n, f.name)
        else:
            content = '%s::BEncContent: attempt to encoded %s Content failed' % (n, f.name)
        return (content,
                ' %s::BEncContent attempt to encoded length failed' % n,
                '%s:EncContent attempt to encoded length failed' % n,
                ' %s::BEncContent attempt to encoded tag failed' % n)

    def cc_seq_bdeccontent(self, cls):
        n = cls.name
        c = self.cc
        fields = cls.fields
        types = self.types
        missing = c_str('%s::BDecContent ERROR - SEQUENCE is missing non-optional elmt. '
                        'offset = %%d' % n)
        discrepancy = c_str('%s::BDecContent ERROR - Length discrepancy on sequence. '
                            'offset = %%d' % n)
        tag_failed = c_str('%s::BDecContent: attempt to decoded tag failed offset = %%d' % n)
        eoc = c_str('%s::BDecContent: attempt to decoded Eoc failed' % n)

        def untagged_any(f):
            return self.kind(f.type) == 'any' and f.tagging is None

        def end_check(ind):
            # Only optional members follow: the content may end here.
            c.append(ind + 'if (indef) {')
            c.append(ind + '  tag = BDecTag(b, &count);')
            c.append(ind + '  if (tag == 0) {')
            c.append(ind + '    if (b.GetByte() != 0) {')
            c.append(ind + '      return FailAt(%s, b);' % tag_failed)
            c.append(ind + '    }')
            c.append(ind + '    ++count;')
            c.append(ind + '    done = true;')
            c.append(ind + '  } else {')
            c.append(ind + '    have = true;')
            c.append(ind + '  }')
            c.append(ind + '} else if (count == elmtLen) {')
            c.append(ind + '  done = true;')
            c.append(ind + '} else {')
            c.append(ind + '  tag = BDecTag(b, &count);')
            c.append(ind + '  have = true;')
            c.append(ind + '}')

        def read_tag(ind):
            c.append(ind + 'tag = BDecTag(b, &count);')
            c.append(ind + 'have = true;')

        def after(i, ind):
            if i == len(fields) - 1:
                return
            nxt = fields[i + 1]
            if untagged_any(nxt):
                return
            if all(f.absent_ok for f in fields[i + 1:]):
                end_check(ind)
            else:
                read_tag(ind)

        c.append('int %s::BDecContent(ktAsnReadBuf &b, int, int elmtLen, int *bytesDecoded) noexcept {'
                 % n)
        c.append('  const bool indef = elmtLen == zaric::kAsnIndefiniteLen;')
        c.append('  int count = 0;')
        c.append('  int tag = 0;')
        c.append('  int len = 0;')
        c.append('  bool have = false;  // |tag| was read and no member has taken it')
        c.append('  bool done = false;  // the content ended before the last member')
        if untagged_any(fields[0]):
            pass
        elif all(f.absent_ok for f in fields):
            end_check('  ')
        else:
            read_tag('  ')
        for i, f in enumerate(fields):
            k = self.kind(f.type)
            sel = None
            if k == 'any' and f.defined_by:
                sel = 'this->' + [x for x in fields if x.name == f.defined_by][0].cname
            if k == 'any' and self.mod.settings['messages'] == '5':
                content = '%s::BDecContent: attempt to decoded  %s failed' % (n, f.name)
            else:
                content = '%s::BDecContent: attempt to decoded %s Content failed' % (n, f.name)
            msgs = (content,
                    '%s::BDecContent: attempt to decoded length failed' % n,
                    '%s::BDecContent Unexpected Tag offset = %%d' % n,
                    '%s::BDecContent: attempt to decoded Eoc failed' % n,
                    '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n)
            if f.holding == 'p':
                make = ['Renew(&this->%s);' % f.cname,
                        'if (this->%s == nullptr) {' % f.cname,
                        '  return Fail(%s);' % c_str(content),
                        '}']
                ref = '(*this->%s)' % f.cname
            else:
                make = None
                ref = 'this->' + f.cname
            c.append('  // %s' % f.name)
            if untagged_any(f):
                if f.absent_ok:
                    c.append('  if (!done && (indef ? b.PeekByte() != 0 : count < elmtLen)) {')
                    ind = '    '
                else:
                    c.append('  {')
                    ind = '    '
                self.dec_value(c, ind, ref, f.type, None, msgs, make, sel)
                after(i, ind)
                c.append('  }')
                continue
            test = self.accepts(f.acc_outer)
            c.append('  if (have && %s) {' % test)
            c.append('    have = false;')
            self.dec_value(c, '    ', ref, f.type, f.tagging, msgs, make, sel, f.acc_inner)
            after(i, '    ')
            if not f.absent_ok:
                c.append('  } else {')
                c.append('    return FailAt(%s, b);' % missing)
            c.append('  }')
        c.append('  if (!done) {')
        c.append('    if (have) {')
        c.append('      // An identifier that no member took.')
        c.append('      if (indef) {')
        c.append('        return Fail(%s);' % eoc)
        c.append('      }')
        c.append('      return FailAt(%s, b);' % discrepancy)
        c.append('    }')
        c.append('    if (indef) {')
        c.append('      if (BDecEoc(b, &count) < 0) {')
        c.append('        return Fail(%s);' % eoc)
        c.append('      }')
        c.append('    } else if (count != elmtLen) {')
        c.append('      return FailAt(%s, b);' % discrepancy)
        c.append('    }')
        c.append('  }')
        c.append('  *bytesDecoded += count;')
        c.append('  return 1;')
        c.append('}')
        c.append('')

    def cc_seq_print(self, cls):
        self.cc_seq_dump(cls, PRINT, '%sSEQUENCE { \\n', '%%s  %s   ', '\\n',
                         [PRINT.write('\\n', None), PRINT.write('%s}\\n')])
        self.cc_seq_dump(cls, HERROR, '%sSEQUENCE {', '%%s  %s ', '', [HERROR.write('%s}')])

    def cc_seq_dump(self, cls, d, opening, label, eol, closing):
        """Print or Herror of a SEQUENCE: |label| is the line in front of each
        member (given its name), |eol| ends the line of an absent member and
        |closing| holds the statements that end the dump."""
        c = self.cc
        c.extend(d.head(cls.name, 1))
        c.append('  ' + d.write(opening))
        for fld in cls.fields:
            if fld.holding == 'p':
                c.append('  if (this->%s != nullptr) {' % fld.cname)
                c.append('    ' + d.write(label % fld.name))
                c.append('    ' + d.child('this->%s->' % fld.cname, 'level + 1'))
                c.append('  } else {')
                c.append('    ' + d.write('%%s  %s  -- void --%s' % (fld.name, eol)))
                c.append('  }')
            else:
                c.append('  ' + d.write(label % fld.name))
                c.append('  ' + d.child('this->%s.' % fld.cname, 'level + 1'))
        for statement in closing:
            c.append('  ' + statement)
        c.append('  return 1;')
        c.append('}')
        c.append('')

    # -- CHOICE ------------------------------------------------------------
    def cc_choice(self, cls):
        n = cls.name
        c = self.cc
        alts = cls.fields
        types = self.types
        c.append('// %s' % n)
        c.append('')
        self.cc_common(cls)
        c.append('%s::~%s() {' % (n, n))
        c.append('  delete value;')
        c.append('}')
        c.append('')
        c.append('void %s::Clear() noexcept {' % n)
        c.append('  delete value;')
        c.append('  value = nullptr;')
        c.append('}')
        c.append('')
        c.append('ktAsnType *%s::IsA(const char *name) noexcept {' % n)
        c.append('  if (name != nullptr && strcmp(name, %s) == 0) {' % c_str(n))
        c.append('    return this;')
        c.append('  }')
        c.append('  if (choiceId < 0 || choiceId > %d || value == nullptr) {' % (len(alts) - 1))
        c.append('    return nullptr;')
        c.append('  }')
        c.append('  return value->IsA(name);')
        c.append('}')
        c.append('')
        c.append('%s &%s::operator=(const %s &other) noexcept {' % (n, n, n))
        c.append('  if (this == &other) {')
        c.append('    return *this;')
        c.append('  }')
        c.append('  Clear();')
        c.append('  choiceId = other.choiceId;')
        c.append('  if (other.value == nullptr) {')
        c.append('    return *this;')
        c.append('  }')
        c.append('  switch (choiceId) {')
        for a in alts:
            c.append('    case %d:' % a.number)
            c.append('      value = NewCopy(*other.%s);' % a.cname)
            c.append('      break;')
        c.append('    default:')
        c.append('      break;')
        c.append('  }')
        c.append('  return *this;')
        c.append('}')
        c.append('')
        for a in alts:
            if a.setter:
                c.append('void %s::%s(const %s &v) noexcept {' % (n, a.setter, a.type))
                c.append('  // The copy comes first: |v| may be the alternative held now.')
                c.append('  %s *copy = NewCopy(v);' % self.field_ctype(a.type))
                c.append('  Clear();')
                c.append('  choiceId = %d;' % a.number)
                c.append('  value = copy;')
                c.append('}')
                c.append('')
        # BEnc
        c.append('int %s::BEnc(ktAsnWriteBuf &b) noexcept {' % n)
        c.append('  int l = BEncContent(b);')
        c.append('  if (l < 0) {')
        c.append('    return Fail(%s);' % c_str('%s::BEnc: attempt to encoded Content failed' % n))
        c.append('  }')
        c.append('  return l;')
        c.append('}')
        c.append('')
        # BEncContent
        c.append('int %s::BEncContent(ktAsnWriteBuf &b) noexcept {' % n)
        c.append('  int sum = 0;')
        c.append('  switch (choiceId) {')
        for a in alts:
            msgs = self.enc_msgs(n, a)
            c.append('    case %d:' % a.number)
            c.append('      // A choice left without its value (by Clear or a failed decode)')
            c.append('      // cannot be written.')
            c.append('      if (value == nullptr) {')
            c.append('        return Fail(%s);' % c_str(msgs[0]))
            c.append('      }')
            self.enc_value(c, '      ', a.cname, '(*this->%s)' % a.cname, a.type, a.tagging,
                           a.tagnum, msgs)
            c.append('      return sum;')
        c.append('    default:')
        if self.mod.settings['empty_choice'] == '0':
            c.append('      // No alternative chosen: nothing is written.')
            c.append('      return choiceId < 0 ? 0 : -1;')
        else:
            c.append('      return -1;')
        c.append('  }')
        c.append('}')
        c.append('')
        # BDec
        c.append('int %s::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {' % n)
        c.append('  int tag = BDecTag(b, bytesDecoded);')
        c.append('  int len = BDecLen(b, bytesDecoded);')
        c.append('  if (len < 0 && len != zaric::kAsnIndefiniteLen) {')
        c.append('    return Fail(%s);' % c_str('%s::BDec: attempt to decoded length  failed' % n))
        c.append('  }')
        c.append('  if (BDecContent(b, tag, len, bytesDecoded) < 0) {')
        c.append('    return Fail(%s);' % c_str('%s::BDec: attempt to decoded content  failed' % n))
        c.append('  }')
        c.append('  return 0;')
        c.append('}')
        c.append('')
        # BDecContent
        c.append('int %s::BDecContent(ktAsnReadBuf &b, int tag, int elmtLen, int *bytesDecoded) noexcept {'
                 % n)
        c.append('  Clear();')
        c.append('  int count = 0;')
        c.append('  int len = elmtLen;')
        c.append('  switch (tag) {')
        for a in alts:
            tags = sorted(types.accepted_field(a))
            for t in tags:
                c.append('    case 0x%02X:' % t)
            c.append('      choiceId = %d;' % a.number)
            content = '%s::BDecContent: attempt to decoded %s Content failed' % (n, a.name)
            make = ['value = new (std::nothrow) %s;' % self.field_ctype(a.type),
                    'if (value == nullptr) {',
                    '  return Fail(%s);' % c_str(content),
                    '}']
            ref = '(*this->%s)' % a.cname
            if a.tagging == 'EXPLICIT':
                if self.kind(a.type) == 'any':
                    raise DescError('%d: EXPLICIT ANY alternatives are not supported' % a.line)
                msgs = (content,
                        '%s::BDecContent: attempt to decoded length failed' % n,
                        '%s::BDecContent: Unexpected Tag offset = %%d' % n,
                        '%s::BDecContent: attempt to decoded Eoc failed' % n,
                        '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n)
                # The switch has read the outer tag and length already.
                self.dec_explicit(c, '      ', ref, a.type, msgs, make,
                                  inner=types.inner_accepted(a))
            else:
                for s in make:
                    c.append('      ' + s)
                c.append('      if (%s.BDecContent(b, tag, len, &count) < 0) {' % ref)
                c.append('        return Fail(%s);' % c_str(content))
                c.append('      }')
            c.append('      break;')
        c.append('    default:')
        c.append('      choiceId = -1;')
        c.append('      return FailAt(%s, b);' % c_str(
            '%s::BDecContent ERROR - unexpected tag in CHOICE offset = %%d' % n))
        c.append('  }')
        c.append('  *bytesDecoded += count;')
        c.append('  return 0;')
        c.append('}')
        c.append('')
        self.cc_choice_dump(cls, PRINT, '%%s  %s   ', '\\n')
        self.cc_choice_dump(cls, HERROR, '%%s%s  ', '')

    def cc_choice_dump(self, cls, d, label, eol):
        """Print or Herror of a CHOICE, with the texts as in cc_seq_dump."""
        c = self.cc
        c.extend(d.head(cls.name, 0))
        c.append('  switch (choiceId) {')
        for a in cls.fields:
            c.append('    case %d:' % a.number)
            c.append('      if (value != nullptr) {')
            c.append('        ' + d.write(label % a.name))
            c.append('        ' + d.child('value->', 'level'))
            c.append('      } else {')
            c.append('        ' + d.write('%%s  %s  -- void --%s' % (a.name, eol)))
            c.append('      }')
            c.append('      break;')
        c.append('    default:')
        c.append('      break;')
        c.append('  }')
        c.append('  return 0;')
        c.append('}')
        c.append('')

    # -- lists -------------------------------------------------------------
    def cc_list(self, cls):
        n = cls.name
        c = self.cc
        e = cls.elem
        ek = self.kind(e)
        types = self.types
        node = 'ktAsnEncodedListNode' if cls.keep_encoding else 'ktAsnListNode'
        is_set = cls.kind == 'SET-OF'
        own = 0x31 if is_set else 0x30
        c.append('// %s' % n)
        c.append('')
        self.cc_common(cls)
        c.append('%s::~%s() {' % (n, n))
        c.append('  RemoveAll();')
        c.append('}')
        c.append('')
        c.append('%s::%s *%s::NewNode() noexcept {' % (n, node, n))
        c.append('  auto *node = new (std::nothrow) %s;' % node)
        c.append('  if (node == nullptr) {')
        c.append('    return nullptr;')
        c.append('  }')
        c.append('  node->elmt = new (std::nothrow) %s;' % e)
        c.append('  if (node->elmt == nullptr) {')
        c.append('    delete node;')
        c.append('    return nullptr;')
        c.append('  }')
        if cls.keep_encoding:
            c.append('  node->encoding = nullptr;')
            c.append('  node->encodingLen = 0;')
        c.append('  node->next = nullptr;')
        c.append('  node->prev = nullptr;')
        c.append('  return node;')
        c.append('}')
        c.append('')
        c.append('%s *%s::Append() noexcept {' % (e, n))
        c.append('  %s *node = NewNode();' % node)
        c.append('  if (node == nullptr) {')
        c.append('    return nullptr;')
        c.append('  }')
        c.append('  node->prev = last;')
        c.append('  if (last != nullptr) {')
        c.append('    last->next = node;')
        c.append('  } else {')
        c.append('    first = node;')
        c.append('  }')
        c.append('  last = node;')
        c.append('  curr = node;')
        c.append('  ++count;')
        c.append('  return node->elmt;')
        c.append('}')
        c.append('')
        if self.mod.settings['list_prepend'] == 'yes':
            c.append('%s *%s::Prepend() noexcept {' % (e, n))
            c.append('  %s *node = NewNode();' % node)
            c.append('  if (node == nullptr) {')
            c.append('    return nullptr;')
            c.append('  }')
            c.append('  node->next = first;')
            c.append('  if (first != nullptr) {')
            c.append('    first->prev = node;')
            c.append('  } else {')
            c.append('    last = node;')
            c.append('  }')
            c.append('  first = node;')
            c.append('  curr = node;')
            c.append('  ++count;')
            c.append('  return node->elmt;')
            c.append('}')
            c.append('')
        c.append('%s &%s::AppendCopy(const %s &elmt) noexcept {' % (n, n, e))
        c.append('  %s *keep = curr;' % node)
        c.append('  %s *copy = Append();' % e)
        c.append('  if (copy != nullptr) {')
        c.append('    *copy = elmt;')
        c.append('    curr = keep;')
        c.append('  }')
        c.append('  return *this;')
        c.append('}')
        c.append('')
        c.append('void %s::RemoveCurrent() noexcept {' % n)
        c.append('  %s *node = curr;' % node)
        c.append('  if (node == nullptr) {')
        c.append('    return;')
        c.append('  }')
        c.append('  if (node->prev != nullptr) {')
        c.append('    node->prev->next = node->next;')
        c.append('  } else {')
        c.append('    first = node->next;')
        c.append('  }')
        c.append('  if (node->next != nullptr) {')
        c.append('    node->next->prev = node->prev;')
        c.append('    curr = node->next;')
        c.append('  } else {')
        c.append('    last = node->prev;')
        c.append('    curr = node->prev;')
        c.append('  }')
        c.append('  delete node->elmt;')
        if cls.keep_encoding:
            c.append('  free(node->encoding);')
        c.append('  delete node;')
        c.append('  --count;')
        c.append('}')
        c.append('')
        c.append('void %s::RemoveAll() noexcept {' % n)
        c.append('  %s *node = first;' % node)
        c.append('  while (node != nullptr) {')
        c.append('    %s *next = node->next;' % node)
        c.append('    delete node->elmt;')
        if cls.keep_encoding:
            c.append('    free(node->encoding);')
        c.append('    delete node;')
        c.append('    node = next;')
        c.append('  }')
        c.append('  first = nullptr;')
        c.append('  curr = nullptr;')
        c.append('  last = nullptr;')
        c.append('  count = 0;')
        c.append('}')
        c.append('')
        c.append('%s *%s::GoNext() noexcept {' % (e, n))
        c.append('  if (curr == nullptr || curr->next == nullptr) {')
        c.append('    return nullptr;')
        c.append('  }')
        c.append('  curr = curr->next;')
        c.append('  return curr->elmt;')
        c.append('}')
        c.append('')
        c.append('%s &%s::operator=(const %s &other) noexcept {' % (n, n, n))
        c.append('  if (this == &other) {')
        c.append('    return *this;')
        c.append('  }')
        c.append('  RemoveAll();')
        c.append('  for (const %s *node = other.first; node != nullptr; node = node->next) {' % node)
        c.append('    if (node->elmt != nullptr) {')
        c.append('      AppendCopy(*node->elmt);')
        c.append('    }')
        c.append('  }')
        c.append('  return *this;')
        c.append('}')
        c.append('')
        # Element encoder.
        fn = 'Enc_%s' % n
        msgs = ('%s::BEncContent: attempt to encoded  Content failed' % n,
                '%s:EncContent attempt to encoded length failed' % n,
                '%s:EncContent attempt to encoded length failed' % n,
                ' %s::BEncContent attempt to encoded tag failed' % n)
        self.pre.append('// %s writes one element of %s, identifier and length included.'
                        % (fn, n))
        self.pre.append('int %s(ktAsnWriteBuf &b, %s *elmt) noexcept {' % (fn, e))
        self.pre.append('  if (elmt == nullptr) {')
        self.pre.append('    return Fail(%s);' % c_str(msgs[0]))
        self.pre.append('  }')
        self.pre.append('  int sum = 0;')
        tmp = []
        self.enc_value(tmp, '  ', 'elmt', '(*elmt)', e, None, None, msgs)
        self.pre.extend(tmp)
        self.pre.append('  return sum;')
        self.pre.append('}')
        self.pre.append('')
        # BEncContent
        c.append('int %s::BEncContent(ktAsnWriteBuf &b) noexcept {' % n)
        if is_set:
            c.append('  // Sorted into DER order only when the buffer asks for it and has')
            c.append('  // storage; a single element needs no sorting.')
            c.append('  if (b.DerSort() > 0 && b.HasStorage() && count > 1) {')
            c.append('    // The collector\'s scratch grows only as far as the elements need;')
            c.append('    // the real buffer\'s bound is enforced when they are written into it.')
            c.append('    ktAsnBufSet set(count, INT_MAX);')
            c.append('    for (%s *node = last; node != nullptr; node = node->prev) {' % node)
            c.append('      if (%s(set.Scratch(), node->elmt) < 0) {' % fn)
            c.append('        return -1;')
            c.append('      }')
            c.append('      set.AddElement();')
            c.append('    }')
            c.append('    int l = set.Encoded(b);')
            c.append('    return l < 0 ? -1 : l;')
            c.append('  }')
        c.append('  int sum = 0;')
        c.append('  for (%s *node = last; node != nullptr; node = node->prev) {' % node)
        c.append('    int l = %s(b, node->elmt);' % fn)
        c.append('    if (l < 0) {')
        c.append('      return -1;')
        c.append('    }')
        c.append('    sum += l;')
        c.append('  }')
        c.append('  return sum;')
        c.append('}')
        c.append('')
        self.cc_universal_benc(n, own, 'attempt to encoded content failed')
        self.cc_universal_bdec(n, own, 'attempt to decoded content failed')
        accepted = cls.acc
        len_msg = cls.messages.get('list_dec_len',
                                   '%s::BDecContent attempt to decocded length failed' % n)
        c.append('int %s::BDecContent(ktAsnReadBuf &b, int, int elmtLen, int *bytesDecoded) noexcept {'
                 % n)
        c.append('  const bool indef = elmtLen == zaric::kAsnIndefiniteLen;')
        c.append('  int count = 0;')
        c.append('  while (indef || count < elmtLen) {')
        if cls.keep_encoding:
            c.append('    const int start = b.Offset();')
        c.append('    int tag = BDecTag(b, &count);')
        c.append('    if (indef && tag == 0) {')
        c.append('      if (b.GetByte() != 0) {')
        c.append('        return Fail(%s);' % c_str('%s::BDecContent: attempt to decoded Eoc failed' % n))
        c.append('      }')
        c.append('      ++count;')
        c.append('      break;')
        c.append('    }')
        c.append('    if (!%s) {' % self.accepts(accepted))
        c.append('      return Fail(%s);' % c_str('%s::BDecContent Unexpected Tag' % n))
        c.append('    }')
        c.append('    int len = BDecLen(b, &count);')
        c.append('    if (len < 0 && len != zaric::kAsnIndefiniteLen) {')
        c.append('      return Fail(%s);' % c_str(len_msg))
        c.append('    }')
        c.append('    %s *elmt = Append();' % e)
        c.append('    if (elmt == nullptr || elmt->BDecContent(b, tag, len, &count) < 0) {')
        c.append('      return Fail(%s);' % c_str('%s::BDecContent: attempt to decoded contnet failed' % n))
        c.append('    }')
        if cls.keep_encoding:
            c.append('    std::span<const uint8_t> octets = b.Since(start);')
            c.append('    last->encoding = static_cast<uint8_t *>(malloc(octets.size()));')
            c.append('    if (last->encoding == nullptr) {')
            c.append('      return Fail(%s);' % c_str('%s::BDecContent: attempt to decoded contnet failed' % n))
            c.append('    }')
            c.append('    memcpy(last->encoding, octets.data(), octets.size());')
            c.append('    last->encodingLen = static_cast<int>(octets.size());')
        c.append('  }')
        c.append('  // Elements running past a definite length would otherwise go unnoticed')
        c.append('  // in a list decoded on its own, such as an extension\'s value.')
        c.append('  if (!indef && count != elmtLen) {')
        c.append('    return FailAt(%s, b);' % c_str(
            '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n))
        c.append('  }')
        c.append('  *bytesDecoded += count;')
        c.append('  return 1;')
        c.append('}')
        c.append('')
        for d, opening, closing in ((PRINT, '%sSEQUENCE/SET OF {\\n', ' %s}\\n'),
                                    (HERROR, '%sSEQUENCE/SET OF  { ', ' %s} ')):
            c.extend(d.head(n, 1))
            c.append('  ' + d.write(opening))
            c.append('  for (const %s *node = first; node != nullptr; node = node->next) {' % node)
            c.append('    if (node->elmt != nullptr) {')
            c.append('      ' + d.child('node->elmt->', 'level + 1'))
            c.append('    }')
            c.append('  }')
            c.append('  ' + d.write(closing))
            c.append('  return 1;')
            c.append('}')
            c.append('')

    cc_sequence_of = cc_list
    cc_set_of = cc_list

    def cc_subtype(self, cls):
        n = cls.name
        c = self.cc
        c.append('// %s' % n)
        c.append('')
        c.append('%s::~%s() = default;' % (n, n))
        c.append('')
        c.append('const char *%s::TypeName() const noexcept {' % n)
        c.append('  return %s;' % c_str(n))
        c.append('}')
        c.append('')
        c.append('ktAsnType *%s::IsA(const char *name) noexcept {' % n)
        c.append('  if (name != nullptr && (strcmp(name, %s) == 0 || strcmp(name, %s) == 0)) {'
                 % (c_str(n), c_str(cls.base)))
        c.append('    return this;')
        c.append('  }')
        c.append('  return nullptr;')
        c.append('}')
        c.append('')

    # -- constants and ANY table -------------------------------------------
    def constants(self):
        mod = self.mod
        c = []
        c.append('// Constants')
        c.append('')
        c.append('namespace {')
        c.append('')
        c.append('// Slots whose storage is constant-initialised, so the references below are')
        c.append('// bound before any code runs; the values are built into them once. They')
        c.append('// are never destroyed: they own no heap memory, and a reader running at')
        c.append('// exit still finds them intact.')
        c.append('template <class T>')
        c.append('union ConstantSlot {')
        c.append('  constexpr ConstantSlot() noexcept : raw{} {}')
        c.append('  ~ConstantSlot() {}')
        c.append('  T value;')
        c.append('  unsigned char raw[sizeof(T)];')
        c.append('};')
        c.append('')
        if mod.oids:
            c.append('constinit ConstantSlot<ktAsnOid> g_oids[%d];' % len(mod.oids))
        if mod.ints:
            c.append('constinit ConstantSlot<ktAsnInt> g_ints[%d];' % len(mod.ints))
        c.append('constinit std::once_flag g_constants_once;')
        c.append('')
        c.append('void BuildConstants() {')
        for i, (name, arcs) in enumerate(mod.oids):
            c.append('  new (&g_oids[%d].value) ktAsnOid(%s);  // %s'
                     % (i, ', '.join(map(str, arcs)), name))
        for i, (name, v) in enumerate(mod.ints):
            c.append('  new (&g_ints[%d].value) ktAsnInt(%d);  // %s' % (i, v, name))
        c.append('}')
        c.append('')
        c.append('// Builds the constants before main in every program that links them.')
        c.append('struct ConstantsAtStart {')
        c.append('  ConstantsAtStart() noexcept { zaric::%s_constants_init(); }' % mod.name)
        c.append('};')
        c.append('[[maybe_unused]] ConstantsAtStart g_constants_at_start;')
        c.append('')
        c.append('}  // namespace')
        c.append('')
        for i, (name, _) in enumerate(mod.oids):
            c.append('const ktAsnOid &%s = g_oids[%d].value;' % (name, i))
        for i, (name, _) in enumerate(mod.ints):
            c.append('const ktAsnInt &%s = g_ints[%d].value;' % (name, i))
        c.append('')
        c.append('namespace zaric {')
        c.append('')
        c.append('void %s_constants_init() noexcept {' % mod.name)
        c.append('  std::call_once(g_constants_once, BuildConstants);')
        c.append('}')
        c.append('')
        c.append('}  // namespace zaric')
        c.append('')
        c.append('void %s() noexcept {' % mod.settings['any_init'])
        c.append('  zaric::%s_constants_init();' % mod.name)
        for i, (kind, key, proto, any_id, _) in enumerate(mod.anys):
            if kind == 'int':
                c.append('  ktAsnAny::InstallAnyByInt(ktAsnInt(%d), %d, new (std::nothrow) %s);'
                         % (key, any_id, proto))
            else:
                c.append('  ktAsnAny::InstallAnyByOid(ktAsnOid(%s), %d, new (std::nothrow) %s);'
                         % (', '.join(map(str, key)), any_id, proto))
        c.append('}')
        c.append('')
        return c

    def source(self):
        mod = self.mod
        s = []
        s.append('// Generated by asn1/tools/asn1gen.py from %s.desc; do not edit.' % mod.name)
        s.append('#include "%s/%s.h"' % (self.include_dir, mod.name))
        s.append('')
        s.append('#include <climits>')
        s.append('#include <cstdlib>')
        s.append('#include <cstring>')
        s.append('#include <mutex>')
        s.append('#include <new>')
        s.append('#include <span>')
        s.append('')
        s.append('#include "platform/base/herror.h"')
        s.append('')
        s.append('namespace {')
        s.append('')
        s.append(PRELUDE)
        for key, fn in sorted(self.tag_sets.items(), key=lambda kv: kv[1]):
            s.append('bool %s(int tag) noexcept {' % fn)
            s.append('  switch (tag) {')
            for t in sorted(key):
                s.append('    case 0x%02X:' % t)
            s.append('      return true;')
            s.append('    default:')
            s.append('      return false;')
            s.append('  }')
            s.append('}')
            s.append('')
        s.extend(self.pre)
        s.append('}  // namespace')
        s.append('')
        s.extend(self.cc)
        s.extend(self.constants())
        return '\n'.join(s).rstrip('\n') + '\n'


def Field_stub(typ):
    f = Field(0)
    f.type = typ
    return f


PRELUDE = r'''// Fail logs |message| through the debug gate and gives -1.
int Fail(const char *message) noexcept {
  HERROR_DEBUG(0, "%s", message);
  return -1;
}

// FailAt is Fail for messages that end in the read offset.
int FailAt(const char *format, const ktAsnReadBuf &b) noexcept {
  if (HERROR_DEBUG_ON()) {
    char text[256];
    snprintf(text, sizeof(text), format, b.Offset());
    herror_func(0, 0, "%s", text);
  }
  return -1;
}

// Wrap writes the length and the one-octet identifier in front of |content|
// octets already written: the element's whole length, or -1.
inline int Wrap(ktAsnWriteBuf &b, int content, int tag, const char *lengthMessage,
                const char *tagMessage) noexcept {
  int n = BEncDefLen(b, content);
  if (n < 0) {
    return Fail(lengthMessage);
  }
  if (b.PutByte(static_cast<uint8_t>(tag)) < 0) {
    return Fail(tagMessage);
  }
  return content + n + 1;
}

// Renew replaces the object a pointer member holds by a new, empty one
// (NULL when memory runs out).
template <class T>
void Renew(T **member) noexcept {
  delete *member;
  *member = new (std::nothrow) T;
}

// AssignOwned makes |*member| a deep copy of |source|, or absent.
template <class T>
void AssignOwned(T **member, const T *source) noexcept {
  if (source == nullptr) {
    delete *member;
    *member = nullptr;
    return;
  }
  if (*member == nullptr) {
    *member = new (std::nothrow) T;
    if (*member == nullptr) {
      return;
    }
  }
  **member = *source;
}

// NewCopy gives a new object of class T assigned from |source|.
template <class T>
T *NewCopy(const T &source) noexcept {
  T *copy = new (std::nothrow) T;
  if (copy != nullptr) {
    *copy = source;
  }
  return copy;
}
'''
