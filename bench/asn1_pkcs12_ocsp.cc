// asn1_pkcs12_ocsp: decoding certificate files (PKCS#12) and OCSP responses
// with the generated classes, against OpenSSL on the same octets in the same
// run.
//
// The files come from the fixtures script (--pki). Both sides do the same
// work per file, creating and releasing every object inside the timed loop:
// - PKCS#12, the -legacy family and the unencrypted file: the PFX, the
//   authenticated safes from its data octets, and the safe contents of each
//   data entry (OpenSSL: d2i_PKCS12, PKCS12_unpack_authsafes and
//   PKCS12_unpack_p7data). Encrypted entries stay encrypted on both sides.
// - OCSP responses with 1 and with 20 single responses: the response, then
//   the basic response from its octets (OpenSSL: d2i_OCSP_RESPONSE and
//   OCSP_response_get1_basic).
// The driver prints files per second for both and our speed over OpenSSL's
// (above 1: we are faster), with a target of 1.0 per family, then, without a
// target, files per second of our re-encoding (DER sort on) of the same
// decoded objects.
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asn1/cms/cms.h"
#include "asn1/modules/asn1_modules.h"
#include "asn1/ocsp/ocsp.h"
#include "asn1/pkcs12/pkcs12.h"
#include "asn1/runtime/asn_util.h"
#include "bench/asn1_fixtures.h"
#include "bench/bench_util.h"

namespace {

using zaric_bench::Der;

struct File {
  std::string name;
  Der der;
};

int DecodeDer(ktAsnType *object, const Der &der) {
  return ktASN_DecodeBuf(object, der.data(), static_cast<int>(der.size()));
}

// DataOctets: the octets of an id-data content, or NULL for any other
// content (an encrypted one among them, which stays encrypted).
const ktAsnOcts *DataOctets(const ktASN_ContentInfo &info) {
  if (info.contentType != id_data || info.content == nullptr) {
    return nullptr;
  }
  return static_cast<const ktAsnOcts *>(info.content->IsA("ktAsnOcts"));
}

// Our certificate file: the PFX, its authenticated safes and the safe
// contents of each data entry.
struct OursP12 {
  ktASN_PFX pfx;
  ktASN_AuthenticatedSafes safes;
  std::vector<std::unique_ptr<ktASN_SafeContents>> contents;

  // Decode fills the three levels from |der|. With |keep| false each safe
  // contents is released as soon as it is decoded: the timed form, which
  // holds no more than OpenSSL's loop does.
  bool Decode(const Der &der, bool keep) {
    if (DecodeDer(&pfx, der) < 0 || pfx.authSafes == nullptr) {
      return false;
    }
    const ktAsnOcts *data = DataOctets(*pfx.authSafes);
    if (data == nullptr || ktASN_DecodeBuf(&safes, data->Octets(), data->Length()) < 0) {
      return false;
    }
    for (auto *node = safes.first; node != nullptr; node = node->next) {
      const ktAsnOcts *bags = DataOctets(*node->elmt);
      if (bags == nullptr) {
        continue;
      }
      auto decoded = std::make_unique<ktASN_SafeContents>();
      if (ktASN_DecodeBuf(decoded.get(), bags->Octets(), bags->Length()) < 0) {
        return false;
      }
      if (keep) {
        contents.push_back(std::move(decoded));
      }
    }
    return true;
  }

  // Inner: the number of safe contents kept.
  int Inner() const { return static_cast<int>(contents.size()); }

  // Levels: every decoded object, outermost first.
  std::vector<ktAsnType *> Levels() {
    std::vector<ktAsnType *> levels{&pfx, &safes};
    for (auto &each : contents) {
      levels.push_back(each.get());
    }
    return levels;
  }
};

// OpenSSL's: the same three levels; the number of data entries unpacked, or
// -1.
int OpenSslP12(const Der &der) {
  const unsigned char *p = der.data();
  PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
  if (p12 == nullptr) {
    return -1;
  }
  STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12);
  int unpacked = safes != nullptr ? 0 : -1;
  for (int i = 0; unpacked >= 0 && i < sk_PKCS7_num(safes); ++i) {
    PKCS7 *safe = sk_PKCS7_value(safes, i);
    if (OBJ_obj2nid(safe->type) != NID_pkcs7_data) {
      continue;
    }
    STACK_OF(PKCS12_SAFEBAG) *bags = PKCS12_unpack_p7data(safe);
    if (bags == nullptr) {
      unpacked = -1;
      break;
    }
    ++unpacked;
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  return unpacked;
}

// Our OCSP response and the basic response in its octets.
struct OursOcsp {
  ktASN_OCSPResponse response;
  ktASN_BasicOCSPResponse basic;

  bool Decode(const Der &der, bool /*keep*/) {
    if (DecodeDer(&response, der) < 0 || response.responseBytes == nullptr ||
        response.responseBytes->responseType != id_pkix_ocsp_basic) {
      return false;
    }
    const ktAsnOcts &octets = response.responseBytes->response;
    return ktASN_DecodeBuf(&basic, octets.Octets(), octets.Length()) >= 0;
  }

  int Inner() const { return 1; }

  std::vector<ktAsnType *> Levels() { return {&response, &basic}; }
};

// OpenSSL's: 1, or -1.
int OpenSslOcsp(const Der &der) {
  const unsigned char *p = der.data();
  OCSP_RESPONSE *response = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size()));
  if (response == nullptr) {
    return -1;
  }
  OCSP_BASICRESP *basic = OCSP_response_get1_basic(response);
  int result = basic != nullptr ? 1 : -1;
  OCSP_BASICRESP_free(basic);
  OCSP_RESPONSE_free(response);
  return result;
}

// FilesPerSecond runs |fn| over every file |rounds| times per repetition:
// files per second, best of five.
template <typename Fn>
double FilesPerSecond(const std::vector<File> &files, int rounds, Fn fn) {
  double ns = zaric_bench::best_ns_per_op(
      [&] {
        for (int r = 0; r < rounds; ++r) {
          for (const File &file : files) {
            fn(file);
          }
        }
      },
      static_cast<double>(files.size()) * rounds);
  return 1e9 / ns;
}

// Row: one rate row, the name padded as wide as the table's first column.
void Row(const std::string &what, double ours, double ref, double target) {
  zaric_bench::rate_row(what.c_str(), ours, ref, target, 28);
}

// Rounds: how many passes over |files| make about a tenth of a second of
// |fn|, so that each figure is a best of five repetitions that long.
template <typename Fn>
int Rounds(const std::vector<File> &files, Fn fn) {
  double perSecond = FilesPerSecond(files, 1, fn);
  double rounds = perSecond / 10 / static_cast<double>(files.size());
  return rounds < 1 ? 1 : static_cast<int>(rounds);
}

// Measure prints the decoding rows of |files| (each file, then the set with
// the target) and our re-encoding of the same objects.
template <typename Ours>
void Measure(const char *title, const std::vector<File> &files, int (*openssl)(const Der &),
             std::vector<std::unique_ptr<Ours>> &decoded) {
  bool failed = false;
  auto ours = [&](const File &file) {
    Ours object;
    failed |= !object.Decode(file.der, false);
  };
  auto theirs = [&](const File &file) { failed |= openssl(file.der) < 0; };
  std::printf("\n%s\n  %-28s %12s %12s %8s\n", title, "decoding", "zaric files/s", "OpenSSL f/s",
              "ratio");
  for (const File &file : files) {
    std::vector<File> one{file};
    int rounds = Rounds(one, theirs);
    double oursRate = FilesPerSecond(one, rounds, ours);
    Row(file.name, oursRate, FilesPerSecond(one, rounds, theirs), 0);
  }
  int rounds = Rounds(files, theirs);
  double oursRate = FilesPerSecond(files, rounds, ours);
  Row("all", oursRate, FilesPerSecond(files, rounds, theirs), 1.0);

  std::vector<ktAsnType *> levels;
  for (auto &object : decoded) {
    std::vector<ktAsnType *> own = object->Levels();
    levels.insert(levels.end(), own.begin(), own.end());
  }
  qvBinBuf out;
  double ns = zaric_bench::best_ns_per_op(
      [&] {
        for (int r = 0; r < rounds; ++r) {
          for (ktAsnType *level : levels) {
            failed |= BEncIntoGrowBuf(level, &out, 1) < 0;
          }
        }
      },
      static_cast<double>(decoded.size()) * rounds);
  std::printf("  %-28s %12.0f   (re-encoding, DER sort on; no target)\n", "all, ours", 1e9 / ns);
  std::fflush(stdout);
  if (failed) {
    std::fprintf(stderr, "asn1_pkcs12_ocsp: a timed decoding or encoding failed\n");
    std::exit(1);
  }
}

// Family checks, before timing, that every file decodes on both sides with
// as many data entries unpacked by OpenSSL as inner objects decoded by us,
// and that our re-encoding of the outer object gives back the file; then it
// measures. False when a check fails.
template <typename Ours>
bool Family(const char *title, const std::vector<File> &files, int (*openssl)(const Der &)) {
  std::vector<std::unique_ptr<Ours>> decoded;
  qvBinBuf out;
  for (const File &file : files) {
    auto ours = std::make_unique<Ours>();
    int theirs = openssl(file.der);
    if (!ours->Decode(file.der, true) || theirs < 0) {
      std::fprintf(stderr, "asn1_pkcs12_ocsp: %s does not decode on both sides\n",
                   file.name.c_str());
      return false;
    }
    if (ours->Inner() != theirs) {
      std::fprintf(stderr, "asn1_pkcs12_ocsp: %s: %d inner objects, OpenSSL unpacked %d\n",
                   file.name.c_str(), ours->Inner(), theirs);
      return false;
    }
    if (BEncIntoGrowBuf(ours->Levels()[0], &out, 1) < 0 ||
        static_cast<size_t>(out.Length()) != file.der.size() ||
        !std::equal(file.der.begin(), file.der.end(), out.Data())) {
      std::fprintf(stderr, "asn1_pkcs12_ocsp: %s does not re-encode to itself\n",
                   file.name.c_str());
      return false;
    }
    decoded.push_back(std::move(ours));
  }
  Measure(title, files, openssl, decoded);
  return true;
}

// Load reads the named fixtures; false when one is missing or empty.
bool Load(const std::filesystem::path &dir, const std::vector<const char *> &names,
          std::vector<File> *files) {
  for (const char *name : names) {
    Der der = zaric_bench::read_der(dir / name);
    if (der.empty()) {
      std::fprintf(stderr, "asn1_pkcs12_ocsp: fixture %s is missing\n", name);
      return false;
    }
    files->push_back({name, std::move(der)});
  }
  return true;
}

}  // namespace

int main() {
  zaric::asn1_modules_init();
  std::filesystem::path fixtures = zaric_bench::make_asn1_fixtures("--pki", "");
  if (fixtures.empty()) {
    std::fprintf(stderr, "asn1_pkcs12_ocsp: the fixtures script failed\n");
    return 1;
  }
  std::vector<File> p12;
  std::vector<File> ocsp;
  bool loaded = Load(fixtures,
                     {"p12_legacy.der", "p12_pbe_sha1_3des.der", "p12_pbe_sha1_2des.der",
                      "p12_pbe_sha1_rc2_128.der", "p12_pbe_sha1_rc2_40.der",
                      "p12_pbe_sha1_rc4_128.der", "p12_pbe_sha1_rc4_40.der", "p12_none.der"},
                     &p12) &&
                Load(fixtures, {"ocsp_resp_good_byname.der", "ocsp_resp_20.der"}, &ocsp);
  std::filesystem::remove_all(fixtures);
  if (!loaded) {
    return 1;
  }
  std::printf("asn1_pkcs12_ocsp: %zu PKCS#12 files, %zu OCSP responses\n", p12.size(), ocsp.size());
  bool ok = Family<OursP12>(
                "PKCS#12 vs OpenSSL (d2i_PKCS12, PKCS12_unpack_authsafes, PKCS12_unpack_p7data)",
                p12, OpenSslP12) &&
            Family<OursOcsp>(
                "OCSP responses vs OpenSSL (d2i_OCSP_RESPONSE, "
                "OCSP_response_get1_basic)",
                ocsp, OpenSslOcsp);
  return ok ? 0 : 1;
}
