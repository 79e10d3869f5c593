"""Writing and reading one value (a member, an alternative or a list
element) with its tags, as statements inside BEncContent and BDecContent.

The encoders write backwards: a value's content goes first, then its length
and identifier in front of it, and the octets are added to |sum|. The
decoders run after the value's outer identifier was read into |tag| and
count into |count|. Failures log and return -1."""

from .emit import c_str
from .template import render

# -- writing ------------------------------------------------------------------

# An ANY writes its own identifier and length; a CHOICE's content is the
# chosen alternative's whole encoding.
ENC_SELF_TAGGED = '''
    $select
    {
      int l = $ref.$method(b);
      if (l < 0) {
        return Fail($content_msg);
      }
      sum += l;
    }
'''
ENC_TAGGED = '''
    {
      int l = $ref.BEncContent(b);
      if (l < 0) {
        return Fail($content_msg);
      }
      l = Wrap(b, l, $tag, $len_msg, $tag_msg);
      if (l < 0) {
        return -1;
      }
      sum += l;
    }
'''
ENC_EXPLICIT = '''
    {
      int outer = sum;
      $inner
      int l = Wrap(b, sum - outer, $tag, $len_msg, $tag_msg);
      if (l < 0) {
        return -1;
      }
      sum = outer + l;
    }
'''


def enc_value(ctx, ref, typ, tagging, tagnum, msgs, any_sel=None):
    """The statements writing the value |ref| (an lvalue) of type |typ| with
    its tags; |msgs| are its EncMessages, |any_sel| the OBJECT IDENTIFIER
    member that selects an ANY's registry entry."""
    k = ctx.kind(typ)
    if k in ('any', 'choice'):
        select = ['%s.SelectByOid(%s);' % (ref, any_sel)] if k == 'any' and any_sel else []
        inner = render(ENC_SELF_TAGGED, select=select, ref=ref,
                       method='BEnc' if k == 'any' else 'BEncContent',
                       content_msg=c_str(msgs.content))
    else:
        if tagging == 'IMPLICIT':
            tag = (0x80 if k == 'prim' else 0xA0) | tagnum
        else:
            tag = ctx.types.own_tag(typ)
        len_msg = msgs.length_prim if k == 'prim' else msgs.length_cons
        if k == 'prim' and ctx.types.is_enum(typ):
            len_msg = msgs.length_prim.lstrip(' ')
        inner = render(ENC_TAGGED, ref=ref, tag='0x%02X' % tag, content_msg=c_str(msgs.content),
                       len_msg=c_str(len_msg), tag_msg=c_str(msgs.tag))
    if tagging != 'EXPLICIT':
        return inner
    return render(ENC_EXPLICIT, inner=inner, tag='0x%02X' % (0xA0 | tagnum),
                  len_msg=c_str(msgs.length_cons), tag_msg=c_str(msgs.tag))


# -- reading ------------------------------------------------------------------

DEC_LENGTH = '''
    len = BDecLen(b, &count);
    if (len < 0 && len != zaric::kAsnIndefiniteLen) {
      return Fail($len_msg);
    }
'''
DEC_CONTENT = '''
    $make
    if ($ref.BDecContent(b, tag, len, &count) < 0) {
      return Fail($content_msg);
    }
'''
# A whole ANY element: the registry entry decodes its identifier and length.
DEC_ANY = '''
    $make
    $select
    if ($ref.BDec(b, &count) < 0) {
      return Fail($content_msg);
    }
'''
DEC_INNER_TAG = '''
    tag = BDecTag(b, &count);
    if (!$accepts) {
      return FailAt($unexpected_msg, b);
    }
'''
# A definite wrapper must hold exactly its inner element; anything else
# would be re-encoded differently from what was read.
DEC_EXPLICIT = '''
    {
      const int outerLen = len;
      const int outerStart = count;
      $inner
      if (outerLen == zaric::kAsnIndefiniteLen) {
        if (BDecEoc(b, &count) < 0) {
          return Fail($eoc_msg);
        }
      } else if (count - outerStart != outerLen) {
        return FailAt($discrepancy_msg, b);
      }
    }
'''


def dec_value(ctx, ref, typ, tagging, msgs, make=None, any_sel=None, inner=None):
    """The statements decoding into |ref| after its outer identifier was
    read. |msgs| are its DecMessages; |make| is the statement list that
    (re)creates a pointer member before its content is decoded; |inner| are
    the identifiers an EXPLICIT wrapper may hold."""
    if ctx.kind(typ) == 'any' and tagging is None:
        return dec_any(ref, msgs.content, make, any_sel)
    lines = render(DEC_LENGTH, len_msg=c_str(msgs.length))
    if tagging == 'EXPLICIT':
        return lines + dec_explicit(ctx, ref, typ, msgs, make, any_sel, inner)
    return lines + dec_content(ref, msgs.content, make)


def dec_content(ref, content_msg, make):
    """The statements decoding the content of |ref| whose identifier and
    length were read, after |make|."""
    return render(DEC_CONTENT, make=make or [], ref=ref, content_msg=c_str(content_msg))


def dec_any(ref, content_msg, make, any_sel):
    """The statements decoding a whole ANY element into |ref|."""
    select = ['%s.SelectByOid(%s);' % (ref, any_sel)] if any_sel else []
    return render(DEC_ANY, make=make or [], select=select, ref=ref, content_msg=c_str(content_msg))


def dec_explicit(ctx, ref, typ, msgs, make=None, any_sel=None, inner=None):
    """The statements decoding an EXPLICIT wrapper whose length was read into
    |len|: the inner element into |ref|, then the wrapper's end."""
    if ctx.kind(typ) == 'any':
        body = dec_any(ref, msgs.content, make, any_sel)
    else:
        if inner is None:
            inner = ctx.types.accepted_untagged(typ)
        body = (render(DEC_INNER_TAG, accepts=ctx.accepts(inner),
                       unexpected_msg=c_str(msgs.unexpected))
                + render(DEC_LENGTH, len_msg=c_str(msgs.length))
                + dec_content(ref, msgs.content, make))
    return render(DEC_EXPLICIT, inner=body, eoc_msg=c_str(msgs.eoc),
                  discrepancy_msg=c_str(msgs.discrepancy))
