// The authorized_keys store functions, on files in a test directory.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "containers.h"
#include "faults.h"
#include "service.h"
#include "service/keys/authorized_keys.h"

namespace {

// Checks the functions that list, replace and append lines of an authorized_keys file, and the one
// that puts a forced command before a key. The Store tests run on a directory that is emptied and
// made anew for each of them; most write a store, make one call, and compare the result code and
// then the file byte for byte. Line numbers serve as key ids, so an edit must not shift the lines
// after it. A write goes to a .tmp file beside the store, which is flushed and then renamed over
// it, and the failure tests break that path at different points to see that the old store
// survives.
const std::string prefix = "command=\"cd / && /usr/bin/vessmark-client\"";

class Store : public testing::Test {
 protected:
  // Clears what an interrupted run may have left. The store itself is not created, so a test
  // starts without one until it writes it.
  void SetUp() override {
    dir = "/tmp/store-test";
    run_shell("rm -rf " + dir);
    mkdir(dir.c_str(), 0700);
    path = dir + "/authorized_keys";
  }
  void TearDown() override {
    // The full-disk test mounts a tmpfs here, and a mount point cannot be removed. In the other
    // tests nothing is mounted and the call's failure is ignored.
    umount(dir.c_str());
    run_shell("rm -rf " + dir);
  }
  std::string dir, path;
};

TEST_F(Store, ReplaceKeepsEveryOtherByteAndLineEnding) {
  struct row {
    std::string store;
    int id;
    const char* key;
    std::string expected;
  };
  const std::string three = "A\n\nB\n";
  const std::string open_end = "A\n\nB";
  const row rows[] = {
      {three, 1, "", "\n\nB\n"},
      {three, 3, "K", "A\n\nK\n"},
      {three, 2, "K", "A\nK\nB\n"},
      {three, 4, "K", "A\n\nB\nK"},  // the empty text after the last newline is line 4
      {three, 5, "K", three},
      {three, 0, "K", three},
      {three, -2, "K", three},
      {open_end, 3, "K", "A\n\nK"},
      {open_end, 4, "K", open_end},
      {"", 1, "K", "K"},
      {"", 2, "K", ""},
      {three, 1, "K\nL\n", "KL\n\nB\n"},  // newlines inside a key are left out
      {"A\r\nB\xff\nC\n", 3, "K", "A\r\nB\xff\nK\n"},
      {std::string("A\0B\nC\n", 6), 2, "K", std::string("A\0B\nK\n", 6)},
  };
  for (const row& r : rows) {
    write_text_file(path, r.store);
    EXPECT_EQ(replace_ssh_key(r.id, r.key, path.c_str()), store_result::ok);
    EXPECT_EQ(read_text_file(path), r.expected) << "id " << r.id << " on \"" << r.store << '"';
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0) << "temporary file left behind";
  }
}

TEST_F(Store, AppendAlwaysStartsALineOfItsOwn) {
  struct row {
    std::string store;
    const char* key;
    std::string expected;
  };
  // A last line without a newline gets one first, or the new key would run into it: A and K give
  // two lines, not AK. Unlike a replacement, the appended line ends in a newline.
  const row rows[] = {
      {"", "K", "K\n"},
      {"A\n", "K", "A\nK\n"},
      {"A", "K", "A\nK\n"},
      {"A\n\n", "K\nL", "A\n\nKL\n"},
  };
  for (const row& r : rows) {
    write_text_file(path, r.store);
    EXPECT_EQ(append_ssh_key(r.key, path.c_str()), store_result::ok);
    EXPECT_EQ(read_text_file(path), r.expected);
  }
}

TEST_F(Store, ListingKeysLinesByNumber) {
  struct row {
    std::string store;
    std::string expected;
  };
  // The rows fit one rule: a line is measured with its newline up to the first NUL byte, and is
  // left out if that gives fewer than two bytes. "A" with its newline measures 2 and is listed; a
  // final K without one measures 1 and is not, nor is the D cut off by a NUL. A line left out
  // still counts, so X keeps id 4.
  const row rows[] = {
      {"A\n\nB\n", R"({"1": "A", "3": "B"})"},
      {"\n\nB\n", R"({"3": "B"})"},
      {"A\n\nB\nK", R"({"1": "A", "3": "B"})"},  // a single character without newline
      {"A\n\nB\nKL", R"({"1": "A", "3": "B", "4": "KL"})"},
      {"A\r\n", R"({"1": "A\r"})"},
      {"A\xff\nB\n", R"({"2": "B"})"},  // not UTF-8: left out, later ids stay
      // counted up to the first NUL byte, as the key's text is
      {std::string("AB\0C\nD\0E\n\0\nX\n", 13), R"({"1": "AB", "4": "X"})"},
      {"", "{}"},
  };
  for (const row& r : rows) {
    write_text_file(path, r.store);
    json_holder listing = readAuthorizedKeysToJson(path.c_str());
    ASSERT_TRUE(listing);
    // Both sides are compared as JSON values, so neither spacing nor the order of the members
    // matters.
    json_holder expected(json_loads(r.expected.c_str(), 0, nullptr));
    EXPECT_TRUE(json_equal(listing.get(), expected.get()))
        << text_holder(json_dumps(listing.get(), 0)).get();
  }
}

TEST_F(Store, MissingStoreIsReportedAndNotCreated) {
  EXPECT_FALSE(readAuthorizedKeysToJson(path.c_str()));
  EXPECT_EQ(replace_ssh_key(1, "K", path.c_str()), store_result::unreadable);
  EXPECT_EQ(append_ssh_key("K", path.c_str()), store_result::unreadable);
  // Neither write may create the store as a side effect.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// A store that opens but cannot be read is no empty store: listing it would
// hide its keys.
TEST_F(Store, UnreadableStoreIsReportedByEveryOperation) {
  // A directory in the store's place can be opened for reading, but reading it fails, even for
  // root, whom permission bits would not stop.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(readAuthorizedKeysToJson(path.c_str()));
  EXPECT_EQ(replace_ssh_key(1, "K", path.c_str()), store_result::unreadable);
  EXPECT_EQ(append_ssh_key("K", path.c_str()), store_result::unreadable);
}

TEST_F(Store, RewrittenStoreIsPrivateEvenOverAStaleTemporaryFile) {
  write_text_file(path, "A\n");
  write_text_file(path + ".tmp", "stale");
  // The mode passed when a file is opened counts only if the file is created, so a leftover .tmp
  // readable by others would keep its 0644 unless the code sees to it.
  chmod((path + ".tmp").c_str(), 0644);
  ASSERT_EQ(replace_ssh_key(2, "K", path.c_str()), store_result::ok);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stale text is gone as well, not just covered at its start.
  EXPECT_EQ(read_text_file(path), "A\nK");
}

TEST_F(Store, AFullDiskLeavesTheStoreAsItWas) {
  // Needs the right to mount; without it the test ends here.
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
  std::string original;
  // Below the store's limit of keys, so that only the disk can fail.
  for (int i = 0; i < 50; ++i) original += prefix + " ssh-ed25519 AAAAkey" + std::to_string(i) + "\n";
  write_text_file(path, original);
  // dd has no count, so it writes until the tmpfs is full and stops with an error, which is
  // expected and not checked.
  run_shell("dd if=/dev/zero of=" + dir + "/filler bs=4k 2>/dev/null");
  const std::string big_key(8192, 'k');
  EXPECT_EQ(replace_ssh_key(3, big_key.c_str(), path.c_str()), store_result::write_failed);
  EXPECT_EQ(append_ssh_key(big_key.c_str(), path.c_str()), store_result::write_failed);
  EXPECT_EQ(read_text_file(path), original);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

// The new store is flushed before it takes the name: a flush that fails
// leaves the old store. The store's directory is in the initrd's memory,
// where a failed flush of it loses nothing: it is logged, and the write
// stands.
TEST_F(Store, AFailedFlushOfTheNewStoreLeavesTheOldOne) {
  struct row {
    const char* name;
    // The path whose flush is made to fail.
    std::string flushed;
    store_result result;
    std::string left;
    std::string logged;
  };
  const row rows[] = {
      {"the new store's", path + ".tmp", store_result::write_failed, "A\n",
       "Could not write authorized_keys: Input/output error"},
      {"its directory's", dir, store_result::ok, "A\nK\n",
       "Could not flush the directory of authorized_keys"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Written before the faults are set up, so this write neither fails nor shows among the
    // operations.
    write_text_file(path, "A\n");
    captured_log log;
    injected_faults faults;
    faults.fail_flushes(r.flushed, EIO).record(dir).record(dir + "/");
    EXPECT_EQ(append_ssh_key("K", path.c_str()), r.result);
    // Taken before the checks below, which open the store themselves.
    const std::vector<std::string> done = faults.operations();
    // Shows that the fault was really hit; without this the second row could pass with no flush of
    // the directory at all.
    EXPECT_EQ(faults.failed_flushes(), 1);
    EXPECT_EQ(read_text_file(path), r.left);
    EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
    EXPECT_EQ(log.lines(), (std::vector<log_line>{{Y_LOG_LEVEL_ERROR, r.logged}}));
    if (r.result == store_result::ok) {
      // The order is the point: the new store is flushed before the rename, so that the name
      // cannot come to stand for data not yet on the disk, and the directory is flushed after it,
      // since the rename is what changes it.
      EXPECT_EQ(done, (std::vector<std::string>{"open " + path, "open " + path + ".tmp",
                                                "fsync " + path + ".tmp",
                                                "rename " + path + ".tmp " + path, "open " + dir,
                                                "fsync " + dir}));
    }
  }
}

// A write that would leave more keys or bytes than the limits, and more
// than before, is refused with the store unchanged; one that shrinks the
// store or keeps its size goes through even past the limits.
TEST_F(Store, WritesPastTheLimitsAreRefused) {
  auto keys = [](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "K" + std::to_string(i) + "\n";
    return text;
  };
  const std::string full_of_keys = keys(max_stored_keys);
  // Exactly max_store_bytes with its newline; the next one is 10 bytes past the limit.
  const std::string at_byte_limit = std::string(max_store_bytes - 1, 'b') + "\n";
  const std::string past_byte_limit = std::string(max_store_bytes + 9, 'b') + "\n";
  struct row {
    const char* name;
    std::string store;
    bool append;  // else replace `id`
    int id;
    const char* key;
    store_result result;
  };
  // Appending N adds two bytes, so a store of max_store_bytes - 2 ends exactly at the limit and is
  // taken. Replacing the empty text after the last newline adds a key, which is why that id is
  // refused when the store is full. Past the limit it is the change that counts: deleting one of
  // max_stored_keys + 5 keys still leaves too many and is taken, while turning K into Longer adds
  // five bytes and is refused.
  const row rows[] = {
      {"one key below the limit, appended", keys(max_stored_keys - 1), true, 0, "N",
       store_result::ok},
      {"the limit reached, appended", full_of_keys, true, 0, "N", store_result::full},
      {"the limit reached, one past the last line", full_of_keys, false,
       static_cast<int>(max_stored_keys) + 1, "N", store_result::full},
      {"the limit reached, a key replaced", full_of_keys, false, 3, "N", store_result::ok},
      {"the limit reached, a key deleted", full_of_keys, false, 3, "", store_result::ok},
      {"past the limit from outside, a key deleted", keys(max_stored_keys + 5), false, 1, "",
       store_result::ok},
      {"the bytes filled but for one line", std::string(max_store_bytes - 3, 'b') + "\n", true, 0,
       "N", store_result::ok},
      {"the bytes filled", at_byte_limit, true, 0, "N", store_result::full},
      {"the bytes filled, the line made shorter", at_byte_limit, false, 1, "short",
       store_result::ok},
      {"past the bytes from outside, a longer line", past_byte_limit + "K\n", false, 2, "Longer",
       store_result::full},
      {"past the bytes from outside, deleted", past_byte_limit, false, 1, "", store_result::ok},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    write_text_file(path, r.store);
    store_result result = r.append ? append_ssh_key(r.key, path.c_str())
                                   : replace_ssh_key(r.id, r.key, path.c_str());
    EXPECT_EQ(result, r.result);
    if (result == store_result::full) {
      EXPECT_EQ(read_text_file(path), r.store);
    } else {
      // Guards against a call that returns ok without having written anything.
      EXPECT_NE(read_text_file(path), r.store);
    }
  }
}

TEST(ForcedCommand, PrefixIsAddedUnlessThereAlready) {
  struct row {
    std::string key;
    std::string expected;
  };
  // The prefix counts as present only at the very start and with its closing quote, so options may
  // follow it after a comma, but a command that lacks the quote, or stands behind no-pty, gets the
  // prefix put in front. A space joins the two, even when the key is empty.
  const row rows[] = {
      {"ssh-ed25519 AAAA", prefix + " ssh-ed25519 AAAA"},
      {prefix + " ssh-ed25519 AAAA", prefix + " ssh-ed25519 AAAA"},
      {prefix + ",no-pty ssh-rsa B", prefix + ",no-pty ssh-rsa B"},
      {"command=\"cd / && /usr/bin/vessmark-client ssh-rsa B",
       prefix + " command=\"cd / && /usr/bin/vessmark-client ssh-rsa B"},
      {"no-pty,command=\"sh\" ssh-rsa B", prefix + " no-pty,command=\"sh\" ssh-rsa B"},
      {"", prefix + " "},
  };
  for (const row& r : rows) {
    std::string out;
    add_ssh_command(out, r.key.c_str());
    EXPECT_EQ(out, r.expected);
  }
}

}  // namespace
