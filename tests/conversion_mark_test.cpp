// The mark of an unfinished conversion: where it is read from in each
// layout, how it is written and cleared, and what the service answers while
// a disk carries it (real binary, image files and loop devices; the
// conversions themselves are cut in tests/vm/interrupted_*.sh).
#include <optional>
#include <string>

#include "auxiliary/conversion_mark.h"
#include "containers.h"

namespace {

const std::string disk = "/tmp/t/disk";
const std::string data = "/tmp/t/disk2";
const std::string encryption_text = interrupted_conversion_text(conversion::encryption);
const std::string decryption_text = interrupted_conversion_text(conversion::decryption);

// Writes `text` at byte `offset` of `path`.
void write_at(const std::string& path, uint64_t offset, const std::string& text) {
  run_or_fail("printf %s " + shell_quote(text) + " | dd of=" + path + " bs=1 seek=" +
              std::to_string(offset) + " conv=notrunc status=none");
}

std::string mark_block(const std::string& kind) {
  return std::string(conversion_mark_magic) + kind + "\n";
}

const char* name_of(conversion kind) {
  return kind == conversion::encryption   ? "encryption"
         : kind == conversion::decryption ? "decryption"
                                          : "none";
}

// What the boot script's reader says about `device`, run by busybox's sh,
// which runs its own dd, od, head and tr as in the initrd. The reader takes
// the mark's offset, magic and labels from the script's top.
std::string boot_script_reader(const std::string& device) {
  std::string script = std::string(VESSMARK_SOURCE_DIR) + "/initramfs/scripts/local-top/vessmark";
  std::string function = shell_output(
      "sed -n -e '/^[a-z]*_mark_[a-z]*=/p' -e '/^interrupted_conversion() {/,/^}/p' " + script);
  EXPECT_NE(function, "");
  std::string out = shell_output("vessmark_root=" + shell_quote(device) + " busybox sh -c " +
                                 shell_quote(function + "\ninterrupted_conversion"));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() ? "none" : out;
}

class ConversionMark : public ServiceCases {};

TEST_F(ConversionMark, IsReadFromTheLabelOfAnXfsDiskAndFromTheBlockAtOneMiBOtherwise) {
  struct row {
    const char* name;
    std::string make;  // shell command making the disk image
    std::string block; // written at 1 MiB afterwards, unless empty
    conversion expected;
  };
  const std::string xfs = "truncate -s 300M " + disk + " && mkfs.xfs -q -f ";
  const std::string gpt = "truncate -s 400M " + disk + " && sgdisk -a 8192 -n 1:0:48M -N 2 " +
                          disk + " >/dev/null";
  const row rows[] = {
      {"zeros", "truncate -s 8M " + disk, "", conversion::none},
      {"plain xfs", xfs + disk, "", conversion::none},
      {"xfs labelled by a decryption", xfs + "-L vessmark-dec " + disk, "", conversion::decryption},
      {"xfs labelled by an encryption", xfs + "-L vessmark-enc " + disk, "", conversion::encryption},
      {"xfs with another label", xfs + "-L vessmark-de " + disk, "", conversion::none},
      // On a plain disk that block is file data, which anyone may write.
      {"xfs, a mark block in its space", xfs + disk, mark_block("encryption"), conversion::none},
      {"no xfs, encryption block", "truncate -s 8M " + disk, mark_block("encryption"),
       conversion::encryption},
      {"no xfs, decryption block", "truncate -s 8M " + disk, mark_block("decryption"),
       conversion::decryption},
      {"no xfs, unknown kind", "truncate -s 8M " + disk, mark_block("conversion"), conversion::none},
      {"no xfs, the magic alone", "truncate -s 8M " + disk, conversion_mark_magic, conversion::none},
      {"repartitioned, encryption block", gpt, mark_block("encryption"), conversion::encryption},
      {"repartitioned, no block", gpt, "", conversion::none},
      // sgdisk keeps the first 440 bytes of what was there as boot code.
      {"repartitioned over a labelled xfs", xfs + "-L vessmark-enc " + disk +
       " && sgdisk -a 8192 -n 1:0:48M -N 2 " + disk + " >/dev/null", "", conversion::none},
      {"the same with the block", xfs + "-L vessmark-dec " + disk +
       " && sgdisk -a 8192 -n 1:0:48M -N 2 " + disk + " >/dev/null", mark_block("encryption"),
       conversion::encryption},
      {"shorter than the mark", "truncate -s 1M " + disk, "", conversion::none},
      {"missing", "true", "", conversion::none},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + disk);
    run_or_fail(r.make);
    if (!r.block.empty()) write_at(disk, conversion_mark_offset, r.block);
    EXPECT_STREQ(name_of(interrupted_conversion(disk.c_str())), name_of(r.expected));
    EXPECT_EQ(boot_script_reader(disk), name_of(r.expected)) << "the boot script";
  }
}

TEST_F(ConversionMark, EncryptionLabelsTheOldRootThenWritesTheBlockAndClearsTheBlock) {
  make_xfs_image("/tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  captured_log log;
  ASSERT_EQ(mark_conversion(conversion::encryption, loop.path.c_str()), 0) << testing::PrintToString(log.lines());
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "encryption");
  EXPECT_EQ(shell_output("dd if=" + loop.path + " bs=1 skip=1048576 count=43 status=none"),
            mark_block("encryption"));
  // The old superblock is gone, so the block counts from here on.
  EXPECT_EQ(shell_output("head -c 4096 " + loop.path + " | tr -d '\\0' | wc -c"), "0\n");
  EXPECT_FALSE(mounted_at(getpid(), "/tmp/mnt-plain"));

  // What the repartition leaves: the xfs superblock gone, the block kept.
  run_or_fail("sgdisk -a 8192 -n 1:0:48M -N 2 " + loop.path + " >/dev/null 2>&1");
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "encryption");
  ASSERT_EQ(clear_conversion_mark(conversion::encryption, loop.path.c_str()), 0);
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "none");
  EXPECT_EQ(shell_output("dd if=" + loop.path + " bs=4096 skip=256 count=1 status=none | tr -d '\\0'"),
            "");
}

TEST_F(ConversionMark, DecryptionWritesTheBlockAndClearsTheLabelOfTheNewFilesystem) {
  run_or_fail("truncate -s 300M /tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  ASSERT_EQ(mark_conversion(conversion::decryption, loop.path.c_str()), 0);
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "decryption");
  // The new filesystem as the decryption makes it: marked by its label
  // from its first superblock on, and the block left in its space.
  run_or_fail("mkfs -t xfs -f -K -L " + std::string(decryption_mark_label) + " " + loop.path +
              " >/dev/null");
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "decryption");
  ASSERT_EQ(clear_conversion_mark(conversion::decryption, loop.path.c_str()), 0);
  EXPECT_STREQ(name_of(interrupted_conversion(loop.path.c_str())), "none");
  EXPECT_EQ(shell_output("blkid -p -s LABEL -o value " + loop.path), "");
  EXPECT_EQ(shell_output("blkid -p -s TYPE -o value " + loop.path), "xfs\n");
  EXPECT_FALSE(mounted_at(getpid(), "/tmp/mnt-plain"));
}

TEST_F(ConversionMark, FailsWithoutAFilesystemToLabel) {
  run_or_fail("truncate -s 8M " + disk);
  captured_log log;
  EXPECT_EQ(mark_conversion(conversion::encryption, disk.c_str()), -1);
  EXPECT_EQ(clear_conversion_mark(conversion::decryption, disk.c_str()), -1);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front().text.rfind("cannot mount /tmp/t/disk: ", 0), 0u)
      << log.lines().front();
  // Nothing written when the label could not be set.
  EXPECT_STREQ(name_of(interrupted_conversion(disk.c_str())), "none");
}

// While the mark stands, status says so, and unlock, init and remove refuse
// with its text before they touch anything; self-destruct still runs.
TEST_F(ConversionMark, TheServiceSaysSoAndRefusesToOpenOrConvert) {
  struct row {
    const char* name;
    const char* kind;
    bool luks;
    std::string status;
    std::string text;
  };
  auto status_json = [](bool encrypted, const std::string& text) {
    return std::string(R"({"encrypted": )") + (encrypted ? "true" : "false") +
           R"(, "can-encrypt": )" + (encrypted ? "null" : "false") + R"(, "messages": [")" +
           text + R"("]})";
  };
  const row rows[] = {
      {"encryption cut after the container was made", "encryption", true,
       status_json(true, encryption_text), encryption_text},
      {"encryption cut before it", "encryption", false, status_json(false, encryption_text),
       encryption_text},
      {"decryption", "decryption", false, status_json(false, decryption_text), decryption_text},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + disk + " " + data + " && truncate -s 8M " + disk);
    write_at(disk, conversion_mark_offset, mark_block(r.kind));
    if (r.luks) make_luks1(data, {{0, "pass"}});
    std::string before = shell_output("sha256sum " + disk + (r.luks ? " " + data : ""));
    running_service& s = start();
    std::string written;
    http_answer a = request("GET", api("/encryption"), written);
    EXPECT_EQ(a.status, 200);
    // The members this is about; others may come beside them.
    json_holder got = a.json(), want = json_of(r.status);
    for (const char* member : {"encrypted", "can-encrypt", "messages"}) {
      EXPECT_TRUE(json_equal(json_object_get(got.get(), member), json_object_get(want.get(), member)))
          << member << " in " << a.body;
    }
    const std::string refusal = R"({"error": ")" + r.text + R"("})";
    for (const char* endpoint : {"/encryption/unlock", "/encryption/init", "/encryption/remove"}) {
      SCOPED_TRACE(endpoint);
      a = request("POST", api(endpoint), written, R"({"password": "pass"})", true);
      EXPECT_EQ(a.status, 500);
      EXPECT_TRUE(json_equal(a.json().get(), json_of(refusal).get())) << a.body;
      EXPECT_NE(written.find("ERROR: " + r.text), std::string::npos) << written;
      EXPECT_EQ(written.find("unlocking encrypted device"), std::string::npos) << written;
    }
    EXPECT_FALSE(s.wait_for_end(0));
    EXPECT_EQ(shell_output("sha256sum " + disk + (r.luks ? " " + data : "")), before);
    if (r.luks) {
      a = http_request("POST", api("/encryption/selfdestruct"));
      EXPECT_EQ(a.status, 200) << a.body;
      std::optional<service_end> end = s.wait_for_end();
      ASSERT_TRUE(end);
      EXPECT_EQ(end->signal, SIGINT);
      EXPECT_EQ(shell_output("head -c 1052672 " + data + " | tr -d '\\0' | wc -c"), "0\n");
    }
  }
}

}  // namespace
