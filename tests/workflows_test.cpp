// Unlock, in-place encryption and in-place decryption against the real
// binary, on real LUKS1 images and xfs loop devices: every answer that this
// machine can give without device-mapper. A test here must never let an
// encryption run the real partprobe after its repartition: only refusals
// and failures before it, or a stand-in partprobe that fails (the real
// sgdisk runs on an image in /tmp before the disk is rewritten). Activation, and with
// it the answer to a wrong passphrase (libcryptsetup asks device-mapper
// about the name before it tries a key slot), the conversions themselves
// and the restart that ends them run in the VM tests
// (tests/vm/workflows_*.sh).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_harness.h"
#include "common/backup_archive.h"
#include "containers.h"
#include "faults.h"
#include "service/config.h"
#include "service/conversion/block_copy.h"
#include "service/conversion/decryption.h"
#include "service/conversion/encryption.h"
#include "service/conversion/memory_store.h"
#include "service/conversion/tree_copy.h"
#include "service/conversion/workflow.h"
#include "service/disk/mounts.h"

namespace {

const std::string root = "/tmp/t/disk";
const std::string data = "/tmp/t/disk2";
const std::string root_image = "/tmp/t/root.img";
const std::string memory_copy = "/tmp/vault";
// The copies of the root filesystem run GNU cp by the path the initramfs
// hook installs it at; a private overlay over /usr/lib holds it here.
const std::string tree_copy = "/usr/lib/vessmark/cp";
const std::vector<std::string> encryption_tools = {tree_copy, "sgdisk", "partprobe", "mkfs",
                                                   "mkfs.xfs", "mkdir", "cp", "xfs_db"};
const std::vector<std::string> decryption_tools = {tree_copy, "sgdisk", "mkfs", "mkfs.xfs"};
const std::string with_authorized_keys =
    "mkdir -p root/.ssh && echo 'ssh-ed25519 AAAA root@disk' > root/.ssh/authorized_keys";

std::string password_body(const std::string& password) {
  return R"({"password": ")" + password + R"("})";
}

void expect_answer(const http_answer& a, long status, const std::string& json) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_TRUE(json_equal(a.json().get(), json_of(json).get())) << a.body << " is not " << json;
}

// Each of `lines` is in `written`, in this order.
void expect_in_order(const std::string& written, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    at = written.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << written;
    if (at == std::string::npos) return;
  }
}

std::string error_json(const std::string& text) { return R"({"error": ")" + text + R"("})"; }

std::string digest(const std::string& path) { return shell_output("sha256sum < " + path); }

// What is on a disk as a whole: its type and UUID, and no partition table.
std::string layout(const std::string& path) {
  return shell_output("blkid -p -o export " + path + " | grep -E '^(TYPE|UUID|PTTYPE)='");
}

class Workflows : public ServiceCases {
 protected:
  void SetUp() override {
    ServiceCases::SetUp();
    // The initrd's login material, which encryption copies to the info
    // partition; /etc/dropbear is made in a copy of /etc that only this
    // sandbox sees.
    write_text_file("/root/.ssh/authorized_keys", "ssh-ed25519 AAAA operator@initrd\n");
    etc_copy = mount_by("cp -a /etc /tmp/t/etc && mount --bind /tmp/t/etc /etc", "/etc");
    ASSERT_FALSE(etc_copy.at.empty()) << "cannot bind a private copy of /etc";
    // GNU cp at the path the service runs it by, in an overlay of /usr/lib
    // that only this sandbox sees.
    lib_overlay = mount_by("mkdir -p /tmp/t/lib-upper/vessmark /tmp/t/lib-work && cp \"$(command -v cp)\" "
                           "/tmp/t/lib-upper/vessmark/cp && cp \"$(command -v tar)\" "
                           "/tmp/t/lib-upper/vessmark/tar && mount -t overlay overlay -o lowerdir=/usr/lib,"
                           "upperdir=/tmp/t/lib-upper,workdir=/tmp/t/lib-work /usr/lib",
                           "/usr/lib");
    ASSERT_FALSE(lib_overlay.at.empty()) << "cannot overlay /usr/lib";
    run_or_fail("mkdir -p /etc/dropbear && echo key > /etc/dropbear/dropbear_ed25519_host_key");
    run_or_fail("rm -rf " + memory_copy);
    // No archive waits for a restore, as after a restart.
    run_or_fail("rm -f /tmp/vessmark-restore.tar*");
  }
  void TearDown() override {
    ServiceCases::TearDown();
    loop.reset();
    lib_overlay.release();
    etc_copy.release();
    unlink("/root/.ssh/authorized_keys");
  }

  // The root device: a loop device over an xfs image of `size` whose tree
  // `fill` makes (a shell command run at its top), with `allocated` bytes
  // in "/allocated" that are allocated, not written.
  void make_root(const std::string& fill, uint64_t allocated = 0,
                 const std::string& size = "300M") {
    loop.reset();
    make_small_xfs(root_image, size);
    loop.emplace(root_image);
    ASSERT_FALSE(loop->path.empty());
    std::string command = "mkdir -p /tmp/t/fill && mount " + loop->path + " /tmp/t/fill && (cd /tmp/t/fill && " + fill + ")";
    if (allocated > 0) command += " && fallocate -l " + std::to_string(allocated) + " /tmp/t/fill/allocated";
    run_or_fail(command + " && umount /tmp/t/fill");
    make_device_node(loop->path, root);
  }

  // Starts the service with a PATH that has every tool but `missing`, and
  // GNU cp at its path unless it is `missing`. Each of `scripts` (a tool's
  // name, or GNU cp's path, and a shell script) takes that tool's place.
  running_service& start_without(const std::string& missing,
                                 const std::map<std::string, std::string>& scripts = {}) {
    run_or_fail("rm -rf /tmp/t/bin && mkdir /tmp/t/bin");
    run_or_fail("rm -f " + tree_copy + " && cp \"$(command -v cp)\" " + tree_copy);
    if (missing == tree_copy) run_or_fail("rm " + tree_copy);
    std::vector<std::string> programs = {"unshare", "sh"};
    programs.insert(programs.end(), encryption_tools.begin(), encryption_tools.end());
    for (const std::string& program : programs) {
      if (program != missing && program != tree_copy && scripts.count(program) == 0) {
        run_or_fail("ln -s \"$(command -v " + program + ")\" /tmp/t/bin/");
      }
    }
    for (const auto& [program, script] : scripts) {
      std::string path = program == tree_copy ? tree_copy : "/tmp/t/bin/" + program;
      run_or_fail("rm -f " + path);
      write_text_file(path, "#!/bin/sh\n" + script + "\n");
      run_or_fail("chmod 0755 " + path);
    }
    std::string path = getenv("PATH");
    setenv("PATH", "/tmp/t/bin", 1);
    running_service& s = start();
    setenv("PATH", path.c_str(), 1);
    return s;
  }

  // After a conversion that failed before it rewrote the disk, nothing of
  // it is left: no mount, no copy in memory (nor the memory it took, which
  // held at least its filesystem's log). The service serves on, and its
  // status is the disk's own again, at once.
  void expect_left_as_before(uint64_t tmp_used_before) {
    for (const char* point : {"/tmp/mnt-plain", "/tmp/mnt-info", "/tmp/mnt-data", "/tmp/vault"}) {
      EXPECT_FALSE(mounted(point)) << point;
    }
    EXPECT_FALSE(path_exists(memory_copy.c_str()));
    EXPECT_LT(filesystem_usage("/tmp"), tmp_used_before + (uint64_t{1} << 20));
    EXPECT_FALSE(boot_script_sees_a_conversion());
    http_answer status = http_request("GET", api("/encryption"));
    EXPECT_EQ(status.status, 200) << status.body;
    json_holder answer = status.json();
    EXPECT_TRUE(json_is_false(json_object_get(answer.get(), "encrypted"))) << status.body;
    EXPECT_EQ(json_object_get(answer.get(), "conversion"), nullptr) << status.body;
    EXPECT_FALSE(service->wait_for_end(0));
  }

  bool mounted(const std::string& point) { return mounted_at(service->namespace_pid(), point); }

  // `path` as the service sees it: the copy in memory is mounted in its
  // mount namespace only.
  std::string in_service(const std::string& path) {
    return "/proc/" + std::to_string(service->namespace_pid()) + "/root" + path;
  }

  // Whether the boot script counts a conversion as started (which holds
  // the boot of a plain disk), asked in the service's mount namespace with
  // the script's own function, run by busybox's sh as in the initrd.
  bool boot_script_sees_a_conversion() {
    const std::string script = VESSMARK_SOURCE_DIR "/initramfs/scripts/local-top/vessmark";
    std::string functions = shell_output("sed -n -e '/^[a-z]*_mount=/p' -e '/^is_mounted() {/,/^}/p' "
                                         "-e '/^conversion_started() {/,/^}/p' " + script);
    EXPECT_NE(functions.find("conversion_started"), std::string::npos);
    return run_shell("nsenter -t " + std::to_string(service->namespace_pid()) +
                     " -m -p busybox sh -c " +
                     shell_quote("vessmark_name=vault\n" + functions + "\nconversion_started")) == 0;
  }

  test_mount etc_copy;
  test_mount lib_overlay;
  std::optional<loop_device> loop;
};

TEST_F(Workflows, AMissingPasswordIsAnsweredBeforeAnythingElse) {
  // A disk that each workflow would otherwise go on with.
  make_root(with_authorized_keys);
  const std::pair<std::string, bool> bodies[] = {
      {"", false}, {"not json", true}, {"[\"password\"]", true},
      {R"({"password": 5})", true}, {R"({"passphrase": "x"})", true},
  };
  running_service& s = start();
  for (const char* endpoint : {"/encryption/unlock", "/encryption/init", "/encryption/remove"}) {
    for (const auto& [body, send] : bodies) {
      std::string written;
      http_answer a = request("POST", api(endpoint), written, body, send);
      expect_answer(a, 400, error_json("missing password"));
      EXPECT_EQ(written, "") << endpoint << " " << body;
    }
  }
  EXPECT_FALSE(mounted("/tmp/mnt-plain"));
  EXPECT_FALSE(s.wait_for_end(0));
}

// A data partition that is missing or holds no LUKS1 container: unlock
// fails, remove refuses; neither changes it or ends the service, so a
// second attempt gets the same answer.
TEST_F(Workflows, UnlockAndRemoveAnswerADataPartitionWithoutLuks1) {
  struct row {
    const char* name;
    const char* endpoint;
    const char* data;  // "luks2", "zeros" or "": none
    long status;
    std::string error;
    std::vector<std::string> lines;  // in this order
    std::vector<std::string> absent;
  };
  const row rows[] = {
      {"unlock: no data partition", "/encryption/unlock", "", 500, "error during unlocking",
       {"ERROR: device does not exist: /tmp/t/disk2.", "ERROR: encryption_unlock failed with status 1"},
       {}},
      {"unlock: no LUKS header", "/encryption/unlock", "zeros", 500, "error during unlocking",
       {"ERROR: crypt_load() failed on device /tmp/t/disk2.",
        "ERROR: encryption_unlock failed with status -"},
       {}},
      {"unlock: a LUKS2 header", "/encryption/unlock", "luks2", 500, "error during unlocking",
       {"ERROR: crypt_load() failed on device /tmp/t/disk2.",
        "ERROR: encryption_unlock failed with status -"},
       {}},
      // No root disk either: the answer names what is missing.
      {"remove: no data partition", "/encryption/remove", "", 400, "not encrypted",
       {"ERROR: not encrypted: the disk /tmp/t/disk does not exist"}, {"unlocking"}},
      {"remove: no LUKS header", "/encryption/remove", "zeros", 400, "not encrypted",
       {"ERROR: not encrypted: the disk /tmp/t/disk does not exist"}, {"unlocking"}},
      {"remove: a LUKS2 header", "/encryption/remove", "luks2", 400, "not encrypted",
       {"ERROR: not encrypted: the disk /tmp/t/disk does not exist"}, {"unlocking"}},
  };
  const std::string no_disk = R"({"error": "not encrypted",
                                  "detail": "the disk /tmp/t/disk does not exist"})";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + data);
    std::string kind = r.data;
    if (kind == "luks2") make_luks2(data);
    if (kind == "zeros") run_or_fail("truncate -s 4M " + data);
    std::string before = kind.empty() ? "" : digest(data);
    running_service& s = start();
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string written;
      http_answer a = request("POST", api(r.endpoint), written, password_body("x"), true);
      expect_answer(a, r.status, r.status == 400 ? no_disk : error_json(r.error));
      expect_in_order(written, r.lines);
      for (const std::string& text : r.absent) EXPECT_EQ(written.find(text), std::string::npos) << text;
    }
    EXPECT_FALSE(mounted("/tmp/mnt-data"));
    EXPECT_FALSE(s.wait_for_end(0));
    EXPECT_EQ(s.log().find("Stopping vessmark-api server..."), std::string::npos);
    if (!kind.empty()) {
      EXPECT_EQ(digest(data), before);
    }
    stop();
  }
}

// Whatever can be told without touching the disk is told before it: the
// root image stays byte for byte as it was, nothing is mounted, and
// nothing is copied into memory.
TEST_F(Workflows, RefusalsBeforeTheDiskIsTouched) {
  struct row {
    std::string name;
    std::string endpoint;
    std::string setup;    // shell command before the start
    std::string missing;  // a tool left off PATH, or ""
    long status;
    std::string error;
    std::string line;  // "": the handler writes nothing
  };
  std::vector<row> rows = {
      {"partition 1 exists", "/encryption/init", "touch /tmp/t/disk1", "", 500, "already encrypted", ""},
      {"partition 1 is anything", "/encryption/init", "mkdir /tmp/t/disk1", "", 500,
       "already encrypted", ""},
      {"no authorized_keys in the initrd", "/encryption/init", "rm /root/.ssh/authorized_keys", "",
       500, "authorized_keys not found in initrd",
       "ERROR: authorized_keys not found in initrd at /root/.ssh/authorized_keys"},
      {"no /etc/dropbear", "/encryption/init", "rm -r /etc/dropbear", "", 500,
       "dropbear ssh host keys not found in initrd",
       "ERROR: no dropbear ssh host keys to copy in /etc/dropbear"},
      {"an empty /etc/dropbear", "/encryption/init", "rm /etc/dropbear/*", "", 500,
       "dropbear ssh host keys not found in initrd", "ERROR: no dropbear ssh host keys"},
      {"only hidden files, which the glob leaves out", "/encryption/init",
       "mv /etc/dropbear/dropbear_ed25519_host_key /etc/dropbear/.hidden", "", 500,
       "dropbear ssh host keys not found in initrd", "ERROR: no dropbear ssh host keys"},
      {"a directory, which cp does not copy", "/encryption/init", "mkdir /etc/dropbear/old", "",
       500, "dropbear ssh host keys not found in initrd", "ERROR: no dropbear ssh host keys"},
      {"a dangling link", "/encryption/init", "ln -s /nowhere /etc/dropbear/link", "", 500,
       "dropbear ssh host keys not found in initrd", "ERROR: no dropbear ssh host keys"},
  };
  for (const std::string& tool : encryption_tools) {
    rows.push_back({"init without " + tool, "/encryption/init", "", tool, 500,
                    "required tool not found: " + tool, "ERROR: required tool not found: " + tool});
  }
  for (const std::string& tool : decryption_tools) {
    rows.push_back({"remove without " + tool, "/encryption/remove", "", tool, 500,
                    "required tool not found: " + tool, "ERROR: required tool not found: " + tool});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -rf /tmp/t/disk1 && rm -rf /etc/dropbear && mkdir /etc/dropbear"
                " && echo key > /etc/dropbear/dropbear_ed25519_host_key");
    write_text_file("/root/.ssh/authorized_keys", "ssh-ed25519 AAAA operator@initrd\n");
    make_root(with_authorized_keys, 0, "64M");
    // A disk each workflow would go on with: plain for init, encrypted for remove.
    run_or_fail("rm -f " + data);
    if (r.endpoint == "/encryption/remove") make_luks1(data, {{0, "passphrase 0"}});
    if (!r.setup.empty()) run_or_fail(r.setup);
    std::string root_before = digest(root_image), data_before = digest(data);

    running_service& s = r.missing.empty() ? start() : start_without(r.missing);
    std::string written;
    http_answer a = request("POST", api(r.endpoint), written, password_body("passphrase 0"), true);
    expect_answer(a, r.status, error_json(r.error));
    if (r.line.empty()) {
      EXPECT_EQ(written, "");
    } else {
      EXPECT_NE(written.find(r.line), std::string::npos) << written;
    }
    EXPECT_EQ(written.find("unlocking encrypted device"), std::string::npos) << written;
    EXPECT_FALSE(mounted("/tmp/mnt-plain"));
    EXPECT_FALSE(s.wait_for_end(0));
    stop();
    EXPECT_EQ(digest(root_image), root_before);
    EXPECT_EQ(digest(data), data_before);
    EXPECT_FALSE(path_exists(memory_copy.c_str()));
  }
}

// The root filesystem is measured before it is copied: too large for
// memory, or too full for the encrypted layout's data partition, it is
// refused and unmounted again; the disk keeps its one filesystem and no
// partition table.
TEST_F(Workflows, RootsThatCannotBeConvertedAreRefusedAfterMeasuring) {
  const uint64_t gib = uint64_t{1} << 30, mib = uint64_t{1} << 20;
  // A root too full for its disk's data partition, with an eighth of the
  // memory the service is given, so that it fits there; the disk only as
  // large as the encrypted layout's fixed parts need.
  free_memory = gib;
  const uint64_t too_full = std::min(64 * mib, free_memory / 8 / mib * mib);
  const uint64_t small_disk = too_full + 128 * mib;
  ASSERT_LT(encrypted_root_limit(small_disk, 0), too_full) << "the case no longer refuses the fit";
  struct row {
    const char* name;
    std::string size;
    uint64_t allocated;
    std::string error;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  };
  const row rows[] = {
      {"more than nine tenths of free memory", std::to_string(2 * free_memory + 4 * gib), free_memory,
       "device too large",
       {"DEBUG: file system usage: ", "DEBUG: the copy in memory takes up to ",
        "DEBUG: projected memory usage: "},
       {"ERROR", "root filesystem usage"}},
      {"fits in memory, not into the data partition", std::to_string(small_disk), too_full,
       "root filesystem does not fit into the encrypted data partition",
       {"DEBUG: projected memory usage: ", "DEBUG: root filesystem usage ",
        "ERROR: root filesystem does not fit into the encrypted data partition: "},
       {"copying"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    make_root(with_authorized_keys, r.allocated, r.size);
    std::string before = layout(root_image);
    ASSERT_NE(before.find("TYPE=xfs"), std::string::npos) << before;
    start();
    uint64_t tmp_used = filesystem_usage("/tmp");
    std::string written;
    http_answer a = request("POST", api("/encryption/init"), written, password_body("p"), true);
    expect_answer(a, 500, error_json(r.error));
    expect_in_order(written, r.lines);
    for (const std::string& text : r.absent) EXPECT_EQ(written.find(text), std::string::npos) << text;
    expect_in_order(written, {"DEBUG: undoing: unmounting /tmp/mnt-plain"});
    expect_left_as_before(tmp_used);
    stop();
    EXPECT_EQ(layout(root_image), before);
  }
}

// What the encrypted system would find at /root/.ssh/authorized_keys: only
// a regular file counts, a link resolved inside the tree, never in the initrd.
TEST_F(Workflows, ARootWithoutAuthorizedKeysIsRefusedBeforeTheRepartition) {
  const std::string tree = "echo 'the only copy' > marker && ln marker marker-link && mkdir -p root/.ssh";
  struct row {
    const char* name;
    std::string fill;
  };
  const row rows[] = {
      {"none", tree},
      {"a link to the initrd's own file", tree + " && ln -s /root/.ssh/authorized_keys root/.ssh/"},
      {"a link out of the tree", tree + " && ln -s ../../../../root/.ssh/authorized_keys root/.ssh/"},
      {"a FIFO", tree + " && mkfifo root/.ssh/authorized_keys"},
      {"a directory", tree + " && mkdir root/.ssh/authorized_keys"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -rf " + memory_copy);
    make_root(r.fill);
    std::string before = layout(root_image);
    start();
    uint64_t tmp_used = filesystem_usage("/tmp");
    std::string written;
    http_answer a = request("POST", api("/encryption/init"), written, password_body("p"), true);
    expect_answer(a, 500, error_json("authorized_keys not found on root device"));
    const std::vector<std::string> lines = {
        "DEBUG: root filesystem usage ",
        "DEBUG: copying existing root device contents to memory",
        "DEBUG: unmounting unencrypted device at /tmp/mnt-plain",
        "ERROR: authorized_keys not found on root device at /tmp/vault/root/.ssh/authorized_keys",
        // Last first: the copy in memory, then the root's mount (gone already).
        "DEBUG: undoing: releasing the copy in memory at /tmp/vault",
        "DEBUG: undoing: unmounting /tmp/mnt-plain",
    };
    expect_in_order(written, lines);
    EXPECT_EQ(written.find("repartitioning"), std::string::npos) << written;
    EXPECT_EQ(written.find("undoing failed"), std::string::npos) << written;
    // The copy in memory is freed: the disk holds everything.
    expect_left_as_before(tmp_used);
    stop();
    EXPECT_EQ(layout(root_image), before);
    run_or_fail("mount -o ro " + loop->path + " /tmp/t/fill");
    EXPECT_EQ(read_text_file("/tmp/t/fill/marker"), "the only copy\n");
    run_or_fail("umount /tmp/t/fill");
  }
}

// The first step that rewrites the disk (the partition table made before
// it written) comes right after the mark; a failure of partprobe right
// after it leaves the copy in memory the only complete one. Status says so
// until the service ends, no other conversion starts over it, and the
// client's `boot` refuses to go on, --yes or not.
TEST_F(Workflows, AFailureAfterTheFirstRewriteKeepsTheCopyInMemoryShown) {
  make_root(with_authorized_keys + " && echo 'the only copy' > marker");
  running_service& s = start_without("", {{"partprobe", "exit 3"}});
  std::string written;
  http_answer a = request("POST", api("/encryption/init"), written, password_body("p"), true);
  expect_answer(a, 500, error_json("partprobe failed"));
  expect_in_order(written, {"DEBUG: preparing the new partition table and the container's header",
                            "DEBUG: checking the passphrase against the new container's key slot",
                            "DEBUG: marking the disk: an encryption is in progress",
                            "DEBUG: repartitioning device /tmp/t/disk",
                            "DEBUG: running partprobe",
                            "ERROR: partprobe failed: return code 768"});
  EXPECT_EQ(written.find("waiting for the partition devices"), std::string::npos) << written;
  EXPECT_EQ(read_text_file(in_service(memory_copy + "/marker")), "the only copy\n");

  http_answer status = http_request("GET", api("/encryption"));
  ASSERT_EQ(status.status, 200) << status.body;
  json_holder answer = status.json();
  json_t* conversion = json_object_get(answer.get(), "conversion");
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "failed")), "partprobe failed")
      << status.body;
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "copy-in-memory")),
               memory_copy.c_str()) << status.body;
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "step")), "running partprobe")
      << status.body;

  for (const std::vector<std::string>& boot : {std::vector<std::string>{"boot"},
                                               std::vector<std::string>{"boot", "--yes"}}) {
    client_run run = run_client(boot);
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("the encryption failed after the disk was rewritten, and the only "
                           "complete copy of the disk's files is in memory at /tmp/vault"),
              std::string::npos)
        << run.err;
  }
  // Refused before anything runs, whichever of the two reasons it names.
  http_answer again = request("POST", api("/encryption/init"), written, password_body("p"), true);
  EXPECT_EQ(again.status, 500) << again.body;
  EXPECT_EQ(written.find("DEBUG: copying"), std::string::npos) << written;
  EXPECT_EQ(read_text_file(in_service(memory_copy + "/marker")), "the only copy\n");
  EXPECT_TRUE(s.still_serving_after(0));
}

// A root that a power cut left with changes only in its log: status looks
// without replaying it; init lets the kernel replay it before the copy,
// which then holds what the log held.
TEST_F(Workflows, AnUncleanRootIsReplayedBeforeItIsCopiedAndOnlyThen) {
  make_root("mkdir -p root/.ssh && echo 'from the log' > marker && xfs_io -c fsync marker"
            " && xfs_io -x -c shutdown /tmp/t/fill");
  const std::string log_clean = "xfs_repair -n " + root_image + " > /dev/null 2>&1";
  ASSERT_NE(run_shell(log_clean), 0) << "the log holds nothing to replay";
  // The copy's marker, taken out of the copy in memory before the failure
  // frees it (cp's arguments end with the source and the target).
  const std::string real_cp = shell_output("command -v cp | tr -d '\\n'");
  start_without("", {{tree_copy, "PATH=/usr/bin:/bin\nfor target; do :; done\n" + real_cp +
                                     " \"$@\" && cat \"$target/marker\" >/tmp/t/copied"}});
  http_answer status = http_request("GET", api("/encryption"));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_NE(run_shell(log_clean), 0) << "status replayed the log";
  // Ends after the copy, at the missing authorized_keys.
  http_answer a = http_request("POST", api("/encryption/init"), password_body("p"), true);
  expect_answer(a, 500, error_json("authorized_keys not found on root device"));
  EXPECT_EQ(read_text_file("/tmp/t/copied"), "from the log\n");
  EXPECT_EQ(run_shell(log_clean), 0) << "init did not replay the log";
}

// Each step before the first rewrite of the disk, made to fail in turn (the
// measuring steps and the authorized_keys check have tests of their own):
// the answer names the step and, in its detail, why; the steps before it
// are undone, last first; the disk, the mounts and the memory are as they
// were, and the status is the disk's own again at once.
TEST_F(Workflows, AFailureBeforeTheFirstRewriteIsUndone) {
  const std::string real_cp = shell_output("command -v cp | tr -d '\\n'");
  const std::string copy = "exec " + real_cp + " \"$@\"";
  struct row {
    const char* name;
    std::string fill;   // the root's tree
    std::string setup;  // shell, before the start
    std::map<std::string, std::string> scripts;  // start_without's
    std::string error;
    std::string detail;  // what the answer's detail starts with; "": none
    std::vector<std::string> lines;  // in this order
    std::string cleanup = "";  // shell, before the status is asked
  };
  const row rows[] = {
      {"mounting the root", "", "rmdir /tmp/mnt-plain 2>/dev/null; touch /tmp/mnt-plain", {},
       "mounting root device failed",
       "cannot mount /tmp/t/disk at /tmp/mnt-plain: Not a directory",
       {"ERROR: mounting root device failed: return code -1"}, "rm /tmp/mnt-plain"},
      {"making the copy in memory", "", "", {{"mkfs", "echo 'mkfs: made to fail' >&2; exit 1"}},
       "creating the copy in memory failed", "mkfs.xfs on /dev/loop",
       {"DEBUG: creating a filesystem in memory for the copy",
        "ERROR: creating the copy in memory failed: mkfs.xfs on /dev/loop",
        "ERROR: creating the copy in memory failed: return code 256",
        "DEBUG: undoing: unmounting /tmp/mnt-plain"}},
      // What is at the mount point is never covered: it may be the only
      // copy of an earlier conversion.
      {"making the copy in memory: its place is taken", "", "mkdir -p /tmp/vault && touch /tmp/vault/kept",
       {}, "creating the copy in memory failed",
       "/tmp/vault is taken (by the copy in memory of an earlier conversion?)",
       {"ERROR: creating the copy in memory failed: return code -17",
        "DEBUG: undoing: unmounting /tmp/mnt-plain"},
       "test -e /tmp/vault/kept && rm -r /tmp/vault"},
      // cp's own words name the file; a control character in them is
      // escaped in the log and the answer.
      {"the copy: what cp cannot copy", "", "",
       {{tree_copy, "echo \"cp: cannot read 'etc/bad\033name': Input/output error\" >&2; "
                    "echo 'cp: a second line' >&2; exit 1"}},
       "copying root device contents into memory failed",
       "cp: cannot read 'etc/bad\\x1bname': Input/output error (and 1 more in the log)",
       {"ERROR: copying root device contents into memory failed: cp: cannot read "
        "'etc/bad\\x1bname': Input/output error",
        "ERROR: copying root device contents into memory failed: cp: a second line",
        "ERROR: copying root device contents into memory failed: return code 256",
        "DEBUG: undoing: releasing the copy in memory at /tmp/vault",
        "DEBUG: undoing: unmounting /tmp/mnt-plain"}},
      // An extent size hint cannot be given to a file that has data.
      {"the copy: a flag that cannot be kept",
       "mkdir srv && xfs_io -f -c 'extsize 1m' -c 'pwrite 0 8k' srv/hinted >/dev/null", "", {},
       "copying root device contents into memory failed",
       "file flags that cannot be kept: /srv/hinted (flags 0x800 not kept: Invalid argument; flag "
       "0x800 is an extent size hint (1048576 bytes), which xfs sets only on an empty file: "
       "clear it with xfs_io -c 'extsize 0' on the file (its data stays))",
       {"ERROR: copying root device contents into memory failed: file flags that cannot be kept: "
        "/srv/hinted",
        "DEBUG: undoing: releasing the copy in memory at /tmp/vault"}},
      // Only an open file takes flags, and a device node's copy cannot be
      // opened there (nodev).
      {"the copy: flags on a device node",
       "mknod dev-node c 1 3 && xfs_io -c 'chattr +i' dev-node", "", {},
       "copying root device contents into memory failed",
       "file flags that cannot be kept: /dev-node (immutable: cannot be set on a copy of such a file)",
       {"DEBUG: undoing: releasing the copy in memory at /tmp/vault"}},
      // Something keeps the old root busy past the copy: the undo detaches it.
      {"unmounting the root", "", "",
       {{tree_copy, "PATH=/usr/bin:/bin\n" + real_cp +
                        " \"$@\" || exit\n(cd /tmp/mnt-plain && touch /tmp/t/held && exec sleep 3)"
                        " </dev/null >/dev/null 2>&1 &\n"
                        "for i in $(seq 100); do [ -e /tmp/t/held ] && break; sleep 0.05; done"}},
       "unmounting unencrypted device failed",
       "cannot unmount /tmp/mnt-plain: Device or resource busy",
       {"ERROR: unmounting unencrypted device failed: return code -1",
        "DEBUG: undoing: releasing the copy in memory at /tmp/vault",
        "DEBUG: undoing: unmounting /tmp/mnt-plain"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Without authorized_keys: a step that does not fail as it should is
    // still stopped before the disk is rewritten.
    make_root("mkdir -p root/.ssh" + (r.fill.empty() ? "" : " && " + r.fill));
    if (!r.setup.empty()) run_or_fail(r.setup);
    std::string before = layout(root_image);
    std::map<std::string, std::string> scripts = r.scripts;
    if (scripts.count(tree_copy) == 0) scripts[tree_copy] = copy;
    start_without("", scripts);
    uint64_t tmp_used = filesystem_usage("/tmp");
    std::string written;
    http_answer a = request("POST", api("/encryption/init"), written, password_body("p"), true);
    EXPECT_EQ(a.status, 500) << a.body;
    json_holder answer = a.json();
    EXPECT_STREQ(json_string_value(json_object_get(answer.get(), "error")), r.error.c_str()) << a.body;
    const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
    EXPECT_EQ(std::string(detail ? detail : "").substr(0, r.detail.size()), r.detail) << a.body;
    expect_in_order(written, r.lines);
    for (const char* text : {"undoing failed", "marking the disk", "repartitioning"}) {
      EXPECT_EQ(written.find(text), std::string::npos) << text << "\n" << written;
    }
    if (!r.cleanup.empty()) run_or_fail(r.cleanup);
    expect_left_as_before(tmp_used);
    stop();
    EXPECT_EQ(layout(root_image), before);
  }
}

// The copy into memory and the copy back keep everything an xfs root holds
// (make-root-image.sh's tree: hard links, ACLs, user.*, trusted.* and
// security.* attributes, holes, device nodes, a FIFO, a socket, foreign
// owners, modes, nanosecond times, file flags, a project id and an extent
// size hint): each copy's manifest is the original's. The copy in memory
// is the service's own store (here a loop device: this machine lends no
// zram device), and releasing it leaves nothing behind.
TEST_F(Workflows, TheCopiesKeepEverythingAnXfsRootHolds) {
  const std::string manifest = VESSMARK_BINARY_DIR "/tools/vm/vm-manifest";
  run_or_fail(VESSMARK_SOURCE_DIR "/tools/vm/make-root-image.sh --output /tmp/t/tree.img --manifest "
              "/tmp/t/tree.manifest --manifest-bin " + manifest + " >/dev/null");
  const std::string original = read_text_file("/tmp/t/tree.manifest");
  for (const char* field : {" flags=0x8\n", " projid=42 ", " xattr:user.crtime_usec=", " type=s ",
                            " xattr:trusted.overlay.opaque=", " xattr:security.selinux="}) {
    EXPECT_NE(original.find(field), std::string::npos) << field;
  }
  // A file the copy back writes itself, with what a copy can drop.
  size_t helper = original.find("usr/sbin/large-helper type=f mode=6750 uid=1001 gid=1002 ");
  ASSERT_NE(helper, std::string::npos) << original;
  const std::string line = original.substr(helper, original.find('\n', helper) - helper);
  for (const char* field : {" sparse=1", " xattr:security.capability=", " xattr:system.posix_acl_access=",
                            " xattr:user.origin="}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
  loop_device source("/tmp/t/tree.img", "-r");
  make_xfs_image("/tmp/t/back.img", "700M");
  loop_device back("/tmp/t/back.img");
  run_or_fail("mkdir -p /tmp/t/source /tmp/t/back && mount -o ro " + source.path +
              " /tmp/t/source && mount " + back.path + " /tmp/t/back");
  config.tmp_data_location = memory_copy;
  memory_store store;
  std::string detail;
  ASSERT_EQ(create_memory_store(store, filesystem_usage("/tmp/t/source"), detail), 0) << detail;
  EXPECT_EQ(copy_tree("/tmp/t/source", memory_copy.c_str(), detail), 0) << detail;
  EXPECT_EQ(shell_output(manifest + " " + memory_copy), original);
  EXPECT_EQ(copy_tree(memory_copy.c_str(), "/tmp/t/back", detail), 0) << detail;
  EXPECT_EQ(shell_output(manifest + " /tmp/t/back"), original);
  run_or_fail("umount /tmp/t/source && umount /tmp/t/back");
  // The loop device's file in /tmp held at least the log that mkfs wrote.
  uint64_t with_store = filesystem_usage("/tmp");
  EXPECT_EQ(release_memory_store(store, detail), 0) << detail;
  EXPECT_FALSE(path_exists(memory_copy.c_str()));
  EXPECT_LT(filesystem_usage("/tmp") + (uint64_t{32} << 20), with_store);
}

// The flushes that make a copy durable, each of which must fail its step:
// the copy into memory (writes its store could not take show only there,
// before the disk is touched), the copy back's blocks and the superblock
// writes of the decryption's mark (the disk's cache: only once they are on
// the disk may the mark go), and the info partition's
// keys before the mark says it is made (umount tells no write error). The
// steps run in this process against roots on loop devices.
TEST_F(Workflows, AFlushThatFailsFailsItsStep) {
  make_root("echo a > a && mkdir d && echo b > d/b");
  make_small_xfs("/tmp/t/info.img", "64M");
  loop_device info("/tmp/t/info.img");
  ASSERT_FALSE(info.path.empty());
  config.root_device = root;
  config.info_partition_device = info.path;
  config.tmp_data_location = memory_copy;
  const std::vector<workflow_step> info_partition = info_partition_steps();
  auto step = [](const std::vector<workflow_step>& table, const std::string& progress) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const workflow_step& s) { return s.progress == progress; });
    EXPECT_NE(it, table.end()) << progress;
    return it != table.end() ? *it : workflow_step{};
  };
  // What a step tells: its detail, then what it logged at ERROR.
  auto run = [](const workflow_step& s, std::string& told) {
    captured_log log;
    int r = s.action();
    if (s.detail) told += *s.detail;
    for (const log_line& line : log.lines()) {
      if (line.level == Y_LOG_LEVEL_ERROR) told += (told.empty() ? "" : "\n") + line.text;
    }
    return r;
  };
  const workflow_step into_memory = copy_into_memory_step(plain_mount_point);
  struct row {
    const char* name;
    std::string flushed;
    std::vector<workflow_step> steps;  // the last one fails
    int result;
    std::string told;
  };
  const row rows[] = {
      {"the copy into memory", memory_copy, {into_memory}, -EIO,
       "the copy in memory at /tmp/vault could not be written: Input/output error"},
      {"the info partition",
       info_mount_point,
       {step(info_partition, "mounting info partition"),
        step(info_partition, "creating directories in info partition"),
        step(info_partition, "copying authorized_keys to info partition"),
        step(info_partition, "copying dropbear ssh host keys"),
        step(info_partition, "unmounting info partition at /tmp/mnt-info")},
       -EIO, "cannot write /tmp/mnt-info to its disk: Input/output error"},
  };
  run_or_fail("mkdir -p " + memory_copy + " " + plain_mount_point + " && mount " + root + " " +
              plain_mount_point);
  std::string told;
  ASSERT_EQ(run(into_memory, told), 0) << told;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (size_t i = 0; i + 1 < r.steps.size(); ++i) ASSERT_EQ(run(r.steps[i], told), 0) << told;
    told.clear();
    injected_faults faults;
    faults.fail_flushes(r.flushed, EIO);
    EXPECT_EQ(run(r.steps.back(), told), r.result);
    EXPECT_EQ(faults.failed_flushes(), 1);
    EXPECT_EQ(told, r.told);
  }
  EXPECT_TRUE(mounted_at(getpid(), info_mount_point)) << "unmounted though not written";
  run_or_fail("umount " + std::string(plain_mount_point) + " && umount " + info_mount_point);
  // Unmounted: the window writes only a disk that nothing has mounted.
  {
    SCOPED_TRACE("the copy back's blocks");
    injected_faults faults;
    faults.fail_flushes(root, EIO);
    std::string detail;
    EXPECT_EQ(write_extents(root.c_str(), root.c_str(), {{0, uint64_t{1} << 20}},
                            [](uint64_t, uint64_t) {}, detail),
              -EIO);
    EXPECT_EQ(faults.failed_flushes(), 1);
    EXPECT_EQ(detail, "cannot flush /tmp/t/disk: Input/output error");
    // The superblock writes of the decryption's mark and its clearing.
    detail.clear();
    EXPECT_EQ(write_device_bytes(root.c_str(), 0, read_device_start(root.c_str(), 4096), detail),
              -EIO);
    EXPECT_EQ(faults.failed_flushes(), 2);
    EXPECT_NE(detail, "");
  }
  EXPECT_EQ(shell_output("cat " + memory_copy + "/a " + memory_copy + "/d/b"), "a\nb\n");
}

// The copy into memory is held at a gate in front of the real cp, so that
// the test decides how long the encryption holds the disk.
TEST_F(Workflows, WhileAConversionRunsEveryOtherDiskRequestIsRefusedAtOnce) {
  make_root("mkdir -p root/.ssh");  // ends at the authorized_keys check, after the copy
  run_or_fail("mkdir -p /tmp/t/gate && touch /tmp/t/gate/closed");
  run_or_fail("rm " + tree_copy);
  write_text_file(tree_copy,
                  "#!/bin/sh\n"
                  "touch /tmp/t/gate/waiting\n"
                  "while [ -e /tmp/t/gate/closed ]; do sleep 0.05; done\n"
                  "exec \"" + shell_output("command -v cp | tr -d '\\n'") + "\" \"$@\"\n");
  run_or_fail("chmod 0755 " + tree_copy);
  running_service& s = start();

  auto init = std::async(std::launch::async, [] {
    return http_request("POST", api("/encryption/init"), password_body("p"), true);
  });
  for (int i = 0; i < 1000 && run_shell("test -e /tmp/t/gate/waiting") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(run_shell("test -e /tmp/t/gate/waiting"), 0) << s.log();
  // Only now: a LUKS1 data partition would have been refused as encrypted.
  // The status at the end reads it without mounting anything.
  make_luks1(data, {{0, "passphrase 0"}});

  const std::string busy = "another operation is in progress";
  struct row {
    std::string method, path;
    std::string body;
    long status;
    std::string error;
  };
  const row rows[] = {
      {"GET", "/encryption/keys", "", 500, busy},
      {"POST", "/encryption/unlock", password_body("passphrase 0"), 500, busy},
      {"POST", "/encryption/init", password_body("p"), 500, busy},
      {"POST", "/encryption/remove", password_body("passphrase 0"), 500, busy},
      {"POST", "/encryption/selfdestruct", "", 500, busy},
      // What needs no disk is answered as ever.
      {"POST", "/encryption/init", "", 400, "missing password"},
      {"POST", "/encryption/remove", "", 400, "missing password"},
  };
  for (const row& r : rows) {
    http_answer a = http_request(r.method, api(r.path), r.body, !r.body.empty());
    SCOPED_TRACE(r.method + " " + r.path);
    expect_answer(a, r.status, error_json(r.error));
  }
  EXPECT_EQ(http_request("GET", api("/ssh/keys")).status, 200);

  // The status is told from the conversion's own record, without the disk:
  // the state it started from, and where it is.
  http_answer during = http_request("GET", api("/encryption"));
  EXPECT_EQ(during.status, 200) << during.body;  // no ASSERT: the gate must still open
  json_holder answer = during.json();
  EXPECT_TRUE(json_is_false(json_object_get(answer.get(), "encrypted"))) << during.body;
  EXPECT_TRUE(json_is_false(json_object_get(answer.get(), "can-encrypt"))) << during.body;
  const char* message = json_string_value(json_array_get(json_object_get(answer.get(), "messages"), 0));
  EXPECT_NE(std::string(message ? message : "").find("an encryption of the disk is running"),
            std::string::npos) << during.body;
  json_t* conversion = json_object_get(answer.get(), "conversion");
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "operation")), "encrypt");
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "step")),
               "copying existing root device contents to memory");
  EXPECT_EQ(json_integer_value(json_object_get(conversion, "step-number")), 6);
  EXPECT_GT(json_integer_value(json_object_get(conversion, "steps")), 5);
  // The tree's used bytes, as the copy's total, measured on the mounted root.
  EXPECT_EQ(json_integer_value(json_object_get(conversion, "total-bytes")),
            static_cast<json_int_t>(filesystem_usage(
                ("/proc/" + std::to_string(s.namespace_pid()) + "/root/tmp/mnt-plain").c_str())));
  EXPECT_LE(json_integer_value(json_object_get(conversion, "copied-bytes")),
            json_integer_value(json_object_get(conversion, "total-bytes")));
  EXPECT_TRUE(json_is_integer(json_object_get(conversion, "elapsed-seconds")));
  EXPECT_FALSE(json_object_get(conversion, "failed"));
  EXPECT_TRUE(boot_script_sees_a_conversion());
  EXPECT_EQ(init.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Nothing writes to the tree while it is copied.
  std::string mounts = read_text_file("/proc/" + std::to_string(s.namespace_pid()) + "/mounts");
  EXPECT_NE(mounts.find(" /tmp/mnt-plain xfs ro,"), std::string::npos) << mounts;

  run_or_fail("rm /tmp/t/gate/closed");
  expect_answer(init.get(), 500, error_json("authorized_keys not found on root device"));
  // The failure came before the disk was rewritten: it gave the disk back,
  // and the status is the disk's own again; the boot would go on.
  http_answer status = http_request("GET", api("/encryption"));
  expect_answer(status, 200, R"({"encrypted": true, "can-encrypt": null, "messages": []})");
  EXPECT_FALSE(boot_script_sees_a_conversion());
  EXPECT_FALSE(s.wait_for_end(0));
}

// Status and init never disagree: a root that fits into memory but not
// into the encrypted layout's data partition is "cannot encrypt" for the
// one and refused for the same reason, in the same words, by the other.
TEST_F(Workflows, StatusAndInitAgreeOnTheFit) {
  make_root(with_authorized_keys, 0, "150M");
  start();
  http_answer status = http_request("GET", api("/encryption"));
  ASSERT_EQ(status.status, 200) << status.body;
  json_holder answer = status.json();
  EXPECT_TRUE(json_is_false(json_object_get(answer.get(), "can-encrypt"))) << status.body;
  json_t* messages = json_object_get(answer.get(), "messages");
  ASSERT_EQ(json_array_size(messages), 1u) << status.body;
  http_answer init = http_request("POST", api("/encryption/init"), R"({"password": "p"})", true);
  EXPECT_EQ(init.status, 500);
  json_holder refusal = init.json();
  EXPECT_STREQ(json_string_value(json_object_get(refusal.get(), "error")),
               json_string_value(json_array_get(messages, 0)))
      << init.body;
}

// At the very limit too: a root filled to just below what status says fits
// is let through by init's own measurement, which reads the disk as the
// status does (and a root just above it is refused by both).
TEST_F(Workflows, StatusAndInitAgreeAtTheLimit) {
  make_root("mkdir -p root/.ssh", 0, "400M");  // init then ends after the copy
  // The figures the status logged: used bytes, and the most that fit.
  auto figures = [](const std::string& log) {
    const std::string key = "DEBUG: root filesystem usage ";
    size_t at = log.rfind(key);
    if (at == std::string::npos) return std::pair<uint64_t, uint64_t>{0, 0};
    uint64_t used = std::stoull(log.substr(at + key.size()));
    at = log.find("at most ", at);
    return std::pair<uint64_t, uint64_t>{used, std::stoull(log.substr(at + 8))};
  };
  auto allocate = [&](uint64_t bytes, const std::string& name) {
    run_or_fail("mount " + loop->path + " /tmp/t/fill && fallocate -l " + std::to_string(bytes) +
                " /tmp/t/fill/" + name + " && umount /tmp/t/fill");
  };
  const uint64_t slack = 256 << 10;
  for (int round = 0; round < 4; ++round) {
    running_service& s = start();
    http_answer status = http_request("GET", api("/encryption"));
    auto [used, limit] = figures(s.log());
    stop();
    ASSERT_GT(limit, 0u) << s.log();
    if (used <= limit && limit - used <= 4 * slack) break;
    ASSERT_LT(used, limit) << "filled past the limit";
    allocate(limit - used - slack, "fill" + std::to_string(round));
  }
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "just above" : "just below");
    if (over) {
      running_service& s = start();
      (void)http_request("GET", api("/encryption"));
      auto [used, limit] = figures(s.log());
      stop();
      allocate(limit - used + slack, "over");
    }
    running_service& s = start();
    http_answer status = http_request("GET", api("/encryption"));
    auto [used, limit] = figures(s.log());
    ASSERT_EQ(used <= limit, !over) << s.log();
    json_holder answer = status.json();
    EXPECT_EQ(json_is_true(json_object_get(answer.get(), "can-encrypt")), !over) << status.body;
    http_answer init = http_request("POST", api("/encryption/init"), password_body("p"), true);
    expect_answer(init, 500, error_json(over ? "root filesystem does not fit into the encrypted "
                                               "data partition"
                                             : "authorized_keys not found on root device"));
    stop();
    run_or_fail("rm -rf " + memory_copy);
  }
}

// --- backup and restore --------------------------------------------------------

// A tree with what an archive must keep: a hard link, a hole, a symlink, a
// FIFO, a device node, foreign owners, a user.* attribute, an ACL.
const std::string archive_tree =
    with_authorized_keys +
    " && mkdir -p etc srv && head -c 200000 /dev/urandom > etc/big && ln etc/big etc/big.link && "
    "truncate -s 30M srv/sparse && printf tail | dd of=srv/sparse bs=1 seek=9000000 conv=notrunc "
    "status=none && ln -s ../etc/big srv/link && mkfifo srv/fifo && mknod srv/null c 1 3 && "
    "chown 1234:5678 etc/big && setfattr -n user.test -v value etc/big && "
    "setfacl -m u:4321:r srv/sparse";
// With what tar leaves to the archive's own list: file flags (immutable,
// append-only, nodump, a project id, an extent size hint) and a socket.
const std::string flagged_tree =
    archive_tree +
    " && mkdir -p run srv/frozen srv/project && echo x > srv/frozen/inside && echo log > srv/log && "
    "perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) or die; bind(S, "
    "pack_sockaddr_un(\"run/service.sock\")) or die' && chown 77:88 run/service.sock && "
    "touch -h -d '2003-04-05 06:07:08.123456789' run/service.sock && "
    "touch -d '2005-06-07 08:09:10' run srv/frozen && chattr +i srv/frozen && chattr +a srv/log && "
    "chattr +d etc/big && xfs_io -c 'chproj 42' -c 'chattr +P' -c 'extsize 1m' srv/project";
const std::string manifest_tool = VESSMARK_BINARY_DIR "/tools/vm/vm-manifest";
const std::string archive_file = "/tmp/vessmark-restore.tar";

std::string manifest_of(const std::string& device) {
  std::string m = shell_output("mkdir -p /tmp/t/look && mount -o ro " + device + " /tmp/t/look && " +
                               manifest_tool + " /tmp/t/look; umount /tmp/t/look");
  return m;
}

// The members that name an archive of `bytes` and `digest` as the client
// checked it.
std::string naming(uint64_t bytes, const std::string& digest) {
  return R"(, "archive-bytes": )" + std::to_string(bytes) + R"(, "archive-sha256": ")" + digest + "\"";
}
std::string naming(const std::string& archive) {
  archive_scan scan;
  archive_feed(scan, archive.data(), archive.size());
  return naming(archive.size(), archive_digest_hex(scan.digest));
}

// A restore's request for `archive`, with the operator's `word` unless empty.
std::string restore_body(const std::string& target, const std::string& archive,
                         const std::string& word = "") {
  return R"({"target": ")" + target + R"(")" + (word.empty() ? "" : R"(, "replace-whole-root": ")" + word + "\"") +
         naming(archive) + "}";
}

bool whole_archive(const std::string& archive, std::string& problem) {
  archive_scan scan;
  archive_feed(scan, archive.data(), archive.size());
  bool whole = archive_finish(scan);
  problem = scan.problem;
  return whole;
}

// The root's label: the mark of an interrupted decryption.
void label_root(const std::string& label) {
  run_or_fail("xfs_admin -L " + (label.empty() ? std::string("--") : label) + " " + root_image +
              " >/dev/null");
}

TEST_F(Workflows, BackupStreamsTheRootAsAWholeArchiveThatStockTarUnpacks) {
  make_root(archive_tree);
  const std::string original = manifest_of(root);
  ASSERT_NE(original, "");
  start_without("");
  client_run run = run_client({"backup"});
  EXPECT_EQ(run.exit_code, 0) << run.err << service->log();
  EXPECT_NE(run.err.find("The archive is whole"), std::string::npos) << run.err;
  std::string problem;
  EXPECT_TRUE(whole_archive(run.out, problem)) << problem;
  write_text_file("/tmp/t/root.tar", run.out);
  run_or_fail("mkdir /tmp/t/unpacked && tar -x --xattrs --xattrs-include='*' --acls -f "
              "/tmp/t/root.tar -C /tmp/t/unpacked");
  EXPECT_EQ(shell_output(manifest_tool + " /tmp/t/unpacked"), original);
  // Nothing stays mounted, and the disk is free for the next request.
  EXPECT_FALSE(mounted(plain_mount_point));
  http_answer status = http_request("GET", api("/encryption"));
  EXPECT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(manifest_of(root), original);
}

// Standard output on a full disk: the client stops at the first write that
// fails (the service does not send the rest), says why, and never says
// that the archive is whole.
TEST_F(Workflows, ABackupOntoAFullDiskStopsAndIsNotCalledWhole) {
  make_root(archive_tree + " && head -c 24000000 /dev/urandom > srv/large");
  start_without("");
  const int status = run_shell(client_binary + " backup > /dev/full 2> /tmp/t/backup.err");
  const std::string err = read_text_file("/tmp/t/backup.err");
  EXPECT_EQ(status, 1) << err;
  EXPECT_NE(err.find("cannot write the archive to standard output: No space left on device. "
                     "The archive is not whole."),
            std::string::npos) << err;
  EXPECT_EQ(err.find("The archive is whole"), std::string::npos) << err;
  // The disk is free again once the service has seen the client go.
  http_answer a;
  for (int i = 0; i < 50; ++i) {
    a = http_request("GET", api("/encryption"));
    if (a.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(service->log().find("bytes sent in"), std::string::npos)
      << "the whole archive was sent to a client that could not keep it";
}

TEST_F(Workflows, ABackupStreamOutlastsTheRequestDeadline) {
  // A reader that takes nothing for 12 s, with more to send than the socket
  // buffers hold: the stream waits past the 10 s in which a request must
  // arrive; only the request is held to that.
  make_root(archive_tree + " && head -c 24000000 /dev/urandom > srv/large");
  start_without("");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run_shell("curl -s -f -X POST -H 'Content-Type: application/json' -d '{}' "
                      "http://127.0.0.1:8000/vessmark/v0/encryption/backup | "
                      "(sleep 12; cat > /tmp/t/slow.tar)"),
            0) << service->log();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(seconds, 12.0);
  std::string problem;
  EXPECT_TRUE(whole_archive(shell_output("cat /tmp/t/slow.tar"), problem)) << problem;
}

// A reader that takes the archive at 256 KiB/s holds the disk only until
// the stream falls below its floor (20 MiB in 20 s); meanwhile the status
// is told from the backup's record at once, without waiting for the disk.
TEST_F(Workflows, AReaderTooSlowForTheBackupIsCutAndTheStatusAnswersMeanwhile) {
  make_root(with_authorized_keys + " && head -c 64000000 /dev/urandom > large", 0, "300M");
  start_without("");
  unique_fd connection = connect_to_service();
  ASSERT_TRUE(connection);
  const std::string request =
      "POST /vessmark/v0/encryption/backup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(write(connection.get(), request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  const auto started = std::chrono::steady_clock::now();
  // 64 KiB four times a second, until the service ends the stream or a
  // minute has gone by.
  auto reader = std::async(std::launch::async, [&connection, started] {
    std::string tail;
    uint64_t total = 0;
    while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
      struct pollfd p = {connection.get(), POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buffer[65536];
      ssize_t got = read(connection.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      total += static_cast<uint64_t>(got);
      tail = (tail + std::string(buffer, static_cast<size_t>(got)));
      if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::make_pair(total, tail);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto asked = std::chrono::steady_clock::now();
  http_answer during = http_request("GET", api("/encryption"), "", false, 30);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  expect_answer(during, 200,
                R"({"encrypted": false, "can-encrypt": false, "messages": ["a backup of the disk )"
                R"(is running; nothing can change the disk until it ends"]})");
  expect_answer(http_request("POST", api("/encryption/init"), password_body("p"), true), 500,
                error_json("another operation is in progress"));

  ASSERT_EQ(reader.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  auto [total, tail] = reader.get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("the slow reader took %llu bytes in %.1f s before the stream was cut\n",
              static_cast<unsigned long long>(total), seconds);
  EXPECT_GE(seconds, 19.0);
  EXPECT_LT(seconds, 50.0);  // with what the reader still had in its buffers
  // Cut: the chunked body never ended.
  EXPECT_EQ(tail.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_LT(total, uint64_t{64000000});
  const std::string log = service->log();
  const size_t closed = log.find("ERROR: closed a connection whose answer moved ");
  ASSERT_NE(closed, std::string::npos) << log;
  std::printf("%s\n", log.substr(closed, log.find('\n', closed) - closed).c_str());
  // The disk is free again, and the status is the disk's own.
  http_answer after = http_request("GET", api("/encryption"), "", false, 30);
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body.find("backup"), std::string::npos) << after.body;
  EXPECT_FALSE(mounted(plain_mount_point));
}

// tar's own failures end the stream without its trailer, also where tar
// wrote all it could (exit 1: a file changed as it read it; 2: one it could
// not read).
TEST_F(Workflows, ABackupThatTarFailsIsNeverWhole) {
  make_root(archive_tree);
  run_or_fail("mv /usr/lib/vessmark/tar /usr/lib/vessmark/tar.real");
  for (int status : {1, 2}) {
    SCOPED_TRACE(status);
    write_text_file("/usr/lib/vessmark/tar",
                    "#!/bin/sh\n/usr/lib/vessmark/tar.real \"$@\"\nexit " + std::to_string(status) + "\n");
    run_or_fail("chmod 0755 /usr/lib/vessmark/tar");
    start_without("");
    client_run run = run_client({"backup"});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("the backup did not come whole"), std::string::npos) << run.err;
    std::string problem;
    EXPECT_FALSE(whole_archive(run.out, problem));
    EXPECT_NE(service->log().find("backup failed: tar: return code " + std::to_string(status << 8)),
              std::string::npos) << service->log();
    stop();
  }
}

TEST_F(Workflows, BackupOfAnInterruptedConversionIsRefused) {
  make_root(archive_tree);
  label_root("vessmark-dec");
  start_without("");
  client_run run = run_client({"backup"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("the last decryption was interrupted"), std::string::npos) << run.err;
}

struct restore_refusal {
  const char* name;
  std::string (*body)(const std::string& archive);
  const char* archive;  // "none", "link", or "whole"
  bool marked;
  long status;
  const char* error;
};

TEST_F(Workflows, ARestoreIsRefusedBeforeAnythingIsTouched) {
  const restore_refusal cases[] = {
      {"no target", [](const std::string& a) { return "{" + naming(a).substr(2) + "}"; }, "whole",
       true, 400, "missing target"},
      {"an unknown target", [](const std::string& a) { return restore_body("luks2", a); }, "whole",
       true, 400, "target must be plain or encrypted"},
      {"encrypted without a passphrase",
       [](const std::string& a) { return restore_body("encrypted", a); }, "whole", true, 400,
       "missing password"},
      {"no archive named", [](const std::string&) { return std::string(R"({"target": "plain"})"); },
       "whole", true, 400,
       "missing archive-bytes or archive-sha256: the client names the archive it checked"},
      {"a digest that is no SHA-256",
       [](const std::string& a) {
         return R"({"target": "plain")" + naming(a.size(), "F00") + "}";
       },
       "whole", true, 400,
       "missing archive-bytes or archive-sha256: the client names the archive it checked"},
      {"no archive", [](const std::string& a) { return restore_body("plain", a); }, "none", true,
       400, "no archive to restore"},
      {"an archive behind a link", [](const std::string& a) { return restore_body("plain", a); },
       "link", true, 400, "no archive to restore"},
      // Another login's upload in place of the operator's: another length,
      // or the same length with other bytes.
      {"an archive of another length than the client checked",
       [](const std::string& a) {
         std::string named = naming(a);
         return R"({"target": "plain")" +
                naming(a.size() + tar_record_bytes, named.substr(named.rfind(':') + 3, 64)) + "}";
       },
       "whole", true, 400, "the archive in memory is not the one the client checked"},
      {"an archive of other bytes than the client checked",
       [](const std::string& a) {
         return R"({"target": "plain")" + naming(a.size(), std::string(64, 'a')) + "}";
       },
       "whole", true, 400, "the archive in memory is not the one the client checked"},
      {"a whole root without the word", [](const std::string& a) { return restore_body("plain", a); },
       "whole", false, 400,
       "the disk holds a whole root filesystem; a restore replaces it only when that is confirmed"},
      {"a whole root with another word than yes",
       [](const std::string& a) { return restore_body("plain", a, "no"); }, "whole", false, 400,
       "the disk holds a whole root filesystem; a restore replaces it only when that is confirmed"},
  };
  make_root(archive_tree);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  for (const restore_refusal& c : cases) {
    SCOPED_TRACE(c.name);
    stop();
    label_root(c.marked ? "vessmark-dec" : "");
    const std::string before = digest(root_image);
    run_or_fail("rm -f " + archive_file + " /tmp/t/elsewhere.tar");
    if (std::string(c.archive) == "whole") write_text_file(archive_file, backup.out);
    if (std::string(c.archive) == "link") {
      write_text_file("/tmp/t/elsewhere.tar", backup.out);
      run_or_fail("ln -s /tmp/t/elsewhere.tar " + archive_file);
    }
    running_service& s = start_without("");
    http_answer a = http_request("POST", api("/encryption/restore"), c.body(backup.out), true);
    EXPECT_EQ(a.status, c.status) << a.body;
    json_holder answer = a.json();
    EXPECT_STREQ(json_string_value(json_object_get(answer.get(), "error")), c.error) << a.body;
    EXPECT_EQ(digest(root_image), before);
    EXPECT_FALSE(s.wait_for_end(0));
  }
}

std::string cut(std::string a) { return a.substr(0, a.size() / 2); }
std::string damaged(std::string a) {
  a[a.size() / 3] = static_cast<char>(a[a.size() / 3] ^ 1);
  return a;
}
std::string foreign(std::string a) {
  write_text_file("/tmp/t/plain-tar-source", a);
  // A plain tar of the same tree: no trailer.
  return shell_output("mkdir -p /tmp/t/p && tar -xf /tmp/t/plain-tar-source -C /tmp/t/p && "
                      "tar -cf - -C /tmp/t/p .");
}

TEST_F(Workflows, ACutDamagedOrForeignArchiveClearsNothingAndLeavesTheMark) {
  make_root(archive_tree);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  label_root("vessmark-dec");
  const std::pair<const char*, std::string (*)(std::string)> changes[] = {
      {"cut", cut}, {"damaged", damaged}, {"foreign", foreign}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const std::string before = digest(root_image);
    const std::string changed = change(backup.out);
    write_text_file(archive_file, changed);
    const uint64_t tmp_used = filesystem_usage("/tmp");
    running_service& s = start_without("");
    http_answer a = http_request("POST", api("/encryption/restore"), restore_body("plain", changed), true);
    EXPECT_EQ(a.status, 500) << a.body;
    json_holder answer = a.json();
    EXPECT_STREQ(json_string_value(json_object_get(answer.get(), "error")),
                 "the archive cannot be restored") << a.body;
    const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
    EXPECT_TRUE(detail != nullptr && std::string(detail).starts_with("the archive is not whole: "))
        << a.body;
    EXPECT_EQ(digest(root_image), before);
    // Undone: no copy in memory, nothing mounted; the disk still says what
    // happened to it.
    EXPECT_FALSE(path_exists(memory_copy.c_str()));
    EXPECT_FALSE(mounted(memory_copy));
    EXPECT_LT(filesystem_usage("/tmp"), tmp_used + (uint64_t{1} << 20));
    http_answer status = http_request("GET", api("/encryption"));
    EXPECT_NE(status.body.find("the last decryption was interrupted"), std::string::npos)
        << status.body;
    EXPECT_FALSE(s.wait_for_end(0));
    stop();
  }
}

TEST_F(Workflows, TheClientKeepsOnlyAWholeArchiveInMemory) {
  make_root(archive_tree);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole" : "cut");
    client_run run = run_client({"restore"}, whole ? backup.out : cut(backup.out));
    EXPECT_EQ(run.exit_code, whole ? 0 : 2) << run.err;
    EXPECT_EQ(path_exists(archive_file.c_str()), whole);
    EXPECT_NE((run.out + run.err).find(whole ? "The archive is whole" : "the archive is not whole"),
              std::string::npos) << run.out << run.err;
  }
  write_text_file("/tmp/t/sent.tar", backup.out);
  EXPECT_EQ(digest(archive_file), digest("/tmp/t/sent.tar"));
}

TEST_F(Workflows, RestorePlainWritesTheArchiveOverAnInterruptedDecryptionOrAWholeRoot) {
  make_root(flagged_tree);
  const std::string original = manifest_of(root);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  for (bool interrupted : {true, false}) {
    SCOPED_TRACE(interrupted ? "an interrupted decryption" : "a whole root");
    if (interrupted) {
      // What an interrupted decryption leaves: a new, labelled filesystem
      // without the files.
      run_or_fail("mkfs.xfs -q -f -L vessmark-dec " + root_image);
    } else {
      // Another root, whole: replaced at the operator's word (--yes).
      make_root(with_authorized_keys + " && echo other > other");
    }
    run_or_fail("rm -f " + archive_file);  // the restart empties /tmp
    start_without("");
    client_run run = run_client({"restore", "plain", "--yes"}, backup.out);
    EXPECT_EQ(run.exit_code, 0) << run.err << service->log();
    std::optional<service_end> end = service->wait_for_end(20000);
    ASSERT_TRUE(end) << service->log();
    EXPECT_EQ(end->signal, SIGHUP);  // the restart
    expect_in_order(service->log(), {"checking the copy on the disk against the copy in memory",
                                     "clearing the conversion mark"});
    EXPECT_EQ(manifest_of(root), original);
    EXPECT_EQ(shell_output("xfs_admin -l " + root_image), "label = \"\"\n");
    stop();
  }
}

// --- concurrent requests -------------------------------------------------------

// What one client got, and how long it took.
struct timed_answer {
  std::string what;  // "METHOD PATH", as sent
  long status = 0;   // 0: no answer
  std::string error;
  double seconds = 0;
  bool after_the_end = false;  // sent once the finishing request was answered 200
};

// Every finishing request runs to its end with other clients beside it: a
// status poll, a key slot listing and a second operator sending the same
// request. Each of them is answered within a bound, the disk's or the
// finishing request's answer, never left waiting; the service ends when
// the request succeeded and serves on when it did not. A request sent in
// the second between the finishing answer and the end may find the
// service gone (no answer), but only then, and only at once.
TEST_F(Workflows, EveryFinishingRequestEndsWithOtherClientsBesideIt) {
  const std::string busy = "another operation is in progress";
  struct row {
    const char* name;
    std::function<void()> disk;
    std::string path, body;
    long status;  // the finishing request's answer
    int end_signal;  // 0: it serves on
  };
  std::string archive;
  const row rows[] = {
      {"unlock (no device-mapper here: the activation fails)",
       [] { make_luks1(data, {{0, "passphrase 0"}}); }, "/encryption/unlock",
       password_body("passphrase 0"), 500, 0},
      {"remove (the activation fails)", [] { make_luks1(data, {{0, "passphrase 0"}}); },
       "/encryption/remove", password_body("passphrase 0"), 500, 0},
      {"init that copies the root, then finds no authorized_keys",
       [this] {
         make_root("mkdir -p root/.ssh && head -c 50000000 /dev/urandom > big");
       },
       "/encryption/init", password_body("p"), 500, 0},
      {"selfdestruct",
       [this] {
         make_luks1("/tmp/t/data.img", {{0, "passphrase 0"}});
         loop.emplace("/tmp/t/data.img");
         ASSERT_FALSE(loop->path.empty());
         run_or_fail("ln -s " + loop->path + " " + data);
       },
       "/encryption/selfdestruct", "", 200, SIGINT},
      {"restore of a whole plain root",
       [this, &archive] {
         make_root(archive_tree);
         start_without("");
         client_run backup = run_client({"backup"});
         ASSERT_EQ(backup.exit_code, 0) << backup.err;
         archive = backup.out;
         stop();
         write_text_file(archive_file, archive);
       },
       // The body names the archive, which the row's disk makes.
       "/encryption/restore", "", 200, SIGHUP},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + data + " " + archive_file);
    loop.reset();
    r.disk();
    if (HasFatalFailure()) return;
    const std::string body = r.path == "/encryption/restore" ? restore_body("plain", archive, "yes") : r.body;
    // The self-destruct's overwrite runs head, which no conversion needs.
    running_service& s = start_without(
        "", {{"head", "exec /usr/bin/head \"$@\""}, {"sync", "exec /usr/bin/sync \"$@\""}});

    std::atomic<bool> answered_ok{false};
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::vector<timed_answer> seen;
    auto client = [&](const std::string& method, const std::string& path, const std::string& body) {
      while (!done) {
        timed_answer t;
        t.what = method + " " + path;
        t.after_the_end = answered_ok;
        const auto started = std::chrono::steady_clock::now();
        http_answer a = http_request(method, api(path), body, !body.empty(), 40);
        t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        t.status = a.status;
        json_holder json = a.json();
        const char* error = json_string_value(json_object_get(json.get(), "error"));
        t.error = error ? error : "";
        {
          std::lock_guard guard(mutex);
          seen.push_back(t);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    };
    std::vector<std::thread> others;
    others.emplace_back(client, "GET", "/encryption", "");
    others.emplace_back(client, "GET", "/encryption/keys", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto started = std::chrono::steady_clock::now();
    auto finishing = std::async(std::launch::async, [&] {
      http_answer a = http_request("POST", api(r.path), body, !body.empty(), 120);
      if (a.status == 200) answered_ok = true;
      return a;
    });
    // The second operator, once the first one's request is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    others.emplace_back(client, "POST", r.path, body);
    const bool in_time = finishing.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    ASSERT_TRUE(in_time) << s.log();  // the clients' own timeouts end them
    http_answer a = finishing.get();
    const double finishing_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Past the second between the answer and the end of serving.
    std::this_thread::sleep_for(std::chrono::milliseconds(past_stop_delay_ms));
    done = true;
    for (std::thread& t : others) t.join();

    std::optional<service_end> end = s.wait_for_end(r.end_signal != 0 ? 20000 : 0);
    int finished_ok = a.status == 200 ? 1 : 0;
    for (const timed_answer& t : seen) {
      SCOPED_TRACE(t.what + " after " + std::to_string(t.seconds) + " s: " +
                   std::to_string(t.status) + " " + t.error);
      const bool second_operator = t.what == "POST " + r.path;
      if (second_operator && t.status != 0 && t.error != busy) {
        // It had the disk to itself, before or after the first one, and
        // got the finishing request's own answer.
        EXPECT_EQ(t.status, r.status);
        if (t.status == 200) ++finished_ok;
        continue;
      }
      // A status waits at most 5 s for the disk; nothing waits for a long
      // operation, and the short ones here take well under a second.
      EXPECT_LT(t.seconds, 8.0);
      EXPECT_TRUE(t.status != 0 || t.after_the_end || answered_ok)
          << "no answer while the service served";
    }
    if (a.status != r.status) {
      // The second operator's request came first and holds the disk.
      json_holder json = a.json();
      const char* error = json_string_value(json_object_get(json.get(), "error"));
      EXPECT_EQ(a.status, 500) << a.body;
      EXPECT_EQ(std::string(error ? error : ""), busy) << a.body;
    }
    if (r.end_signal != 0) {
      EXPECT_EQ(finished_ok, 1) << "one finishing request succeeds, no more, no less";
      ASSERT_TRUE(end) << s.log();
      EXPECT_EQ(end->signal, r.end_signal);
    } else {
      EXPECT_EQ(finished_ok, 0);
      EXPECT_FALSE(end) << s.log();
      http_answer later = http_request("GET", api("/encryption/keys"), "", false, 20);
      EXPECT_NE(later.status, 0) << "the service no longer answers";
    }
    // What each client got, counted: the closing figures of the case.
    std::map<std::string, int> counted;
    double slowest = 0;
    for (const timed_answer& t : seen) {
      ++counted[t.what + ": " + (t.status == 0 ? std::string("no answer")
                                               : std::to_string(t.status) + " " + t.error)];
      if (t.what != "POST " + r.path) slowest = std::max(slowest, t.seconds);
    }
    std::printf("%s: answered %ld after %.1f s; the slowest other answer took %.1f s\n", r.name,
                a.status, finishing_seconds, slowest);
    for (const auto& [what, count] : counted) std::printf("  %dx %s\n", count, what.c_str());
    stop();
  }
}

// tar only warns of an attribute the kernel refuses and exits 0; the
// restore fails there, before the disk is touched, rather than write a root
// without it.
TEST_F(Workflows, ARestoreThatTarWarnsAboutWritesNothing) {
  make_root(archive_tree);
  label_root("vessmark-dec");
  run_or_fail("mkdir -p /tmp/t/tree/etc && echo x > /tmp/t/tree/etc/ping");
  const std::string tar =
      shell_output("tar --create --format=posix --pax-option='SCHILY.xattr.security.capability:=garbage' "
                   "-C /tmp/t/tree -f - ./etc/ping");
  archive_scan scan;
  scan.writing = true;
  archive_feed(scan, tar.data(), tar.size());
  ASSERT_TRUE(archive_close(scan)) << scan.problem;
  write_text_file(archive_file, scan.output);
  const std::string before = digest(root_image);
  running_service& s = start_without("");
  http_answer a = http_request("POST", api("/encryption/restore"), restore_body("plain", scan.output), true);
  EXPECT_EQ(a.status, 500) << a.body;
  json_holder answer = a.json();
  EXPECT_STREQ(json_string_value(json_object_get(answer.get(), "error")),
               "the archive cannot be restored") << a.body;
  const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
  EXPECT_TRUE(detail != nullptr &&
              std::string(detail).find("Cannot set 'security.capability'") != std::string::npos)
      << a.body;
  EXPECT_EQ(digest(root_image), before);
  EXPECT_FALSE(path_exists(memory_copy.c_str()));
  EXPECT_FALSE(s.wait_for_end(0));
}

// A restore that fails once it wrote to the disk keeps what it unpacked:
// the only copy of the files is in memory then.
TEST_F(Workflows, ARestoreThatFailsAfterWritingKeepsTheUnpackedCopy) {
  make_root(archive_tree + " && echo 'the only copy' > marker");
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  label_root("vessmark-dec");
  // The copy in memory is made and the disk's first sectors overwritten;
  // its old table is not removed.
  running_service& s = start_without("", {{"sgdisk", "exit 5"}});
  client_run run = run_client({"restore", "plain", "--yes"}, backup.out);
  EXPECT_EQ(run.exit_code, 4) << run.err << s.log();
  EXPECT_NE(run.err.find("removing partitions failed"), std::string::npos) << run.err;
  EXPECT_EQ(read_text_file(in_service(memory_copy + "/marker")), "the only copy\n");
  http_answer status = http_request("GET", api("/encryption"));
  json_holder answer = status.json();
  json_t* conversion = json_object_get(answer.get(), "conversion");
  EXPECT_STREQ(json_string_value(json_object_get(conversion, "copy-in-memory")),
               memory_copy.c_str()) << status.body;
  EXPECT_TRUE(s.still_serving_after(0));
}

// Writes the copy in memory could not take show only when it is flushed:
// its device over a file in /tmp, which is full once the store is made.
// The restore fails there, before the disk is touched.
TEST_F(Workflows, ARestoreWhoseCopyInMemoryCannotBeWrittenWritesNothing) {
  make_root(with_authorized_keys + " && head -c 40000000 /dev/urandom > large");
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  label_root("vessmark-dec");
  const std::string before = digest(root_image);
  auto tool = [](const char* name) { return shell_output(std::string("command -v ") + name + " | tr -d '\\n'"); };
  const std::string size = shell_output("findmnt -n -o SIZE -b /tmp | tr -d ' \\n'");
  // After the store's own mkfs (its log option): /tmp takes 8 MiB more.
  running_service& s = start_without(
      "", {{"mkfs", tool("mkfs") + " \"$@\" || exit $?\ncase \"$*\" in *-f\\ -q*) used=$(" +
                        tool("df") + " -B1 --output=used /tmp | " + tool("tail") + " -n 1); " +
                        tool("mount") + " -o remount,size=$((used + 8388608)) /tmp;; esac"}});
  client_run run = run_client({"restore", "plain", "--yes"}, backup.out);
  run_or_fail("mount -o remount,size=" + size + " /tmp");
  EXPECT_EQ(run.exit_code, 4) << run.err << s.log();
  EXPECT_NE(run.err.find("could not be written"), std::string::npos) << run.err;
  EXPECT_EQ(digest(root_image), before);
  EXPECT_TRUE(s.still_serving_after(0));
}

// Many small files take far more in xfs than in the archive (a block and
// an inode each, against about 1.5 KiB with their pax headers): the copy
// in memory is a filesystem of the disk's size, so that such a tree is
// unpacked whole and restored where the disk holds it, and refused before
// the disk is touched where it does not.
TEST_F(Workflows, ARestoreOfManySmallFilesIsUnpackedAndMeasured) {
  make_root(with_authorized_keys +
                " && for d in $(seq 120); do mkdir d$d; for f in $(seq 1000); do echo > d$d/f$f; done; done",
            0, "1G");
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  make_root(with_authorized_keys + " && echo old > old");
  const std::string before = digest(root_image);
  start_without("");
  client_run refused = run_client({"restore", "plain", "--yes"}, backup.out);
  EXPECT_EQ(refused.exit_code, 4) << refused.err << service->log();
  EXPECT_NE(refused.err.find("nothing on the disk was changed"), std::string::npos) << refused.err;
  EXPECT_EQ(digest(root_image), before);
  stop();
  run_or_fail("rm -f " + archive_file + "*");  // the refused one, which waits
  make_root(with_authorized_keys + " && echo old > old", 0, "1G");
  start_without("");
  client_run run = run_client({"restore", "plain", "--yes"}, backup.out);
  EXPECT_EQ(run.exit_code, 0) << run.err << service->log();
  EXPECT_NE(service->log().find("the unpacked tree: "), std::string::npos) << service->log();
  std::optional<service_end> end = service->wait_for_end(20000);
  ASSERT_TRUE(end) << service->log();
  EXPECT_EQ(end->signal, SIGHUP);
}

// Another login's upload while the operator's restore runs: one that takes
// the archive's place is never unpacked (the service holds the operator's
// open), and one written into the operator's file is refused before the
// disk is touched, since the bytes unpacked are not those the client
// checked. The uploads come while the copy in memory is made (its mkfs).
TEST_F(Workflows, ARestoreUnpacksOnlyTheArchiveTheClientChecked) {
  make_root(with_authorized_keys + " && echo attacker-root > hostname");
  start_without("");
  client_run evil = run_client({"backup"});
  ASSERT_EQ(evil.exit_code, 0) << evil.err;
  stop();
  write_text_file("/tmp/t/evil.tar", evil.out);
  make_root(archive_tree + " && echo operator-root > hostname");
  const std::string original = manifest_of(root);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  auto tool = [](const char* name) { return shell_output(std::string("command -v ") + name + " | tr -d '\\n'"); };
  const std::string mkfs = tool("mkfs");
  const std::pair<const char*, std::string> uploads[] = {
      {"in the archive's place", tool("cp") + " /tmp/t/evil.tar /tmp/t/evil.new && " + tool("mv") +
                                     " /tmp/t/evil.new " + archive_file},
      {"into the operator's file", tool("cat") + " /tmp/t/evil.tar > " + archive_file},
  };
  for (const auto& [name, upload] : uploads) {
    SCOPED_TRACE(name);
    const bool replaced = std::string(name) == "in the archive's place";
    make_root(with_authorized_keys + " && echo old-root > hostname");
    const std::string before = digest(root_image);
    run_or_fail("rm -f " + archive_file);
    start_without("", {{"mkfs", upload + "; exec " + mkfs + " \"$@\""}});
    client_run run = run_client({"restore", "plain", "--yes"}, backup.out);
    // The other login's archive did get there.
    EXPECT_EQ(digest(archive_file), digest("/tmp/t/evil.tar"));
    if (replaced) {
      EXPECT_EQ(run.exit_code, 0) << run.err << service->log();
      std::optional<service_end> end = service->wait_for_end(20000);
      ASSERT_TRUE(end) << service->log();
      EXPECT_EQ(manifest_of(root), original);
    } else {
      EXPECT_EQ(run.exit_code, 4) << run.err << service->log();
      EXPECT_NE(run.err.find("the archive in memory is not the one the client checked"),
                std::string::npos) << run.err;
      EXPECT_EQ(digest(root_image), before);
      EXPECT_FALSE(service->wait_for_end(0));
    }
    stop();
  }
}

// One archive waits at a time: a second upload is refused while one that
// is whole waits, and takes its place only with --replace, which the
// restore then sees by its length and digest.
TEST_F(Workflows, ASecondUploadNeverReplacesTheFirstUnasked) {
  make_root(archive_tree);
  start_without("");
  client_run first = run_client({"backup"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  stop();
  make_root(with_authorized_keys + " && echo other > other");
  label_root("vessmark-dec");
  start_without("");
  write_text_file("/tmp/t/first.tar", first.out);
  client_run sent = run_client({"restore"}, first.out);
  ASSERT_EQ(sent.exit_code, 0) << sent.err;
  // The same archive with one more record of zeroes: whole, but another.
  const std::string other = first.out + std::string(tar_record_bytes, '\0');
  client_run refused = run_client({"restore"}, other);
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_NE(refused.err.find("an archive already waits in memory: " +
                             std::to_string(first.out.size()) + " bytes"),
            std::string::npos) << refused.err;
  EXPECT_EQ(digest(archive_file), digest("/tmp/t/first.tar"));
  client_run one_step = run_client({"restore", "plain", "--yes"}, other);
  EXPECT_EQ(one_step.exit_code, 4) << one_step.err;
  EXPECT_EQ(digest(archive_file), digest("/tmp/t/first.tar"));
  client_run replacing = run_client({"restore", "--replace"}, other);
  EXPECT_EQ(replacing.exit_code, 0) << replacing.err;
  EXPECT_EQ(shell_output("stat -c %s " + archive_file), std::to_string(other.size()) + "\n");
  // One upload at a time: another is refused while the first still comes.
  run_or_fail("(cat /tmp/t/first.tar; sleep 4) | " + client_binary +
              " restore --replace > /tmp/t/slow.out 2>&1 & sleep 1");
  client_run meanwhile = run_client({"restore", "--replace"}, first.out);
  EXPECT_EQ(meanwhile.exit_code, 4) << meanwhile.err;
  EXPECT_NE(meanwhile.err.find("another archive is being sent into memory now"), std::string::npos)
      << meanwhile.err;
  run_or_fail("sleep 4");
  EXPECT_NE(read_text_file("/tmp/t/slow.out").find("The archive is whole"), std::string::npos)
      << read_text_file("/tmp/t/slow.out");
  client_run replacing_again = run_client({"restore", "--replace"}, other);
  EXPECT_EQ(replacing_again.exit_code, 0) << replacing_again.err;
  // The operator's request for the first archive is refused now.
  http_answer a = http_request("POST", api("/encryption/restore"), restore_body("plain", first.out), true);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("the archive in memory is not the one the client checked"),
            std::string::npos) << a.body;
  EXPECT_FALSE(service->wait_for_end(0));
}

// A tree larger than the disk is refused before the mark: the old root
// stays whole, instead of a new filesystem that cannot hold the copy back
// (or none at all: mkfs.xfs makes none under 300 MB). A small disk keeps
// the memory the test takes small.
TEST_F(Workflows, ARestoreOfATreeLargerThanTheDiskLeavesTheOldRoot) {
  make_root(with_authorized_keys + " && yes 0123456789abcdef | head -c 60000000 > large");
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  for (const char* target : {"plain", "encrypted"}) {
    SCOPED_TRACE(target);
    make_root(with_authorized_keys + " && echo old > old", 0, "150M");
    const std::string before = digest(root_image);
    run_or_fail("rm -f " + archive_file);
    start_without("");
    const bool encrypted = std::string(target) == "encrypted";
    client_run run = run_client({"restore", target, "--yes"},
                                (encrypted ? "new passphrase\n" : "") + backup.out);
    EXPECT_EQ(run.exit_code, 4) << run.err << service->log();
    EXPECT_NE(run.err.find("the archive does not fit the disk"), std::string::npos) << run.err;
    EXPECT_NE(service->log().find(std::string("the unpacked tree uses ")), std::string::npos)
        << service->log();
    EXPECT_NE(service->log().find(encrypted ? "fit the encrypted data partition" : "fit the disk"),
              std::string::npos) << service->log();
    EXPECT_EQ(digest(root_image), before);
    EXPECT_FALSE(path_exists(memory_copy.c_str()));
    EXPECT_FALSE(service->wait_for_end(0));
    stop();
  }
}

// A client whose conversion request lost its connection follows the
// status (every few seconds on a loaded machine): the service shows the
// restart there for seconds after its answer, before it goes, so that the
// client reads the outcome instead of a service that is simply gone.
TEST_F(Workflows, AfterALostConversionAnswerTheStatusShowsTheRestartBeforeTheServiceGoes) {
  make_root(archive_tree);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  write_text_file(archive_file, backup.out);
  const std::string real_sgdisk = shell_output("command -v sgdisk | tr -d '\\n'");
  start_without("", {{"sgdisk", "/bin/sleep 6\nexec " + real_sgdisk + " \"$@\""}});
  // Given up after 2 s, as a cut session does.
  http_answer lost = http_request("POST", api("/encryption/restore"), restore_body("plain", backup.out, "yes"),
                                  true, 2);
  EXPECT_EQ(lost.status, 0) << lost.body;
  bool restart_seen = false;
  for (int i = 0; i < 40; ++i) {
    http_answer status = http_request("GET", api("/encryption"), "", false, 10);
    if (status.status != 200) break;
    json_holder answer = status.json();
    json_t* conversion = json_object_get(answer.get(), "conversion");
    json_int_t step = json_integer_value(json_object_get(conversion, "step-number"));
    if (step > 0 && step == json_integer_value(json_object_get(conversion, "steps"))) {
      restart_seen = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  EXPECT_TRUE(restart_seen) << service->log();
  std::optional<service_end> end = service->wait_for_end(20000);
  ASSERT_TRUE(end) << service->log();
  EXPECT_EQ(end->signal, SIGHUP);
  stop();
}

// A conversion that works for longer than three minutes without a byte
// moving on its connection (here the disk's table removal waits 190 s) is answered, and the
// client tells its success before the machine restarts.
TEST_F(Workflows, ARestoreOfOverThreeMinutesIsAnsweredAndTheClientTellsItsSuccess) {
  make_root(archive_tree);
  const std::string original = manifest_of(root);
  start_without("");
  client_run backup = run_client({"backup"});
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  stop();
  // The disk's table removal, which only the disk's part of the restore runs.
  const std::string real_sgdisk = shell_output("command -v sgdisk | tr -d '\\n'");
  start_without("", {{"sgdisk", "/bin/sleep 190\nexec " + real_sgdisk + " \"$@\""}});
  const auto started = std::chrono::steady_clock::now();
  client_run run = run_client({"restore", "plain", "--yes"}, backup.out, nullptr, 400);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(seconds, 190.0);
  EXPECT_EQ(run.exit_code, 0) << run.err << service->log();
  EXPECT_NE(run.out.find("The disk is restored as a plain disk. The machine restarts now."), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.err.find("ended before it answered"), std::string::npos) << run.err;
  std::optional<service_end> end = service->wait_for_end(20000);
  ASSERT_TRUE(end) << service->log();
  EXPECT_EQ(end->signal, SIGHUP);  // the restart
  EXPECT_EQ(manifest_of(root), original);
  printf("restore answered after %.0f s\n", seconds);
  stop();
}

}  // namespace
