// Every deliverable of the build carries one version block with the values
// the build wrote, and every library exports a record with the same values.
#include <cstring>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/libs/QV_version_info/qvvi_test_util.h"

namespace {

using qvvi_test::Str;

// Target names both the values file <target>.txt and the test instance; path is the built file
// that is scanned and, for libraries, loaded; library selects the lib<Name>.so naming rule and the
// check of the exported record.
struct Deliverable {
  const char *target;
  const char *path;
  bool library;
};

// GoogleTest calls this to print a parameter in failure messages, so a failing instance shows its
// target name rather than the struct's raw bytes.
void PrintTo(const Deliverable &d, std::ostream *out) {
  *out << d.target;
}

// Entries marked true must also be loadable with dlopen and export a record under their target
// name.
const Deliverable kDeliverables[] = {
    {"demo", DEMO_FILE, false},
    {"oxa_server", OXA_SERVER_FILE, false},
    {"hesk_client", HESK_CLIENT_FILE, false},
    {"wox_client", WOX_CLIENT_FILE, false},
    {"wox_client_short_timeout", WOX_CLIENT_SHORT_TIMEOUT_FILE, false},
    {"yor_client", YOR_CLIENT_FILE, false},
    {"PelcAdmin", PELCADMIN_FILE, false},
    {"QV_version_info", QV_VERSION_INFO_LIB, true},
    {"vixobj", VIXOBJ_FILE, true},
    {"ktsmtpobj", KTSMTPOBJ_FILE, true},
    {"zaricext", ZARICEXT_FILE, true},
};

// Written is what the build wrote into a deliverable's block: the lines
// after the signature, as keys and values and the dependent-library lines.
struct Written {
  // The whole values file; the block read from a deliverable must equal the signature, a newline,
  // and then exactly this text.
  std::string text;
  // Keys in file order, duplicates kept, so the order check against kKeyOrder catches a repeated
  // or missing key that the map would hide.
  std::vector<std::string> keys;
  // A key written twice keeps its last value here.
  std::map<std::string, std::string> values;
  // Every line after the heading, verbatim, in the form name:kind:release.
  std::vector<std::string> libs;
};

// Readers find keys as substrings, so a key comes before the keys that
// contain it ("Name" before "Module Name").
const std::vector<std::string> kKeyOrder = {
    "QVVI version",
    "Name",
    "Type",
    "Module Name",
    "Build Number",
    "Major Release",
    "Major Release Number",
    "Minor Release",
    "Minor Release Number",
    "Option Pack Number",
    "Version String",
    "Interface Version",
    "Comments",
    "Company Name",
    "Legal Copyright",
    "Internal Name",
    "Configuration",
    "Dependent Libraries",
};

// Lines before "Dependent Libraries Info:" are split at their first '=' into key and value; every
// line after it goes to libs unsplit, even one that contains '='.
Written ReadWritten(const char *target) {
  Written w;
  w.text = qvvi_test::ReadFile(std::string(QVVI_VALUES_DIR) + "/" + target + ".txt");
  std::istringstream lines(w.text);
  std::string line;
  bool in_libs = false;
  while (std::getline(lines, line)) {
    if (in_libs) {
      w.libs.push_back(line);
    } else if (line == "Dependent Libraries Info:") {
      in_libs = true;
    } else {
      size_t equal = line.find('=');
      w.keys.push_back(line.substr(0, equal));
      w.values[line.substr(0, equal)] = line.substr(equal + 1);
    }
  }
  return w;
}

std::string BaseName(const std::string &path) {
  // rfind returns npos when there is no slash, and npos + 1 wraps to 0, so a bare file name comes
  // back whole; "/x/libfoo.so" gives "libfoo.so".
  return path.substr(path.rfind('/') + 1);
}

// ExpectRecord compares a record with the values written.
void ExpectRecord(const QvVersionInfo *vi, const Written &w) {
  // An ASSERT in a void helper returns only from the helper, so the caller's later checks still
  // run.
  ASSERT_NE(vi, nullptr);
  const std::map<std::string, std::string> &v = w.values;
  // Numeric fields are compared as decimal text, because the values file holds them as text.
  EXPECT_EQ(std::to_string(vi->header_version), v.at("QVVI version"));
  EXPECT_EQ(Str(vi->name), v.at("Name"));
  // Any Type other than "library" expects the executable constant.
  EXPECT_EQ(vi->type, v.at("Type") == "library" ? QVVI_TYPE_LIBRARY : QVVI_TYPE_EXECUTABLE);
  EXPECT_EQ(Str(vi->module_name), v.at("Module Name"));
  EXPECT_EQ(std::to_string(vi->build_number), v.at("Build Number"));
  EXPECT_EQ(Str(vi->major_release), v.at("Major Release"));
  EXPECT_EQ(std::to_string(vi->major_rel_num), v.at("Major Release Number"));
  EXPECT_EQ(Str(vi->minor_release), v.at("Minor Release"));
  EXPECT_EQ(std::to_string(vi->minor_rel_num), v.at("Minor Release Number"));
  EXPECT_EQ(std::to_string(vi->option_pack_num), v.at("Option Pack Number"));
  EXPECT_EQ(Str(vi->version_str), v.at("Version String"));
  EXPECT_EQ(std::to_string(vi->interface_version), v.at("Interface Version"));
  EXPECT_EQ(Str(vi->comments), v.at("Comments"));
  EXPECT_EQ(Str(vi->company_name), v.at("Company Name"));
  EXPECT_EQ(Str(vi->legal_copyright), v.at("Legal Copyright"));
  EXPECT_EQ(Str(vi->internal_name), v.at("Internal Name"));
  EXPECT_EQ(Str(vi->configuration), v.at("Configuration"));
  // Str turns a null field into "", so a null string matches an empty written value.
  EXPECT_EQ(Str(vi->depend_libs), v.at("Dependent Libraries"));
  ASSERT_NE(vi->depend_libs_info, nullptr);
  size_t i = 0;
  // The list ends at the first entry whose name is null; each entry is rebuilt as
  // name:kind:release, as in the written lines.
  for (; vi->depend_libs_info[i].name != nullptr; ++i) {
    const QvDependLib &lib = vi->depend_libs_info[i];
    std::string joined = Str(lib.name) + ":" + Str(lib.kind) + ":" + Str(lib.release);
    // Checked before indexing, so a record with more entries than written lines fails here instead
    // of reading past libs.
    ASSERT_LT(i, w.libs.size());
    EXPECT_EQ(joined, w.libs[i]);
  }
  // Also catches a record with fewer entries than written lines.
  EXPECT_EQ(i, w.libs.size());
}

class DeliverableTest : public testing::TestWithParam<Deliverable> {};

TEST_P(DeliverableTest, BlockAndRecordCarryTheBuildValues) {
  const Deliverable &d = GetParam();
  Written w = ReadWritten(d.target);
  EXPECT_EQ(w.keys, kKeyOrder);
  const std::string &name = w.values.at("Name");
  EXPECT_EQ(w.values.at("Module Name"), BaseName(d.path));
  // A library's file must be lib<Name>.so (Name=x gives libx.so); an executable's file is its Name
  // unchanged.
  EXPECT_EQ(BaseName(d.path), d.library ? "lib" + name + ".so" : name);
  EXPECT_EQ(w.values.at("Type"), d.library ? "library" : "executable");

  // One block in the file: the signature occurs nowhere else.
  std::string bytes = qvvi_test::ReadFile(d.path);
  std::string signature = qvvi_test::Signature();
  size_t first = bytes.find(signature);
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 skips the occurrence already found, so any second copy later in the
  // file fails.
  EXPECT_EQ(bytes.find(signature, first + 1), std::string::npos);

  qvvi_test::Qvvi q;
  char *text = q.qvvi_get_str(d.path);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), signature + "\n" + w.text);
  QvVersionInfo *vi = q.qvvi_str2vi(text);
  q.qvvi_free_str(text);
  ExpectRecord(vi, w);

  std::string printed = qvvi_test::CaptureStdout([&] { q.qvvi_print_attr(vi, d.target); });
  const std::map<std::string, std::string> &v = w.values;
  // The printed labels differ from the keys: "Implementation Version" shows the QVVI version, and
  // "Release Number" joins three numbers with dots, so 5, 1 and 0 print as 5.1.0.
  std::string expected_lines[] = {
      "** Version info attributes of '" + std::string(d.target) + "' **",
      "Type = " + v.at("Type"),
      "Name = " + v.at("Name"),
      "Module Name = " + v.at("Module Name"),
      "Build Number = " + v.at("Build Number"),
      "Major Release = " + v.at("Major Release"),
      "Minor Release = " + v.at("Minor Release"),
      "Release Number = " + v.at("Major Release Number") + "." + v.at("Minor Release Number") +
          "." + v.at("Option Pack Number"),
      "Version Name = " + v.at("Version String"),
      "Interface Version = " + v.at("Interface Version"),
      "Implementation Version = " + v.at("QVVI version"),
      "Internal Name = " + v.at("Internal Name"),
      "Configuration = " + v.at("Configuration"),
      "Comments = " + v.at("Comments"),
      "Company Name = " + v.at("Company Name"),
      "Legal Copyright = " + v.at("Legal Copyright"),
      "Depend Libs = " + v.at("Dependent Libraries"),
  };
  for (const std::string &line : expected_lines) {
    // Each line is looked for between two newlines so it must stand whole on its own line; the
    // heading too must therefore follow a newline.
    EXPECT_NE(printed.find("\n" + line + "\n"), std::string::npos) << line << "\n" << printed;
  }
  for (const std::string &lib : w.libs) {
    // A library line prints as its name followed by a tab, so only the part before the first ':'
    // is looked for.
    std::string name = lib.substr(0, lib.find(':'));
    EXPECT_NE(printed.find("\n" + name + "\t"), std::string::npos) << name;
  }
  q.qvvi_free_vi(vi);

  if (d.library) {
    libs_test::Library lib(d.path);
    // The exported record is found by the target name through the same lookup that
    // ExtructSymbolFindsThePointerThenTheRecord exercises.
    QvVersionInfo *record = q.qvvi_extruct_symbol(lib.handle(), d.target);
    ASSERT_NE(record, nullptr);
    const char kRecordMarker[] = {0x2D, 0x01, 0x51, 0x02, 0x76, 0x03,
                                  0x56, 0x04, 0x69, 0x25, 0x2E, 0};
    // sizeof covers all twelve bytes, so the trailing 0 is compared too.
    EXPECT_EQ(memcmp(record->marker, kRecordMarker, sizeof(kRecordMarker)), 0);
    ExpectRecord(record, w);
  }
}

// Instance names come from the targets, so each target must stay a valid GoogleTest name made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, DeliverableTest, testing::ValuesIn(kDeliverables),
                         [](const testing::TestParamInfo<Deliverable> &info) {
                           return std::string(info.param.target);
                         });

}  // namespace
