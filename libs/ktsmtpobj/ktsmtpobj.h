// ktsmtpobj: the SMTP-security configuration file "smtp.conf" of the
// product's "conf" directory, read into and written from a set node whose
// attributes are the file's names and values.
//
// The file holds one attribute per line: the name, one blank, the value and a
// newline. Lines beginning with '#' are comments. The library gives no
// defaults and checks no value: the daemons that read the file decide what
// the values mean.
#ifndef ZARIC_LIBS_KTSMTPOBJ_KTSMTPOBJ_H
#define ZARIC_LIBS_KTSMTPOBJ_KTSMTPOBJ_H

class KtSet;

extern "C" {

// ktconf_read_smtp returns a new node with an empty name holding one string
// attribute per line of "smtp.conf": the line's first token (cut at blanks,
// tabs, CR and LF) is the name, its second token the value ("" when there is
// none); text after the second token is ignored. A line is parsed in its
// first 255 characters; the rest of a longer line is skipped. A repeated name
// replaces the earlier value. NULL, after the error line "ktconf_read_smtp:
// could not open smtp.conf", when the file cannot be opened. The caller frees
// the node with ktobj_free.
KtSet *ktconf_read_smtp() noexcept;

// ktconf_write_smtp creates or truncates "smtp.conf" and writes the node's
// values of the attributes the daemons know, in their fixed order, each only
// when set and not empty; other attributes are not written. A value that
// holds a CR or LF, or whose length plus its name's exceeds 246 characters
// (the line would not fit a 256-byte buffer with the writer's margin), is
// reported and skipped, and the rest is written. 0 once the file was opened;
// -1 after an error line for a NULL node or when the file cannot be created.
// |node| stays the caller's.
int ktconf_write_smtp(const KtSet *node) noexcept;

}  // extern "C"

#endif  // ZARIC_LIBS_KTSMTPOBJ_KTSMTPOBJ_H
