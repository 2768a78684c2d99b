#include "tamberlow/tls_interceptor/ca.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "../ca_internal.hpp"
#include "tamberlow/common/atomic_file.hpp"
#include "tamberlow/common/clock.hpp"
#include "tamberlow/common/time.hpp"
#include "test_support.hpp"

namespace tamberlow::tls_interceptor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::colon_hex_upper;
using testing::expected_key_id;
using testing::expected_serial;
using testing::mode_of;
using testing::quote;
using testing::read_file;
using testing::run;
using testing::write_file;

common::Timestamp whole_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::set<std::string> folder_listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class CaTest : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "data" / "certificates"; }
  fs::path certificate_file() const { return folder() / kCaCertificateFileName; }
  fs::path key_file() const { return folder() / kCaKeyFileName; }
  CaOptions options() const { return CaOptions{.clock = clock_}; }

  CertificateAuthority create() {
    auto ca = CertificateAuthority::load_or_create(folder(), options());
    if (!ca) ADD_FAILURE() << ca.error().message();
    return *ca;
  }

  testing::TempDir dir_;
  std::shared_ptr<common::ManualClock> clock_ =
      std::make_shared<common::ManualClock>(whole_seconds_now());
};

TEST_F(CaTest, FirstUseCreatesTheFolderAndBothFilesWithTheirModes) {
  auto ca = create();

  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(certificate_file()), 0644u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(folder_listing(folder()),
            (std::set<std::string>{"tamberlow-ca.crt.pem", "tamberlow-ca.key.pem"}));
  EXPECT_EQ(read_file(certificate_file()), ca.certificate_pem());
  EXPECT_EQ(read_file(key_file()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(ca.created_at(), clock_->now());
  EXPECT_EQ(ca.certificate_path(), certificate_file());
}

TEST_F(CaTest, CertificateFieldsMatchWhatThePublicKeyDetermines) {
  auto ca = create();
  const auto cert = quote(certificate_file());

  auto names = run("openssl x509 -in " + cert + " -noout -subject -issuer");
  EXPECT_EQ(names.output,
            "subject=CN = Tamberlow Local Root CA\nissuer=CN = Tamberlow Local Root CA\n");
  auto asn1 = run("openssl asn1parse -in " + cert);
  EXPECT_NE(asn1.output.find("UTF8STRING        :Tamberlow Local Root CA"), std::string::npos)
      << asn1.output;

  auto text = run("openssl x509 -in " + cert + " -noout -text");
  EXPECT_NE(text.output.find("Version: 3 (0x2)"), std::string::npos);
  EXPECT_NE(text.output.find("Signature Algorithm: ecdsa-with-SHA384"), std::string::npos);
  EXPECT_NE(text.output.find("NIST CURVE: P-384"), std::string::npos) << text.output;

  // The private key is PKCS#8 P-384 and belongs to the certificate.
  auto key_text = run("openssl pkey -in " + quote(key_file()) + " -noout -text");
  EXPECT_NE(key_text.output.find("NIST CURVE: P-384"), std::string::npos);
  std::string raw_key = testing::raw_public_key_of_certificate(certificate_file());
  ASSERT_EQ(raw_key.size(), 97u);
  EXPECT_EQ(testing::raw_public_key_of_private_key(key_file()), raw_key);

  auto serial = run("openssl x509 -in " + cert + " -noout -serial");
  EXPECT_EQ(serial.output, "serial=" + expected_serial(raw_key) + "\n");

  auto extensions = testing::certificate_extensions(certificate_file());
  EXPECT_EQ(extensions["X509v3 Basic Constraints: critical"], "CA:TRUE");
  EXPECT_EQ(extensions["X509v3 Key Usage: critical"],
            "Digital Signature, Certificate Sign, CRL Sign");
  EXPECT_EQ(extensions["X509v3 Subject Key Identifier:"], expected_key_id(raw_key));
  EXPECT_EQ(extensions["X509v3 Authority Key Identifier:"], expected_key_id(raw_key));
  EXPECT_EQ(extensions.size(), 4u) << "no SAN and no extended key usage";

  auto fingerprint = run("openssl x509 -in " + cert + " -noout -fingerprint -sha256");
  EXPECT_EQ(fingerprint.output, "sha256 Fingerprint=" + ca.fingerprint_sha256() + "\n");
  EXPECT_TRUE(
      std::regex_match(ca.fingerprint_sha256(), std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));

  auto self_check = run("openssl verify -CAfile " + cert + " " + cert);
  EXPECT_EQ(self_check.status, 0) << self_check.output;
}

TEST_F(CaTest, ValidityRunsFromOneDayBeforeToTenYearsAfterCreation) {
  auto created = clock_->now();
  create();
  auto dates =
      run("openssl x509 -in " + quote(certificate_file()) + " -noout -dates -dateopt iso_8601");
  auto iso = [](common::Timestamp t) {
    std::string text = common::format_json_time(t);
    text[10] = ' ';
    return text;
  };
  EXPECT_EQ(dates.output, "notBefore=" + iso(created - 24h) + "\nnotAfter=" +
                              iso(created + std::chrono::seconds(315'360'000)) + "\n");
}

TEST_F(CaTest, SecondLoadKeepsTheIdentityAndTakesCreationFromTheFile) {
  auto first = create();
  clock_->set(clock_->now() + 1000 * 24h);

  auto second = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->fingerprint_sha256(), first.fingerprint_sha256());
  EXPECT_EQ(second->certificate_pem(), first.certificate_pem());
  EXPECT_EQ(second->certificate_der(), first.certificate_der());
  auto age = std::chrono::system_clock::now() - second->created_at();
  EXPECT_LT(std::chrono::abs(age), 5min) << "the file's birth time, not the load's clock";
}

TEST_F(CaTest, CertificateFileMayHoldOtherBlocksBeforeTheCertificate) {
  auto ca = create();
  std::string combined = read_file(key_file()) + read_file(certificate_file());
  write_file(certificate_file(), combined);

  auto loaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->certificate_pem(), combined);
  EXPECT_EQ(loaded->fingerprint_sha256(), ca.fingerprint_sha256());
}

TEST_F(CaTest, LoadSetsTheModesAgain) {
  create();
  ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(certificate_file().c_str(), 0600), 0);
  ASSERT_EQ(::chmod(folder().c_str(), 0755), 0);

  ASSERT_TRUE(CertificateAuthority::load_or_create(folder(), options()));
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(certificate_file()), 0644u);
  EXPECT_EQ(mode_of(folder()), 0700u);
}

class IncompleteMaterialTest : public CaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IncompleteMaterialTest, OneFileAloneIsRefusedAndNothingIsWritten) {
  create();
  bool keep_certificate = GetParam();
  fs::remove(keep_certificate ? key_file() : certificate_file());
  auto before = folder_listing(folder());

  auto loaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), CertificateErrorKind::IncompleteKeyMaterial);
  EXPECT_EQ(loaded.error().message(),
            "CA key material is incomplete; remove both CA files to regenerate");
  EXPECT_EQ(folder_listing(folder()), before);
}

INSTANTIATE_TEST_SUITE_P(WhichFileIsLeft, IncompleteMaterialTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Certificate" : "Key"; });

struct Material {
  std::string certificate;
  std::string key;
  std::string other_key;
};

struct MaterialCase {
  const char* name;
  std::function<void(const Material&, std::string& certificate, std::string& key)> edit;
  CertificateErrorKind kind;
  std::string message;  // empty: only the kind is checked
};

void PrintTo(const MaterialCase& c, std::ostream* os) {
  *os << c.name;
}

class MaterialTest : public CaTest, public ::testing::WithParamInterface<MaterialCase> {};

TEST_P(MaterialTest, BadMaterialIsRefusedAndLeftAlone) {
  const auto& param = GetParam();
  create();
  Material material{read_file(certificate_file()), read_file(key_file()), {}};
  {
    testing::TempDir other;
    ASSERT_TRUE(CertificateAuthority::load_or_create(other.path(), options()));
    material.other_key = read_file(other.path() / kCaKeyFileName);
  }
  std::string certificate = material.certificate;
  std::string key = material.key;
  param.edit(material, certificate, key);
  write_file(certificate_file(), certificate);
  write_file(key_file(), key);

  auto loaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), param.kind) << loaded.error().message();
  if (!param.message.empty()) {
    EXPECT_EQ(loaded.error().message(), param.message);
  }
  EXPECT_EQ(read_file(certificate_file()), certificate);
  EXPECT_EQ(read_file(key_file()), key);
}

std::string replace_body(const std::string& pem, const std::string& body) {
  auto start = pem.find('\n') + 1;
  auto end = pem.find("-----END");
  return pem.substr(0, start) + body + "\n" + pem.substr(end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaterialTest,
    ::testing::Values(
        MaterialCase{"CertificateFileWithoutCertificate",
                     [](const Material& m, std::string& c, std::string&) { c = m.key; },
                     CertificateErrorKind::InvalidMaterial,
                     "certificate material is invalid: CA certificate PEM does not contain a "
                     "certificate"},
        MaterialCase{"KeyFileWithOnlyACertificate",
                     [](const Material& m, std::string&, std::string& k) { k = m.certificate; },
                     CertificateErrorKind::InvalidMaterial,
                     "certificate material is invalid: CA key PEM does not contain a private key"},
        MaterialCase{"EmptyKeyFile", [](const Material&, std::string&, std::string& k) { k = ""; },
                     CertificateErrorKind::InvalidMaterial,
                     "certificate material is invalid: CA key PEM does not contain a private key"},
        MaterialCase{"CertificateWithBrokenBase64",
                     [](const Material&, std::string& c, std::string&) {
                       c = replace_body(c, "MIIB!!!notbase64");
                     },
                     CertificateErrorKind::Parsing, ""},
        MaterialCase{"CertificateBlockWithoutEnd",
                     [](const Material&, std::string& c, std::string&) {
                       c = c.substr(0, c.find("-----END"));
                     },
                     CertificateErrorKind::Parsing, ""},
        MaterialCase{"KeyBlockThatIsNoKey",
                     [](const Material&, std::string&, std::string& k) {
                       k = replace_body(k, "aGVsbG8gd29ybGQ=");
                     },
                     CertificateErrorKind::Generation, ""},
        MaterialCase{"KeyOfAnotherCa",
                     [](const Material& m, std::string&, std::string& k) { k = m.other_key; },
                     CertificateErrorKind::InvalidMaterial,
                     "certificate material is invalid: CA private key does not match the CA "
                     "certificate"},
        MaterialCase{"CertificateFileNotUtf8",
                     [](const Material&, std::string& c, std::string&) { c += "\xff\xfe"; },
                     CertificateErrorKind::Parsing, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A file that cannot be loaded is named in the error, with what is wrong with it, so a failed
// start says which of the two files to look at.
struct NamedFailure {
  const char* name;
  bool key;  // else the certificate
  std::function<void(const fs::path&)> spoil;
  CertificateErrorKind kind;
  const char* says;
};

void PrintTo(const NamedFailure& c, std::ostream* os) {
  *os << c.name;
}

class NamedFailureTest : public CaTest, public ::testing::WithParamInterface<NamedFailure> {};

TEST_P(NamedFailureTest, NamesTheFileAndTheFault) {
  const auto& param = GetParam();
  create();
  const fs::path file = param.key ? key_file() : certificate_file();
  param.spoil(file);

  auto loaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), param.kind) << loaded.error().message();
  const std::string message = loaded.error().message();
  EXPECT_NE(
      message.find((param.key ? "the CA key file " : "the CA certificate file ") + file.string()),
      std::string::npos)
      << message;
  EXPECT_NE(message.find(param.says), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Files, NamedFailureTest,
    ::testing::Values(NamedFailure{"GarbageKey", true,
                                   [](const fs::path& f) { write_file(f, "\x8f\x02garbage\xff"); },
                                   CertificateErrorKind::Parsing, "is not PEM text"},
                      NamedFailure{"GarbageCertificate", false,
                                   [](const fs::path& f) { write_file(f, "\xc3("); },
                                   CertificateErrorKind::Parsing, "is not PEM text"},
                      NamedFailure{"KeyBlockWithoutEnd", true,
                                   [](const fs::path& f) {
                                     const std::string pem = read_file(f);
                                     write_file(f, pem.substr(0, pem.find("-----END")));
                                   },
                                   CertificateErrorKind::Parsing, "malformed PEM"},
                      NamedFailure{"KeyIsAFolder", true,
                                   [](const fs::path& f) {
                                     fs::remove(f);
                                     fs::create_directory(f);
                                   },
                                   CertificateErrorKind::Io, "cannot read"}),
    [](const auto& p) { return std::string(p.param.name); });

// Rotation.

std::set<std::string> leftovers(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& name : folder_listing(folder)) {
    if (name.ends_with(".rotation.bak") || name.ends_with(".tmp")) names.insert(name);
  }
  return names;
}

TEST_F(CaTest, RegenerateReplacesThePairAndLeavesNoBackup) {
  auto old_ca = create();
  std::string old_certificate = read_file(certificate_file());

  auto rotated = CertificateAuthority::regenerate(folder(), options());
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_NE(rotated->fingerprint_sha256(), old_ca.fingerprint_sha256());
  EXPECT_TRUE(leftovers(folder()).empty());
  EXPECT_EQ(mode_of(key_file()), 0600u);

  auto reloaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->fingerprint_sha256(), rotated->fingerprint_sha256());

  // A holder of the old handle still signs with the old CA.
  auto leaf = old_ca.issue_certificate("example.com");
  ASSERT_TRUE(leaf);
  write_file(dir_.path() / "old-ca.pem", old_certificate);
  write_file(dir_.path() / "leaf.pem", leaf->certificate_pem);
  auto verified = run("openssl verify -CAfile " + quote(dir_.path() / "old-ca.pem") + " " +
                      quote(dir_.path() / "leaf.pem"));
  EXPECT_EQ(verified.status, 0) << verified.output;
}

TEST_F(CaTest, RegenerateRepairsALoneFile) {
  create();
  fs::remove(certificate_file());

  auto rotated = CertificateAuthority::regenerate(folder(), options());
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_TRUE(CertificateAuthority::load_or_create(folder(), options()));
  EXPECT_TRUE(leftovers(folder()).empty());
}

struct WriteFault {
  const char* name;
  int file;  // 1: the certificate, 2: the key
  common::AtomicWriteStep step;
};

void PrintTo(const WriteFault& c, std::ostream* os) {
  *os << c.name;
}

class RotationFaultTest : public CaTest, public ::testing::WithParamInterface<WriteFault> {
 protected:
  // Fails `step` of the n-th atomic write (the certificate is written first, then the key).
  common::ScopedAtomicWriteFault::Fault fault() {
    return [this, fault = GetParam()](common::AtomicWriteStep step) {
      if (step == common::AtomicWriteStep::RemoveStale) ++writes_;
      return writes_ == fault.file && step == fault.step ? std::make_error_code(std::errc::io_error)
                                                         : std::error_code{};
    };
  }
  int writes_ = 0;
};

TEST_P(RotationFaultTest, FailedCreationPutsThePreviousPairBack) {
  auto old_ca = create();
  std::string old_certificate = read_file(certificate_file());
  std::string old_key = read_file(key_file());

  std::expected<CertificateAuthority, CertificateError> rotated = old_ca;
  {
    common::ScopedAtomicWriteFault guard(fault());
    rotated = CertificateAuthority::regenerate(folder(), options());
  }
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), CertificateErrorKind::Io);
  EXPECT_EQ(read_file(certificate_file()), old_certificate);
  EXPECT_EQ(read_file(key_file()), old_key);
  EXPECT_TRUE(leftovers(folder()).empty());

  auto reloaded = CertificateAuthority::load_or_create(folder(), options());
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->fingerprint_sha256(), old_ca.fingerprint_sha256());
}

TEST_P(RotationFaultTest, FailedRotationOfALoneKeyWritesNoCertificateForIt) {
  create();
  fs::remove(certificate_file());
  std::string old_key = read_file(key_file());

  {
    common::ScopedAtomicWriteFault guard(fault());
    ASSERT_FALSE(CertificateAuthority::regenerate(folder(), options()));
  }
  EXPECT_EQ(folder_listing(folder()), std::set<std::string>{"tamberlow-ca.key.pem"});
  EXPECT_EQ(read_file(key_file()), old_key);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RotationFaultTest,
    ::testing::Values(WriteFault{"CertificateOpen", 1, common::AtomicWriteStep::Open},
                      WriteFault{"CertificateRename", 1, common::AtomicWriteStep::Rename},
                      WriteFault{"KeyWrite", 2, common::AtomicWriteStep::Write},
                      WriteFault{"KeySync", 2, common::AtomicWriteStep::Sync},
                      WriteFault{"KeyRename", 2, common::AtomicWriteStep::Rename}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CaTest, FailedMoveAsideRestoresWhatWasMoved) {
  auto old_ca = create();
  std::string old_certificate = read_file(certificate_file());
  std::string old_key = read_file(key_file());
  std::string key_backup = ".tamberlow-ca.key.pem.rotation.bak";

  std::expected<CertificateAuthority, CertificateError> rotated = old_ca;
  {
    ScopedRotationRenameFault guard([&](const fs::path&, const fs::path& to) {
      return to.filename() == key_backup ? std::make_error_code(std::errc::permission_denied)
                                         : std::error_code{};
    });
    rotated = CertificateAuthority::regenerate(folder(), options());
  }
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), CertificateErrorKind::Io);
  EXPECT_EQ(read_file(certificate_file()), old_certificate);
  EXPECT_EQ(read_file(key_file()), old_key);
  EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(CaTest, TemporariesHaveTheirFinalModesBeforeAnyByteIsWritten) {
  std::map<std::string, mode_t> modes;
  {
    common::ScopedAtomicWriteFault watch([&](common::AtomicWriteStep step) {
      if (step == common::AtomicWriteStep::Write) {
        for (const auto& name : folder_listing(folder())) {
          if (name.ends_with(".tmp")) modes[name] = mode_of(folder() / name);
        }
      }
      return std::error_code{};
    });
    create();
  }
  EXPECT_EQ(modes, (std::map<std::string, mode_t>{{".tamberlow-ca.crt.pem.tmp", 0644},
                                                  {".tamberlow-ca.key.pem.tmp", 0600}}));
}

TEST_F(CaTest, FailedFirstCreationReportsIoAndLeavesNoTemporary) {
  {
    common::ScopedAtomicWriteFault guard(common::AtomicWriteStep::Write);
    auto ca = CertificateAuthority::load_or_create(folder(), options());
    ASSERT_FALSE(ca);
    EXPECT_EQ(ca.error().kind(), CertificateErrorKind::Io);
  }
  EXPECT_TRUE(folder_listing(folder()).empty());
}

// Status and forms.

TEST_F(CaTest, InfoAndDebugFormShowTheIdentityOnly) {
  auto ca = create();
  auto info = ca.info();
  EXPECT_EQ(info.common_name, "Tamberlow Local Root CA");
  EXPECT_EQ(info.fingerprint_sha256, ca.fingerprint_sha256());
  EXPECT_EQ(info.created_at, ca.created_at());
  EXPECT_EQ(info.trust_state, TrustState::Unknown);
  EXPECT_EQ(info.certificate_path, certificate_file().string());

  EXPECT_EQ(ca.debug_string(),
            "CertificateAuthority { common_name: \"Tamberlow Local Root CA\", "
            "fingerprint_sha256: \"" +
                ca.fingerprint_sha256() + "\", certificate_path: \"" + certificate_file().string() +
                "\", .. }");
}

TEST(FingerprintTest, IsUpperCaseHexPairsJoinedByColons) {
  EXPECT_EQ(sha256_fingerprint(""),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:"
            "78:52:B8:55");
  EXPECT_EQ(sha256_fingerprint("abc").size(), 95u);
}

TEST(TrustStateTest, TextForms) {
  EXPECT_EQ(trust_state_text(TrustState::NotCreated), "not_created");
  EXPECT_EQ(trust_state_text(TrustState::NotInstalled), "not_installed");
  EXPECT_EQ(trust_state_text(TrustState::Installed), "installed");
  EXPECT_EQ(trust_state_text(TrustState::Unknown), "unknown");
}

}  // namespace
}  // namespace tamberlow::tls_interceptor
