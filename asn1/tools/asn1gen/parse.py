"""The description reader: turns the lines of a .desc file into a Module, and
finds the descriptions of the modules it uses."""

import os
import re

from .model import SUBTYPE_BASES, Class, DescError, Field, Module

CPP_KEYWORDS = {
    'alignas', 'alignof', 'and', 'asm', 'auto', 'bool', 'break', 'case', 'catch', 'char',
    'class', 'const', 'continue', 'default', 'delete', 'do', 'double', 'else', 'enum',
    'explicit', 'export', 'extern', 'false', 'float', 'for', 'friend', 'goto', 'if', 'inline',
    'int', 'long', 'mutable', 'namespace', 'new', 'noexcept', 'not', 'nullptr', 'operator',
    'or', 'private', 'protected', 'public', 'register', 'return', 'short', 'signed', 'sizeof',
    'static', 'struct', 'switch', 'template', 'this', 'throw', 'true', 'try', 'typedef',
    'typename', 'union', 'unsigned', 'using', 'virtual', 'void', 'volatile', 'while',
}
MESSAGE_KEYS = ('list_dec_len', 'first_eoc')


def parse_arcs(text, line):
    parts = text.split('.')
    if len(parts) < 2 or len(parts) > 11 or not all(p.isdigit() for p in parts):
        raise DescError('%d: not an identifier of 2 to 11 arcs: %s' % (line, text))
    arcs = [int(p) for p in parts]
    if any(a > 0x7FFFFFFF for a in arcs) or arcs[0] > 2 or (arcs[0] < 2 and arcs[1] > 39):
        raise DescError('%d: arcs out of range: %s' % (line, text))
    return arcs


def cpp_name(name, line):
    cname = name.replace('-', '_')
    if not re.fullmatch(r'[A-Za-z_][A-Za-z0-9_]*', cname):
        raise DescError('%d: not a usable name: %s' % (line, name))
    if cname in CPP_KEYWORDS:
        cname += '_'
    return cname


def parse_flags(field, words, line, allowed):
    i = 0
    while i < len(words):
        w = words[i]
        m = re.fullmatch(r'\[(\d+)\]', w)
        if m:
            if i + 1 >= len(words) or words[i + 1] not in ('IMPLICIT', 'EXPLICIT'):
                raise DescError('%d: [n] must be followed by IMPLICIT or EXPLICIT' % line)
            field.tagnum = int(m.group(1))
            if field.tagnum > 30:
                raise DescError('%d: tag numbers above 30 are not supported' % line)
            field.tagging = words[i + 1]
            i += 2
            continue
        if w == 'OPTIONAL' and 'OPTIONAL' in allowed:
            field.optional = True
        elif w == 'DEFAULT' and 'DEFAULT' in allowed:
            field.default = True
        elif w.startswith('DEFINED-BY=') and 'DEFINED-BY' in allowed:
            field.defined_by = w[len('DEFINED-BY='):]
        elif w == 'narrow' and 'narrow' in allowed:
            field.narrow = True
        elif w == 'setter' and 'setter' in allowed:
            field.setter = 'Set' + field.cname[0].upper() + field.cname[1:]
        elif w.startswith('setter=') and 'setter' in allowed:
            field.setter = w[len('setter='):]
        else:
            raise DescError('%d: unknown flag: %s' % (line, w))
        i += 1


def parse(path):
    mod = Module(path)
    current = None
    with open(path, encoding='utf-8') as f:
        lines = f.readlines()
    for number, raw in enumerate(lines, 1):
        text = raw.rstrip('\n')
        if text.lstrip().startswith('#'):
            continue
        text = re.sub(r'\s#.*$', '', text)
        words = text.split()
        if not words:
            continue
        key = words[0]
        if mod.name is None and key != 'module':
            raise DescError('%d: the first line must be "module <name>"' % number)
        if key == 'module':
            if mod.name is not None or len(words) != 2:
                raise DescError('%d: bad module line' % number)
            mod.name = words[1]
        elif key == 'uses':
            mod.uses.extend(words[1:])
        elif key == 'setting':
            if len(words) != 3:
                raise DescError('%d: setting <key> <value>' % number)
            mod.settings[words[1]] = words[2]
        elif key == 'oid':
            if len(words) != 3:
                raise DescError('%d: oid <name> <arcs>' % number)
            mod.oids.append((cpp_name(words[1], number), parse_arcs(words[2], number)))
        elif key == 'int':
            if len(words) != 3:
                raise DescError('%d: int <name> <value>' % number)
            mod.ints.append((cpp_name(words[1], number), int(words[2])))
        elif key == 'any':
            if len(words) != 5 or words[1] not in ('int', 'oid'):
                raise DescError('%d: any int|oid <key> <prototype> <anyId>' % number)
            k = int(words[2]) if words[1] == 'int' else parse_arcs(words[2], number)
            mod.anys.append((words[1], k, words[3], int(words[4]), number))
        elif key == 'class':
            if len(words) < 3:
                raise DescError('%d: class <name> <kind> ...' % number)
            name, kind = words[1], words[2]
            if name in mod.classes:
                raise DescError('%d: class %s defined twice' % (number, name))
            current = Class(name, kind, number, mod.name)
            rest = words[3:]
            if kind in ('SEQUENCE', 'CHOICE'):
                if rest:
                    raise DescError('%d: unexpected words after %s' % (number, kind))
            elif kind in ('SEQUENCE-OF', 'SET-OF'):
                if len(rest) < 3:
                    raise DescError('%d: %s <element> <written> <accepted>' % (number, kind))
                current.elem, current.elem_written, current.elem_accepted = rest[:3]
                for w in rest[3:]:
                    if w == 'keep-encoding':
                        current.keep_encoding = True
                    elif w == 'narrow':
                        current.narrow = True
                    else:
                        raise DescError('%d: unknown flag: %s' % (number, w))
            elif kind == 'SUBTYPE':
                if len(rest) != 1 or rest[0] not in SUBTYPE_BASES:
                    raise DescError('%d: SUBTYPE of %s only' % (number, ', '.join(SUBTYPE_BASES)))
                current.base = rest[0]
            else:
                raise DescError('%d: unknown class kind %s' % (number, kind))
            mod.classes[name] = current
            mod.order.append(name)
        elif key in ('member', 'alt', 'named', 'note', 'message'):
            if current is None:
                raise DescError('%d: %s outside a class' % (number, key))
            if key == 'note':
                current.notes.append(' '.join(words[1:]))
            elif key == 'message':
                if len(words) < 3 or words[1] not in MESSAGE_KEYS:
                    raise DescError('%d: message <%s> <text>' % (number, '|'.join(MESSAGE_KEYS)))
                current.messages[words[1]] = re.sub(r'^\s*message\s+\S+\s+', '', text).rstrip()
            elif key == 'named':
                if current.kind != 'SUBTYPE' or len(words) != 3:
                    raise DescError('%d: named <name> <number> (SUBTYPE classes only)' % number)
                current.named.append((cpp_name(words[1], number), int(words[2])))
            elif key == 'member':
                if current.kind != 'SEQUENCE' or len(words) < 6:
                    raise DescError('%d: member <name> <type> <e|p> <written> <accepted> '
                                    '[flags] (SEQUENCE classes only)' % number)
                fld = Field(number)
                fld.name, fld.type, fld.holding, fld.written, fld.accepted = words[1:6]
                fld.cname = cpp_name(fld.name, number)
                if fld.holding not in ('e', 'p'):
                    raise DescError('%d: holding must be e or p' % number)
                parse_flags(fld, words[6:], number, ('OPTIONAL', 'DEFAULT', 'DEFINED-BY', 'narrow'))
                current.fields.append(fld)
            else:
                if current.kind != 'CHOICE' or len(words) < 6:
                    raise DescError('%d: alt <number> <name> <type> <written> <accepted> '
                                    '[flags] (CHOICE classes only)' % number)
                fld = Field(number)
                fld.number = int(words[1])
                fld.name, fld.type, fld.written, fld.accepted = words[2:6]
                fld.cname = cpp_name(fld.name, number)
                parse_flags(fld, words[6:], number, ('setter',))
                current.fields.append(fld)
        else:
            raise DescError('%d: unknown line: %s' % (number, key))
    if mod.name is None:
        raise DescError('empty description')
    expected = os.path.splitext(os.path.basename(path))[0]
    if mod.name != expected:
        raise DescError('module %s must be described in %s.desc' % (mod.name, mod.name))
    defaults = {'empty_choice': '0', 'messages': '4', 'list_prepend': 'yes'}
    for k, v in defaults.items():
        mod.settings.setdefault(k, v)
    known = {'empty_choice': ('0', '-1'), 'messages': ('4', '5'), 'list_prepend': ('yes', 'no')}
    for k, v in mod.settings.items():
        if k == 'any_init':
            continue
        if k not in known:
            raise DescError('unknown setting %s' % k)
        if v not in known[k]:
            raise DescError('setting %s must be one of %s' % (k, ', '.join(known[k])))
    if 'any_init' not in mod.settings:
        raise DescError('setting any_init is missing')
    return mod


def load(desc, search):
    mod = parse(desc)
    used = []
    seen = {mod.name}

    def add(name):
        if name in seen:
            return
        seen.add(name)
        path = os.path.join(search, name, name + '.desc')
        m = parse(path)
        for u in m.uses:
            add(u)
        used.append(m)

    for u in mod.uses:
        add(u)
    return mod, used
