// The notify command at start-up. To see that even the empty command runs,
// the shell itself is wrapped (inside this test's own mount namespace): the
// wrapper records each "sh -c" line with whether port 8000 was listening
// before and after it ran.
#include <sys/mount.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "containers.h"

namespace {

const char* wrapper = R"sh(#!/tmp/sh-real
if [ "$1" = -c ]; then
  listening() { grep -q ':1F40 00000000:0000 0A' /proc/net/tcp && echo listening || echo silent; }
  before=$(listening)
  /tmp/sh-real "$@"
  status=$?
  printf '%s %s [%s]\n' "$before" "$(listening)" "$2" >> /tmp/shell-calls
  exit $status
fi
exec /tmp/sh-real "$@"
)sh";

class StartupNotification : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char shell[PATH_MAX];
    ASSERT_NE(realpath("/bin/sh", shell), nullptr);
    shell_path = shell;
    run_or_fail("cp " + shell_path + " /tmp/sh-real");
    write_text_file("/tmp/sh-wrapper", wrapper);
    run_or_fail("chmod 0755 /tmp/sh-wrapper");
    ASSERT_EQ(mount("/tmp/sh-wrapper", shell_path.c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  static void TearDownTestSuite() { umount2(shell_path.c_str(), MNT_DETACH); }
  void SetUp() override { run_or_fail("rm -rf /tmp/t /tmp/shell-calls && mkdir -p /tmp/t"); }
  static inline std::string shell_path;
};

// The recorded runs of exactly `command`.
std::vector<std::string> runs_of(const std::string& command) {
  std::vector<std::string> runs;
  std::string calls = read_text_file("/tmp/shell-calls");
  size_t at = 0;
  while (at < calls.size()) {
    size_t end = calls.find('\n', at);
    std::string line = calls.substr(at, end - at);
    size_t open = line.find(" [");
    if (open != std::string::npos && line.substr(open + 2, line.size() - open - 3) == command) {
      runs.push_back(line.substr(0, open));
    }
    at = end == std::string::npos ? calls.size() : end + 1;
  }
  return runs;
}

TEST_F(StartupNotification, RunsOnceBeforeTheServerOnlyOnALuks1DataPartition) {
  struct row {
    const char* data;  // "luks1", "luks2", "zeros" or "": none
    std::string command;
    bool runs;
  };
  const row rows[] = {
      {"luks1", "", true},  // the default: still handed to the shell
      {"luks1", "echo notified", true},
      {"luks2", "echo notified", false},
      {"zeros", "echo notified", false},
      {"", "echo notified", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.data) + " [" + r.command + "]");
    run_or_fail("rm -f /tmp/t/disk2 /tmp/shell-calls");
    if (r.data == std::string("luks1")) make_luks1("/tmp/t/disk2", {{0, "pw"}});
    if (r.data == std::string("luks2")) make_luks2("/tmp/t/disk2");
    if (r.data == std::string("zeros")) run_or_fail("truncate -s 4M /tmp/t/disk2");
    std::string log;
    {
      running_service s(service_binary(),
                        {"--root-device=/tmp/t/disk", "--crypt-name=vault",
                         "--notify-command=" + r.command},
                        "/tmp/t/service.log");
      ASSERT_TRUE(s.wait_until_listening()) << s.log();
      log = s.log();
      EXPECT_EQ(sanitizer_report(log), "");
    }
    std::vector<std::string> expected;
    if (r.runs) expected.push_back("silent silent");  // done before the server exists
    EXPECT_EQ(runs_of(r.command), expected) << read_text_file("/tmp/shell-calls");
    // The rule itself logs nothing, not even for a missing data partition.
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    size_t configured = log.find("notify_command: " + r.command + "\n");
    size_t started = log.find("Start framework on port 8000");
    ASSERT_LT(configured, started) << log;
    std::string between = log.substr(configured, started - configured);
    EXPECT_EQ(between.find("\nnotified\n") != std::string::npos, r.runs && !r.command.empty())
        << log;
  }
}

}  // namespace
