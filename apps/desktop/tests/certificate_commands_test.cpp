// The certificate commands over a real AppState, the trust layer an in-memory fake.

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "live_command_fixture.hpp"
#include "tamberlow/commands/capture.hpp"
#include "tamberlow/commands/certificates.hpp"

namespace tamberlow::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::CaTrustTarget;
using platform::PlatformError;

// Trust kept in memory by fingerprint. Every operation is logged as "{op} {fingerprint}"; an
// operation can be made to fail, to throw, or to run a hook first (outside the fake's lock).
class FakeTrust final : public platform::CertificateTrust {
 public:
  std::expected<void, PlatformError> install(const CaTrustTarget& target) const override {
    if (auto failure = enter("install", target)) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    trusted_.insert(target.fingerprint_sha256);
    return {};
  }
  std::expected<platform::TrustStatus, PlatformError> status(
      const CaTrustTarget& target) const override {
    if (auto failure = enter("status", target)) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    const bool installed = trusted_.contains(target.fingerprint_sha256);
    return platform::TrustStatus{
        .installed = installed,
        .fingerprint_sha256 = target.fingerprint_sha256,
        .checked_at = common::SystemClock().now(),
        .detail = std::string(installed ? platform::kTrustedDetail : platform::kNotTrustedDetail)};
  }
  std::expected<void, PlatformError> remove(const CaTrustTarget& target) const override {
    if (auto failure = enter("remove", target)) return std::unexpected(*failure);
    std::lock_guard lock(mutex_);
    trusted_.erase(target.fingerprint_sha256);
    return {};
  }

  void trust(const std::string& fingerprint) {
    std::lock_guard lock(mutex_);
    trusted_.insert(fingerprint);
  }
  bool trusts(const std::string& fingerprint) const {
    std::lock_guard lock(mutex_);
    return trusted_.contains(fingerprint);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  void fail(const std::string& op, PlatformError error) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(op, std::move(error));
  }
  void throw_in(const std::string& op, std::string message) {
    std::lock_guard lock(mutex_);
    throws_[op] = std::move(message);
  }
  // Runs before the operation's first call only.
  void before_first(const std::string& op, std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_[op] = std::move(hook);
  }

 private:
  std::optional<PlatformError> enter(const std::string& op, const CaTrustTarget& target) const {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(op + " " + target.fingerprint_sha256);
      if (auto found = throws_.find(op); found != throws_.end())
        throw std::runtime_error(found->second);
      if (auto found = hooks_.find(op); found != hooks_.end()) {
        hook = std::move(found->second);
        hooks_.erase(found);
      }
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (auto found = failures_.find(op); found != failures_.end()) return found->second;
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  mutable std::set<std::string> trusted_;
  mutable std::vector<std::string> calls_;
  std::map<std::string, PlatformError> failures_;
  std::map<std::string, std::string> throws_;
  mutable std::map<std::string, std::function<void()>> hooks_;
};

// A hook that reports it was entered and waits for the test.
class Gate {
 public:
  std::function<void()> hook() {
    return [this] {
      entered_ = true;
      released_.wait();
    };
  }
  void wait_entered() const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!entered_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered_);
  }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> entered_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CertificateCommandsTest : public LiveCommandTest {
 protected:
  void SetUp() override {
    LiveCommandTest::SetUp();
    make_commands([](ipc::CommandRegistry& registry) {
      commands::register_certificate_commands(registry);
      commands::register_capture_commands(registry,
                                          std::make_shared<commands::CaptureIntegrations>());
    });
    state_->certificate_trust = trust_;
  }

  std::string fingerprint() { return state_->certificate_authority()->fingerprint_sha256(); }
  // The CA's two files and their bytes.
  std::map<std::string, std::string> ca_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(state_->paths.certificates))
      files[entry.path().filename().string()] = file_text(entry.path());
    return files;
  }
  nlohmann::ordered_json success(const ipc::Answer& answer) {
    EXPECT_TRUE(answer.success) << answer.json;
    return nlohmann::ordered_json::parse(answer.json);
  }
  // Waits until a caller queues behind the holder of the engine slot.
  void wait_for_slot_waiter() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (state_->proxy_engine.waiting() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_GT(state_->proxy_engine.waiting(), 0u);
  }
  static ipc::Answer answer_of(const std::shared_ptr<ipc::RecordingReply::Log>& log) {
    auto record = log->wait(60s);
    if (!record) return {};
    return {.handled = true, .answered = true, .success = record->success, .json = record->json};
  }

  std::shared_ptr<FakeTrust> trust_ = std::make_shared<FakeTrust>();
};

std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST_F(CertificateCommandsTest, TheStatusBeforeAndAfterInstall) {
  auto before = success(invoker().call("get_certificate_authority"));
  EXPECT_EQ(keys(before), (std::vector<std::string>{"info", "certificatePem", "trust"}));
  EXPECT_EQ(keys(before["info"]),
            (std::vector<std::string>{"commonName", "fingerprintSha256", "createdAt", "trustState",
                                      "certificatePath"}));
  EXPECT_EQ(keys(before["trust"]),
            (std::vector<std::string>{"installed", "fingerprintSha256", "checkedAt", "detail"}));
  EXPECT_EQ(before["info"]["commonName"], "Tamberlow Local Root CA");
  EXPECT_EQ(before["info"]["fingerprintSha256"], fingerprint());
  EXPECT_EQ(before["info"]["trustState"], "not_installed");
  EXPECT_EQ(before["info"]["certificatePath"],
            (state_->paths.certificates / "tamberlow-ca.crt.pem").string());
  EXPECT_EQ(before["certificatePem"],
            file_text(state_->paths.certificates / "tamberlow-ca.crt.pem"));
  EXPECT_EQ(before["trust"]["installed"], false);
  EXPECT_EQ(before["trust"]["detail"], "CA certificate is not trusted for SSL");

  auto installed = success(invoker().call("install_ca_certificate"));
  EXPECT_EQ(installed["info"]["trustState"], "installed");
  auto after = success(invoker().call("get_certificate_authority"));
  EXPECT_EQ(after["info"]["trustState"], "installed");
  EXPECT_EQ(after["trust"]["installed"], true);
  EXPECT_EQ(after["trust"]["detail"], "trusted by the current user trust settings");
  EXPECT_EQ(after["trust"]["fingerprintSha256"], fingerprint());

  auto removed = success(invoker().call("remove_ca_certificate"));
  EXPECT_EQ(removed["info"]["trustState"], "not_installed");
  EXPECT_FALSE(trust_->trusts(fingerprint()));
}

TEST_F(CertificateCommandsTest, WithoutTheToolTheTrustStateIsUnknown) {
  state_->certificate_trust = std::make_shared<platform::MacCertificateTrust>(
      std::make_shared<platform::SystemCommandRunner>(), "/nonexistent/security");
  auto status = success(invoker().call("get_certificate_authority"));
  EXPECT_EQ(status["info"]["trustState"], "unknown");
  EXPECT_EQ(status["trust"]["installed"], false);
  EXPECT_EQ(status["trust"]["fingerprintSha256"], fingerprint());
  EXPECT_EQ(status["trust"]["detail"],
            "trust status unavailable: system command failed: /nonexistent/security could not "
            "run: No such file or directory");
}

TEST_F(CertificateCommandsTest, WhileCaptureRunsTheChangingCommandsChangeNothing) {
  trust_->trust(fingerprint());
  ipc::expect_success(invoker().call("start_capture"));
  const auto files = ca_files();
  trust_->clear_calls();
  const std::pair<const char*, const char*> cases[] = {
      {"install_ca_certificate", "Stop capture before installing the local CA."},
      {"remove_ca_certificate", "Stop capture before removing the local CA."},
      {"rotate_ca_certificate", "Stop capture before rotating the local CA."},
  };
  for (const auto& [command, message] : cases) {
    SCOPED_TRACE(command);
    ipc::expect_command_error(invoker().call(command), "configuration", message);
    EXPECT_EQ(ca_files(), files);
    EXPECT_TRUE(trust_->calls().empty());
    EXPECT_TRUE(trust_->trusts(fingerprint()));
  }
}

TEST_F(CertificateCommandsTest, RotationTakesTheOldTrustOnlyWhenThereIsSome) {
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    const std::string old = fingerprint();
    if (trusted) trust_->trust(old);
    trust_->clear_calls();
    auto rotated = success(invoker().call("rotate_ca_certificate"));
    const std::string now = fingerprint();
    EXPECT_NE(now, old);
    EXPECT_EQ(rotated["info"]["fingerprintSha256"], now);
    EXPECT_EQ(rotated["info"]["trustState"], "not_installed");
    std::vector<std::string> expected{"status " + old};
    if (trusted) expected.insert(expected.end(), {"remove " + old, "status " + old});
    expected.push_back("status " + now);
    EXPECT_EQ(trust_->calls(), expected);
    EXPECT_FALSE(trust_->trusts(old));
    auto loaded = tls_interceptor::CertificateAuthority::load_or_create(state_->paths.certificates);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->fingerprint_sha256(), now);
  }
}

TEST_F(CertificateCommandsTest, AFailingRemovalChangesNoFile) {
  const std::string old = fingerprint();
  trust_->trust(old);
  trust_->fail("remove", PlatformError::command_failed("could not remove CA certificate: busy"));
  const auto files = ca_files();
  for (const char* command : {"rotate_ca_certificate", "remove_ca_certificate"}) {
    SCOPED_TRACE(command);
    ipc::expect_command_error(invoker().call(command), "tls",
                              "system command failed: could not remove CA certificate: busy");
    EXPECT_EQ(ca_files(), files);
    EXPECT_EQ(fingerprint(), old);
  }
}

TEST_F(CertificateCommandsTest, AStepThatThrowsIsATaskFailure) {
  struct Case {
    const char* command;
    const char* op;
    bool trusted;
    const char* message;
  };
  const Case cases[] = {
      {"get_certificate_authority", "status", false, "certificate status task failed: boom"},
      {"install_ca_certificate", "install", false, "CA install task failed: boom"},
      {"remove_ca_certificate", "remove", true, "CA removal task failed: boom"},
      {"rotate_ca_certificate", "status", true, "CA status task failed: boom"},
      {"rotate_ca_certificate", "remove", true, "CA trust removal task failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.op);
    trust_ = std::make_shared<FakeTrust>();
    state_->certificate_trust = trust_;
    if (c.trusted) trust_->trust(fingerprint());
    trust_->throw_in(c.op, "boom");
    const auto files = ca_files();
    ipc::expect_command_error(invoker().call(c.command), "tls", c.message);
    EXPECT_EQ(ca_files(), files);
  }
}

// A start that comes while a rotation is inside its trust removal waits for the rotation and
// captures with the new CA.
TEST_F(CertificateCommandsTest, AStartDuringARotationWaitsAndUsesTheNewCa) {
  const std::string old = fingerprint();
  trust_->trust(old);
  Gate gate;
  trust_->before_first("remove", gate.hook());
  auto rotation = invoker().send("rotate_ca_certificate", ipc::Payload::json("{}"));
  gate.wait_entered();
  auto start = invoker().send("start_capture", ipc::Payload::json("{}"));
  wait_for_slot_waiter();
  gate.release();
  auto rotated = success(answer_of(rotation));
  ipc::expect_success(answer_of(start));
  EXPECT_NE(rotated["info"]["fingerprintSha256"], old);
  auto engine_ca = wait([](AppState& state) -> boost::asio::awaitable<std::string> {
    auto slot = co_await state.proxy_engine.lock();
    co_return (*slot)->shared()->certificate_authority->fingerprint_sha256();
  }(*state_));
  EXPECT_EQ(engine_ca, rotated["info"]["fingerprintSha256"]);
}

TEST_F(CertificateCommandsTest, TwoRotationsRunOneAfterTheOther) {
  Gate gate;
  trust_->before_first("status", gate.hook());
  auto first = invoker().send("rotate_ca_certificate", ipc::Payload::json("{}"));
  gate.wait_entered();
  auto second = invoker().send("rotate_ca_certificate", ipc::Payload::json("{}"));
  wait_for_slot_waiter();
  gate.release();
  auto one = success(answer_of(first));
  auto two = success(answer_of(second));
  EXPECT_NE(one["info"]["fingerprintSha256"], two["info"]["fingerprintSha256"]);
  auto loaded = tls_interceptor::CertificateAuthority::load_or_create(state_->paths.certificates);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->fingerprint_sha256(), two["info"]["fingerprintSha256"]);
  EXPECT_EQ(fingerprint(), two["info"]["fingerprintSha256"]);
}

// The regeneration fails after the old CA's trust was taken: the old CA, still in use, is
// trusted again.
TEST_F(CertificateCommandsTest, AFailedRegenerationTrustsTheOldCaAgain) {
  const fs::path folder = state_->paths.certificates;
  const fs::path aside = folder.string() + ".aside";
  for (const bool reinstall_fails : {false, true}) {
    SCOPED_TRACE(reinstall_fails ? "the second install fails too" : "trusted again");
    trust_ = std::make_shared<FakeTrust>();
    state_->certificate_trust = trust_;
    const std::string old = fingerprint();
    trust_->trust(old);
    if (reinstall_fails) trust_->fail("install", PlatformError::command_failed("keychain locked"));
    // The certificates folder becomes a file, so the new CA cannot be written.
    trust_->before_first("remove", [&] {
      fs::rename(folder, aside);
      std::ofstream(folder) << "";
    });
    const auto answer = invoker().call("rotate_ca_certificate");
    fs::remove(folder);
    fs::rename(aside, folder);
    ASSERT_FALSE(answer.success);
    const auto body = nlohmann::json::parse(answer.json);
    EXPECT_EQ(body["code"], "tls");
    const std::string message = body["message"];
    EXPECT_TRUE(message.starts_with("certificate I/O failed: ")) << message;
    if (reinstall_fails) {
      EXPECT_TRUE(message.ends_with(
          "; trusting the previous CA again also failed: system command failed: keychain locked"))
          << message;
      EXPECT_FALSE(trust_->trusts(old));
    } else {
      EXPECT_EQ(message.find("trusting"), std::string::npos) << message;
      EXPECT_TRUE(trust_->trusts(old));
      EXPECT_EQ(trust_->calls(),
                (std::vector<std::string>{"status " + old, "remove " + old, "status " + old,
                                          "install " + old, "status " + old}));
    }
    EXPECT_EQ(fingerprint(), old);
  }
}

}  // namespace
}  // namespace tamberlow::desktop::testing
