// The Debian package of `make deb`, as an operator meets it: built (or the
// one `make deb` built already), installed with the system's package tools
// on this machine, its systemd unit checked by systemd itself, `-check` run
// on the example agents it ships, the installed binary started once, and
// the package removed again. Needs root (CI runs as root); runs alone, as it
// installs a package.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/require_tool.h"
#include "support/service_fixture.h"

namespace {

using namespace test_support;
namespace fs = std::filesystem;

const std::string kDebBuild = std::string(SOURCE_DIR) + "/build-deb";

struct Ran {
  int code;
  std::string out;
};

Ran RunTool(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
            std::chrono::milliseconds cap = std::chrono::hours(1)) {
  Process::Options o;
  o.args = std::move(args);
  o.env = std::move(env);
  Process p(std::move(o));
  const int code = p.Wait(cap);
  return {code, p.Stdout() + p.Stderr()};
}

// The package file `make deb` left in build-deb; "" when there is none.
std::string PackageFile() {
  if (!fs::is_directory(kDebBuild)) return "";
  for (const fs::directory_entry& e : fs::directory_iterator(kDebBuild)) {
    const std::string name = e.path().filename();
    if (name.starts_with("brinmoor_") && name.ends_with(".deb")) return e.path();
  }
  return "";
}

bool Installed() {
  return RunTool({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "brinmoor"}).out == "install ok installed";
}

// Leaves the machine as it was: purges the package and removes the folders
// and the user its postinst made when they were not there before.
class Uninstall {
 public:
  Uninstall()
      : etc_(fs::exists("/etc/brinmoor")),
        var_(fs::exists("/var/lib/brinmoor")),
        user_(::getpwnam("brinmoor") != nullptr) {}
  ~Uninstall() {
    if (Installed()) RunTool({"/usr/bin/apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "brinmoor"});
    if (!etc_) fs::remove_all("/etc/brinmoor");
    if (!var_) fs::remove_all("/var/lib/brinmoor");
    if (!user_ && ::getpwnam("brinmoor") != nullptr) RunTool({"/usr/sbin/userdel", "brinmoor"});
  }

 private:
  const bool etc_, var_, user_;
};

std::string Sections(const std::string& file) { return RunTool({"/usr/bin/readelf", "-S", "-W", file}).out; }

TEST(DebianPackage, BuildsInstallsChecksStartsAndRemoves) {
  for (const char* tool : {"/usr/bin/make", "/usr/bin/cpack", "/usr/bin/dpkg-shlibdeps", "/usr/bin/objcopy",
                           "/usr/bin/readelf", "/usr/bin/dpkg-deb", "/usr/bin/apt-get", "/usr/bin/systemd-analyze"}) {
    REQUIRE_TOOL(tool);
  }
  if (::geteuid() != 0) {
    if (UnderCi()) FAIL() << "the package test installs a package: it runs as root under CI";
    GTEST_SKIP() << "installing a package needs root";
  }
  ASSERT_FALSE(Installed()) << "a brinmoor package is installed on this machine already; the test would replace it";

  // Built, or brought up to date: the same flags as the build, so mostly from ccache.
  // A make of its own, not a child of the one that may run the tests.
  const Ran built = RunTool({"/usr/bin/make", "-C", SOURCE_DIR, "deb"},
                            {{"MAKEFLAGS", std::nullopt}, {"MFLAGS", std::nullopt}, {"MAKELEVEL", std::nullopt}});
  ASSERT_EQ(built.code, 0) << built.out;
  const std::string deb = PackageFile();
  ASSERT_FALSE(deb.empty()) << built.out;

  // Depends from the binary's libraries; the debug information beside it.
  const Ran depends = RunTool({"/usr/bin/dpkg-deb", "-f", deb, "Depends"});
  ASSERT_EQ(depends.code, 0) << depends.out;
  for (const char* library : {"libssl3", "libboost-json1.81.0", "libboost-url1.81.0", "libprometheus-cpp-core",
                              "libstdc++6", "libc6", "curl"}) {
    EXPECT_NE(depends.out.find(library), std::string::npos) << library << " in " << depends.out;
  }
  const std::string packed = Sections(kDebBuild + "/package/brinmoor");
  EXPECT_EQ(packed.find(".debug_info"), std::string::npos) << packed;
  EXPECT_NE(packed.find(".gnu_debuglink"), std::string::npos) << packed;
  EXPECT_NE(Sections(kDebBuild + "/brinmoor.debug").find(".debug_info"), std::string::npos);

  const Uninstall uninstall;
  const Ran install = RunTool({"/usr/bin/apt-get", "install", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", deb});
  ASSERT_EQ(install.code, 0) << install.out;
  ASSERT_TRUE(Installed());

  // What postinst made: the user, its folders, the operator's copies.
  const passwd* user = ::getpwnam("brinmoor");
  ASSERT_NE(user, nullptr);
  struct stat audit {};
  ASSERT_EQ(::stat("/var/lib/brinmoor/audit", &audit), 0);
  EXPECT_EQ(audit.st_uid, user->pw_uid);
  EXPECT_TRUE(fs::exists("/etc/brinmoor/agents/patient-tutor/agent.json"));
  struct stat env {};
  ASSERT_EQ(::stat("/etc/brinmoor/brinmoor.env", &env), 0);
  EXPECT_EQ(env.st_mode & 0777, 0600u);

  // The installed unit passes systemd's own check, as an instance.
  TempDir dir;
  const std::string unit = dir.Write("brinmoor@7121.service", ReadFile("/usr/lib/systemd/system/brinmoor@.service"));
  const Ran verify = RunTool({"/usr/bin/systemd-analyze", "verify", unit});
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_EQ(verify.out, "");

  const Ran version = RunTool({"/usr/bin/brinmoor", "-version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(Brinmoor version v\S+, release mode \(build .*\)\n)")))
      << version.out;

  const Ran check = RunTool({"/usr/bin/brinmoor", "-check", "-agents", "/usr/share/brinmoor/agents"}, ServiceEnv());
  EXPECT_EQ(check.code, 0) << check.out;
  const std::string checked = WithoutColours(check.out);
  EXPECT_NE(checked.find("] Loaded 3 agents:\n"), std::string::npos) << checked;
  EXPECT_NE(checked.find("] Check passed: the settings and the 3 agents in /usr/share/brinmoor/agents would start\n"),
            std::string::npos)
      << checked;

  // Started once: both listeners answer.
  {
    auto env = ServiceEnv();
    env["BRINMOOR_ADMIN_LISTEN"] = "127.0.0.1:0";
    Process::Options o;
    o.args = {"/usr/bin/brinmoor",          "-listen", "127.0.0.1:0",        "-agents",
              "/usr/share/brinmoor/agents", "-msglog", dir.path() + "/audit"};
    o.env = env;
    Process service(std::move(o));
    ASSERT_TRUE(service.WaitForStdout("Starting server on", std::chrono::minutes(5))) << service.Stdout();
    std::smatch m;
    const std::string log = WithoutColours(service.Stdout());
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Admin listener \(.*\) on \S+ \(port ([0-9]+)\))"))) << log;
    const int admin = std::stoi(m[1]);
    int public_port = 0;
    for (const TcpSocket& s : TcpSocketsOf(service.pid())) {
      if (s.listening && s.local_port != admin) public_port = s.local_port;
    }
    ASSERT_NE(public_port, 0);
    const HttpResponse health = Get(admin, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    const HttpResponse home = Get(public_port, "/");
    EXPECT_EQ(home.status, 200);
    EXPECT_NE(home.body.find("patient-tutor"), std::string::npos);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(std::chrono::minutes(5)), 0) << service.Stdout();
  }

  const Ran purge = RunTool({"/usr/bin/apt-get", "purge", "-y", "-q", "-o", "DPkg::Lock::Timeout=600", "brinmoor"});
  EXPECT_EQ(purge.code, 0) << purge.out;
  EXPECT_FALSE(Installed());
  EXPECT_FALSE(fs::exists("/usr/bin/brinmoor"));
  EXPECT_FALSE(fs::exists("/etc/brinmoor/brinmoor.env"));
}

}  // namespace
