"""The module's constants and its ANY-table initialiser, at the end of the
source."""

from .template import render

CONSTANTS = '''
    // Constants

    namespace {

    // Slots whose storage is constant-initialised, so the references below are
    // bound before any code runs; the values are built into them once. They
    // are never destroyed: they own no heap memory, and a reader running at
    // exit still finds them intact.
    template <class T>
    union ConstantSlot {
      constexpr ConstantSlot() noexcept : raw{} {}
      ~ConstantSlot() {}
      T value;
      unsigned char raw[sizeof(T)];
    };

    $slots
    constinit std::once_flag g_constants_once;

    void BuildConstants() {
      $builds
    }

    // Builds the constants before main in every program that links them.
    struct ConstantsAtStart {
      ConstantsAtStart() noexcept { zaric::${module}_constants_init(); }
    };
    [[maybe_unused]] ConstantsAtStart g_constants_at_start;

    }  // namespace

    $references

    namespace zaric {

    void ${module}_constants_init() noexcept {
      std::call_once(g_constants_once, BuildConstants);
    }

    }  // namespace zaric

    $initialiser

'''

INITIALISER = '''
    void $any_init() noexcept {
      zaric::${module}_constants_init();
      $installs
    }
'''


def emit_constants(mod):
    slots = []
    if mod.oids:
        slots.append('constinit ConstantSlot<ktAsnOid> g_oids[%d];' % len(mod.oids))
    if mod.ints:
        slots.append('constinit ConstantSlot<ktAsnInt> g_ints[%d];' % len(mod.ints))
    builds = ['new (&g_oids[%d].value) ktAsnOid(%s);  // %s' % (i, arcs_list(arcs), name)
              for i, (name, arcs) in enumerate(mod.oids)]
    builds += ['new (&g_ints[%d].value) ktAsnInt(%d);  // %s' % (i, v, name)
               for i, (name, v) in enumerate(mod.ints)]
    references = ['const ktAsnOid &%s = g_oids[%d].value;' % (name, i)
                  for i, (name, _) in enumerate(mod.oids)]
    references += ['const ktAsnInt &%s = g_ints[%d].value;' % (name, i)
                   for i, (name, _) in enumerate(mod.ints)]
    installs = []
    for kind, key, proto, any_id, _ in mod.anys:
        if kind == 'int':
            installs.append('ktAsnAny::InstallAnyByInt(ktAsnInt(%d), %d, new (std::nothrow) %s);'
                            % (key, any_id, proto))
        else:
            installs.append('ktAsnAny::InstallAnyByOid(ktAsnOid(%s), %d, new (std::nothrow) %s);'
                            % (arcs_list(key), any_id, proto))
    initialiser = []
    if 'any_init' in mod.settings:
        initialiser = render(INITIALISER, module=mod.name, any_init=mod.settings['any_init'],
                             installs=installs)
    return render(CONSTANTS, slots=slots, builds=builds, module=mod.name, references=references,
                  initialiser=initialiser)


def arcs_list(arcs):
    return ', '.join(map(str, arcs))
