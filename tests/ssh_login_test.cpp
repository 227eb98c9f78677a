// Hostile key texts sent to the real service, then a real login with the
// store it produced, against a real dropbear started without -c (so the
// forced command in the store is all that stands between a key and a root
// shell). No body may ever give a login that runs anything but the forced
// command.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "containers.h"

namespace {

const std::string store = "/root/.ssh/authorized_keys";
const std::string prefix = "command=\"cd / && /usr/bin/vessmark-client\"";
const std::string work = "/tmp/login";
const std::string pwned = work + "/pwned";        // made only by the attacker's command
const std::string forced_log = work + "/forced";  // one line per run of the forced command
const std::string attack = "touch " + pwned + "; echo PWNED";

std::string key_body(const std::string& key) {
  json_holder body(json_pack("{s:s%}", "ssh-key", key.data(), key.size()));
  return text_holder(json_dumps(body.get(), 0)).get();
}

class SshLogin : public ServiceCases {
 protected:
  void SetUp() override {
    ServiceCases::SetUp();
    for (const char* tool : {"/usr/sbin/dropbear", "/usr/bin/dropbearkey", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    umount("/root/.ssh");
    run_or_fail("rm -rf /root/.ssh " + work + " && mkdir -m 0700 /root/.ssh && mkdir -p " + work +
                "/up " + work + "/work");
    // The forced command's program, visible only in this mount namespace:
    // it records that it ran, and what the login asked for.
    ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0,
                    ("lowerdir=/usr/bin,upperdir=" + work + "/up,workdir=" + work + "/work").c_str()),
              0)
        << strerror(errno);
    overlaid = true;
    write_text_file("/usr/bin/vessmark-client",
                    "#!/bin/sh\necho \"FORCED $SSH_ORIGINAL_COMMAND\" >> " + forced_log + "\necho FORCED\n");
    chmod("/usr/bin/vessmark-client", 0755);
    run_or_fail("ssh-keygen -q -t ed25519 -N '' -C operator -f " + work + "/id");
    public_key = read_text_file(work + "/id.pub");
    while (!public_key.empty() && public_key.back() == '\n') public_key.pop_back();
    run_or_fail("dropbearkey -t ed25519 -f " + work + "/host_key >/dev/null 2>&1");
    // The paths made before the fork: the child of a threaded process may
    // not allocate before it execs.
    const std::string log_path = work + "/dropbear.log", host_key = work + "/host_key";
    dropbear = fork();
    if (dropbear == 0) {
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(log, 1);
      dup2(log, 2);
      // No -c: only the store's own options decide what a login runs.
      execl("/usr/sbin/dropbear", "dropbear", "-F", "-E", "-s", "-p", "127.0.0.1:2222", "-r",
            host_key.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(dropbear, 0);
    for (int i = 0; i < 100 && run_shell("ss -Hltn 'sport = :2222' | grep -q 2222") != 0; ++i) {
      usleep(50 * 1000);
    }
    start();
  }
  void TearDown() override {
    ServiceCases::TearDown();
    if (dropbear > 0) {
      kill(dropbear, SIGTERM);
      waitpid(dropbear, nullptr, 0);
    }
    if (overlaid) umount2("/usr/bin", MNT_DETACH);
    umount("/root/.ssh");
  }
  // A login with the operator's key that asks to run the attacker's
  // command; its output, and whether it got in at all.
  struct login_result {
    bool logged_in;
    std::string output;
  };
  login_result log_in() {
    std::string output = shell_output(
        "timeout 20 ssh -p 2222 -i " + work + "/id -o BatchMode=yes -o IdentitiesOnly=yes"
        " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
        " -o ConnectTimeout=10 root@127.0.0.1 " + shell_quote(attack) +
        " </dev/null 2>&1; echo \"exit $?\"");
    return {output.find("exit 255") == std::string::npos, output};
  }
  // What a login after writing `store_text` ran: never the attacker's command.
  void expect_only_forced_command(const std::string& what) {
    unlink(pwned.c_str());
    unlink(forced_log.c_str());
    login_result login = log_in();
    SCOPED_TRACE(what + "\nstore: " + testing::PrintToString(read_text_file(store)) +
                 "\nlogin: " + login.output);
    struct stat st;
    EXPECT_NE(stat(pwned.c_str(), &st), 0) << "the attacker's command ran";
    EXPECT_EQ(login.output.find("PWNED"), std::string::npos);
    if (login.logged_in) {
      EXPECT_EQ(read_text_file(forced_log), "FORCED " + attack + "\n");
    }
  }
  bool overlaid = false;
  pid_t dropbear = -1;
  std::string public_key;
};

TEST_F(SshLogin, NoKeyBodyGivesALoginThatRunsAnythingButTheForcedCommand) {
  const std::string& k = public_key;
  const std::string bodies[] = {
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4 x\r" + k,
      "x\r" + k,
      k + "\r",
      "\r" + k,
      k + "\rssh-ed25519 AAAA",
      "x\x0b" + k,
      "x\x0c" + k,
      "x\x1b" + k,
      "x\x7f" + k,
      "x\t" + k,
      "x\n" + k,
      "x\n\r" + k,
      k + "\n",
      prefix + "\r" + k,
      prefix + " \r" + k,
      // Options of its own: only the forced command may decide what runs.
      "command=\"" + attack + "\" " + k,
      "no-pty,command=\"" + attack + "\" " + k,
      prefix + ",command=\"" + attack + "\" " + k,
      prefix + ",no-pty " + k,
      prefix.substr(0, prefix.size() - 1) + "; " + attack + "\" " + k,
      prefix + " " + k,
      k,
  };
  for (const std::string& body : bodies) {
    for (const char* method : {"POST", "PUT"}) {
      std::string what = std::string(method) + " " + testing::PrintToString(body);
      write_text_file(store, "ssh-ed25519 AAAA placeholder\n");
      chmod(store.c_str(), 0600);
      http_answer a = http_request(method, api(std::string(method) == "POST" ? "/ssh/keys" : "/ssh/keys/1"),
                                   key_body(body), true);
      EXPECT_TRUE(a.status == 200 || a.status == 400) << what << " " << a.body;
      expect_only_forced_command(what);
    }
  }
}

// The harness sees both outcomes: the service's own key line logs in and
// runs the forced command, and a line without it would run the attacker's.
TEST_F(SshLogin, TheHarnessTellsAForcedLoginFromAShell) {
  ASSERT_EQ(http_request("POST", api("/ssh/keys"), key_body(public_key), true).status, 200);
  unlink(forced_log.c_str());
  login_result login = log_in();
  EXPECT_TRUE(login.logged_in) << login.output << read_text_file(work + "/dropbear.log");
  EXPECT_EQ(read_text_file(forced_log), "FORCED " + attack + "\n");

  write_text_file(store, public_key + "\n");
  chmod(store.c_str(), 0600);
  login = log_in();
  struct stat st;
  EXPECT_EQ(stat(pwned.c_str(), &st), 0) << login.output;
  EXPECT_NE(login.output.find("PWNED"), std::string::npos);
}

}  // namespace
