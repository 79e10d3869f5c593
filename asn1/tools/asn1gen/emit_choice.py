"""The source of a CHOICE class: the chosen alternative's number and the
alternative, owned, under its generic name |value|."""

from .emit import (HERROR, PRINT, DecMessages, c_str, common_members, dump_held,
                   enc_messages, field_ctype)
from .emit_value import dec_content, dec_explicit, enc_value
from .model import DescError
from .template import render

CHOICE = '''
    // $n

    $common
    $n::~$n() {
      delete value;
    }

    void $n::Clear() noexcept {
      delete value;
      value = nullptr;
    }

    ktAsnType *$n::IsA(const char *name) noexcept {
      if (name != nullptr && strcmp(name, $name) == 0) {
        return this;
      }
      if (choiceId < 0 || choiceId > $last || value == nullptr) {
        return nullptr;
      }
      return value->IsA(name);
    }

    $n &$n::operator=(const $n &other) noexcept {
      if (this == &other) {
        return *this;
      }
      Clear();
      choiceId = other.choiceId;
      if (other.value == nullptr) {
        return *this;
      }
      switch (choiceId) {
        $copies
        default:
          break;
      }
      return *this;
    }

    $setters
    int $n::BEnc(ktAsnWriteBuf &b) noexcept {
      int l = BEncContent(b);
      if (l < 0) {
        return Fail($benc_msg);
      }
      return l;
    }

    int $n::BEncContent(ktAsnWriteBuf &b) noexcept {
      int sum = 0;
      switch (choiceId) {
        $encoders
        default:
          $empty
      }
    }

    int $n::BDec(ktAsnReadBuf &b, int *bytesDecoded) noexcept {
      int tag = BDecTag(b, bytesDecoded);
      int len = BDecLen(b, bytesDecoded);
      if (len < 0 && len != zaric::kAsnIndefiniteLen) {
        return Fail($bdec_len_msg);
      }
      if (BDecContent(b, tag, len, bytesDecoded) < 0) {
        return Fail($bdec_content_msg);
      }
      return 0;
    }

    int $n::BDecContent(ktAsnReadBuf &b, int tag, int elmtLen, int *bytesDecoded) noexcept {
      Clear();
      int count = 0;
      int len = elmtLen;
      switch (tag) {
        $decoders
        default:
          choiceId = -1;
          return FailAt($unexpected_msg, b);
      }
      *bytesDecoded += count;
      return 0;
    }

    $print
    $herror
'''
COPY = '''
    case $number:
      value = NewCopy(*other.$a);
      break;
'''
SETTER = '''
    void $n::$setter(const $type &v) noexcept {
      // The copy comes first: |v| may be the alternative held now.
      $ctype *copy = NewCopy(v);
      Clear();
      choiceId = $number;
      value = copy;
    }

'''
ENCODER = '''
    case $number:
      // A choice left without its value (by Clear or a failed decode)
      // cannot be written.
      if (value == nullptr) {
        return Fail($content_msg);
      }
      $value
      return sum;
'''
# What an empty choice (choiceId -1) gives, by the module's empty_choice.
EMPTY_WRITES_NOTHING = '''
    // No alternative chosen: nothing is written.
    return choiceId < 0 ? 0 : -1;
'''
EMPTY_FAILS = '''
    return -1;
'''
DECODER = '''
    $cases
      choiceId = $number;
      $value
      break;
'''
NEW_VALUE = '''
    value = new (std::nothrow) $ctype;
    if (value == nullptr) {
      return Fail($content_msg);
    }
'''
DUMP = '''
    switch (choiceId) {
      $alternatives
      default:
        break;
    }
'''
DUMP_ALTERNATIVE = '''
    case $number:
      $held
      break;
'''


def emit_choice(ctx, cls):
    n = cls.name
    alts = cls.fields
    copies = []
    setters = []
    encoders = []
    for a in alts:
        copies += render(COPY, number=a.number, a=a.cname)
        if a.setter:
            setters += render(SETTER, n=n, setter=a.setter, type=a.type,
                              ctype=field_ctype(a.type), number=a.number)
        msgs = enc_messages(ctx, n, a)
        encoders += render(ENCODER, number=a.number, content_msg=c_str(msgs.content),
                           value=enc_value(ctx, '(*this->%s)' % a.cname, a.type, a.tagging,
                                           a.tagnum, msgs))
    empty = EMPTY_WRITES_NOTHING if ctx.mod.settings['empty_choice'] == '0' else EMPTY_FAILS
    decoders = []
    for a in alts:
        decoders += decoder(ctx, cls, a)
    return render(
        CHOICE, n=n, common=common_members(n), name=c_str(n), last=len(alts) - 1,
        copies=copies, setters=setters,
        benc_msg=c_str('%s::BEnc: attempt to encoded Content failed' % n),
        encoders=encoders, empty=render(empty),
        bdec_len_msg=c_str('%s::BDec: attempt to decoded length  failed' % n),
        bdec_content_msg=c_str('%s::BDec: attempt to decoded content  failed' % n),
        decoders=decoders,
        unexpected_msg=c_str('%s::BDecContent ERROR - unexpected tag in CHOICE offset = %%d' % n),
        print=dump(cls, PRINT, '%%s  %s   ', r'\n'),
        herror=dump(cls, HERROR, '%%s%s  ', ''))


def decoder(ctx, cls, a):
    """The cases of BDecContent's switch that decode the alternative |a|."""
    n = cls.name
    cases = ['case 0x%02X:' % t for t in sorted(ctx.types.accepted_field(a))]
    content = '%s::BDecContent: attempt to decoded %s Content failed' % (n, a.name)
    make = render(NEW_VALUE, ctype=field_ctype(a.type), content_msg=c_str(content))
    ref = '(*this->%s)' % a.cname
    if a.tagging == 'EXPLICIT':
        if ctx.kind(a.type) == 'any':
            raise DescError('%d: EXPLICIT ANY alternatives are not supported' % a.line)
        msgs = DecMessages(
            content,
            '%s::BDecContent: attempt to decoded length failed' % n,
            '%s::BDecContent: Unexpected Tag offset = %%d' % n,
            '%s::BDecContent: attempt to decoded Eoc failed' % n,
            '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n)
        value = dec_explicit(ctx, ref, a.type, msgs, make, inner=ctx.types.inner_accepted(a))
    else:
        # The switch has read the alternative's identifier and length already.
        value = dec_content(ref, content, make)
    return render(DECODER, cases=cases, number=a.number, value=value)


def dump(cls, d, label, eol):
    """Print or Herror of a CHOICE, with the texts as in the SEQUENCE dump."""
    alternatives = []
    for a in cls.fields:
        alternatives += render(DUMP_ALTERNATIVE, number=a.number, held=dump_held(
            d, 'value', 'value->', 'level', label % a.name, a.name, eol))
    return d.function(cls.name, 0, render(DUMP, alternatives=alternatives))
