#include "support/service_fixture.h"

#include <regex>

#include "support/chat_load.h"
#include "support/wait.h"

namespace test_support {

void WriteAgent(const TempDir& dir, std::string_view id, std::string_view name) {
  const std::string agent(id);
  // The id and name enter the JSON unescaped, so they must hold no quote or backslash.
  dir.Write("agents/" + agent + "/agent.json", R"({"id":")" + agent + R"(","name":")" + std::string(name) + R"("})");
}

void WriteWholeAgent(const TempDir& dir, const std::string& id) {
  dir.Write("agents/" + id + "/agent.json", R"({"id":")" + id + R"(","name":"Agent )" + id + R"("})");
  dir.Write("agents/" + id + "/avatar.webp", "RIFF\x04\x00\x00\x00WEBP");
  dir.Write("agents/" + id + "/system_prompt.txt", "Be brief.");
  dir.Write("agents/" + id + "/initial_prompt.txt", "Greet me.");
}

std::string WithoutColours(const std::string& text) {
  return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

void ServiceFixture::Start(const ServiceSetup& setup) {
  service_.reset();
  // Clearing the model here matters when setup.model is false: StartService picks its environment
  // by whether mock_ is set.
  mock_.reset();
  if (setup.model) {
    // A fatal assertion only leaves StartModel itself; this wrapper ends Start as well.
    ASSERT_NO_FATAL_FAILURE(StartModel(setup));
  }
  StartService(setup);
}

void ServiceFixture::StartModel(const ServiceSetup& setup) {
  mock_.reset();
  mock_ = std::make_unique<MockGemini>(setup.model_args, setup.tls);
  ASSERT_TRUE(mock_->ok());
}

void ServiceFixture::StartService(const ServiceSetup& setup) {
  service_.reset();
  // A start that fails leaves both ports 0 rather than those of the service before.
  port_ = admin_port_ = 0;
  Service::Options options{.args = {"-agents", agents(), "-msglog", logs()},
                           .env = mock_ ? ServiceEnv(mock_->BaseURL()) : ServiceEnv(),
                           .open_files = setup.open_files};
  options.args.insert(options.args.end(), setup.args.begin(), setup.args.end());
  for (const auto& [name, value] : setup.env) options.env[name] = value;
  // A name mapped to nullopt counts as not set. The count comes first because operator[] would
  // insert the name.
  const bool admin = options.env.count("BRINMOOR_ADMIN_LISTEN") != 0 && options.env["BRINMOOR_ADMIN_LISTEN"];
  service_ = std::make_unique<Service>(std::move(options));
  ASSERT_TRUE(service_->ok()) << Log();
  port_ = service_->port();
  if (admin) TakeAdminPort();
}

// Both listeners take a port of their own: the admin one says its port, and
// the public one is the other.
void ServiceFixture::TakeAdminPort() {
  static const std::regex kAdmin(R"(Admin listener \(/healthz, /readyz, /metrics\) on \S+ \(port ([0-9]+)\))");
  // The port taken at start may be the admin one, so it is cleared until the scan below finds the
  // other.
  port_ = 0;
  std::smatch m;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = WithoutColours(Log());
        if (!std::regex_search(log, m, kAdmin)) return false;
        // The match points into the local log text, so it is read before the lambda returns.
        admin_port_ = std::stoi(m[1]);
        for (const TcpSocket& s : TcpSocketsOf(process().pid())) {
          // With listeners on 4001 and 4002 and 4002 in the log, port_ becomes 4001.
          if (s.listening && s.local_port != admin_port_) port_ = s.local_port;
        }
        return port_ != 0 && port_ != admin_port_;
      },
      10s))
      << Log();
}

std::vector<std::string> ServiceFixture::AuditLines(const std::string& agent) const { return FileLines(audit(agent)); }

bool ServiceFixture::WaitForAuditLines(size_t n, const std::string& agent, std::chrono::milliseconds cap) const {
  // More lines than `n` also pass.
  return WaitUntil([&] { return AuditLines(agent).size() >= n; }, cap);
}

bool ServiceFixture::WaitForLog(const std::string& text, int times, std::chrono::milliseconds cap) const {
  return WaitUntil([&] { return Count(Log(), text) >= times; }, cap);
}

}  // namespace test_support
