// Start-up, the default endpoint, the stop FIFO and the end of the service,
// all against the real binary in its own pid namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "service.h"

namespace {

// No test here creates this root device: these tests need a service that starts and listens, and
// it is expected to do so without a disk.
const std::vector<std::string> plain_args = {"--root-device=/tmp/no-such-disk", "--crypt-name=test"};

// Holds at most one service at a time. A test that needs two at once keeps the other in a local
// variable, which TearDown does not look at.
class Lifecycle : public testing::Test {
 protected:
  void SetUp() override {
    // The result is ignored, since a missing path is the normal case. unlink does not remove a
    // directory, so a test that puts one here has to clear it itself.
    unlink("/tmp/vessmark-api-stop");
    log_path = "/tmp/service-" + std::to_string(counter++) + ".log";
  }
  void TearDown() override {
    // A test that resets the service leaves no log to look at here, which is why the FIFO test
    // asks for the sanitizer report inside its loop.
    if (service) {
      EXPECT_EQ(sanitizer_report(service->log()), "");
    }
  }
  running_service& start(const std::vector<std::string>& args = plain_args) {
    // emplace destroys the service held before, if there is one, and then starts the new one; a
    // reference from an earlier start() is dead after that.
    service.emplace(service_binary(), args, log_path);
    return *service;
  }
  std::string log_path;
  std::optional<running_service> service;
  // Static because gtest builds a new fixture object for each test; an ordinary member would give
  // every test the same log name.
  static inline int counter = 0;
};

TEST_F(Lifecycle, UnknownRequestsGetTheDefaultAnswer) {
  ASSERT_TRUE(start().wait_until_listening());
  struct row {
    const char* method;
    std::string path;
  };
  // The rows vary the path, the method and the prefix. PATCH on /encryption, which answers GET
  // elsewhere, has to give 404 too, not 405.
  const row rows[] = {
      {"GET", "/"},
      {"GET", api("/nothing")},
      {"POST", api("/encryption/nothing")},
      {"PATCH", api("/encryption")},
      {"DELETE", api("/ssh/keys")},
      {"PUT", api("/encryption/keys")},
      {"GET", "/other/v0/encryption"},
  };
  for (const row& r : rows) {
    http_answer a = http_request(r.method, r.path);
    EXPECT_EQ(a.status, 404) << r.method << ' ' << r.path;
    EXPECT_EQ(a.body, "Unknown endpoint");
    EXPECT_NE(a.headers.find("Access-Control-Allow-Origin: *"), std::string::npos) << a.headers;
  }
}

TEST_F(Lifecycle, LogsItsConfigurationInOrder) {
  // The partition names asserted below come from this one: /tmp/disk ends in a letter, so 1 and 2
  // are appended directly, without the p that a name like nvme0n1 gets.
  running_service& s = start({"--root-device=/tmp/disk", "--crypt-name=vault",
                              "--notify-command=true"});
  ASSERT_TRUE(s.wait_until_listening());
  std::string log = s.log();
  const char* lines[] = {
      "Starting vessmark-api",
      "root_device: /tmp/disk",
      "info_partition_device: /tmp/disk1",
      "data_partition_device: /tmp/disk2",
      "mapped_device_name: vault",
      "mapped_device_path: /dev/mapper/vault",
      "notify_command: true",
      "Start framework on port 8000",
      "Waiting for fifo signal to quit",
  };
  // Each search begins where the previous line was found, so a line logged too early is missed and
  // fails. Other output may stand between the lines.
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("tmp_data_location"), std::string::npos);
}

TEST_F(Lifecycle, AnyWriterOnTheFifoEndsTheServiceWithStatusZero) {
  // The second writer opens and closes the FIFO without sending a byte, so the end must not depend
  // on what is written.
  for (const char* writer : {"printf stop > /tmp/vessmark-api-stop", ": > /tmp/vessmark-api-stop"}) {
    running_service& s = start();
    ASSERT_TRUE(s.wait_until_listening());
    struct stat st;
    ASSERT_EQ(stat("/tmp/vessmark-api-stop", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nobody has written yet: the service goes on serving.
    ASSERT_TRUE(s.still_serving_after(past_stop_delay_ms)) << writer << "\n" << s.log();
    ASSERT_EQ(run_shell(writer), 0);
    std::optional<service_end> end = s.wait_for_end();
    ASSERT_TRUE(end);
    // A normal exit, unlike a self-destruct, which ends the service with SIGINT.
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->status, 0);
    EXPECT_NE(s.log().find("End framework"), std::string::npos);
    EXPECT_EQ(s.log().find("rebooting..."), std::string::npos);
    EXPECT_EQ(sanitizer_report(s.log()), "");
    // The FIFO is left for the next run and reused by it.
    ASSERT_EQ(stat("/tmp/vessmark-api-stop", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // SetUp's unlink runs once per test, not per round, so the second writer's service starts with
    // the first one's FIFO still in place.
    service.reset();
  }
}

TEST_F(Lifecycle, AStaleFileAtTheFifoPathIsReplaced) {
  // Reading a regular file does not wait for a writer: a service that took this one for its FIFO
  // would stop at once, which the check after the stop delay would show.
  write_text_file("/tmp/vessmark-api-stop", "left over\n");
  running_service& s = start();
  ASSERT_TRUE(s.wait_until_listening());
  ASSERT_TRUE(s.still_serving_after(past_stop_delay_ms)) << s.log();
  struct stat st;
  ASSERT_EQ(stat("/tmp/vessmark-api-stop", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(http_request("GET", api("/x")).status, 404);
  // The new FIFO is the one the service waits on.
  ASSERT_EQ(run_shell("printf stop > /tmp/vessmark-api-stop"), 0);
  std::optional<service_end> end = s.wait_for_end();
  ASSERT_TRUE(end) << s.log();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
}

TEST_F(Lifecycle, ATakenPortIsAFailedStart) {
  // A first service holds the port; the second cannot start.
  running_service first(service_binary(), plain_args, "/tmp/first.log");
  // Without this wait the second service could win the port and the roles would be swapped.
  ASSERT_TRUE(first.wait_until_listening());
  running_service& second = start();
  std::optional<service_end> end = second.wait_for_end();
  ASSERT_TRUE(end) << second.log();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 1);
  std::string log = second.log();
  EXPECT_NE(log.find("Error starting framework"), std::string::npos) << log;
  EXPECT_NE(log.find("End framework"), std::string::npos);
}

TEST_F(Lifecycle, MissingOptionsEndWithStatusOne) {
  running_service& s = start({"--crypt-name=x"});
  std::optional<service_end> end = s.wait_for_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 1);
  EXPECT_NE(s.log().find("Required option --root-device missing."), std::string::npos);
  // The missing option has to be noticed before the first start-up line is logged.
  EXPECT_EQ(s.log().find("Starting vessmark-api"), std::string::npos);
}

TEST_F(Lifecycle, UnreadableTlsFilesEndWithStatusOne) {
  write_text_file("/tmp/empty.pem", "");
  struct row {
    std::vector<std::string> args;
    const char* message;
  };
  // Both rows fail on the key, which comes first after -secure: one file is absent, the other can
  // be opened but is empty.
  const row rows[] = {
      {{"-secure", "/tmp/missing-key.pem", "/tmp/missing-cert.pem"}, "Could not read TLS key file"},
      {{"-secure", "/tmp/empty.pem", "/tmp/empty.pem"}, "Could not read TLS key file"},
  };
  for (const row& r : rows) {
    std::vector<std::string> args = r.args;
    // With the usual options added, the TLS files are the only thing left that can make the start
    // fail.
    args.insert(args.end(), plain_args.begin(), plain_args.end());
    running_service& s = start(args);
    std::optional<service_end> end = s.wait_for_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 1);
    EXPECT_NE(s.log().find(r.message), std::string::npos) << s.log();
    EXPECT_EQ(s.log().find("Start secure framework"), std::string::npos);
    service.reset();
  }
}

TEST_F(Lifecycle, AStopFifoThatCannotBeMadeEndsWithStatusOne) {
  // A directory with an entry is neither a FIFO nor removable.
  ASSERT_EQ(run_shell("mkdir -p /tmp/vessmark-api-stop/in-the-way"), 0);
  running_service& s = start();
  std::optional<service_end> end = s.wait_for_end();
  // EXPECT rather than ASSERT, so that a failure still reaches the rm below; a directory left at
  // this path would get in the way of the tests that follow.
  EXPECT_TRUE(end && end->status == 1) << s.log();
  EXPECT_NE(s.log().find("ERROR: Could not create stop fifo /tmp/vessmark-api-stop"),
            std::string::npos)
      << s.log();
  EXPECT_EQ(s.log().find("Start framework"), std::string::npos);
  EXPECT_EQ(run_shell("rm -r /tmp/vessmark-api-stop"), 0);
}

TEST_F(Lifecycle, TlsStartServesHttps) {
  ASSERT_EQ(run_shell("command -v openssl > /dev/null"), 0) << "openssl missing (scripts/packages.txt)";
  // -nodes leaves the key without a passphrase, so the service can read it unattended.
  ASSERT_EQ(run_shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
                      "-keyout /tmp/key.pem -out /tmp/cert.pem 2>/dev/null"),
            0);
  std::vector<std::string> args = {"-secure", "/tmp/key.pem", "/tmp/cert.pem"};
  args.insert(args.end(), plain_args.begin(), plain_args.end());
  running_service& s = start(args);
  ASSERT_TRUE(s.wait_until_listening()) << s.log();
  EXPECT_NE(s.log().find("Start secure framework on port 8000"), std::string::npos);
  // -k accepts the self-signed certificate. The pipeline's status is grep's, and -x wants the
  // whole line to match, so 0 means that exactly this answer came through TLS.
  EXPECT_EQ(run_shell("curl -sk https://127.0.0.1:8000/vessmark/v0/x | grep -qx 'Unknown endpoint'"), 0);
}

}  // namespace
