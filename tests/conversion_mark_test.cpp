// The mark of an unfinished conversion: where it is read from in each
// layout, how it is written and cleared, and what the service answers while
// a disk carries it (real binary, image files and loop devices; the
// conversions themselves are cut in tests/vm/interrupted_*.sh).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "containers.h"
#include "faults.h"
#include "service/conversion/mark.h"
#include "service/disk/layout.h"

namespace {

const std::string disk = "/tmp/t/disk";
const std::string data = "/tmp/t/disk2";
const std::string encryption_text = interrupted_conversion_text(conversion::encryption);
const std::string decryption_text = interrupted_conversion_text(conversion::decryption);

// Writes `bytes` (NUL bytes too) at byte `offset` of `path`.
void write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(fd) << path;
  ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

std::string mark_block(const std::string& kind) {
  return std::string(conversion_mark_magic) + kind + "\n";
}

const char* name_of(conversion kind) {
  switch (kind) {
    case conversion::encryption:
      return "encryption";
    case conversion::decryption:
      return "decryption";
    case conversion::encryption_overwrite:
      return "encryption-overwrite";
    case conversion::encryption_info_partition:
      return "encryption-info-partition";
    case conversion::none:
      break;
  }
  return "none";
}

conversion_mark mark_of(const std::string& device) {
  return read_conversion_mark(
      device.c_str(), probe_disk_layout(device, device + "2").kind == layout_kind::encrypted);
}

// What the boot script's reader says about `device`, run by busybox's sh,
// which runs its own dd, od, head and tr as in the initrd. The reader takes
// the mark's offset, magic, kinds and labels from the script's top, and the
// layout from the service's probe, as the script does.
std::string boot_script_reader(const std::string& device) {
  std::string script = std::string(VESSMARK_SOURCE_DIR) + "/initramfs/scripts/local-top/vessmark";
  std::string function = shell_output(
      "sed -n -e '/^[a-z]*_mark_[a-z]*=/p' -e '/^disk_hex() {/,/^}/p' "
      "-e '/^text_hex() {/,/^}/p' -e '/^interrupted_conversion() {/,/^}/p' " + script);
  EXPECT_NE(function, "");
  const char* layout = layout_name(probe_disk_layout(device, device + "2").kind);
  std::string out = shell_output("vessmark_root=" + shell_quote(device) + " layout=" + layout +
                                 " busybox sh -c " +
                                 shell_quote(function + "\ninterrupted_conversion"));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.empty() ? "none" : out;
}

class ConversionMark : public ServiceCases {};

// Both readers, the service's and the boot script's, over the same disks:
// they must agree on every block, whatever bytes it holds.
TEST_F(ConversionMark, IsReadFromTheLabelOfAnXfsDiskAndFromTheBlockAtOneMiBOtherwise) {
  struct row {
    const char* name;
    std::string make;  // shell command making the disk image
    std::string block; // written at 1 MiB afterwards, unless empty
    conversion expected;
    bool luks = false; // partition 2 holds LUKS1
    std::string after{};  // shell command run after the block is written
  };
  const std::string xfs = "truncate -s 300M " + disk + " && mkfs.xfs -q -f ";
  const std::string gpt = "truncate -s 400M " + disk + " && sgdisk -a 8192 -n 1:0:48M -N 2 " +
                          disk + " >/dev/null";
  const std::string zeros = "truncate -s 8M " + disk;
  const std::string magic = conversion_mark_magic;
  const std::string nul(1, '\0');
  const row rows[] = {
      {"zeros", zeros, "", conversion::none},
      {"plain xfs", xfs + disk, "", conversion::none},
      {"xfs labelled by a decryption", xfs + "-L vessmark-dec " + disk, "", conversion::decryption},
      // The label comes first: alone, nothing of the old root was rewritten.
      {"xfs labelled by an encryption, no block", xfs + "-L vessmark-enc " + disk, "",
       conversion::none},
      {"xfs labelled by an encryption, its block", xfs + "-L vessmark-enc " + disk,
       mark_block("encryption"), conversion::encryption},
      {"xfs labelled by an encryption, a decryption's block", xfs + "-L vessmark-enc " + disk,
       mark_block("decryption"), conversion::none},
      {"xfs labelled by an encryption, the block's kind cut short", xfs + "-L vessmark-enc " + disk,
       magic + "encryptio", conversion::none},
      {"xfs with another label", xfs + "-L vessmark-de " + disk, "", conversion::none},
      {"xfs with a NUL inside the label", xfs + disk + " && printf 'vessmark\\0dec' | dd of=" +
       disk + " bs=1 seek=108 conv=notrunc status=none", "", conversion::none},
      {"xfs with a NUL before the label", xfs + disk + " && printf '\\0vessmark-de' | dd of=" +
       disk + " bs=1 seek=108 conv=notrunc status=none", "", conversion::none},
      // On a plain disk that block is file data, which anyone may write.
      {"xfs, a mark block in its space", xfs + disk, mark_block("encryption"), conversion::none},
      {"no xfs, encryption block", zeros, mark_block("encryption"), conversion::encryption},
      {"no xfs, decryption block", zeros, mark_block("decryption"), conversion::decryption},
      {"no xfs, the overwrite left", zeros,
       mark_block("encryption overwrite") + "overwritten 4096 of 8192 bytes\n",
       conversion::encryption_overwrite},
      {"no xfs, the overwrite left, no figures", zeros, mark_block("encryption overwrite"),
       conversion::encryption_overwrite},
      {"no xfs, the overwrite left, figures of NUL bytes", zeros,
       mark_block("encryption overwrite") + "overwritten " + nul + " of 1 bytes\n",
       conversion::encryption_overwrite},
      {"no xfs, the info partition left", zeros, mark_block("encryption info partition"),
       conversion::encryption_info_partition},
      {"no xfs, the info partition left, without its newline", zeros,
       magic + "encryption info partition", conversion::none},
      {"no xfs, unknown kind", zeros, mark_block("conversion"), conversion::none},
      {"no xfs, the magic alone", zeros, magic, conversion::none},
      {"no xfs, the kind without its newline", zeros, magic + "encryption", conversion::none},
      {"no xfs, the decryption without its newline", zeros, magic + "decryption", conversion::none},
      {"no xfs, overwrite without its newline", zeros, magic + "encryption overwrite",
       conversion::none},
      {"no xfs, the kind's newline doubled", zeros, magic + "encryption\r\n", conversion::none},
      {"no xfs, a NUL after the kind", zeros, magic + "encryption" + nul + "\n", conversion::none},
      {"no xfs, a NUL inside the kind", zeros, magic + "encry" + nul + "ption\n", conversion::none},
      {"no xfs, a NUL inside the magic", zeros,
       "vessmark conversion" + nul + " in progress\nencryption\n", conversion::none},
      {"no xfs, a NUL before the magic", zeros, nul + mark_block("encryption"), conversion::none},
      {"no xfs, a NUL for the magic's newline", zeros,
       "vessmark conversion in progress" + nul + "encryption\n", conversion::none},
      {"no xfs, NUL bytes after the kind's line", zeros, mark_block("decryption") + nul + nul + "x",
       conversion::decryption},
      {"repartitioned, encryption block", gpt, mark_block("encryption"), conversion::encryption},
      {"repartitioned, no block", gpt, "", conversion::none},
      // A decryption's first rewrite destroys the container's header.
      {"encrypted, decryption block", gpt, mark_block("decryption"), conversion::none, true},
      {"encrypted, encryption block", gpt, mark_block("encryption"), conversion::encryption, true},
      {"encrypted, the overwrite left", gpt, mark_block("encryption overwrite"),
       conversion::encryption_overwrite, true},
      {"encrypted, the info partition left", gpt, mark_block("encryption info partition"),
       conversion::encryption_info_partition, true},
      // sgdisk keeps the first 440 bytes of what was there as boot code.
      {"repartitioned over a labelled xfs", xfs + "-L vessmark-enc " + disk +
       " && sgdisk -a 8192 -n 1:0:48M -N 2 " + disk + " >/dev/null", "", conversion::none},
      {"the same with the block", xfs + "-L vessmark-dec " + disk +
       " && sgdisk -a 8192 -n 1:0:48M -N 2 " + disk + " >/dev/null", mark_block("encryption"),
       conversion::encryption},
      {"shorter than the mark", "truncate -s 1M " + disk, "", conversion::none},
      {"ends within the block, after the kind", "truncate -s 1048620 " + disk,
       mark_block("encryption"), conversion::encryption},
      {"ends within the kind", zeros, mark_block("encryption"), conversion::none, false,
       "truncate -s 1048580 " + disk},
      {"missing", "true", "", conversion::none},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + disk + " " + data);
    run_or_fail(r.make);
    if (!r.block.empty()) write_at(disk, conversion_mark_offset, r.block);
    if (!r.after.empty()) run_or_fail(r.after);
    if (r.luks) make_luks1(data, {{0, "pass"}});
    EXPECT_STREQ(name_of(mark_of(disk).kind), name_of(r.expected));
    EXPECT_EQ(boot_script_reader(disk), name_of(r.expected)) << "the boot script";
  }
}

// The overwrite's progress, which the status tells.
TEST_F(ConversionMark, TheOverwriteLeftCarriesItsProgress) {
  struct row {
    std::string figures;
    uint64_t overwritten, total;
  };
  const row rows[] = {
      {"overwritten 4096 of 8192 bytes\n", 4096, 8192},
      {"overwritten 0 of 0 bytes\n", 0, 0},
      {"overwritten 18446744073709551615 of 18446744073709551615 bytes\n", UINT64_MAX, UINT64_MAX},
      {"overwritten 9 of 8 bytes\n", 0, 0},
      {"overwritten 4096 of 8192 bytes", 0, 0},
      {"overwritten -1 of 8192 bytes\n", 0, 0},
      {"overwritten 18446744073709551616 of 1 bytes\n", 0, 0},
      {"", 0, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.figures);
    run_or_fail("rm -f " + disk + " && truncate -s 8M " + disk);
    write_at(disk, conversion_mark_offset, mark_block("encryption overwrite") + r.figures);
    conversion_mark mark = read_conversion_mark(disk.c_str(), true);
    EXPECT_EQ(mark.kind, conversion::encryption_overwrite);
    EXPECT_EQ(mark.overwritten, r.overwritten);
    EXPECT_EQ(mark.total, r.total);
  }
  ASSERT_EQ(record_overwrite_progress(disk.c_str(), 3 << 20, 10 << 20), 0);
  conversion_mark mark = read_conversion_mark(disk.c_str(), true);
  EXPECT_EQ(mark.overwritten, uint64_t{3} << 20);
  EXPECT_EQ(mark.total, uint64_t{10} << 20);
  EXPECT_EQ(conversion_mark_message(mark, ""),
            "the last encryption was interrupted after the root filesystem was written whole into "
            "the container: the disk is encrypted, but the old plaintext in the container's "
            "unused space is not all overwritten yet (about 7 MiB of 10 MiB left); unlock "
            "finishes the overwrite before the boot goes on");
}

TEST_F(ConversionMark, EncryptionLabelsTheOldRootThenWritesTheBlockAndClearsTheBlock) {
  make_xfs_image("/tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  captured_log log;
  bool undone = false;
  ASSERT_EQ(mark_conversion(conversion::encryption, loop.path.c_str(), undone), 0)
      << testing::PrintToString(log.lines());
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "encryption");
  EXPECT_EQ(shell_output("dd if=" + loop.path + " bs=1 skip=1048576 count=43 status=none"),
            mark_block("encryption"));
  // The old superblock is gone, so the block counts from here on.
  EXPECT_EQ(shell_output("head -c 4096 " + loop.path + " | tr -d '\\0' | wc -c"), "0\n");
  EXPECT_FALSE(mounted_at(getpid(), "/tmp/mnt-plain"));

  // What the repartition leaves: the xfs superblock gone, the block kept.
  run_or_fail("sgdisk -a 8192 -n 1:0:48M -N 2 " + loop.path + " >/dev/null 2>&1");
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "encryption");
  ASSERT_EQ(clear_conversion_mark(conversion::encryption, loop.path.c_str()), 0);
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "none");
  EXPECT_EQ(shell_output("dd if=" + loop.path + " bs=4096 skip=256 count=1 status=none | tr -d '\\0'"),
            "");
}

// Every write of the mark is flushed before (so that it never says a phase
// is done whose writes are not on the disk yet) and after; the encryption's
// block is on the disk before the old superblock goes, so that a cut
// between the two leaves either a plain xfs or a mark. A flush that fails
// fails the step, and what it wrote is put back where that can be told.
TEST_F(ConversionMark, EachWriteIsFlushedBeforeAndAfterAndAFailedFlushFailsIt) {
  make_xfs_image("/tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  const char* device = loop.path.c_str();
  const std::string& d = loop.path;
  using ops = std::vector<std::string>;
  // One write_block: the first logical sector alone, then the rest.
  auto block_at = [&d](uint64_t offset) {
    return ops{"open " + d, "fsync " + d, "write " + d + " " + std::to_string(offset) + "+512",
               "fsync " + d, "write " + d + " " + std::to_string(offset + 512) + "+3584",
               "fsync " + d};
  };
  auto join = [](std::initializer_list<ops> parts) {
    ops all;
    for (const ops& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  // The label is set through the mounted filesystem, then the disk flushed.
  const ops read = {"open " + d},
            label = {"open /tmp/mnt-plain", "syncfs /tmp/mnt-plain", "open " + d, "fsync " + d};
  const ops mark = block_at(conversion_mark_offset);
  const std::string zeroed_xfs = "mkfs.xfs -q -f " + d +
                                 " && dd if=/dev/zero of=" + d + " bs=4096 count=1 status=none";
  struct row {
    const char* name;
    std::string make;           // the disk before, a shell command
    std::string block;          // then written at 1 MiB, unless empty
    std::function<int()> step;
    ops expected;               // on the device and the plain mount point
    const char* after_failure;  // the mark a failed flush leaves; null: either kind
  };
  bool undone = false;
  const row rows[] = {
      {"the encryption's mark", "mkfs.xfs -q -f " + d, "",
       [&] { return mark_conversion(conversion::encryption, device, undone); },
       join({read, label, mark, block_at(0)}), "none"},
      {"the decryption's mark", zeroed_xfs, "",
       [&] { return mark_conversion(conversion::decryption, device, undone); }, join({read, mark}),
       "none"},
      {"the encryption's copy whole", zeroed_xfs, mark_block("encryption"),
       [&] { return mark_encryption_copy_whole(device); }, mark, "encryption"},
      {"the info partition made", zeroed_xfs, mark_block("encryption info partition"),
       [&] { return mark_info_partition_made(device); }, mark, nullptr},
      {"the overwrite's progress", zeroed_xfs, mark_block("encryption overwrite"),
       [&] { return record_overwrite_progress(device, 4096, 8192); }, mark, "encryption-overwrite"},
      {"the encryption's copy not whole", zeroed_xfs, mark_block("encryption info partition"),
       [&] { return mark_copy_incomplete(conversion::encryption, device); }, mark, nullptr},
      {"the encryption's mark cleared", zeroed_xfs, mark_block("encryption overwrite"),
       [&] { return clear_conversion_mark(conversion::encryption, device); }, mark, nullptr},
      {"the decryption's mark cleared", "mkfs.xfs -q -f -L vessmark-dec " + d, "",
       [&] { return clear_conversion_mark(conversion::decryption, device); },
       label, nullptr},
  };
  auto prepare = [&](const row& r) {
    run_or_fail(r.make);
    if (!r.block.empty()) write_at(d, conversion_mark_offset, r.block);
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    prepare(r);
    captured_log log;
    {
      injected_faults faults;
      faults.record(d).record("/tmp/mnt-plain");
      EXPECT_EQ(r.step(), 0) << testing::PrintToString(log.lines());
      EXPECT_EQ(faults.operations(), r.expected);
    }
    size_t flushes = std::count_if(r.expected.begin(), r.expected.end(), [](const std::string& op) {
      return op.starts_with("fsync ") || op.starts_with("syncfs ");
    });
    for (size_t n = 0; n < flushes; ++n) {
      SCOPED_TRACE("flush " + std::to_string(n) + " fails");
      prepare(r);
      injected_faults faults;
      faults.fail_flushes("/", EIO, static_cast<int>(n), 1);
      undone = false;
      EXPECT_EQ(r.step(), -1);
      EXPECT_EQ(faults.failed_flushes(), 1);
      if (r.after_failure != nullptr) {
        EXPECT_STREQ(name_of(mark_of(d).kind), r.after_failure);
      }
      if (std::string(r.name).ends_with("'s mark")) {
        EXPECT_TRUE(undone);
        EXPECT_EQ(shell_output("blkid -p -s LABEL -o value " + d), "");
      }
      EXPECT_FALSE(mounted_at(getpid(), "/tmp/mnt-plain"));
    }
  }
}

TEST_F(ConversionMark, DecryptionWritesTheBlockAndClearsTheLabelOfTheNewFilesystem) {
  run_or_fail("truncate -s 300M /tmp/t/root.img");
  loop_device loop("/tmp/t/root.img");
  ASSERT_FALSE(loop.path.empty());
  bool undone = false;
  ASSERT_EQ(mark_conversion(conversion::decryption, loop.path.c_str(), undone), 0);
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "decryption");
  // The new filesystem as the decryption makes it: marked by its label
  // from its first superblock on, and the block left in its space.
  run_or_fail("mkfs -t xfs -f -K -L " + std::string(decryption_mark_label) + " " + loop.path +
              " >/dev/null");
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "decryption");
  ASSERT_EQ(clear_conversion_mark(conversion::decryption, loop.path.c_str()), 0);
  EXPECT_STREQ(name_of(mark_of(loop.path).kind), "none");
  EXPECT_EQ(shell_output("blkid -p -s LABEL -o value " + loop.path), "");
  EXPECT_EQ(shell_output("blkid -p -s TYPE -o value " + loop.path), "xfs\n");
  EXPECT_FALSE(mounted_at(getpid(), "/tmp/mnt-plain"));
}

TEST_F(ConversionMark, FailsWithoutAFilesystemToLabel) {
  run_or_fail("truncate -s 8M " + disk);
  captured_log log;
  bool undone = false;
  EXPECT_EQ(mark_conversion(conversion::encryption, disk.c_str(), undone), -1);
  EXPECT_TRUE(undone) << "nothing was written";
  EXPECT_EQ(clear_conversion_mark(conversion::decryption, disk.c_str()), -1);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().front().text.rfind("cannot mount /tmp/t/disk: ", 0), 0u)
      << log.lines().front();
  // Nothing written when the label could not be set.
  EXPECT_STREQ(name_of(mark_of(disk).kind), "none");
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
