// QV_version_info: the version information every deliverable carries.
//
// A deliverable holds a text block, found in its file by a signature
// ("QVVI Magic Signiture=" and 11 marker bytes): one "key=value" line per
// field, then "Dependent Libraries Info:" with one line per dependent
// library, then a NUL. A shared library also exports its version record as
// the variable __<name>_version_info, a pointer to a QvVersionInfo.
//
// Build numbers have nine digits: major version, feature pack, service pack,
// hotfix (three), build serial (three). The display names of the parts come
// from "build_number.conf" in the product's "conf" directory.
//
// Debug lines go through herror_func when dodebugprt is set or g_MsgTypeThr
// is 4 or more; nothing is written to stderr.
#ifndef ZARIC_LIBS_QV_VERSION_INFO_QV_VERSION_INFO_H
#define ZARIC_LIBS_QV_VERSION_INFO_QV_VERSION_INFO_H

// The kinds of deliverable (QvVersionInfo.type).
enum : int {
  QVVI_TYPE_UNKNOWN = 0,
  QVVI_TYPE_LIBRARY = 1,
  QVVI_TYPE_EXECUTABLE = 2,
  QVVI_TYPE_KERNEL_MODULE = 3,
};

// The bytes of the marker of a record, 11 and a NUL.
enum : int { QVVI_MARKER_SIZE = 12 };

// QvDependLib is one dependent library; an empty field is NULL.
struct QvDependLib {
  char *name;
  char *kind;
  char *release;
  char *field4;
  char *field5;
};

// QvVersionInfo is a deliverable's version record. A string field missing
// from the block is NULL.
struct QvVersionInfo {
  int header_version;
  char marker[QVVI_MARKER_SIZE];  // zero in records parsed from a block
  char *name;
  int type;  // QVVI_TYPE_*
  char *module_name;
  int build_number;
  char *major_release;
  int interface_version;
  char *comments;
  char *company_name;
  char *legal_copyright;
  char *internal_name;
  char *configuration;
  char *depend_libs;
  char *minor_release;
  QvDependLib *depend_libs_info;  // ended by an entry whose name is NULL
  int major_rel_num;
  int minor_rel_num;
  int option_pack_num;
  char *version_str;
};

enum : int { QV_BUILD_NUMBER_STR_SIZE = 512 };

// QvBuildNumberInfo is a resolved build number.
struct QvBuildNumberInfo {
  int build_number;
  int major;   // digit 1
  int fp;      // digit 2
  int sp;      // digit 3
  int hf;      // digits 4 to 6
  int serial;  // digits 7 to 9
  char str[QV_BUILD_NUMBER_STR_SIZE];     // the display string
  char str_ex[QV_BUILD_NUMBER_STR_SIZE];  // the same without the build part
};

extern "C" {

// The record accessors return one field of |vip|, which must not be NULL.
int qvvi_get_header_version(const QvVersionInfo *vip) noexcept;
int qvvi_get_type(const QvVersionInfo *vip) noexcept;
int qvvi_get_build_number(const QvVersionInfo *vip) noexcept;
int qvvi_get_interface_version(const QvVersionInfo *vip) noexcept;
int qvvi_get_major_rel_num(const QvVersionInfo *vip) noexcept;
int qvvi_get_minor_rel_num(const QvVersionInfo *vip) noexcept;
int qvvi_get_option_rel_num(const QvVersionInfo *vip) noexcept;
char *qvvi_get_name(const QvVersionInfo *vip) noexcept;
char *qvvi_get_module_name(const QvVersionInfo *vip) noexcept;
char *qvvi_get_major_release(const QvVersionInfo *vip) noexcept;
char *qvvi_get_minor_release(const QvVersionInfo *vip) noexcept;
char *qvvi_get_comments(const QvVersionInfo *vip) noexcept;
char *qvvi_get_company_name(const QvVersionInfo *vip) noexcept;
char *qvvi_get_legal_copyright(const QvVersionInfo *vip) noexcept;
char *qvvi_get_internal_name(const QvVersionInfo *vip) noexcept;
char *qvvi_get_configuration(const QvVersionInfo *vip) noexcept;
char *qvvi_get_depend_libs(const QvVersionInfo *vip) noexcept;
char *qvvi_get_version_str(const QvVersionInfo *vip) noexcept;
QvDependLib *qvvi_get_depend_libs_info(const QvVersionInfo *vip) noexcept;

// qvvi_get_str returns a heap copy of the first version block in the file
// |path| (freed with qvvi_free_str), or NULL when the path is NULL or empty,
// the file is empty or cannot be mapped, or holds no signature. A block
// whose NUL is missing ends at the end of the file.
char *qvvi_get_str(const char *path) noexcept;

// qvvi_free_str frees a text of qvvi_get_str; NULL is fine.
void qvvi_free_str(char *text) noexcept;

// qvvi_str2vi parses the block |text| into a new record (freed with
// qvvi_free_vi), or returns NULL for a NULL text, one without a newline, or
// when memory runs out. Missing keys leave their fields zero.
QvVersionInfo *qvvi_str2vi(const char *text) noexcept;

// qvvi_free_vi frees a record of qvvi_str2vi with its strings and list;
// NULL is fine.
void qvvi_free_vi(QvVersionInfo *vip) noexcept;

// qvvi_extruct_symbol returns the version record of the library |name|
// loaded as |handle|: the record __<name>_version_info points to, else the
// variable <name>_version_info itself, else NULL. The record belongs to the
// library.
QvVersionInfo *qvvi_extruct_symbol(void *handle, const char *name) noexcept;

// qvvi_print_attr prints |vip| to stdout, under |title| when it is not NULL.
void qvvi_print_attr(const QvVersionInfo *vip, const char *title) noexcept;

// QvBuildNumberResolve resolves |build_number| with the product's
// "build_number.conf" (its defaults when there is no product directory or
// file). Returns a new record (freed with QvBuildNumberInfoFree), or NULL
// when the number does not have nine digits or memory runs out.
QvBuildNumberInfo *QvBuildNumberResolve(int build_number) noexcept;

// QvBuildNumberResolveFromFile is QvBuildNumberResolve with the display
// names of the file |conf_file| (NULL for the defaults).
QvBuildNumberInfo *QvBuildNumberResolveFromFile(const char *conf_file, int build_number) noexcept;

int QvBuildNumberInfoGetBuildNumber(const QvBuildNumberInfo *info) noexcept;
int QvBuildNumberInfoGetMajor(const QvBuildNumberInfo *info) noexcept;
int QvBuildNumberInfoGetFp(const QvBuildNumberInfo *info) noexcept;
int QvBuildNumberInfoGetSp(const QvBuildNumberInfo *info) noexcept;
int QvBuildNumberInfoGetHf(const QvBuildNumberInfo *info) noexcept;
int QvBuildNumberInfoGetSerial(const QvBuildNumberInfo *info) noexcept;
// QvBuildNumberInfoGetStr returns the display string ("Major Version 1,
// Feature Pack 2, Service Pack 3, Hotfix 456 - Build 789"), GetStrEx the
// same without its build part; both live in |info|.
char *QvBuildNumberInfoGetStr(QvBuildNumberInfo *info) noexcept;
char *QvBuildNumberInfoGetStrEx(QvBuildNumberInfo *info) noexcept;
// QvBuildNumberInfoFree frees |info|; NULL is fine.
void QvBuildNumberInfoFree(QvBuildNumberInfo *info) noexcept;

}  // extern "C"

#endif  // ZARIC_LIBS_QV_VERSION_INFO_QV_VERSION_INFO_H
