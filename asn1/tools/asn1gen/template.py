"""Templates of the emitted C++.

A template is C++ text written at any indentation in the Python source, with
$name placeholders (string.Template: C++ braces need no escaping). The
emitters build a class, a function or a statement from one template each
and nest the results, so the text of the template is the shape of the
output.
"""

import re
import string
import textwrap

# A placeholder alone on its line: it takes a list of lines.
_BLOCK = re.compile(r'(?P<indent> *)\$(?P<name>[A-Za-z_][A-Za-z0-9_]*)')


def render(text, **values):
    """The lines of the template |text| with its placeholders filled.

    |text| is dedented, and its first line is dropped when empty (the one
    after the opening quotes). A placeholder alone on its line takes a list
    of lines, each put at the placeholder's indentation (blank lines stay
    blank); an empty list leaves no line. Every other placeholder takes a
    string or a number.
    """
    inline = {k: v for k, v in values.items() if not isinstance(v, list)}
    lines = []
    for line in textwrap.dedent(text).removeprefix('\n').splitlines():
        block = _BLOCK.fullmatch(line)
        if block and isinstance(values.get(block['name']), list):
            indent = block['indent']
            lines.extend(indent + s if s else '' for s in values[block['name']])
        else:
            lines.append(string.Template(line).substitute(inline))
    return lines
