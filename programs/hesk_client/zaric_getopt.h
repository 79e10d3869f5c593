// zaric_getopt: the option parser of hesk_client.
//
// A small parser of single-letter options. It keeps its state in the three
// globals below (in namespace zaric, since the C library declares the same
// names); a caller that parses a second vector sets zaric::optind back to 1.
// Nothing is locked: one thread parses at a time.
#ifndef ZARIC_PROGRAMS_HESK_CLIENT_ZARIC_GETOPT_H
#define ZARIC_PROGRAMS_HESK_CLIENT_ZARIC_GETOPT_H

namespace zaric {

// The index in the argument vector where the next search starts; 1 at first.
extern int optind;
// Whether zaric_getopt prints its two error messages; 1 at first.
extern int opterr;
// The value of the option last returned (it points into the argument
// vector), or NULL for an option without value and after an error.
extern char *optarg;

}  // namespace zaric

// zaric_getopt returns the next option letter of |argv|, '?' for an error,
// or -1 when no option is left.
//
// The search starts at zaric::optind and passes over arguments that do not
// begin with '-'; when no option follows, zaric::optind is left where it was,
// so the arguments from there on are the operands. An option found at index
// i leaves zaric::optind at i + 1, or i + 2 when its value is the next
// argument. One letter is read per argument, the one after the '-'.
//
// A letter followed by ':' in |optstring| takes a value: the rest of the same
// argument when that is not empty ("-p18193"), else the next argument
// ("-p 18193"). Without one it prints "zaric_getopt: no value for option %c"
// on stderr (when zaric::opterr is set) and returns '?'. A letter that is not
// in |optstring| (':' and an empty letter never are) prints "getopt: unknwon
// option %c" on stderr (when zaric::opterr is set) and returns '?'.
//
// |argv| holds |argc| texts, none of them NULL; it is not changed.
int zaric_getopt(int argc, char *const argv[], const char *optstring) noexcept;

#endif  // ZARIC_PROGRAMS_HESK_CLIENT_ZARIC_GETOPT_H
