"""What the emitters of the classes share: the state of one module's source
(Context), C string literals, the Print and Herror dumps, and the members
that SEQUENCE, CHOICE and list classes all have."""

from collections import namedtuple

from .template import render


def c_str(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def tag_test(tags, var='tag'):
    tags = sorted(tags)
    return ' || '.join('%s == 0x%02X' % (var, t) for t in tags)


def field_ctype(typ):
    """The C++ class of a member, alternative or element of type |typ|."""
    return 'ktAsnAny' if typ == 'ANY' else typ


class Context:
    """The module whose source is being emitted, and what its classes share
    in the anonymous namespace at the top of the source: the predicates of
    large tag sets and the element encoders of the list classes."""

    def __init__(self, mod, types):
        self.mod = mod
        self.types = types
        self.tag_sets = {}     # frozenset -> function name, numbered by first use
        self.encoders = []     # lines: the list classes' element encoders

    def kind(self, typ):
        return self.types.kind(typ)

    def accepts(self, tags, var='tag'):
        """A C++ condition that |var| is one of |tags| (None: any)."""
        if tags is None:
            return 'true'
        if len(tags) <= 4:
            return '(' + tag_test(tags, var) + ')'
        key = frozenset(tags)
        if key not in self.tag_sets:
            self.tag_sets[key] = 'AcceptsTag%d' % (len(self.tag_sets) + 1)
        return '%s(%s)' % (self.tag_sets[key], var)


# -- Print and Herror ---------------------------------------------------------

DUMP_FUNCTION = '''
    int $cls::$method($params) const noexcept {
      $guard
      char indent[40];
      AsnIndent(level, indent, sizeof(indent));
      $body
      return $result;
    }

'''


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

    def function(self, n, result, body):
        """The dump of class |n|: the guard, then |body|, then |result|."""
        return render(DUMP_FUNCTION, cls=n, method=self.method, params=self.params,
                      guard=render(self.guard, result=result), body=body, result=result)

    def write(self, text, args='indent'):
        """A statement writing |text| (the inside of a C string literal) with
        the writer's arguments |args| (None: none)."""
        return '%s"%s"%s);' % (self.writer, text, ', ' + args if args else '')

    def child(self, access, level):
        """A statement asking a member to dump itself at |level|; |access| is
        the member with its operator ("p->" or "v.")."""
        return '%s%s(%s%s);' % (access, self.method, self.child_args, level)


PRINT = Dumper('Print', 'FILE *f, int level', '''
                   if (f == nullptr) {
                     f = stdout;
                   }
               ''', 'fprintf(f, ', 'f, ')
HERROR = Dumper('Herror', 'int level', '''
                    if (!HERROR_DEBUG_ON()) {
                      return $result;
                    }
                ''', 'herror_func(0, 0, ', '')

# What a dump writes for a pointer member or an alternative: its label and
# its own dump when present, else its name marked void.
DUMP_HELD = '''
    if ($held != nullptr) {
      $label
      $child
    } else {
      $void
    }
'''


def dump_held(d, held, access, level, label, name, eol):
    """The dump of the member |held| (a pointer) through |access|, labelled
    |label|; an absent one is written as |name| with |eol| after it."""
    return render(DUMP_HELD, held=held, label=d.write(label), child=d.child(access, level),
                  void=d.write('%%s  %s  -- void --%s' % (name, eol)))


# -- members every SEQUENCE, CHOICE and list class has --------------------------

COMMON_MEMBERS = '''
    $n::$n(const $n &other) noexcept : ktAsnType(other) {
      *this = other;
    }

    const char *$n::TypeName() const noexcept {
      return $name;
    }

    ktAsnType *$n::Clone() const noexcept {
      return new (std::nothrow) $n;
    }

    ktAsnType *$n::Copy() const noexcept {
      auto *copy = new (std::nothrow) $n;
      if (copy != nullptr) {
        *copy = *this;
      }
      return copy;
    }

'''


def common_members(n):
    """The copy constructor, TypeName, Clone and Copy of class |n|."""
    return render(COMMON_MEMBERS, n=n, name=c_str(n))


# BEnc and BDec of the SEQUENCE and list classes: the content under the
# universal constructed tag. The texts of a failed content step differ
# between the kinds.
UNIVERSAL_BENC = '''
    int $n::BEnc(ktAsnWriteBuf &b) noexcept {
      int l = BEncContent(b);
      if (l < 0) {
        return Fail($content_msg);
      }
      return Wrap(b, l, $own, $len_msg, $tag_msg);
    }

'''
UNIVERSAL_BDEC = '''
    int $n::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
      int tag = BDecTag(b, bytesDecoded);
      if (tag != $own) {
        return FailAt($tag_msg, b);
      }
      int len = BDecLen(b, bytesDecoded);
      if (len < 0 && len != zaric::kAsnIndefiniteLen) {
        return Fail($len_msg);
      }
      if (BDecContent(b, tag, len, bytesDecoded) < 0) {
        return Fail($content_msg);
      }
      return 1;
    }

'''


def universal_benc(n, own, content_failed):
    return render(UNIVERSAL_BENC, n=n, own='0x%02X' % own,
                  content_msg=c_str('%s::BEnc: %s' % (n, content_failed)),
                  len_msg=c_str('%s::BEnc: attempt to encoded length failed' % n),
                  tag_msg=c_str('%s::BEnc: attempt to encoded tag failed' % n))


def universal_bdec(n, own, content_failed):
    return render(UNIVERSAL_BDEC, n=n, own='0x%02X' % own,
                  tag_msg=c_str('%s::BDec: ERROR - wrong tag offset = %%d' % n),
                  len_msg=c_str('%s::BDec: attempt to decoded length failed' % n),
                  content_msg=c_str('%s::BDec: %s' % (n, content_failed)))


# The messages of writing one value: its content failed, its length (of a
# primitive and of a constructed element) or its identifier could not be
# written.
EncMessages = namedtuple('EncMessages', 'content length_prim length_cons tag')

# The messages of reading one value: its content or length failed, the
# identifier inside an EXPLICIT wrapper was not expected, the wrapper's end
# of contents could not be read or its length does not hold exactly the
# inner element.
DecMessages = namedtuple('DecMessages', 'content length unexpected eoc discrepancy')


def enc_messages(ctx, n, f):
    """The messages of writing the member or alternative |f| of class |n|."""
    if ctx.kind(f.type) == 'any' and ctx.mod.settings['messages'] == '5':
        content = '%s::BEncContent: attempt to encoded %s  failed' % (n, f.name)
    else:
        content = '%s::BEncContent: attempt to encoded %s Content failed' % (n, f.name)
    return EncMessages(content,
                       ' %s::BEncContent attempt to encoded length failed' % n,
                       '%s:EncContent attempt to encoded length failed' % n,
                       ' %s::BEncContent attempt to encoded tag failed' % n)
