"""The source of a SUBTYPE class: a run-time INTEGER, ENUMERATED or BIT
STRING class under its own name, whose named values are in the header."""

from .emit import c_str
from .template import render

SUBTYPE = '''
    // $n

    $n::~$n() = default;

    const char *$n::TypeName() const noexcept {
      return $name;
    }

    ktAsnType *$n::IsA(const char *name) noexcept {
      if (name != nullptr && (strcmp(name, $name) == 0 || strcmp(name, $base) == 0)) {
        return this;
      }
      return nullptr;
    }

'''


def emit_subtype(ctx, cls):
    return render(SUBTYPE, n=cls.name, name=c_str(cls.name), base=c_str(cls.base))
