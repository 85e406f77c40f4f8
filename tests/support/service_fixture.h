// Test support: the fixture of the tests that run the real service against
// the stand-in model. It keeps a fresh folder for the agents the test writes
// (agents/) and the audit files (logs/), starts build/mock-gemini and then
// build/brinmoor with the options and environment the test gives, and reads
// what the test looks at: the ports, the log, the audit lines. Test fixtures
// derive from it. Used from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace test_support {

using namespace std::chrono_literals;

// Writes `dir`/agents/<id>/agent.json: the agent `id` named `name`.
void WriteAgent(const TempDir& dir, std::string_view id, std::string_view name);

// Writes the agent `id` with every file of an agent (agent.json, avatar,
// prompts), so that loading it logs nothing.
void WriteWholeAgent(const TempDir& dir, const std::string& id);

// `text` without its terminal colour sequences.
std::string WithoutColours(const std::string& text);

// How the model and the service start.
struct ServiceSetup {
  bool model = true;  // start the stand-in model; without it the service's model address refuses
  std::vector<std::string> model_args = {"--script", "delay=0", "--quiet"};
  bool tls = false;                                            // the model over HTTPS, with a test certificate
  std::map<std::string, std::optional<std::string>> env = {};  // over ServiceEnv(the model's address)
  std::vector<std::string> args = {};                          // after "-agents DIR -msglog DIR"
  int open_files = 0;                                          // a hard limit on the service's descriptors; 0: none
};

class ServiceFixture : public ::testing::Test {
 protected:
  // Stops what runs, then starts the model (unless setup.model is false) and
  // the service against it.
  void Start(const ServiceSetup& setup = {});
  // Starts the model alone, in place of the one before.
  void StartModel(const ServiceSetup& setup = {});
  // Starts the service alone, in place of the one before, against the model
  // that runs. With BRINMOOR_ADMIN_LISTEN set, port() is the public
  // listener's and admin_port() the admin one's.
  void StartService(const ServiceSetup& setup = {});

  void WriteAgent(std::string_view id, std::string_view name) const { test_support::WriteAgent(dir_, id, name); }
  std::string agents() const { return dir_.path() + "/agents"; }
  std::string logs() const { return dir_.path() + "/logs"; }
  std::string audit(const std::string& agent = "tutor") const { return logs() + "/" + agent + ".ndjson"; }
  std::vector<std::string> AuditLines(const std::string& agent = "tutor") const;
  // Waits until the agent's audit file holds `n` lines.
  bool WaitForAuditLines(size_t n, const std::string& agent = "tutor", std::chrono::milliseconds cap = 60s) const;

  int port() const { return port_; }
  int admin_port() const { return admin_port_; }
  Process& process() const { return service_->process(); }
  // The service's standard output: its log records.
  std::string Log() const { return process().Stdout(); }
  // Waits until the log holds `text` `times` times.
  bool WaitForLog(const std::string& text, int times = 1, std::chrono::milliseconds cap = 30s) const;

  TempDir dir_;
  std::unique_ptr<MockGemini> mock_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
  int admin_port_ = 0;

 private:
  void TakeAdminPort();
};

}  // namespace test_support
