// Test support: the stand-in model (build/mock-gemini) as a child process on
// a free loopback port, plain or TLS, with every request it receives recorded
// to a file the test can read (unless asked not to). The tests' one model:
// its directives script each reply. Stopped on destruction. Single-threaded
// use.
#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

// A self-signed certificate for 127.0.0.1 and localhost.
struct TestCertificate {
  std::string cert_file;  // PEM; also the CA file a client trusts
  std::string key_file;   // PEM, unencrypted
};

// Makes a fresh certificate in `dir` with the openssl command; nullopt when
// that fails.
std::optional<TestCertificate> MakeTestCertificate(const std::string& dir);

// The directive that has the stand-in send a whole forged answer (status
// line, head and one event whose text is "FORGED") behind its real answer,
// percent-encoded as directives carry bytes: "after=%48%54...".
std::string ForgedAnswerAfterDirective();

class MockGemini {
 public:
  struct Options {
    std::vector<std::string> args = {};  // extra options, e.g. {"--script", "delay=0", "--key-expected", "k"}
    bool tls = false;                    // over HTTPS, with a fresh test certificate
    bool record = true;                  // every request to a file, for Recorded(); off for long runs
  };
  // Starts the mock and waits for its "listening on" line; see ok().
  explicit MockGemini(Options options);
  explicit MockGemini(std::vector<std::string> args = {}, bool tls = false)
      : MockGemini(Options{.args = std::move(args), .tls = tls}) {}
  ~MockGemini();  // kills the mock
  MockGemini(const MockGemini&) = delete;
  MockGemini& operator=(const MockGemini&) = delete;

  // True once the mock listens; false when it failed to start.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://..." with tls; no trailing slash.
  std::string BaseURL() const;
  // The certificate clients must trust; empty without tls.
  const std::string& CertFile() const { return cert_.cert_file; }
  const std::string& RecordPath() const { return record_path_; }  // "" without a record

  // Every request received so far, oldest first, one parsed record line each:
  // {"method","target","headers","body","keyOk"}; none without a record.
  std::vector<boost::json::value> Recorded() const;

  Process& process() { return *process_; }

 private:
  TempDir dir_;
  TestCertificate cert_;
  std::string record_path_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace test_support
