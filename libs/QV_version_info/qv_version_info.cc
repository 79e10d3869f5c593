// Reading, parsing and printing version blocks and version records.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "libs/QV_version_info/qv_version_info.h"
#include "libs/standins/platcore_standin.h"
#include "platform/base/cursor.h"
#include "platform/base/herror.h"
#include "platform/base/kt_string.h"
#include "platform/files/ipc.h"

namespace {

// The marker bytes of a block's signature. They are kept apart from the
// signature's text, which is put together at run time: the library is a
// deliverable with a block of its own, and a scanner must find that block
// and no other.
constexpr char kBlockMarker[] = {'\x2D', '\x01', '\x6C', '\x02', '\x6F', '\x03',
                                 '\x56', '\x04', '\x45', '\x25', '\x2E', '\0'};

// The sizes of the formatting buffers.
enum : int {
  kSignatureSize = 512,
  kValueChars = 512,      // the characters of a value taken from a line
  kSymbolSize = 1024,     // the name of a library's version variable
  kDependFields = 5,      // name, kind, release and two further fields
  kLongField = 7,         // a longer field is followed by one tab, not two
};

// qvvi_get_file_size returns the size of the file |path|, or -1.
long long qvvi_get_file_size(const char *path) {
  if (path == nullptr) {
    HERROR_DEBUG(0, "qvvi_get_file_size: NULL path");
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    HERROR_DEBUG(0, "qvvi_get_file_size: failed to get file information");
    return -1;
  }
  return static_cast<long long>(st.st_size);
}

// vi_value finds |key| anywhere in |text| and sets |*out| to what follows
// the '=' on the rest of that line (at most kValueChars characters).
// Returns 1 when found, else 0 after a debug line.
int vi_value(const char *key, const char *text, char (&out)[kValueChars + 1]) {
  const char *at = strstr(text, key);
  if (at == nullptr) {
    HERROR_DEBUG(0, "vi_get_value: Can't find '%s' in info_str.", key);
    return 0;
  }
  at += strlen(key);
  size_t line_len = strcspn(at, "\n");
  if (line_len > kValueChars) {
    line_len = kValueChars;
  }
  char line[kValueChars + 1];
  QvSnprintf(line, sizeof(line), "%.*s", static_cast<int>(line_len), at);
  const char *equal = strchr(line, '=');
  if (equal == nullptr) {
    HERROR_DEBUG(0, "vi_get_value: No equal sign for field '%s'.", key);
    return 0;
  }
  QvSnprintf(out, sizeof(out), "%s", equal + 1);
  return 1;
}

// vi_get_value reads the number of |key|; an empty value leaves |*out| as
// it is.
int vi_get_value(const char *key, const char *text, int *out) {
  char value[kValueChars + 1];
  if (!vi_value(key, text, value)) {
    return 0;
  }
  if (value[0] != '\0') {
    *out = atoi(value);
  }
  return 1;
}

// vi_get_value reads the text of |key| as a heap copy; an empty value leaves
// |*out| as it is.
int vi_get_value(const char *key, const char *text, char **out) {
  char value[kValueChars + 1];
  if (!vi_value(key, text, value)) {
    return 0;
  }
  if (value[0] == '\0') {
    return 1;
  }
  char *copy = strdup(value);
  if (copy == nullptr) {
    HERROR_DEBUG(0, "vi_get_value: Failed to allocate memory");
    return 0;
  }
  *out = copy;
  return 1;
}

// copy_field returns a heap copy of |field|, NULL when it is empty.
char *copy_field(std::string_view field) {
  if (field.empty()) {
    return nullptr;
  }
  return strndup(field.data(), field.size());
}

// get_depend_libs_info builds the list of |vip| from the lines after
// "Dependent Libraries Info". The list always ends with an entry whose name
// is NULL: each step grows it by one entry and keeps a zeroed one behind,
// so that a failed allocation or a last line without its newline still
// leaves a list its readers can walk to the end. A line without a name ends
// the walk, since its entry would end the list for every reader.
int get_depend_libs_info(const char *text, QvVersionInfo *vip) {
  const char *at = strstr(text, "Dependent Libraries Info");
  if (at == nullptr) {
    HERROR_DEBUG(0, "get_depend_libs_info: Can't find depend libs info.");
    return 0;
  }
  char *copy = strdup(at);
  if (copy == nullptr) {
    HERROR_DEBUG(0, "get_depend_libs_info: Can't allocate memory");
    return 0;
  }
  std::string_view rest(copy);
  size_t heading_end = rest.find('\n');
  rest = heading_end == std::string_view::npos ? std::string_view() : rest.substr(heading_end + 1);

  QvDependLib *list = static_cast<QvDependLib *>(calloc(1, sizeof(QvDependLib)));
  if (list == nullptr) {
    HERROR_DEBUG(0, "get_depend_libs_info: Can't reallocate memory");
    free(copy);
    return 1;
  }
  size_t count = 0;
  for (;;) {
    size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    size_t name_end = line.find(':');
    if (line.substr(0, name_end).empty()) {
      break;
    }
    auto *grown =
        static_cast<QvDependLib *>(realloc(list, (count + 2) * sizeof(QvDependLib)));
    if (grown == nullptr) {
      HERROR_DEBUG(0, "get_depend_libs_info: Can't reallocate memory");
      break;
    }
    list = grown;
    memset(&list[count + 1], 0, sizeof(QvDependLib));
    QvDependLib *entry = &list[count];
    char **fields[kDependFields] = {&entry->name, &entry->kind, &entry->release, &entry->field4,
                                    &entry->field5};
    // Fields end at ':'; whatever follows a fifth field is not kept.
    for (int i = 0; i < kDependFields; ++i) {
      size_t colon = line.find(':');
      *fields[i] = copy_field(line.substr(0, colon));
      line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    }
    ++count;
    HERROR_DEBUG(0, "get_depend_libs_info: %d) fetching version info for library '%s'",
                 static_cast<int>(count), entry->name);
    if (line_end == std::string_view::npos) {
      break;
    }
    rest = rest.substr(line_end + 1);
  }
  vip->depend_libs_info = list;
  free(copy);
  return 1;
}

const char *or_empty(const char *text) {
  return text != nullptr ? text : "";
}

const char *separator(const char *field) {
  return strlen(or_empty(field)) > kLongField ? "\t" : "\t\t";
}

}  // namespace

extern "C" {

int qvvi_get_header_version(const QvVersionInfo *vip) noexcept {
  return vip->header_version;
}
int qvvi_get_type(const QvVersionInfo *vip) noexcept {
  return vip->type;
}
int qvvi_get_build_number(const QvVersionInfo *vip) noexcept {
  return vip->build_number;
}
int qvvi_get_interface_version(const QvVersionInfo *vip) noexcept {
  return vip->interface_version;
}
int qvvi_get_major_rel_num(const QvVersionInfo *vip) noexcept {
  return vip->major_rel_num;
}
int qvvi_get_minor_rel_num(const QvVersionInfo *vip) noexcept {
  return vip->minor_rel_num;
}
int qvvi_get_option_rel_num(const QvVersionInfo *vip) noexcept {
  return vip->option_pack_num;
}
char *qvvi_get_name(const QvVersionInfo *vip) noexcept {
  return vip->name;
}
char *qvvi_get_module_name(const QvVersionInfo *vip) noexcept {
  return vip->module_name;
}
char *qvvi_get_major_release(const QvVersionInfo *vip) noexcept {
  return vip->major_release;
}
char *qvvi_get_minor_release(const QvVersionInfo *vip) noexcept {
  return vip->minor_release;
}
char *qvvi_get_comments(const QvVersionInfo *vip) noexcept {
  return vip->comments;
}
char *qvvi_get_company_name(const QvVersionInfo *vip) noexcept {
  return vip->company_name;
}
char *qvvi_get_legal_copyright(const QvVersionInfo *vip) noexcept {
  return vip->legal_copyright;
}
char *qvvi_get_internal_name(const QvVersionInfo *vip) noexcept {
  return vip->internal_name;
}
char *qvvi_get_configuration(const QvVersionInfo *vip) noexcept {
  return vip->configuration;
}
char *qvvi_get_depend_libs(const QvVersionInfo *vip) noexcept {
  return vip->depend_libs;
}
char *qvvi_get_version_str(const QvVersionInfo *vip) noexcept {
  return vip->version_str;
}
QvDependLib *qvvi_get_depend_libs_info(const QvVersionInfo *vip) noexcept {
  return vip->depend_libs_info;
}

char *qvvi_get_str(const char *path) noexcept {
  if (path == nullptr || *path == '\0') {
    HERROR_DEBUG(0, "qvvi_get: Invalid argument");
    return nullptr;
  }
  if (qvvi_get_file_size(path) < 1) {
    HERROR_DEBUG(0, "qvvi_get: Invalid file size (%s)", path);
    return nullptr;
  }
  IpcMapHandle *map = nullptr;
  void *address = IpcMapFile(&map, "bin_map", path, 0, IPC_MAP_READ);
  if (address == nullptr) {
    HERROR_DEBUG(0, "qvvi_get: Can't map file %s", path);
    return nullptr;
  }
  char signature[kSignatureSize];
  QvSnprintf(signature, sizeof(signature), "QVVI Magic Signiture=%s", kBlockMarker);

  zaric::Cursor in(address, map->size);
  std::string_view bytes(reinterpret_cast<const char *>(in.data()), in.remaining());
  size_t at = bytes.find(signature);
  char *copy = nullptr;
  bool found = at != std::string_view::npos && in.skip(at);
  if (found) {
    // The text ends at its NUL, or at the end of the file when the NUL is
    // missing: the copy never reads past the mapping.
    std::span<const uint8_t> text;
    if (!in.get_until(0, &text)) {
      text = in.rest();
    }
    copy = static_cast<char *>(malloc(text.size() + 1));
    if (copy == nullptr) {
      HERROR_DEBUG(0, "qvvi_get_str: Can't allocate memory");
    } else {
      memcpy(copy, text.data(), text.size());
      copy[text.size()] = '\0';
      HERROR_DEBUG(0, "qvvi_get_str: %d bytes copyed.", static_cast<int>(text.size()));
    }
  }
  IpcUnMapFile(map);
  if (!found) {
    HERROR_DEBUG(0, "qvvi_get_str: Cannot find magic signiture in %s.", path);
  }
  return copy;
}

void qvvi_free_str(char *text) noexcept {
  HERROR_DEBUG(0, "qvvi_free_str: free(%p)", static_cast<void *>(text));
  free(text);
}

QvVersionInfo *qvvi_str2vi(const char *text) noexcept {
  HERROR_DEBUG(0, "qvvi_str2vi");
  if (text == nullptr || strchr(text, '\n') == nullptr) {
    HERROR_DEBUG(0, "qvvi_str2vi: Invalid argumentys");
    return nullptr;
  }
  auto *vip = static_cast<QvVersionInfo *>(calloc(1, sizeof(QvVersionInfo)));
  if (vip == nullptr) {
    HERROR_DEBUG(0, "qvvi_str2vi: Can't allocate memory");
    return nullptr;
  }
  vi_get_value("QVVI version", text, &vip->header_version);
  vi_get_value("Name", text, &vip->name);
  char *type = nullptr;
  vi_get_value("Type", text, &type);
  if (type != nullptr) {
    switch (type[0]) {
      case 'l':
        vip->type = QVVI_TYPE_LIBRARY;
        break;
      case 'e':
        vip->type = QVVI_TYPE_EXECUTABLE;
        break;
      case 'k':
        vip->type = QVVI_TYPE_KERNEL_MODULE;
        break;
      default:
        vip->type = QVVI_TYPE_UNKNOWN;
        break;
    }
    free(type);
  }
  vi_get_value("Module Name", text, &vip->module_name);
  vi_get_value("Build Number", text, &vip->build_number);
  vi_get_value("Major Release", text, &vip->major_release);
  vi_get_value("Major Release Number", text, &vip->major_rel_num);
  vi_get_value("Minor Release", text, &vip->minor_release);
  vi_get_value("Minor Release Number", text, &vip->minor_rel_num);
  vi_get_value("Option Pack Number", text, &vip->option_pack_num);
  vi_get_value("Version String", text, &vip->version_str);
  vi_get_value("Interface Version", text, &vip->interface_version);
  vi_get_value("Comments", text, &vip->comments);
  vi_get_value("Company Name", text, &vip->company_name);
  vi_get_value("Legal Copyright", text, &vip->legal_copyright);
  vi_get_value("Internal Name", text, &vip->internal_name);
  vi_get_value("Configuration", text, &vip->configuration);
  vi_get_value("Dependent Libraries", text, &vip->depend_libs);
  if (!get_depend_libs_info(text, vip)) {
    HERROR_DEBUG(0, "qvvi_str2vi: Error getting libs info (%s)",
                 vip->name != nullptr ? vip->name : "NULL");
  }
  return vip;
}

void qvvi_free_vi(QvVersionInfo *vip) noexcept {
  HERROR_DEBUG(0, "qvvi_free_vi: vip = %p", static_cast<void *>(vip));
  if (vip == nullptr) {
    return;
  }
  char *strings[] = {vip->name,         vip->module_name,   vip->major_release,
                     vip->comments,     vip->company_name,  vip->legal_copyright,
                     vip->internal_name, vip->configuration, vip->depend_libs,
                     vip->minor_release, vip->version_str};
  for (char *s : strings) {
    free(s);
  }
  if (vip->depend_libs_info != nullptr) {
    for (QvDependLib *lib = vip->depend_libs_info; lib->name != nullptr; ++lib) {
      free(lib->name);
      free(lib->kind);
      free(lib->release);
      free(lib->field4);
      free(lib->field5);
    }
    free(vip->depend_libs_info);
  }
  free(vip);
}

QvVersionInfo *qvvi_extruct_symbol(void *handle, const char *name) noexcept {
  if (name == nullptr) {
    return nullptr;
  }
  char symbol[kSymbolSize];
  if (QvSnprintf(symbol, sizeof(symbol), "__%s_version_info", name) < 0) {
    return nullptr;
  }
  void *variable = SharedLibGetVar(handle, symbol);
  if (variable != nullptr) {
    return *static_cast<QvVersionInfo **>(variable);
  }
  // An older library exports the record itself, under the name without the
  // two leading underscores.
  return static_cast<QvVersionInfo *>(SharedLibGetVar(handle, symbol + 2));
}

void qvvi_print_attr(const QvVersionInfo *vip, const char *title) noexcept {
  if (title != nullptr) {
    printf("\n** Version info attributes of '%s' **\n\n", title);
  }
  if (vip == nullptr) {
    return;
  }
  const char *type;
  switch (vip->type) {
    case QVVI_TYPE_LIBRARY:
      type = "library";
      break;
    case QVVI_TYPE_EXECUTABLE:
      type = "executable";
      break;
    case QVVI_TYPE_KERNEL_MODULE:
      type = "kernel module";
      break;
    default:
      printf("qvvi_print_attr: unknown TYPE - could not get version info. \n");
      return;
  }
  printf("Type = %s\n", type);
  printf("Name = %s\n", or_empty(vip->name));
  printf("Module Name = %s\n", or_empty(vip->module_name));
  printf("Build Number = %d\n", vip->build_number);
  printf("Major Release = %s\n", or_empty(vip->major_release));
  if (vip->header_version > 1) {
    printf("Minor Release = %s\n", or_empty(vip->minor_release));
  }
  if (vip->header_version > 4) {
    printf("Release Number = %d.%d.%d\n", vip->major_rel_num, vip->minor_rel_num,
           vip->option_pack_num);
    printf("Version Name = %s\n", or_empty(vip->version_str));
  }
  printf("Interface Version = %d\n", vip->interface_version);
  printf("Implementation Version = %d\n", vip->header_version);
  printf("Internal Name = %s\n", or_empty(vip->internal_name));
  printf("Configuration = %s\n", or_empty(vip->configuration));
  printf("Comments = %s\n", or_empty(vip->comments));
  printf("Company Name = %s\n", or_empty(vip->company_name));
  printf("Legal Copyright = %s\n", or_empty(vip->legal_copyright));
  printf("Depend Libs = %s\n", or_empty(vip->depend_libs));
  if (vip->header_version > 2) {
    printf("Depend Libs Info =\n");
    if (vip->depend_libs_info != nullptr) {
      for (const QvDependLib *lib = vip->depend_libs_info; lib->name != nullptr; ++lib) {
        if (lib->release == nullptr) {
          continue;
        }
        printf("%s%s %s\t %s%s %s\t %s\n", lib->name, separator(lib->name), or_empty(lib->kind),
               lib->release, separator(lib->release), or_empty(lib->field4),
               or_empty(lib->field5));
      }
    }
  }
}

}  // extern "C"
