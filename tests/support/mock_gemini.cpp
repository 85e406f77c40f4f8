#include "support/mock_gemini.h"

#include <boost/json.hpp>
#include <cstdlib>

namespace test_support {

std::string ForgedAnswerAfterDirective() {
  const std::string event = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"FORGED\"}]}}]}\r\n\r\n";
  const std::string forged =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " + std::to_string(event.size()) +
      "\r\n\r\n" + event;
  std::string directive = "after=";
  for (const unsigned char ch : forged) {
    // Each byte becomes '%' and two hex digits, high half first: 'H' is 0x48 and gives "%48".
    directive += '%';
    directive += "0123456789abcdef"[ch >> 4];
    directive += "0123456789abcdef"[ch & 15];
  }
  return directive;
}

namespace {

constexpr std::string_view kReadyPrefix = "listening on 127.0.0.1:";

}  // namespace

std::optional<TestCertificate> MakeTestCertificate(const std::string& dir) {
  TestCertificate cert{dir + "/mock-cert.pem", dir + "/mock-key.pem"};
  Process::Options options;
  options.args = {"/usr/bin/openssl",
                  "req",
                  "-x509",
                  "-newkey",
                  "rsa:2048",
                  "-nodes",
                  "-days",
                  "2",
                  "-subj",
                  "/CN=127.0.0.1",
                  "-addext",
                  "subjectAltName=IP:127.0.0.1,DNS:localhost",
                  "-keyout",
                  cert.key_file,
                  "-out",
                  cert.cert_file};
  Process openssl(std::move(options));
  // Only exit code 0 counts: a timeout gives -1 and a killed child 128 or more.
  if (openssl.Wait(30s) != 0) return std::nullopt;
  return cert;
}

MockGemini::MockGemini(Options options) : tls_(options.tls) {
  std::vector<std::string> args = {MOCK_GEMINI_BIN, "--listen", "127.0.0.1:0"};
  if (options.record) {
    record_path_ = dir_.path() + "/record.ndjson";
    args.insert(args.end(), {"--record", record_path_});
  }
  if (tls_) {
    auto cert = MakeTestCertificate(dir_.path());
    if (!cert) return;
    cert_ = *cert;
    args.insert(args.end(), {"--cert", cert_.cert_file, "--key", cert_.key_file});
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  Process::Options process_options;
  process_options.args = std::move(args);
  process_ = std::make_unique<Process>(std::move(process_options));
  // Waits for the line feed, not just for the prefix, so that the port number is whole before it
  // is parsed.
  if (!process_->WaitForStdout("\n")) return;
  const std::string out = process_->Stdout();
  if (out.compare(0, kReadyPrefix.size(), kReadyPrefix) != 0) return;
  port_ = std::atoi(out.c_str() + kReadyPrefix.size());
}

// Members go in reverse order of declaration, so process_ kills the child before dir_, which holds
// its files, is destroyed.
MockGemini::~MockGemini() = default;

std::string MockGemini::BaseURL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<boost::json::value> MockGemini::Recorded() const {
  std::vector<boost::json::value> lines;
  const std::string text = ReadFile(record_path_);
  std::size_t pos = 0;
  // Takes only lines that end in a line feed; one still being written is left for a later call.
  for (std::size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    boost::system::error_code ec;
    boost::json::value line = boost::json::parse(std::string_view(text).substr(pos, end - pos), ec);
    // A line that does not parse is kept as a JSON string, so the count and order still match the
    // file.
    lines.push_back(ec ? boost::json::value(text.substr(pos, end - pos)) : std::move(line));
  }
  return lines;
}

}  // namespace test_support
