"""The source of a SEQUENCE class: its members in order, each embedded or
held through a pointer (NULL when absent)."""

from .emit import (HERROR, PRINT, DecMessages, c_str, common_members, dump_held,
                   enc_messages, universal_bdec, universal_benc)
from .emit_value import dec_value, enc_value
from .template import render

SEQUENCE = '''
    // $n

    $common
    $n::~$n() {
      $deletes
    }

    $n &$n::operator=(const $n &other) noexcept {
      if (this == &other) {
        return *this;
      }
      $assignments
      return *this;
    }

    $benc
    int $n::BEncContent(ktAsnWriteBuf &b) noexcept {
      int sum = 0;
      $members
      return sum;
    }

    $bdec
    $bdec_content
    $print
    $herror
'''

# -- writing ------------------------------------------------------------------

ENC_OPTIONAL = '''
    if (this->$f != nullptr) {
      $value
    }
'''
# A mandatory member held through a pointer must have been set.
ENC_MANDATORY = '''
    if (this->$f == nullptr) {
      return Fail($content_msg);
    }
    {
      $value
    }
'''

# -- reading ------------------------------------------------------------------

BDEC_CONTENT = '''
    int $n::BDecContent(ktAsnReadBuf &b, int, int elmtLen, int *bytesDecoded) noexcept {
      const bool indef = elmtLen == zaric::kAsnIndefiniteLen;
      int count = 0;
      int tag = 0;
      int len = 0;
      bool have = false;  // |tag| was read and no member has taken it
      bool done = false;  // the content ended before the last member
      $next_tag
      $members
      if (!done) {
        if (have) {
          // An identifier that no member took.
          if (indef) {
            return Fail($eoc_msg);
          }
          return FailAt($discrepancy_msg, b);
        }
        if (indef) {
          if (BDecEoc(b, &count) < 0) {
            return Fail($eoc_msg);
          }
        } else if (count != elmtLen) {
          return FailAt($discrepancy_msg, b);
        }
      }
      *bytesDecoded += count;
      return 1;
    }

'''
# Only optional members follow: the content may end here.
READ_TAG_OR_END = '''
    if (indef) {
      tag = BDecTag(b, &count);
      if (tag == 0) {
        if (b.GetByte() != 0) {
          return $bad_eoc;
        }
        ++count;
        done = true;
      } else {
        have = true;
      }
    } else if (count == elmtLen) {
      done = true;
    } else {
      tag = BDecTag(b, &count);
      have = true;
    }
'''
READ_TAG = '''
    tag = BDecTag(b, &count);
    have = true;
'''
DEC_MEMBER = '''
    // $name
    if (have && $test) {
      have = false;
      $value
      $next_tag
    }
'''
DEC_MANDATORY_MEMBER = '''
    // $name
    if (have && $test) {
      have = false;
      $value
      $next_tag
    } else {
      return FailAt($missing_msg, b);
    }
'''
# An untagged ANY has no identifier to be recognised by: a mandatory one
# takes the next element, an optional (last) one whatever is left.
DEC_UNTAGGED_ANY = '''
    // $name
    $opening
      $value
      $next_tag
    }
'''
RENEW = '''
    Renew(&this->$f);
    if (this->$f == nullptr) {
      return Fail($content_msg);
    }
'''


def emit_sequence(ctx, cls):
    n = cls.name
    fields = cls.fields
    deletes = ['delete this->%s;' % f.cname for f in fields if f.holding == 'p']
    assignments = [('this->%s = other.%s;' if f.holding == 'e' else
                    'AssignOwned(&this->%s, other.%s);') % (f.cname, f.cname) for f in fields]
    members = []
    for f in reversed(fields):
        members += enc_member(ctx, cls, f)
    return render(SEQUENCE, n=n, common=common_members(n), deletes=deletes,
                  assignments=assignments,
                  benc=universal_benc(n, 0x30, 'attempt to encoded  content failed'),
                  members=members,
                  bdec=universal_bdec(n, 0x30, 'attempt to decoded Content failed'),
                  bdec_content=bdec_content(ctx, cls),
                  print=dump(cls, PRINT, r'%sSEQUENCE { \n', '%%s  %s   ', r'\n',
                             [PRINT.write(r'\n', None), PRINT.write(r'%s}\n')]),
                  herror=dump(cls, HERROR, '%sSEQUENCE {', '%%s  %s ', '', [HERROR.write('%s}')]))


def selector(ctx, cls, f):
    """The member that selects the registry entry of the ANY member |f|."""
    if ctx.kind(f.type) != 'any' or not f.defined_by:
        return None
    return 'this->' + [x for x in cls.fields if x.name == f.defined_by][0].cname


def enc_member(ctx, cls, f):
    msgs = enc_messages(ctx, cls.name, f)
    ref = '(*this->%s)' % f.cname if f.holding == 'p' else 'this->' + f.cname
    value = enc_value(ctx, ref, f.type, f.tagging, f.tagnum, msgs, selector(ctx, cls, f))
    if f.holding == 'e':
        return value
    if f.absent_ok:
        return render(ENC_OPTIONAL, f=f.cname, value=value)
    return render(ENC_MANDATORY, f=f.cname, content_msg=c_str(msgs.content), value=value)


def bdec_content(ctx, cls):
    n = cls.name
    fields = cls.fields

    def untagged_any(f):
        return ctx.kind(f.type) == 'any' and f.tagging is None

    def next_tag(i):
        """What follows member |i| (-1: the start): nothing when an untagged
        ANY or nothing comes next; the next identifier or the end when only
        optional members follow; else the next identifier."""
        if i == len(fields) - 1 or untagged_any(fields[i + 1]):
            return []
        if all(f.absent_ok for f in fields[i + 1:]):
            # Only the check in front of the first member may carry a message
            # of its own; the later ones keep the tag-failed one.
            if i == -1 and 'first_eoc' in cls.messages:
                bad_eoc = 'Fail(%s)' % c_str(cls.messages['first_eoc'])
            else:
                bad_eoc = 'FailAt(%s, b)' % c_str(
                    '%s::BDecContent: attempt to decoded tag failed offset = %%d' % n)
            return render(READ_TAG_OR_END, bad_eoc=bad_eoc)
        return render(READ_TAG)

    members = []
    for i, f in enumerate(fields):
        if ctx.kind(f.type) == 'any' and ctx.mod.settings['messages'] == '5':
            content = '%s::BDecContent: attempt to decoded  %s failed' % (n, f.name)
        else:
            content = '%s::BDecContent: attempt to decoded %s Content failed' % (n, f.name)
        msgs = DecMessages(
            content,
            '%s::BDecContent: attempt to decoded length failed' % n,
            '%s::BDecContent Unexpected Tag offset = %%d' % n,
            '%s::BDecContent: attempt to decoded Eoc failed' % n,
            '%s::BDecContent ERROR - Length discrepancy on sequence. offset = %%d' % n)
        if f.holding == 'p':
            make = render(RENEW, f=f.cname, content_msg=c_str(content))
            ref = '(*this->%s)' % f.cname
        else:
            make = None
            ref = 'this->' + f.cname
        sel = selector(ctx, cls, f)
        if untagged_any(f):
            if f.absent_ok:
                opening = 'if (!done && (indef ? b.PeekByte() != 0 : count < elmtLen)) {'
            else:
                opening = '{'
            members += render(DEC_UNTAGGED_ANY, name=f.name, opening=opening,
                              value=dec_value(ctx, ref, f.type, None, msgs, make, sel),
                              next_tag=next_tag(i))
            continue
        # The member's test comes before its value: both may name a shared
        # tag predicate, numbered in the order of use.
        test = ctx.accepts(f.acc_outer)
        value = dec_value(ctx, ref, f.type, f.tagging, msgs, make, sel, f.acc_inner)
        if f.absent_ok:
            members += render(DEC_MEMBER, name=f.name, test=test, value=value,
                              next_tag=next_tag(i))
        else:
            members += render(DEC_MANDATORY_MEMBER, name=f.name, test=test, value=value,
                              next_tag=next_tag(i), missing_msg=c_str(
                                  '%s::BDecContent ERROR - SEQUENCE is missing non-optional '
                                  'elmt. offset = %%d' % n))
    return render(BDEC_CONTENT, n=n, next_tag=next_tag(-1), members=members,
                  eoc_msg=c_str('%s::BDecContent: attempt to decoded Eoc failed' % n),
                  discrepancy_msg=c_str('%s::BDecContent ERROR - Length discrepancy on '
                                        'sequence. offset = %%d' % n))


def dump(cls, d, opening, label, eol, closing):
    """Print or Herror of a SEQUENCE: |label| is the line in front of each
    member (given its name), |eol| ends the line of an absent member and
    |closing| holds the statements that end the dump."""
    body = [d.write(opening)]
    for f in cls.fields:
        if f.holding == 'p':
            body += dump_held(d, 'this->' + f.cname, 'this->%s->' % f.cname, 'level + 1',
                              label % f.name, f.name, eol)
        else:
            body += [d.write(label % f.name), d.child('this->%s.' % f.cname, 'level + 1')]
    return d.function(cls.name, 1, body + closing)
