"""The checks of a description against its types: the written and accepted
tag columns and the holding column must agree with what the types give, and
the shapes the decoders cannot tell apart are refused."""

import re

from .model import RUNTIME, DescError, Field


def parse_hex(text, line):
    try:
        value = int(text, 16)
    except ValueError:
        raise DescError('%d: not a hexadecimal tag: %s' % (line, text))
    if value < 0 or value > 0xFF or (value & 0x1F) == 0x1F:
        raise DescError('%d: tag out of range: %s' % (line, text))
    return value


def norm_written(text, line):
    m = re.fullmatch(r'(0x[0-9A-Fa-f]+)\((.*)\)', text)
    if m:
        return '0x%02X(%s)' % (parse_hex(m.group(1), line), norm_written(m.group(2), line))
    if text in ('alt', 'any'):
        return text
    return '0x%02X' % parse_hex(text, line)


def parse_accepted(text, line, types, fld):
    """Returns (outer set or None for any, inner set or None, explicit flag)."""
    m = re.fullmatch(r'(0x[0-9A-Fa-f]+)\((.*)\)', text)
    if m:
        outer = {parse_hex(m.group(1), line)}
        inner_text = m.group(2)
        if inner_text == 'any':
            inner = None
        elif inner_text == 'alt':
            inner = types.inner_accepted(fld)
        else:
            inner = {parse_hex(t, line) for t in inner_text.split(',')}
        return outer, inner, True
    if text == 'any':
        return None, None, False
    if text == 'alt':
        return types.accepted_field(fld), None, False
    return {parse_hex(t, line) for t in text.split(',')}, None, False


def fmt_tags(tags):
    return ','.join('0x%02X' % t for t in sorted(tags)) if tags is not None else 'any'


def check_field(cls, fld, types, where):
    k = types.kind(fld.type)
    line = fld.line
    if fld.tagging == 'IMPLICIT' and k in ('choice', 'any'):
        raise DescError('%d: a CHOICE or ANY cannot be IMPLICIT' % line)
    if k == 'any' and fld.tagging is None and where == 'alt':
        raise DescError('%d: an untagged ANY alternative is not supported' % line)
    if k != 'any' and fld.defined_by:
        raise DescError('%d: DEFINED-BY on a member that is not an ANY' % line)
    want_w = types.written_field(fld)
    got_w = norm_written(fld.written, line)
    if want_w != got_w:
        raise DescError('%d: %s.%s: written tag %s, but the type gives %s'
                        % (line, cls.name, fld.name, got_w, want_w))
    outer, inner, explicit = parse_accepted(fld.accepted, line, types, fld)
    want_outer = types.accepted_field(fld) if k != 'any' or fld.tagging else None
    if explicit != (fld.tagging == 'EXPLICIT'):
        raise DescError('%d: %s.%s: accepted column and tagging disagree' % (line, cls.name, fld.name))
    want_inner = types.inner_accepted(fld) if explicit else None

    def agrees(got, want):
        if not fld.narrow:
            return got == want
        # "narrow": a non-empty part of what the type has.
        return want is None and got is None or (
            got is not None and want is not None and got and got <= want)

    if not agrees(outer, want_outer):
        raise DescError('%d: %s.%s: accepted %s, but the type gives %s'
                        % (line, cls.name, fld.name, fmt_tags(outer), fmt_tags(want_outer)))
    if explicit and not agrees(inner, want_inner):
        raise DescError('%d: %s.%s: accepted inner %s, but the type gives %s'
                        % (line, cls.name, fld.name, fmt_tags(inner), fmt_tags(want_inner)))
    fld.acc_outer = outer
    fld.acc_inner = inner
    if where == 'member':
        embedded = not fld.absent_ok and k in ('prim', 'any', 'list')
        if fld.holding != ('e' if embedded else 'p'):
            raise DescError('%d: %s.%s: holding %s, but the rule gives %s'
                            % (line, cls.name, fld.name, fld.holding, 'e' if embedded else 'p'))


def check(mod, types):
    ids = set()
    for name in mod.order:
        cls = mod.classes[name]
        if not name.startswith('ktASN_'):
            raise DescError('%d: class names start with ktASN_' % cls.line)
        if cls.kind in ('SEQUENCE', 'CHOICE'):
            if not cls.fields:
                raise DescError('%d: %s has no members' % (cls.line, name))
            names = set()
            for fld in cls.fields:
                if fld.cname in names or fld.cname == 'value' and cls.kind == 'CHOICE' or \
                        fld.cname == 'choiceId':
                    raise DescError('%d: member name %s used twice or reserved' % (fld.line, fld.name))
                names.add(fld.cname)
                check_field(cls, fld, types, 'member' if cls.kind == 'SEQUENCE' else 'alt')
        if cls.kind == 'CHOICE':
            seen = set()
            for i, alt in enumerate(cls.fields):
                if alt.number != i:
                    raise DescError('%d: choice numbers run from 0 in order' % alt.line)
                tags = types.accepted_field(alt)
                if tags & seen:
                    raise DescError('%d: %s: alternatives share a tag' % (alt.line, name))
                seen |= tags
        if cls.kind == 'SEQUENCE':
            fields = cls.fields
            pending_possible = False
            for i, fld in enumerate(fields):
                k = types.kind(fld.type)
                if k == 'any' and fld.tagging is None:
                    if pending_possible:
                        raise DescError('%d: an untagged ANY may not follow an OPTIONAL member'
                                        % fld.line)
                    if fld.absent_ok and i != len(fields) - 1:
                        raise DescError('%d: an OPTIONAL untagged ANY must be the last member'
                                        % fld.line)
                if k == 'any' and fld.defined_by:
                    target = [f for f in fields[:i] if f.name == fld.defined_by]
                    if not target or target[0].type != 'ktAsnOid' or target[0].absent_ok:
                        raise DescError('%d: DEFINED-BY must name an earlier mandatory '
                                        'OBJECT IDENTIFIER member' % fld.line)
                pending_possible = fld.absent_ok
            # Two members that may both take one identifier at one position
            # would make the decoder ambiguous.
            run = set()
            for fld in fields:
                tags = fld.acc_outer
                if tags is None:
                    run = set()
                    continue
                if tags & run:
                    raise DescError('%d: %s.%s: shares a tag with an OPTIONAL member before it'
                                    % (fld.line, name, fld.name))
                run = (run | tags) if fld.absent_ok else set()
        if cls.kind in ('SEQUENCE-OF', 'SET-OF'):
            fake = Field(cls.line)
            fake.type = cls.elem
            fake.name = 'element'
            fake.written = cls.elem_written
            fake.accepted = cls.elem_accepted
            fake.narrow = cls.narrow
            k = types.kind(cls.elem)
            if k == 'any':
                raise DescError('%d: lists of ANY are not supported' % cls.line)
            check_field(cls, fake, types, 'element')
            cls.acc = fake.acc_outer
        for key in cls.messages:
            if key == 'list_dec_len' and cls.kind not in ('SEQUENCE-OF', 'SET-OF'):
                raise DescError('%d: list_dec_len applies to lists only' % cls.line)
            if key == 'first_eoc' and (cls.kind != 'SEQUENCE' or
                                       not all(f.absent_ok for f in cls.fields)):
                raise DescError('%d: first_eoc applies to SEQUENCE classes whose members are '
                                'all optional' % cls.line)
        ids.add(name)
    names = set()
    for n, _ in mod.oids + mod.ints:
        if n in names:
            raise DescError('constant %s defined twice' % n)
        names.add(n)
    for kind, key, proto, any_id, line in mod.anys:
        if proto not in RUNTIME and proto not in types.classes:
            raise DescError('%d: unknown prototype class %s' % (line, proto))
        if types.is_enum(proto):
            raise DescError('%d: an ENUMERATED cannot be an ANY prototype' % line)
