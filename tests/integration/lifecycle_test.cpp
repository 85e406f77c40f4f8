// The service's life around its exchanges, against the real binary and the
// stand-in model: an orderly stop on SIGTERM or SIGQUIT (exchanges that end
// within the grace time, exchanges stopped at its end, a second signal),
// reloading the agents on SIGHUP while a stream is open, reopening the audit
// files on SIGUSR1 or SIGHUP, the signals that are ignored, the heartbeat
// while the model is silent, what a departed browser does, and the record of
// a model that does not exist.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/chat_load.h"
#include "support/http_client.h"
#include "support/mock_gemini.h"
#include "support/process.h"
#include "support/service_fixture.h"

namespace {

namespace json = boost::json;
using namespace test_support;
using namespace std::chrono_literals;

constexpr std::string_view kDone = "data: [DONE]";
constexpr std::string_view kContent = "data: {\"content\"";
constexpr std::string_view kUsage = "data: {\"PromptTokenCount\"";

// Posts `text` as the conversation to the tutor's chat route on `client`'s
// connection, which stays alive.
bool PostChat(RawClient& client, const std::string& text) {
  const std::string body = ChatBody(text);
  return client.Send(
      "POST /tutor/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The audit lines of `path`, each parsed; a line that does not parse (a
// torn one) fails the test.
std::vector<json::object> AuditRecords(const std::string& path) {
  bool unterminated = false;
  std::vector<json::object> out;
  for (const std::string& line : FileLines(path, &unterminated)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    EXPECT_FALSE(ec) << "torn audit line: " << line;
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  EXPECT_FALSE(unterminated) << path;
  return out;
}

std::string ModelMsg(const json::object& record) { return std::string(record.at("modelMsg").as_string()); }

// The texts of the content events of an event stream, joined.
std::string ContentText(const std::string& body) {
  std::string text;
  for (size_t at = body.find(kContent); at != std::string::npos; at = body.find(kContent, at + 1)) {
    const size_t start = at + std::string_view("data: ").size();
    text += json::parse(body.substr(start, body.find("\n\n", start) - start)).as_object().at("content").as_string();
  }
  return text;
}

// Whether process `pid` holds a descriptor of the file at `path`.
bool HoldsFile(pid_t pid, const std::string& path) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool held = false;
  while (dirent* entry = readdir(dir)) {
    char target[4096];
    const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target);
    held = held || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
  }
  closedir(dir);
  return held;
}

class Lifecycle : public ServiceFixture {
 protected:
  void Start(std::map<std::string, std::optional<std::string>> env_extra = {}, std::vector<std::string> args = {}) {
    WriteAgent("tutor", "Tutor");
    args.insert(args.begin(), {"-level", "inf"});
    ServiceFixture::Start({.env = env_extra, .args = args});
  }
};

TEST_F(Lifecycle, StopLetsExchangesEndWithinTheGraceTimeAndEndsTheRest) {
  Start({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "10"}});
  // Ends on its own, well within the grace time.
  RawClient short_one(port());
  ASSERT_TRUE(PostChat(short_one, "short\n#mock chunks=4 delay=750"));
  // Never ends on its own.
  RawClient endless(port());
  ASSERT_TRUE(PostChat(endless, "endless\n#mock endless delay=50"));
  // The model holds back its answer's head past the grace time: this answer
  // has not begun when the stop comes.
  RawClient silent(port());
  ASSERT_TRUE(PostChat(silent, "silent\n#mock chunks=2 firstdelay=120000"));
  ASSERT_TRUE(short_one.ReadFor(kContent));
  ASSERT_TRUE(endless.ReadFor(kContent));
  ASSERT_TRUE(WaitUntil([&] { return mock_->Recorded().size() == 3; }, 30s));
  // A keep-alive connection between requests.
  RawClient idle(port());
  ASSERT_TRUE(PostChat(idle, "hi\n#mock text=hi"));
  ASSERT_TRUE(idle.ReadFor("data: [DONE]\r\n0\r\n\r\n"));
  const size_t idle_received = idle.received().size();

  process().Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog("SIGTERM: stopping; 3 exchanges open may run for up to 10s")) << Log();

  // Nobody new gets in once the stop is recorded, and the idle connection
  // is closed at once.
  EXPECT_FALSE(CanConnect(port()));
  EXPECT_TRUE(idle.ReadToEnd(30s));
  EXPECT_EQ(idle.received().size(), idle_received);

  ASSERT_TRUE(short_one.ReadToEnd());
  const HttpResponse s = ParseResponse(short_one.received());
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(Count(s.body, kContent), 4);
  EXPECT_TRUE(s.body.ends_with(kDone)) << s.body;

  ASSERT_TRUE(endless.ReadToEnd());
  const HttpResponse e = ParseResponse(endless.received());
  EXPECT_GE(Count(e.body, kContent), 1);
  EXPECT_EQ(Count(e.body, kUsage), 1);
  EXPECT_TRUE(e.body.ends_with(kDone)) << e.body.substr(e.body.size() > 300 ? e.body.size() - 300 : 0);

  ASSERT_TRUE(silent.ReadToEnd());
  const HttpResponse q = ParseResponse(silent.received());
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.Header("connection"), "close");  // its head went out while stopping
  EXPECT_EQ(Count(q.body, kContent), 0);
  EXPECT_EQ(Count(q.body, kUsage), 1);
  EXPECT_TRUE(q.body.ends_with(kDone)) << q.body;

  EXPECT_EQ(process().Wait(30s), 0) << Log();
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Grace time over: stopping the 2 exchanges still open"), 1) << log;
  EXPECT_EQ(Count(log, "Stopped reading the model: the service is stopping"), 2) << log;
  EXPECT_EQ(Count(log, "] Stopped\n"), 1) << log;

  // Every exchange has its whole line: the one that ended, the two stopped
  // with what they had (the endless one exactly what its browser was sent),
  // and the one before the stop.
  std::map<std::string, std::string> by_question;
  for (const json::object& r : AuditRecords(audit())) {
    const std::string user(r.at("userMsg").as_string());
    by_question[user.substr(0, user.find('\n'))] = ModelMsg(r);
  }
  ASSERT_EQ(by_question.size(), 4u);
  EXPECT_EQ(by_question["short"], "c1p1 c2p1 c3p1 c4p1 ");
  EXPECT_EQ(by_question["silent"], "<no response>");
  EXPECT_EQ(by_question["hi"], "hi");
  EXPECT_FALSE(by_question["endless"].empty());
  EXPECT_EQ(by_question["endless"], ContentText(e.body));
}

// A connection that has sent nothing yet when the stop begins (a proxy's,
// whose request is on its way) has its first request answered; one that
// goes on sending nothing is closed without an answer and does not hold the
// stop up for the grace time.
TEST_F(Lifecycle, ANewConnectionHasItsFirstRequestAnsweredWhileStopping) {
  Start({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "600"}});
  RawClient late(port());
  RawClient silent(port());
  ASSERT_TRUE(late.connected());
  ASSERT_TRUE(silent.connected());

  process().Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog("SIGTERM: stopping; 0 exchanges open")) << Log();
  EXPECT_FALSE(CanConnect(port()));
  ASSERT_TRUE(PostChat(late, "late\n#mock text=late"));
  ASSERT_TRUE(late.ReadToEnd());
  const HttpResponse r = ParseResponse(late.received());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;

  EXPECT_TRUE(silent.ReadToEnd(30s));
  EXPECT_EQ(silent.received(), "");
  EXPECT_EQ(process().Wait(60s), 0) << Log();
  const std::vector<json::object> records = AuditRecords(audit());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ModelMsg(records[0]), "late");
}

TEST_F(Lifecycle, StopWithNothingOpenExitsAtOnce) {
  for (int sig : {SIGTERM, SIGINT}) {
    Start({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "600"}});
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("hi\n#mock text=hello"));
    EXPECT_EQ(r.status, 200);
    process().Signal(sig);
    // Far below the grace time: nothing was open.
    EXPECT_EQ(process().Wait(60s), 0) << Log();
    EXPECT_EQ(AuditRecords(audit()).size(), 1u);
    EXPECT_EQ(Count(Log(), "0 exchanges open"), 1) << Log();
    service_.reset();
    dir_.Write("logs/tutor.ndjson", "");
  }
}

TEST_F(Lifecycle, SecondSignalExitsAtOnceWithoutTearingAnAuditLine) {
  Start({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "600"}});
  // Exchanges end and write their lines all the time meanwhile.
  RawClient endless(port());
  ASSERT_TRUE(PostChat(endless, "endless\n#mock endless delay=50"));
  ASSERT_TRUE(endless.ReadFor(kContent));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(PostJSON(port(), "/tutor/chat", ChatBody("quick\n#mock chunks=2 delay=0")).status, 200);
  }
  process().Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog("SIGTERM: stopping; 1 exchanges open"));
  process().Signal(SIGINT);
  EXPECT_EQ(process().Wait(30s), 128 + SIGINT) << Log();
  EXPECT_EQ(Count(Log(), "SIGINT again: exiting now, with 1 exchanges open"), 1) << Log();
  EXPECT_EQ(AuditRecords(audit()).size(), 3u);  // every line whole; the endless one never ended
}

TEST_F(Lifecycle, HangupReloadsTheAgentsAndOpenExchangesKeepTheirs) {
  Start();
  RawClient stream(port());
  ASSERT_TRUE(PostChat(stream, "long\n#mock chunks=40 delay=150"));
  ASSERT_TRUE(stream.ReadFor(kContent));

  // A valid folder: the tutor goes, a poet comes.
  dir_.Write("agents/poet/agent.json", R"({"id":"poet","name":"Poet"})");
  ASSERT_EQ(system(("rm -r '" + agents() + "/tutor'").c_str()), 0);
  process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("  - poet: Poet")) << Log();
  EXPECT_EQ(Get(port(), "/poet").status, 200);
  EXPECT_EQ(Get(port(), "/tutor").status, 404);
  EXPECT_EQ(PostJSON(port(), "/tutor/chat", ChatBody("hi")).status, 404);
  EXPECT_EQ(PostJSON(port(), "/poet/chat", ChatBody("hi\n#mock text=verse")).status, 200);

  // A folder that does not load: the table in force stays.
  dir_.Write("agents/bad/agent.json", R"({"id":"other"})");
  process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("Failed to reload agents: ")) << Log();
  EXPECT_EQ(Count(Log(), "the 1 agents loaded before stay in force"), 1) << Log();
  EXPECT_EQ(Get(port(), "/poet").status, 200);
  EXPECT_EQ(Get(port(), "/bad").status, 404);

  // The stream opened before both reloads ran to its end under its agent.
  ASSERT_TRUE(stream.ReadFor(kDone));
  EXPECT_EQ(Count(ParseResponse(stream.received()).body, kContent), 40);
  ASSERT_TRUE(WaitForAuditLines(1));
  const std::vector<json::object> records = AuditRecords(audit());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(ModelMsg(records[0]).starts_with("c1p1 c2p1 "));
  EXPECT_EQ(AuditRecords(audit("poet")).size(), 1u);
  EXPECT_TRUE(process().Running());
}

TEST_F(Lifecycle, QuitStopsInOrderAsTerminateDoes) {
  Start({{"BRINMOOR_SHUTDOWN_GRACE_SECONDS", "600"}});
  RawClient stream(port());
  ASSERT_TRUE(PostChat(stream, "quit\n#mock chunks=3 delay=300"));
  ASSERT_TRUE(stream.ReadFor(kContent));

  process().Signal(SIGQUIT);
  ASSERT_TRUE(WaitForLog("SIGQUIT: stopping; 1 exchanges open may run for up to 600s")) << Log();
  EXPECT_FALSE(CanConnect(port()));
  ASSERT_TRUE(stream.ReadToEnd());
  const HttpResponse r = ParseResponse(stream.received());
  EXPECT_EQ(Count(r.body, kContent), 3);
  EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
  EXPECT_EQ(process().Wait(60s), 0) << Log();
  EXPECT_EQ(Count(Log(), "] Stopped\n"), 1) << Log();
  const std::vector<json::object> records = AuditRecords(audit());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ModelMsg(records[0]), "c1p1 c2p1 c3p1 ");
}

// Each of these ended the process once; now none costs an exchange.
TEST_F(Lifecycle, SignalsThatMeanNothingLeaveTheServiceServing) {
  Start();
  const int signals[] = {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXFSZ, SIGUSR1};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    // Fatal by default, the signal would have ended the process as it was
    // sent, before the exchange below could begin.
    process().Signal(sig);
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("still here\n#mock text=yes"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.ends_with(kDone)) << r.body;
    EXPECT_TRUE(process().Running());
  }
  EXPECT_EQ(AuditRecords(audit()).size(), std::size(signals));
  EXPECT_TRUE(WaitForLog("SIGUSR1: reopened 1 audit files, closed 0")) << Log();
}

// A rotation renames the file: the next line goes to a new file at the old
// path, and the signal lets go of the renamed file before any line.
TEST_F(Lifecycle, AuditFilesAreReopenedAfterARotation) {
  for (int sig : {SIGUSR1, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Start();
    const std::string rotated = audit() + ".1";
    auto chat = [&](const std::string& text) {
      EXPECT_TRUE(PostJSON(port(), "/tutor/chat", ChatBody(text + "\n#mock text=" + text)).body.ends_with(kDone));
    };
    chat("one");
    EXPECT_TRUE(HoldsFile(process().pid(), audit()));  // kept open between exchanges
    ASSERT_EQ(std::rename(audit().c_str(), rotated.c_str()), 0);
    process().Signal(sig);
    ASSERT_TRUE(WaitForLog(std::string(sig == SIGUSR1 ? "SIGUSR1" : "SIGHUP") + ": reopened 1 audit files, closed 0"))
        << Log();
    EXPECT_FALSE(HoldsFile(process().pid(), rotated));
    EXPECT_TRUE(HoldsFile(process().pid(), audit()));
    chat("two");
    ASSERT_EQ(std::remove(rotated.c_str()), 0);
    ASSERT_EQ(std::rename(audit().c_str(), rotated.c_str()), 0);
    chat("three");  // no signal: the line sees the rename

    std::vector<std::string> before, after;
    for (const json::object& r : AuditRecords(rotated)) before.push_back(ModelMsg(r));
    for (const json::object& r : AuditRecords(audit())) after.push_back(ModelMsg(r));
    EXPECT_EQ(before, (std::vector<std::string>{"two"}));
    EXPECT_EQ(after, (std::vector<std::string>{"three"}));
    EXPECT_FALSE(HoldsFile(process().pid(), rotated));
    service_.reset();
    ASSERT_EQ(std::remove(rotated.c_str()), 0);
    ASSERT_EQ(std::remove(audit().c_str()), 0);
  }
}

TEST_F(Lifecycle, HangupClosesTheAuditFilesOfAgentsGone) {
  dir_.Write("agents/poet/agent.json", R"({"id":"poet","name":"Poet"})");
  Start();
  for (const std::string agent : {"tutor", "poet"}) {
    EXPECT_TRUE(PostJSON(port(), "/" + agent + "/chat", ChatBody("hi\n#mock text=hi")).body.ends_with(kDone));
    EXPECT_TRUE(HoldsFile(process().pid(), audit(agent))) << agent;
  }
  ASSERT_EQ(system(("rm -r '" + agents() + "/poet'").c_str()), 0);
  process().Signal(SIGHUP);
  ASSERT_TRUE(WaitForLog("SIGHUP: reopened 1 audit files, closed 1")) << Log();
  EXPECT_FALSE(HoldsFile(process().pid(), audit("poet")));
  EXPECT_TRUE(HoldsFile(process().pid(), audit("tutor")));
  EXPECT_EQ(AuditRecords(audit("poet")).size(), 1u);
}

TEST_F(Lifecycle, HeartbeatWhileTheModelIsSilentAndOnlyThen) {
  Start({{"BRINMOOR_HEARTBEAT_SECONDS", "1"}});
  const std::string comment = ": keep-alive\n\n";
  struct Case {
    const char* name;
    std::string directives;
    bool silent;
  };
  const Case cases[] = {
      {"silent before the first word", "#mock chunks=2 delay=0 firstdelay=3500", true},
      {"silent in the middle", "#mock chunks=2 delay=0 stall=3500", true},
      {"never silent", "#mock chunks=6 delay=20", false},
  };
  for (const Case& c : cases) {
    const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("q\n" + c.directives));
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.body.ends_with(kDone)) << c.name;
    const int beats = Count(r.body, comment);
    if (!c.silent) {
      EXPECT_EQ(beats, 0) << c.name << ": " << r.body;
      EXPECT_EQ(Count(r.body, kContent), 6) << c.name;
      EXPECT_EQ(Count(r.body, "\n\n"), 7) << c.name;  // the events and nothing else
      continue;
    }
    EXPECT_GE(beats, 1) << c.name << ": " << r.body;
    // Between events only, and nothing else changed: without the comments
    // the body is that of a reply without silence.
    std::string rest = r.body;
    for (size_t at; (at = rest.find(comment)) != std::string::npos;) rest.erase(at, comment.size());
    EXPECT_EQ(Count(rest, "\n\n"), 3) << c.name << ": " << rest;
    EXPECT_TRUE(rest.starts_with("data: {\"content\":\"c1p1 \"}\n\ndata: {\"content\":\"c2p1 \"}\n\n")) << rest;
  }
  const std::vector<json::object> records = AuditRecords(audit());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(ModelMsg(records[0]), "c1p1 c2p1 ");
}

TEST_F(Lifecycle, DepartedBrowser) {
  struct Case {
    const char* name;
    std::optional<std::string> cancel;
    std::string directives;
    bool reset;  // the browser leaves with a reset, else with a plain close
    std::string first_words;
  };
  const Case cases[] = {
      {"cancel on disconnect", "1", "#mock endless delay=20", true, "Hello! "},
      // Nothing is written for an hour: only the closed connection tells.
      {"cancel on disconnect while the model is silent", "1", "#mock chunks=2 stall=600000", false, "c1p1 "},
      {"read to the end", std::nullopt, "#mock chunks=30 delay=20", true, "c1p1 "},
  };
  for (const Case& c : cases) {
    Start({{"BRINMOOR_CANCEL_ON_DISCONNECT", c.cancel}, {"BRINMOOR_HEARTBEAT_SECONDS", "3600"}});
    {
      RawClient leaver(port());
      ASSERT_TRUE(PostChat(leaver, "bye\n" + c.directives));
      ASSERT_TRUE(leaver.ReadFor(kContent)) << c.name;
      if (c.reset) {
        leaver.Reset();
      } else {
        leaver.Close();
      }
    }
    // An endless reply ends only if the exchange stopped reading it.
    ASSERT_TRUE(WaitForAuditLines(1)) << c.name << ": " << Log();
    const std::vector<json::object> records = AuditRecords(audit());
    ASSERT_EQ(records.size(), 1u) << c.name;
    const std::string log = Log();
    if (c.cancel) {
      EXPECT_EQ(Count(log, "The browser has gone ("), 1) << log;
      EXPECT_EQ(Count(log, "Failed to write"), 0) << log;
      EXPECT_TRUE(ModelMsg(records[0]).starts_with(c.first_words)) << ModelMsg(records[0]);
    } else {
      EXPECT_EQ(Count(log, "The browser has gone ("), 1) << log;
      EXPECT_EQ(Count(log, "Failed to write"), 0) << log;
      std::string whole;
      for (int i = 1; i <= 30; ++i) whole += "c" + std::to_string(i) + "p1 ";
      EXPECT_EQ(ModelMsg(records[0]), whole);
    }
    EXPECT_EQ(Get(port(), "/tutor").status, 200) << c.name;
    service_.reset();
    dir_.Write("logs/tutor.ndjson", "");
  }
}

TEST_F(Lifecycle, AModelThatDoesNotExistIsNamed) {
  Start({}, {"-model", "gemini-0-retired"});
  const HttpResponse r = PostJSON(port(), "/tutor/chat", ChatBody("hi\n#mock status=404"));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with(kDone));
  ASSERT_TRUE(
      WaitForLog("Failed to get response: model API answered status 404 for the model \"gemini-0-retired\" "
                 "(it does not exist or was retired; -model chooses another): NOT_FOUND: "))
      << Log();
}

}  // namespace
