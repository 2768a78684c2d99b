#include "tamberlow/platform/certificate_trust.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tamberlow/platform/process.hpp"
#include "tamberlow/platform/testing/desktop_settings.hpp"
#include "tamberlow/platform/testing/fake_mac_tools.hpp"
#include "tamberlow/platform/testing/scripted_runner.hpp"
#include "tamberlow/tls_interceptor/ca.hpp"

namespace tamberlow::platform {
namespace {

namespace fs = std::filesystem;
using testing::Command;
using testing::ScopedEnv;
using testing::ScriptedCommandRunner;

const std::string kSecurity = "/usr/bin/security";
const std::string kCertutil = "/usr/bin/certutil";

// A private HOME and a certificate file beside it, removed again.
class TrustTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ca-trust-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    fs::create_directories(home());
    env_.set("HOME", home().string());
    std::ofstream(certificate()) << "-----BEGIN CERTIFICATE-----\n";
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path home() const { return folder_ / "home"; }
  fs::path certificate() const { return folder_ / "tamberlow-ca.crt.pem"; }
  fs::path usual_keychain() const { return home() / "Library" / "Keychains" / "login.keychain-db"; }
  fs::path nss_folder() const { return home() / ".pki" / "nssdb"; }
  CaTrustTarget target() const {
    return {certificate(), "Tamberlow Local Root CA", "ab:cd:01:23:45:67:89:EF:00"};
  }
  tls_interceptor::CertificateAuthority make_ca(const std::string& name) const {
    auto ca = tls_interceptor::CertificateAuthority::load_or_create(folder_ / name);
    EXPECT_TRUE(ca.has_value());
    return *ca;
  }
  static CaTrustTarget target_of(const tls_interceptor::CertificateAuthority& ca) {
    return {ca.certificate_path(), std::string(tls_interceptor::kCaCommonName),
            ca.fingerprint_sha256()};
  }

  fs::path folder_;
  ScopedEnv env_;
};

enum class Operation { Status, Install, Remove };

// One expected run of the tool and its answer; "CERT", "KEYCHAIN" and "DB" in the arguments
// stand for the test's paths.
struct Run {
  std::vector<std::string> arguments;
  CommandOutput reply;
};

struct TrustCase {
  const char* name;
  Operation operation;
  std::vector<Run> runs;
  // Empty: success.
  std::string error;
  bool installed = false;  // for a status that succeeds
  std::function<void(TrustTest&)> prepare = [](TrustTest&) {};
};

CommandOutput ok(std::string out = {}) {
  return ScriptedCommandRunner::ok(std::move(out));
}
CommandOutput failed(std::string err, std::string out = {}) {
  auto output = ScriptedCommandRunner::failed(std::move(err));
  output.stdout_text = std::move(out);
  return output;
}

// Scripts the runs, runs the operation and checks the runs made, the result and the texts.
void check_case(
    TrustTest& test, const TrustCase& c, const std::string& tool,
    const std::function<std::unique_ptr<CertificateTrust>(std::shared_ptr<const CommandRunner>)>&
        make,
    const std::map<std::string, std::string>& names) {
  SCOPED_TRACE(c.name);
  c.prepare(test);
  auto substitute = [&](std::string text) {
    for (const auto& [name, value] : names) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value);
    }
    return text;
  };
  auto runner = std::make_shared<ScriptedCommandRunner>();
  std::vector<Command> expected;
  for (const auto& run : c.runs) {
    Command command{tool, {}};
    for (const auto& a : run.arguments) command.arguments.push_back(substitute(a));
    auto reply = run.reply;
    reply.stdout_text = substitute(reply.stdout_text);
    runner->on(command, std::move(reply));
    expected.push_back(command);
  }
  auto trust = make(runner);
  const auto target = test.target();
  std::expected<void, PlatformError> result;
  switch (c.operation) {
    case Operation::Status: {
      auto status = trust->status(target);
      if (!status) {
        result = std::unexpected(status.error());
        break;
      }
      EXPECT_EQ(status->installed, c.installed);
      EXPECT_EQ(status->fingerprint_sha256, target.fingerprint_sha256);
      EXPECT_EQ(status->detail, c.installed ? kTrustedDetail : kNotTrustedDetail);
      break;
    }
    case Operation::Install:
      result = trust->install(target);
      break;
    case Operation::Remove:
      result = trust->remove(target);
      break;
  }
  if (c.error.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), substitute(c.error));
  }
  EXPECT_EQ(runner->calls(), expected);
}

// ---------------------------------------------------------------------------------------------
// The login keychain

using MacTrustTest = TrustTest;

TEST_F(MacTrustTest, EveryRunAndItsOutcome) {
  const std::vector<std::string> verify{"verify-cert", "-c", "CERT", "-p", "ssl", "-l"};
  const std::vector<std::string> add{"add-trusted-cert", "-r",  "trustRoot", "-p", "ssl", "-k",
                                     "KEYCHAIN",         "CERT"};
  const std::vector<std::string> query{"default-keychain", "-d", "user"};
  const std::vector<std::string> deletion{"delete-certificate", "-Z", "ABCD0123456789EF00", "-t",
                                          "KEYCHAIN"};
  const auto keychain = [](TrustTest& t) {
    fs::create_directories(t.usual_keychain().parent_path());
    std::ofstream(t.usual_keychain()) << "";
  };
  const auto untrusted = failed("SecTrustEvaluate: not trusted");
  const TrustCase cases[] = {
      {"a trusted certificate", Operation::Status, {{verify, ok()}}, "", true},
      {"\"not trusted\" in the output is no error", Operation::Status, {{verify, untrusted}}},
      {"CSSMERR_TP_NOT_TRUSTED on standard output",
       Operation::Status,
       {{verify, failed("", "Cert Verify Result: CSSMERR_TP_NOT_TRUSTED")}}},
      {"none of the three texts",
       Operation::Status,
       {{verify, failed(" broken\n", "odd")}},
       "system command failed: certificate verification failed: odd\n broken"},
      {"a deleted certificate file",
       Operation::Status,
       {},
       "system command failed: certificate file is unavailable",
       false,
       [](TrustTest& t) { fs::remove(t.certificate()); }},
      {"install with the usual keychain makes no query",
       Operation::Install,
       {{add, ok()}, {verify, ok()}},
       "",
       false,
       keychain},
      {"a quoted, padded default keychain",
       Operation::Install,
       {{query, ok("  \"KEYCHAIN\"  \n")}, {add, ok()}, {verify, ok()}}},
      {"a default keychain answer of nothing",
       Operation::Install,
       {{query, ok(" \"\" \n")}},
       "system command failed: no user login keychain is available"},
      {"a failing default keychain query",
       Operation::Install,
       {{query, failed("no default\n")}},
       "system command failed: security default-keychain -d user failed: no default"},
      {"an install whose check still says untrusted",
       Operation::Install,
       {{add, ok()}, {verify, untrusted}},
       "system command failed: CA certificate is not trusted for SSL",
       false,
       keychain},
      {"a refused add",
       Operation::Install,
       {{add, failed(" refused ")}},
       "system command failed: security add-trusted-cert -r trustRoot -p ssl -k KEYCHAIN CERT "
       "failed: refused",
       false,
       keychain},
      {"remove by the upper-case hash without colons",
       Operation::Remove,
       {{deletion, ok()}},
       "",
       false,
       keychain},
      {"a failing delete whose check says untrusted",
       Operation::Remove,
       {{deletion, failed("not found")}, {verify, untrusted}},
       "",
       false,
       keychain},
      {"a failing delete of a certificate still trusted",
       Operation::Remove,
       {{deletion, failed(" in use\n")}, {verify, ok()}},
       "system command failed: could not remove CA certificate: in use",
       false,
       keychain},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    std::ofstream(certificate()) << "-----BEGIN CERTIFICATE-----\n";
    // The keychain the query answers, or the usual one.
    const std::string keychain_path = c.runs.empty() || c.runs.front().arguments != query
                                          ? usual_keychain().string()
                                          : (folder_ / "other.keychain-db").string();
    check_case(*this, c, kSecurity,
               [](auto runner) { return std::make_unique<MacCertificateTrust>(std::move(runner)); },
               {{"KEYCHAIN", keychain_path}, {"CERT", certificate().string()}});
  }
}

TEST_F(MacTrustTest, WithoutHomeOrTheToolNothingRuns) {
  env_.unset("HOME");
  auto runner = std::make_shared<ScriptedCommandRunner>();
  MacCertificateTrust trust(runner);
  for (const auto& result : {trust.install(target()), trust.remove(target())})
    EXPECT_EQ(result.error().to_string(), "system command failed: HOME is unavailable");
  EXPECT_TRUE(runner->calls().empty());

  env_.set("HOME", home().string());
  MacCertificateTrust missing(std::make_shared<SystemCommandRunner>(), "/nonexistent/security");
  EXPECT_EQ(missing.status(target()).error().to_string(),
            "system command failed: /nonexistent/security could not run: No such file or "
            "directory");
}

// The fake security tool keeps its trust in a file: the three operations end to end.
TEST_F(MacTrustTest, InstallStatusRemoveAgainstTheFakeTool) {
  env_.set("TAMBERLOW_FAKE_SECURITY", folder_.string());
  const MacCertificateTrust trust(std::make_shared<SystemCommandRunner>(),
                                  (testing::FakeMacTools::scripts() / "security").string());
  const auto ca = make_ca("ca");
  const auto target = target_of(ca);
  auto before = trust.status(target);
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  EXPECT_FALSE(before->installed);
  ASSERT_TRUE(trust.install(target).has_value());
  auto after = trust.status(target);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->installed);
  EXPECT_EQ(after->detail, kTrustedDetail);
  ASSERT_TRUE(trust.remove(target).has_value());
  EXPECT_FALSE(trust.status(target)->installed);
  // Removing what is not there: the delete fails, the check says untrusted.
  EXPECT_TRUE(trust.remove(target).has_value());
}

// ---------------------------------------------------------------------------------------------
// The NSS database

using NssTrustTest = TrustTest;

TEST_F(NssTrustTest, EveryRunAndItsOutcome) {
  const std::string nick = "Tamberlow Local Root CA abcd0123";
  const std::vector<std::string> verify{"-d", "DB", "-V", "-n", nick, "-u", "L"};
  const std::vector<std::string> add{"-d", "DB", "-A", "-t", "C,,", "-n", nick, "-i", "CERT"};
  const std::vector<std::string> deletion{"-d", "DB", "-D", "-n", nick};
  const auto database = [](TrustTest& t) {
    fs::create_directories(t.nss_folder());
    std::ofstream(t.nss_folder() / "cert9.db") << "";
  };
  const auto missing = failed(
      "certutil: could not find certificate named \"x\": PR_FILE_NOT_FOUND_ERROR: File not found");
  const auto untrusted = failed(
      "certutil: certificate is invalid: Peer's certificate issuer has been marked as not trusted "
      "by the user.");
  const TrustCase cases[] = {
      {"a trusted certificate", Operation::Status, {{verify, ok()}}, "", true, database},
      {"a certificate the database does not hold",
       Operation::Status,
       {{verify, missing}},
       "",
       false,
       database},
      {"a certificate held without trust",
       Operation::Status,
       {{verify, untrusted}},
       "",
       false,
       database},
      {"no database yet: nothing runs", Operation::Status, {}},
      {"another failure",
       Operation::Status,
       {{verify, failed("certutil: function failed: SEC_ERROR_BAD_DATABASE\n")}},
       "system command failed: certificate verification failed: certutil: function failed: "
       "SEC_ERROR_BAD_DATABASE",
       false,
       database},
      {"a deleted certificate file",
       Operation::Status,
       {},
       "system command failed: certificate file is unavailable",
       false,
       [](TrustTest& t) { fs::remove(t.certificate()); }},
      {"an add that leaves no database is not trusted",
       Operation::Install,
       {{add, ok()}},
       "system command failed: CA certificate is not trusted for SSL"},
      {"a refused add",
       Operation::Install,
       {{add, failed("certutil: could not add certificate\n")}},
       "system command failed: certutil -d DB -A -t C,, -n " + nick +
           " -i CERT failed: certutil: could not add certificate"},
      {"a database folder that is a file",
       Operation::Install,
       {},
       "system command failed: could not create the NSS database folder FOLDER: Not a directory",
       false,
       [](TrustTest& t) {
         fs::create_directories(t.nss_folder().parent_path());
         std::ofstream(t.nss_folder()) << "";
       }},
      {"remove", Operation::Remove, {{deletion, ok()}}, "", false, database},
      {"a failing delete whose check says untrusted",
       Operation::Remove,
       {{deletion, missing}, {verify, missing}},
       "",
       false,
       database},
      {"a failing delete of a certificate still trusted",
       Operation::Remove,
       {{deletion, failed(" busy \n")}, {verify, ok()}},
       "system command failed: could not remove CA certificate: busy",
       false,
       database},
  };
  for (const auto& c : cases) {
    fs::remove_all(home());
    fs::create_directories(home());
    std::ofstream(certificate()) << "-----BEGIN CERTIFICATE-----\n";
    check_case(*this, c, kCertutil,
               [](auto runner) { return std::make_unique<NssCertificateTrust>(std::move(runner)); },
               {{"DB", "sql:" + nss_folder().string()},
                {"CERT", certificate().string()},
                {"FOLDER", nss_folder().string()}});
  }
}

TEST_F(NssTrustTest, WithoutHomeOrTheToolNothingRuns) {
  env_.unset("HOME");
  auto runner = std::make_shared<ScriptedCommandRunner>();
  NssCertificateTrust trust(runner);
  for (const auto& result : {trust.install(target()), trust.remove(target())})
    EXPECT_EQ(result.error().to_string(), "system command failed: HOME is unavailable");
  EXPECT_EQ(trust.status(target()).error().to_string(),
            "system command failed: HOME is unavailable");
  EXPECT_TRUE(runner->calls().empty());

  env_.set("HOME", home().string());
  NssCertificateTrust missing(std::make_shared<SystemCommandRunner>(), "/nonexistent/certutil");
  EXPECT_EQ(missing.install(target()).error().to_string(),
            "system command failed: /nonexistent/certutil could not run: No such file or "
            "directory");
}

// openssl s_server with a leaf of `ca` for 127.0.0.1, on a port it chose.
class LeafServer {
 public:
  LeafServer(const tls_interceptor::CertificateAuthority& ca, const fs::path& folder) {
    auto leaf = ca.issue_certificate("127.0.0.1");
    EXPECT_TRUE(leaf.has_value());
    std::ofstream(folder / "leaf.pem") << leaf->certificate_pem;
    std::ofstream(folder / "leaf.key") << leaf->private_key_pem;
    const auto log = folder / "s_server.out";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = spawn_process(
        "/usr/bin/stdbuf",
        {"-oL", "/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
         (folder / "leaf.pem").string(), "-key", (folder / "leaf.key").string(), "-www"},
        {.stdout_fd = out});
    ::close(out);
    EXPECT_TRUE(pid.has_value());
    pid_ = pid.value_or(0);
    // "ACCEPT 127.0.0.1:<port>" once it listens.
    for (int tries = 0; tries < 1000 && port_ == 0; ++tries) {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.starts_with("ACCEPT") && !in.eof())
          port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~LeafServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)wait_for_process(pid_);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = 0;
  std::uint16_t port_ = 0;
};

// NSS's own client over the user's database: whether it accepts the server's leaf.
std::string nss_client(const fs::path& database, std::uint16_t port) {
  auto run = run_process(
      "/usr/bin/tstclnt",
      {"-h", "127.0.0.1", "-p", std::to_string(port), "-d", "sql:" + database.string(), "-Q"},
      {.time_limit = std::chrono::seconds(60)});
  if (!run) return "could not run";
  if (run->exited_successfully()) return "accepted";
  return run->stderr_bytes.find("SEC_ERROR_UNKNOWN_ISSUER") != std::string::npos
             ? "SEC_ERROR_UNKNOWN_ISSUER"
             : run->stdout_bytes + run->stderr_bytes;
}

TEST_F(NssTrustTest, TheRealDatabaseDecidesWhatNssClientsAccept) {
  const NssCertificateTrust trust(std::make_shared<SystemCommandRunner>());
  const auto ca = make_ca("ca");
  const auto target = target_of(ca);
  LeafServer server(ca, folder_);
  ASSERT_NE(server.port(), 0);

  auto fresh = trust.status(target);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  EXPECT_FALSE(fresh->installed);
  ASSERT_TRUE(trust.install(target).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(nss_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(nss_client(nss_folder(), server.port()), "accepted");
  auto trusted = trust.status(target);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE(trusted->installed);
  EXPECT_EQ(trusted->detail, kTrustedDetail);

  // A second CA goes in beside the first under its own nickname.
  const auto other = make_ca("other");
  ASSERT_TRUE(trust.install(target_of(other)).has_value());
  auto listed = run_process(kCertutil, {"-d", "sql:" + nss_folder().string(), "-L"});
  ASSERT_TRUE(listed && listed->exited_successfully());
  for (const auto& nick :
       {NssCertificateTrust::nickname(target), NssCertificateTrust::nickname(target_of(other))})
    EXPECT_NE(listed->stdout_bytes.find(nick), std::string::npos) << listed->stdout_bytes;
  EXPECT_NE(NssCertificateTrust::nickname(target), NssCertificateTrust::nickname(target_of(other)));

  ASSERT_TRUE(trust.remove(target).has_value());
  EXPECT_FALSE(trust.status(target)->installed);
  EXPECT_TRUE(trust.status(target_of(other))->installed);
  EXPECT_EQ(nss_client(nss_folder(), server.port()), "SEC_ERROR_UNKNOWN_ISSUER");
  // Removing it again: certutil fails, the check says untrusted.
  EXPECT_TRUE(trust.remove(target).has_value());
}

TEST_F(NssTrustTest, BeforeInstallTheClientRefusesTheLeaf) {
  const auto ca = make_ca("ca");
  LeafServer server(ca, folder_);
  ASSERT_NE(server.port(), 0);
  // An empty database of the user's own.
  fs::create_directories(nss_folder());
  auto made =
      run_process(kCertutil, {"-d", "sql:" + nss_folder().string(), "-N", "--empty-password"});
  ASSERT_TRUE(made && made->exited_successfully());
  EXPECT_EQ(nss_client(nss_folder(), server.port()), "SEC_ERROR_UNKNOWN_ISSUER");
}

}  // namespace
}  // namespace tamberlow::platform
