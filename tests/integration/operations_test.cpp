// Running the service for real: the admin listener's answers, the metrics
// after a known set of exchanges, the limits on chats at their edges and
// their count of clients by address, an accept that runs out of descriptors
// and backs off while the service goes on serving, and the admin listener
// answering meanwhile.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

std::string Messages(const std::string& last) {
  return json::serialize(json::array{json::object{{"role", "user"}, {"content", last}}});
}

std::string ChatRequestBytes(const std::string& body, const std::string& forwarded_for = "", bool keep_alive = false) {
  std::string req = "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!forwarded_for.empty()) req += "X-Forwarded-For: " + forwarded_for + "\r\n";
  if (!keep_alive) req += "Connection: close\r\n";
  return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Operations : public ServiceFixture {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> env_extra = {}, bool admin = true) {
    WriteAgent("tutor", "Tutor");
    if (admin) env_extra.emplace("BRINMOOR_ADMIN_LISTEN", "127.0.0.1:0");
    ServiceFixture::Start({.env = env_extra, .args = {"-level", "inf"}});
  }

  // The service under a hard limit of `open_files` descriptors, which it
  // cannot raise; without a model. Its ports are taken.
  Process* StartWithOpenFiles(int open_files, std::map<std::string, std::optional<std::string>> env_extra = {}) {
    WriteAgent("tutor", "Tutor");
    ServiceFixture::Start({.model = false, .env = env_extra, .args = {"-level", "inf"}, .open_files = open_files});
    return &process();
  }

  std::string Log() { return WithoutColours(ServiceFixture::Log()); }
  int AuditLineCount() { return static_cast<int>(AuditLines().size()); }
  HttpResponse Chat(const std::string& last, const std::string& forwarded_for = "") {
    HttpRequest req;
    req.method = "POST";
    req.target = "/tutor/chat";
    req.headers = {{"Content-Type", "application/json"}};
    if (!forwarded_for.empty()) req.headers.emplace_back("X-Forwarded-For", forwarded_for);
    req.body = Messages(last);
    return Fetch(port(), req);
  }
  std::string Scrape() {
    HttpResponse r = Get(admin_port_, "/metrics");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  // A request is counted once its answer is written, which its client may
  // see first: scrapes until each of `lines` is in the text (or for 30 s).
  std::string ScrapeWhenCounted(const std::vector<std::string>& lines) {
    std::string text;
    WaitUntil(
        [&] {
          text = Scrape();
          for (const std::string& line : lines) {
            if (text.find("\n" + line + "\n") == std::string::npos) return false;
          }
          return true;
        },
        30s);
    return text;
  }
  // A chat whose model sends one chunk and then nothing for minutes: open
  // once its first event is in.
  std::unique_ptr<RawClient> HeldChat(const std::string& forwarded_for = "") {
    auto conn = std::make_unique<RawClient>(port());
    EXPECT_TRUE(conn->connected());
    EXPECT_TRUE(conn->Send(ChatRequestBytes(Messages("#mock chunks=2 delay=0 stall=600000"), forwarded_for)));
    EXPECT_TRUE(conn->ReadFor("data: {\"content\"")) << conn->received();
    return conn;
  }
  // Ends every held chat: the model goes away, each exchange ends as a
  // failed read does and writes its audit line; the file then holds
  // `audit_lines_then` lines.
  void EndHeldChats(int audit_lines_then) {
    mock_.reset();
    WaitUntil([&] { return AuditLineCount() >= audit_lines_then; }, 30s);
    EXPECT_EQ(AuditLineCount(), audit_lines_then);
  }
};

TEST_F(Operations, AdminListenerAnswersApartFromThePublicOne) {
  Start();
  HttpResponse health = Get(admin_port_, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  HttpResponse ready = Get(admin_port_, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  HttpResponse metrics = Get(admin_port_, "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(metrics.body.find("\nbrinmoor_agents_loaded 1\n"), std::string::npos) << metrics.body;
  // The agents live on the public listener only, and the admin paths are
  // agents' IDs there.
  EXPECT_EQ(Get(admin_port_, "/tutor").status, 404);
  EXPECT_EQ(Get(port(), "/tutor").status, 200);
  EXPECT_EQ(Get(port(), "/healthz").status, 404);
  // Scrapes leave no access records.
  EXPECT_EQ(Log().find(" /metrics t="), std::string::npos);
  EXPECT_NE(Log().find("Admin listener (/healthz, /readyz, /metrics) on 127.0.0.1:0 (port " +
                       std::to_string(admin_port_) + ")"),
            std::string::npos);
}

// HEAD is answered wherever GET is (GET's head and length, no body), and a
// path a listener knows, asked with a method it does not take, gets 405
// with Allow; a path it does not know stays 404.
TEST_F(Operations, HeadAndWrongMethodsOnBothListeners) {
  Start();
  struct Case {
    bool admin;
    std::string method, target;
    int status;
    std::string allow;  // "": no Allow header
  };
  const Case cases[] = {
      {true, "HEAD", "/healthz", 200, ""},
      {true, "HEAD", "/readyz", 200, ""},
      {true, "HEAD", "/metrics", 200, ""},
      {true, "POST", "/healthz", 405, "GET, HEAD"},
      {true, "DELETE", "/metrics", 405, "GET, HEAD"},
      {true, "GET", "/tutor", 404, ""},
      {false, "HEAD", "/", 200, ""},
      {false, "HEAD", "/tutor", 200, ""},
      {false, "HEAD", "/tutor/avatar.webp", 200, ""},
      {false, "HEAD", "/assets/logo.png", 200, ""},
      {false, "HEAD", "/tutor/chat", 405, "POST"},
      {false, "GET", "/tutor/chat", 405, "POST"},
      {false, "POST", "/tutor", 405, "GET, HEAD"},
      {false, "PUT", "/tutor/avatar.webp", 405, "GET, HEAD"},
      {false, "GET", "/a/b/c", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.admin ? "admin " : "public ") + c.method + " " + c.target);
    const int to = c.admin ? admin_port_ : port();
    const bool head = c.method == "HEAD";
    const std::string raw = RawExchange(
        to, c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    const HttpResponse r = ParseResponse(raw, head);
    ASSERT_TRUE(r.complete) << raw;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("allow"), c.allow);
    if (!head) continue;
    EXPECT_EQ(r.size, raw.size()) << "a body after the head: " << raw;
    ASSERT_TRUE(r.Has("content-length")) << raw;
    EXPECT_FALSE(r.chunked);
    if (c.status != 200 || c.target == "/metrics") continue;  // a scrape's length changes
    const HttpResponse get = Get(to, c.target);
    EXPECT_EQ(r.Header("content-type"), get.Header("content-type"));
    EXPECT_EQ(r.Header("content-length"), std::to_string(get.body.size()));
  }
}

TEST_F(Operations, NoAdminListenerUnlessAsked) {
  Start({}, false);
  EXPECT_EQ(Log().find("Admin listener"), std::string::npos);
  EXPECT_EQ(Get(port(), "/metrics").status, 404);
}

TEST_F(Operations, AScrapeCountsAKnownSetOfExchanges) {
  Start();
  EXPECT_EQ(Chat("#mock chunks=3 delay=0").status, 200);
  EXPECT_EQ(Chat("#mock chunks=2 parts=2 delay=0").status, 200);
  EXPECT_EQ(Chat("#mock status=429").status, 200);
  EXPECT_EQ(Chat("#mock chunks=2 delay=0 finish=SAFETY").status, 200);
  EXPECT_EQ(Get(port(), "/no/such/route").status, 404);
  ASSERT_EQ(AuditLineCount(), 4);
  RawClient idle(port());  // one connection open while scraped
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.Send("GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.ReadFor("</html>"));

  const std::vector<std::string> expected = {
      "brinmoor_exchanges_total{outcome=\"complete\"} 2",
      "brinmoor_exchanges_total{outcome=\"model_error\",status=\"429\"} 1",
      "brinmoor_exchanges_total{outcome=\"blocked\"} 1",
      "brinmoor_exchanges_total{outcome=\"transport_error\"} 0",
      "brinmoor_exchanges_total{outcome=\"stopped_at_shutdown\"} 0",
      "brinmoor_model_answers_total{status=\"200\"} 3",
      "brinmoor_model_answers_total{status=\"429\"} 1",
      // 3 + 2*2 + the blocked reply's first chunk
      "brinmoor_events_relayed_total 8",
      "brinmoor_first_event_seconds_count 3",
      "brinmoor_exchange_duration_seconds_count 4",
      "brinmoor_open_exchanges 0",
      "brinmoor_http_requests_total{route=\"/:agentID/chat\",status=\"200\"} 4",
      "brinmoor_http_requests_total{route=\"/:agentID\",status=\"200\"} 1",
      "brinmoor_http_requests_total{route=\"unmatched\",status=\"404\"} 1",
      "brinmoor_audit_write_failures_total 0",
      "brinmoor_agents_loaded 1",
      "brinmoor_chat_refusals_total{limit=\"busy\"} 0",
  };
  const std::string text = ScrapeWhenCounted(expected);
  for (const std::string& line : expected) {
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nbrinmoor_open_connections ([0-9.e+]+)\n")));
  EXPECT_GE(std::stod(m[1]), 1);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nprocess_open_fds ([0-9.e+]+)\n")));
  const double open_fds = std::stod(m[1]);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nprocess_max_fds ([0-9.e+]+)\n")));
  EXPECT_GT(open_fds, 3);
  EXPECT_GT(std::stod(m[1]), open_fds);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nbrinmoor_agents_last_reload_timestamp_seconds ([0-9.e+]+)\n")));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(std::stod(m[1]), now - 3600);
  EXPECT_LE(std::stod(m[1]), now + 1);
}

// The value of the series `name` (with its labels) in a scrape; NaN when absent.
double SeriesValue(const std::string& text, const std::string& name) {
  const std::string key = "\n" + name + " ";
  const size_t at = text.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + key.size(), text.find('\n', at + key.size()) - (at + key.size())));
}

// The series operators ask for first: the build, the process's CPU, memory
// and start, reloads by result (a failed one counted, the table in force
// kept), and page times by route (never the chat's event stream).
TEST_F(Operations, OperatorSeriesAfterPagesAndAFailedReload) {
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Start();
  EXPECT_EQ(Get(port(), "/").status, 200);
  EXPECT_EQ(Get(port(), "/tutor").status, 200);
  EXPECT_EQ(Get(port(), "/tutor").status, 200);
  EXPECT_EQ(Get(port(), "/no/such/route").status, 404);
  EXPECT_EQ(Chat("#mock chunks=2 delay=0").status, 200);

  const std::vector<std::string> first = {
      "brinmoor_build_info{mode=\"release\",version=\"v0.2.0\"} 1",
      "brinmoor_agent_reloads_total{result=\"ok\"} 0",
      "brinmoor_agent_reloads_total{result=\"failed\"} 0",
      "brinmoor_page_duration_seconds_count{route=\"/\"} 1",
      "brinmoor_page_duration_seconds_count{route=\"/:agentID\"} 2",
      "brinmoor_page_duration_seconds_count{route=\"unmatched\"} 1",
      "brinmoor_http_requests_total{route=\"/:agentID/chat\",status=\"200\"} 1",
  };
  std::string text = ScrapeWhenCounted(first);
  for (const std::string& line : first) EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << text;
  EXPECT_EQ(text.find("brinmoor_page_duration_seconds_count{route=\"/:agentID/chat\"}"), std::string::npos) << text;
  EXPECT_GT(SeriesValue(text, "brinmoor_page_duration_seconds_sum{route=\"/:agentID\"}"), 0);
  EXPECT_EQ(SeriesValue(text, "brinmoor_page_duration_seconds_bucket{route=\"/:agentID\",le=\"+Inf\"}"), 2);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos) << text;
  const double cpu = SeriesValue(text, "process_cpu_seconds_total");
  EXPECT_GT(cpu, 0);
  EXPECT_LT(cpu, 3600);
  const double resident = SeriesValue(text, "process_resident_memory_bytes");
  EXPECT_GT(resident, 1 << 20);  // the binary alone is more
  EXPECT_LT(resident, 64.0 * (1 << 30));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = SeriesValue(text, "process_start_time_seconds");
  EXPECT_GE(started, std::floor(before) - 1);  // the boot time is whole seconds
  EXPECT_LE(started, now + 1);

  // A folder that does not load: counted as failed, the table kept.
  dir_.Write("agents/broken/agent.json", "{\"id\": 7}");
  process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("Failed to reload agents: "));
  text = ScrapeWhenCounted({"brinmoor_agent_reloads_total{result=\"failed\"} 1"});
  EXPECT_EQ(SeriesValue(text, "brinmoor_agent_reloads_total{result=\"failed\"}"), 1) << text;
  EXPECT_EQ(SeriesValue(text, "brinmoor_agent_reloads_total{result=\"ok\"}"), 0) << text;
  EXPECT_EQ(SeriesValue(text, "brinmoor_agents_loaded"), 1) << text;
  EXPECT_GE(SeriesValue(text, "process_cpu_seconds_total"), cpu);  // a counter

  std::filesystem::remove_all(agents() + "/broken");
  process().Signal(SIGHUP);
  text = ScrapeWhenCounted(
      {"brinmoor_agent_reloads_total{result=\"ok\"} 1", "brinmoor_agent_reloads_total{result=\"failed\"} 1"});
  EXPECT_EQ(SeriesValue(text, "brinmoor_agent_reloads_total{result=\"ok\"}"), 1) << text;
  EXPECT_EQ(SeriesValue(text, "brinmoor_agent_reloads_total{result=\"failed\"}"), 1) << text;
}

// The refused answer as the limits give it.
void ExpectRefused(const HttpResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
  EXPECT_TRUE(r.Has("retry-after"));
}

TEST_F(Operations, OpenExchangeLimitsAtTheirEdge) {
  struct Case {
    const char* name;
    const char* variable;
    // Held chats (one per address) before the refusal; the refused one
    // comes from the first address.
    std::vector<std::string> held;
    int status;
    std::string body;
    std::string other_address;  // a chat from here passes meanwhile; empty: none
  };
  const Case cases[] = {
      {"process", "BRINMOOR_MAX_EXCHANGES", {"192.0.2.1", "192.0.2.2"}, 503, R"({"error":"service busy"})", ""},
      {"per client",
       "BRINMOOR_CLIENT_EXCHANGES",
       {"192.0.2.1", "192.0.2.1"},
       429,
       R"({"error":"too many requests"})",
       "192.0.2.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    Start({{c.variable, "2"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
    const int audit_before = AuditLineCount();
    std::vector<std::unique_ptr<RawClient>> held;
    for (const std::string& address : c.held) held.push_back(HeldChat(address));
    if (!c.other_address.empty()) {
      auto other = HeldChat(c.other_address);
      held.push_back(std::move(other));
    }
    const size_t model_requests = mock_->Recorded().size();
    EXPECT_EQ(model_requests, held.size());

    HttpResponse refused = Chat("#mock chunks=1 delay=0", "192.0.2.1");
    ExpectRefused(refused, c.status, c.body);
    EXPECT_EQ(refused.Header("retry-after"), "5");
    EXPECT_EQ(mock_->Recorded().size(), model_requests);  // no model request
    EXPECT_NE(Log().find("WRN - [server/chat] Refused chats from 192.0.2.1: "), std::string::npos) << Log();
    const std::string text = Scrape();
    EXPECT_NE(text.find(std::string("\nbrinmoor_chat_refusals_total{limit=\"") +
                        (c.status == 503 ? "busy" : "client_exchanges") + "\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nbrinmoor_open_exchanges " + std::to_string(held.size()) + "\n"), std::string::npos);
    // Only the held chats write audit lines, once they end.
    EndHeldChats(audit_before + static_cast<int>(held.size()));
  }
}

TEST_F(Operations, RateLimitAtItsEdgeAndItsRecordOnceAMinute) {
  Start({{"BRINMOOR_CLIENT_RATE", "2"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  EXPECT_EQ(Chat("#mock chunks=1 delay=0", "192.0.2.7").status, 200);
  EXPECT_EQ(Chat("#mock chunks=1 delay=0", "192.0.2.7").status, 200);
  ASSERT_EQ(mock_->Recorded().size(), 2u);
  for (int i = 0; i < 3; ++i) {
    HttpResponse refused = Chat("#mock chunks=1 delay=0", "192.0.2.7");
    ExpectRefused(refused, 429, R"({"error":"too many requests"})");
    // Two a minute: the next token within 30 s.
    const int retry = std::atoi(refused.Header("retry-after").c_str());
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 30);
  }
  EXPECT_EQ(mock_->Recorded().size(), 2u);
  EXPECT_EQ(AuditLineCount(), 2);
  // Another address has its own bucket.
  EXPECT_EQ(Chat("#mock chunks=1 delay=0", "192.0.2.8").status, 200);
  EXPECT_EQ(AuditLineCount(), 3);
  EXPECT_EQ(Count(Log(), "WRN - [server/chat] Refused chats from 192.0.2.7: client_rate limit reached"), 1) << Log();
  EXPECT_NE(Scrape().find("\nbrinmoor_chat_refusals_total{limit=\"client_rate\"} 3\n"), std::string::npos);
}

TEST_F(Operations, ChatBodyLimitAtItsEdge) {
  const std::string directive = "\n#mock chunks=1 delay=0";
  const std::string base = Messages(directive);
  const size_t limit = base.size() + 100;
  Start({{"BRINMOOR_MAX_CHAT_BYTES", std::to_string(limit)}});
  // The same message padded to the limit, then one byte past it.
  auto padded = [&](size_t size) { return Messages(std::string(size - base.size(), 'x') + directive); };
  ASSERT_EQ(padded(limit).size(), limit);
  for (const auto& [size, status] : {std::pair{limit, 200}, std::pair{limit + 1, 413}}) {
    HttpRequest req;
    req.method = "POST";
    req.target = "/tutor/chat";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = padded(size);
    HttpResponse r = Fetch(port(), req);
    EXPECT_EQ(r.status, status) << size;
    if (status == 413) {
      EXPECT_EQ(r.body, R"({"error":"request too large"})");
    }
  }
  EXPECT_EQ(mock_->Recorded().size(), 1u);
  EXPECT_EQ(AuditLineCount(), 1);
}

// The bytes of chat bodies held at once are bounded: while one chat is
// open, a body that would pass the bound is refused as a busy service is,
// one that fits passes, and once the open chat has ended the refused body
// is served.
TEST_F(Operations, ChatMemoryBoundHoldsWhileAChatIsOpen) {
  const std::string held_body = Messages("#mock chunks=2 delay=0 stall=600000");
  const std::string small = "#mock chunks=1 delay=0";
  const size_t room = Messages(small).size();
  Start(
      {{"BRINMOOR_MAX_CHAT_MEMORY", std::to_string(held_body.size() + room)}, {"BRINMOOR_CANCEL_ON_DISCONNECT", "1"}});
  std::unique_ptr<RawClient> held = HeldChat();
  // A body one byte past the room left (a directive may follow blanks).
  const std::string large = " " + small;
  ASSERT_EQ(Messages(large).size(), room + 1);

  EXPECT_EQ(Chat(small).status, 200);  // fits beside the open chat
  const HttpResponse refused = Chat(large);
  ExpectRefused(refused, 503, R"({"error":"service busy"})");
  EXPECT_EQ(refused.Header("retry-after"), "5");
  EXPECT_EQ(mock_->Recorded().size(), 2u);  // the refused chat reached no model
  EXPECT_NE(Log().find("WRN - [server/chat] Refused chats from 127.0.0.1: busy limit reached"), std::string::npos)
      << Log();
  const std::string text = Scrape();
  EXPECT_NE(text.find("\nbrinmoor_chat_refusals_total{limit=\"busy\"} 1\n"), std::string::npos) << text;

  // The browser leaves: the open chat ends, and its access record follows
  // the release of its body.
  held.reset();
  ASSERT_TRUE(WaitUntil([&] { return Count(Log(), " 200 POST   /tutor/chat ") == 2; }, 30s)) << Log();
  const HttpResponse admitted = Chat(large);
  EXPECT_EQ(admitted.status, 200);
  EXPECT_TRUE(admitted.body.ends_with("data: [DONE]")) << admitted.body;
  EXPECT_EQ(AuditLineCount(), 3);
}

TEST_F(Operations, AcceptBacksOffWhenDescriptorsRunOutAndServesWhatItHolds) {
  Process& service = *StartWithOpenFiles(48);
  const int port = port_;
  ASSERT_NE(port, 0) << service.Stdout();
  const std::string kGet = "GET /assets/logo.png HTTP/1.1\r\nHost: x\r\n\r\n";
  // One whole answer with its body, so that the next one starts clean.
  auto answered = [](const std::string& got) {
    const size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    std::smatch m;
    const std::string h = got.substr(0, head);
    if (!std::regex_search(h, m, std::regex("Content-Length: ([0-9]+)", std::regex::icase))) return true;
    return got.size() >= head + 4 + std::stoul(m[1]);
  };

  // Keep-alive connections, each served once, until one is not accepted.
  std::vector<std::unique_ptr<RawClient>> held;
  std::unique_ptr<RawClient> waiting;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !waiting; ++i) {
    auto conn = std::make_unique<RawClient>(port);
    ASSERT_TRUE(conn->connected());
    ASSERT_TRUE(conn->Send(kGet));
    // Either it is answered, or the service logs that it cannot accept.
    bool served = false;
    while (true) {
      if (conn->Readable(20ms)) {
        ASSERT_TRUE(conn->ReadFor(answered)) << conn->received();
        served = true;
        break;
      }
      if (service.Stdout().find("Cannot accept connections") != std::string::npos) break;
      ASSERT_LT(std::chrono::steady_clock::now() - start, 60s) << service.Stdout();
    }
    if (served) {
      held.push_back(std::move(conn));
    } else {
      waiting = std::move(conn);
    }
  }
  ASSERT_TRUE(waiting) << "never ran out of descriptors";
  ASSERT_GT(held.size(), 2u);
  EXPECT_NE(WithoutColours(service.Stdout()).find("WRN - [main] Cannot accept connections: Too many open files"),
            std::string::npos)
      << service.Stdout();

  // Every held connection is still served.
  for (auto& conn : held) {
    conn->Clear();
    ASSERT_TRUE(conn->Send(kGet));
    ASSERT_TRUE(conn->ReadFor(answered));
    EXPECT_EQ(conn->received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << conn->received();
  }
  EXPECT_TRUE(service.Running());

  // Some close: the one that waited is accepted and answered.
  held.resize(held.size() - 2);
  ASSERT_TRUE(waiting->ReadFor(answered, 30s)) << service.Stdout();
  EXPECT_EQ(waiting->received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << waiting->received();
  ASSERT_TRUE(service.WaitForStdout("Accepting connections again after"));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // No spinning: one record each way, and the failed attempts no more than
  // a back-off that doubles from 5 ms to a second allows in that time.
  const std::string out = service.Stdout();
  EXPECT_EQ(Count(out, "Cannot accept connections"), 1) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Accepting connections again after ([0-9]+) failed attempts")));
  const int failures = std::stoi(m[1]);
  EXPECT_GE(failures, 1);
  EXPECT_LE(failures, 10 + static_cast<int>(elapsed) + 1) << "elapsed " << elapsed << " s";
  EXPECT_TRUE(service.Running());
}

TEST_F(Operations, AdminListenerAnswersWhileIdleClientsHoldEveryDescriptor) {
  Process* service =
      StartWithOpenFiles(64, {{"BRINMOOR_ADMIN_LISTEN", "127.0.0.1:0"}, {"BRINMOOR_HEADER_TIMEOUT_SECONDS", "3600"}});
  ASSERT_NE(admin_port_, 0);
  const pid_t pid = service->pid();
  auto cannot_accept = [&] { return service->Stdout().find("Cannot accept connections") != std::string::npos; };

  // Idle connections, each taken by the service, until it has no descriptor
  // left; one more then waits in the listen queue.
  std::vector<std::unique_ptr<RawClient>> idle;
  while (!cannot_accept()) {
    ASSERT_LT(idle.size(), 100u) << "never ran out of descriptors";
    idle.push_back(std::make_unique<RawClient>(port()));
    ASSERT_TRUE(idle.back()->connected());
    ASSERT_TRUE(WaitUntil(
        [&] { return ClientConnections(pid, port()) == static_cast<int>(idle.size()) || cannot_accept(); }, 30s))
        << service->Stdout();
  }
  const int held = ClientConnections(pid, port());
  ASSERT_GT(held, 2);
  RawClient waiting(port());
  ASSERT_TRUE(waiting.connected());
  ASSERT_TRUE(waiting.Send("GET /tutor HTTP/1.1\r\nHost: x\r\n\r\n"));

  // The admin listener answers, again and again: its reserve descriptor
  // comes back after each answer.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const HttpResponse health = Get(admin_port_, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
  }
  // Meanwhile the public listener took nothing more.
  EXPECT_EQ(ClientConnections(pid, port()), held);
  EXPECT_FALSE(waiting.Readable(0ms));

  // Clients leave: the one that waited is taken and answered, and so are new ones.
  idle.erase(idle.begin(), idle.begin() + 2);
  ASSERT_TRUE(waiting.ReadFor("</html>")) << waiting.received();
  EXPECT_EQ(waiting.received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << waiting.received();
  EXPECT_EQ(Get(port(), "/tutor").status, 200);
  EXPECT_EQ(Get(admin_port_, "/healthz").status, 200);
  EXPECT_TRUE(service->Running());
}

// The rate limit counts a client once however its address is written: an
// IPv6 address by its /64, an IPv4-mapped one as IPv4. The records keep the
// address as it came.
TEST_F(Operations, RateLimitCountsAClientOnceHoweverItsAddressIsWritten) {
  Start({{"BRINMOOR_CLIENT_RATE", "1"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  const struct {
    const char* first;
    std::vector<std::string> same_client;
  } clients[] = {
      {"2001:db8:0:1::5", {"2001:DB8:0:1:0:0:0:5", "2001:0db8:0:1::5", "2001:db8:0:1::6", "2001:db8:0:1:ffff::1"}},
      {"::ffff:192.0.2.9", {"192.0.2.9", "::FFFF:c000:209"}},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(Chat("#mock chunks=1 delay=0", c.first).status, 200);
    for (const std::string& other : c.same_client) {
      ExpectRefused(Chat("#mock chunks=1 delay=0", other), 429, R"({"error":"too many requests"})");
    }
  }
  EXPECT_EQ(Chat("#mock chunks=1 delay=0", "2001:db8:0:2::5").status, 200);  // another /64
  EXPECT_EQ(mock_->Recorded().size(), 3u);
  std::vector<std::string> audited;
  for (const std::string& line : FileLines(logs() + "/tutor.ndjson")) {
    audited.emplace_back(json::parse(line).at("clientIP").as_string());
  }
  EXPECT_EQ(audited, (std::vector<std::string>{"2001:db8:0:1::5", "::ffff:192.0.2.9", "2001:db8:0:2::5"}));
  EXPECT_NE(Log().find("2001:DB8:0:1:0:0:0:5"), std::string::npos);  // the refused request's access record
  EXPECT_EQ(Count(Log(), "WRN - [server/chat] Refused chats from 2001:db8:0:1::/64: client_rate limit reached"), 1)
      << Log();
  EXPECT_EQ(Count(Log(), "WRN - [server/chat] Refused chats from 192.0.2.9: client_rate limit reached"), 1) << Log();
}

}  // namespace
