// GET /encryption against the real binary: a LUKS1 data partition, and a
// plain root filesystem on a loop device that fits into memory or not.
#include <sys/sysinfo.h>

#include <optional>
#include <string>

#include "containers.h"

namespace {

class EncryptionStatus : public ServiceCases {};

// More used bytes than this machine has RAM, without writing them: the
// blocks are allocated, not written, in a sparse image.
void make_oversized_xfs(const std::string& image) {
  struct sysinfo info{};
  ASSERT_EQ(sysinfo(&info), 0);
  uint64_t total = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  make_xfs_image(image, std::to_string(2 * total + (4ull << 30)));
  loop_device loop(image);
  ASSERT_FALSE(loop.path.empty());
  run_or_fail("mkdir -p /tmp/t/fill && mount " + loop.path + " /tmp/t/fill && fallocate -l " +
              std::to_string(total) + " /tmp/t/fill/allocated && umount /tmp/t/fill");
}

TEST_F(EncryptionStatus, AnswersEveryStateOfTheRootDevice) {
  const std::string fits = R"({"encrypted": false, "can-encrypt": true, "messages": []})";
  const std::string no_fit = R"({"encrypted": false, "can-encrypt": false,
                                 "messages": ["existing files do not fit in memory"]})";
  struct row {
    const char* name;
    const char* root;  // "small", "large": an xfs loop device; else a command making disk
    const char* data;  // "luks1", "luks2", "zeros" or "": none
    long status;
    std::string answer;
  };
  const row rows[] = {
      {"encrypted", "", "luks1", 200, R"({"encrypted": true, "can-encrypt": null, "messages": []})"},
      {"plain root that fits", "small", "", 200, fits},
      {"plain root too large", "large", "", 200, no_fit},
      {"a LUKS2 data partition is not encrypted", "small", "luks2", 200, fits},
      {"plain data partition, unmountable root", "truncate -s 4M /tmp/t/disk", "zeros", 500,
       R"({"error": "mounting root device failed", "detail": "the disk holds no partition table)"
       R"( and no filesystem; vessmark needs one xfs filesystem over the whole disk, or its own)"
       R"( encrypted layout"})"},
      {"nothing at all", "", "", 500,
       R"({"error": "mounting root device failed",
           "detail": "the disk /tmp/t/disk does not exist"})"},
      // Fits into memory, not into the data partition that init would make:
      // status says so, as init would.
      {"plain root too full for the encrypted layout", "full", "", 200,
       R"({"encrypted": false, "can-encrypt": false,
           "messages": ["root filesystem does not fit into the encrypted data partition"]})"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -rf /tmp/t/disk /tmp/t/disk2");
    std::optional<loop_device> loop;
    if (std::string(r.root) == "small" || std::string(r.root) == "large" ||
        std::string(r.root) == "full") {
      if (std::string(r.root) == "small") {
        make_xfs_image("/tmp/t/root.img");
      } else if (std::string(r.root) == "full") {
        make_small_xfs("/tmp/t/root.img", "150M");
      } else {
        make_oversized_xfs("/tmp/t/root.img");
      }
      loop.emplace("/tmp/t/root.img");
      ASSERT_FALSE(loop->path.empty());
      make_device_node(loop->path, "/tmp/t/disk");
    } else if (*r.root != '\0') {
      run_or_fail(r.root);
    }
    if (r.data == std::string("luks1")) make_luks1("/tmp/t/disk2", {{0, "pw"}});
    if (r.data == std::string("luks2")) make_luks2("/tmp/t/disk2");
    if (r.data == std::string("zeros")) run_or_fail("truncate -s 4M /tmp/t/disk2");

    // What df shows of the root on the read-only mount that measures it.
    std::string df_used;
    if (loop) {
      df_used = shell_output("mkdir -p /tmp/t/look && mount -o ro,norecovery " + loop->path +
                             " /tmp/t/look && df -B1 --output=used /tmp/t/look | tail -n 1 | "
                             "tr -d ' \\n'; umount /tmp/t/look");
    }
    running_service& s = start();
    std::string log;
    http_answer a = request("GET", api("/encryption"), log);
    EXPECT_EQ(a.status, r.status);
    json_holder answer = a.json();
    // A fit test that refuses: the figures of both, each with what is
    // used, needed and there, and what to add exactly when it does not fit.
    json_t* fit = json_object_get(answer.get(), "fit");
    EXPECT_EQ(fit != nullptr, a.body.find("fit in") != std::string::npos) << a.body;
    if (loop && fit != nullptr) {
      for (const char* test : {"memory", "disk"}) {
        SCOPED_TRACE(test);
        json_t* room = json_object_get(fit, test);
        auto figure = [&](const char* name) {
          json_t* value = json_object_get(room, name);
          EXPECT_TRUE(json_is_integer(value)) << name << ": " << a.body;
          return json_integer_value(value);
        };
        EXPECT_EQ(std::to_string(figure("used-bytes")), df_used);
        EXPECT_GE(figure("needed-bytes"), figure("used-bytes"));
        EXPECT_GT(figure(test == std::string("memory") ? "free-memory-bytes" : "disk-bytes"),
                  figure("available-bytes"));
        const bool refused =
            a.body.find(test == std::string("memory") ? "do not fit in memory"
                                                      : "does not fit into the encrypted") !=
            std::string::npos;
        EXPECT_EQ(figure("needed-bytes") > figure("available-bytes"), refused) << a.body;
        if (refused) {
          EXPECT_GT(figure("add-bytes"), figure("needed-bytes") - figure("available-bytes"))
              << a.body;
        } else {
          EXPECT_EQ(figure("add-bytes"), 0) << a.body;
        }
      }
      json_object_del(answer.get(), "fit");
    }
    EXPECT_TRUE(json_equal(answer.get(), json_of(r.answer).get())) << a.body << log;
    if (r.data == std::string("luks1")) {
      EXPECT_EQ(log, "");  // nothing measured, nothing mounted
    } else if (r.status == 200) {
      size_t usage = log.find("DEBUG: file system usage: ");
      size_t memory = log.find("DEBUG: Free memory: ");
      size_t ratio = log.find("DEBUG: projected memory usage: ");
      EXPECT_LT(usage, memory) << log;
      EXPECT_LT(memory, ratio) << log;
      EXPECT_NE(ratio, std::string::npos) << log;
      bool refused_fit = a.body.find("does not fit into") != std::string::npos;
      EXPECT_EQ(log.find("ERROR") == std::string::npos, !refused_fit) << log;
    } else {
      // The log names what was found, as the answer does.
      EXPECT_NE(log.find(std::string("ERROR: mounting root device failed: ") +
                         json_string_value(json_object_get(answer.get(), "detail"))),
                std::string::npos)
          << log;
    }
    // The root filesystem is never left mounted.
    EXPECT_FALSE(mounted_at(s.namespace_pid(), "/tmp/mnt-plain"));
    stop();
  }
}

}  // namespace

namespace {

// Status only looks: a plain root, cleanly unmounted or with changes in its
// log that were never replayed (the end of a machine that lost power), is
// measured and left byte for byte as it was; the log stays for the boot's
// own mount to replay.
TEST_F(EncryptionStatus, MeasuringTheRootWritesNothingNotEvenItsLog) {
  for (bool unclean : {false, true}) {
    SCOPED_TRACE(unclean ? "changes left in the log" : "cleanly unmounted");
    run_or_fail("rm -rf /tmp/t/disk /tmp/t/disk2");
    make_xfs_image("/tmp/t/root.img");
    std::optional<loop_device> loop(std::in_place, "/tmp/t/root.img");
    ASSERT_FALSE(loop->path.empty());
    // Shut down after the log reached the disk, before the changes did.
    run_or_fail("mkdir -p /tmp/t/fill && mount " + loop->path + " /tmp/t/fill && mkdir -p " +
                "/tmp/t/fill/etc && echo root > /tmp/t/fill/etc/hostname" +
                (unclean ? " && xfs_io -x -c 'shutdown -f' /tmp/t/fill" : "") +
                " && umount /tmp/t/fill");
    const std::string replay = "xfs_repair -n " + loop->path + " > /dev/null 2>&1";
    ASSERT_EQ(run_shell(replay) != 0, unclean) << "the log is not as the case needs it";
    make_device_node(loop->path, "/tmp/t/disk");
    const std::string before = shell_output("sha256sum < /tmp/t/root.img");

    running_service& s = start();
    http_answer a = http_request("GET", api("/encryption"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(json_equal(a.json().get(), json_of(R"({"encrypted": false, "can-encrypt": true,
                                                       "messages": []})").get()))
        << a.body;
    EXPECT_FALSE(mounted_at(s.namespace_pid(), "/tmp/mnt-plain"));
    stop();
    loop.reset();
    EXPECT_EQ(shell_output("sha256sum < /tmp/t/root.img"), before) << "status wrote to the disk";
    EXPECT_EQ(run_shell("xfs_repair -n /tmp/t/root.img > /dev/null 2>&1") != 0, unclean);
  }
}

}  // namespace
