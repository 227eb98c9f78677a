// What the info partition may hold once someone else had the disk: links
// (into the initrd's boot scripts above all), FIFOs, devices, directories
// and huge files where the keys should be. Each is named and refused; no
// byte is read or written outside the disk's own tree, nothing waits for a
// FIFO, and the store is written through a fresh temporary file.
#include "service/disk/disk_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "containers.h"
#include "faults.h"

namespace {

// A plain directory takes the place of the mounted partition, so these tests need no disk or loop
// device. Paths are checked from the top down: for `keys`, the directories root and .ssh are
// looked at before the file itself.
const std::string info = "/tmp/t/info";
const std::string keys = info + "/root/.ssh/authorized_keys";
// What an attacker would like to be written, or read: outside the disk.
const std::string outside = "/tmp/t/outside/ORDER";
// The tests that save compare the outside file with this text afterwards, so a write that went
// through a link shows up as changed bytes.
const std::string outside_text = "the initrd's own file\n";

class DiskFiles : public ::testing::Test {
 protected:
  // Leaves root/.ssh in place without an authorized_keys, so a row with an empty `make` means the
  // file is missing. The tests with rows of awkward files call this again for each row, because
  // gtest itself runs it once per test and some rows delete or replace root as a whole.
  void SetUp() override {
    run_or_fail("rm -rf /tmp/t && mkdir -p /tmp/t/outside " + info + "/root/.ssh");
    write_text_file(outside, outside_text);
  }
};

// Ends every problem with a newline, so that one string comparison checks the wording, the order
// and the number of problems together. No problems give the empty string.
std::string texts(const std::vector<disk_file_problem>& problems) {
  std::string all;
  for (const disk_file_problem& p : problems) all += p.text + "\n";
  return all;
}

// The newline that stat prints stays in the result, so an expected value reads "600\n" and not
// "600".
std::string mode_of(const std::string& path) { return shell_output("stat -c %a " + path); }

// A refusal has three parts that must agree: the negative errno, the sentence for the operator,
// and an output string left as it was. A missing file is the exception: it returns -ENOENT but
// tells nothing, since a disk without keys is an ordinary case.
TEST_F(DiskFiles, OnlyARegularFileOfBoundedSizeIsRead) {
  const std::string limit = std::to_string(disk_file_limit);
  struct row {
    const char* name;
    std::string make;  // run in the info tree's root/.ssh
    int result;
    std::string text;  // what the operator is told, after the path
    // A row overrides this when a directory on the way is at fault, since the problem then names
    // that directory and not the file below it.
    std::string told_path = keys;
  };
  // The size rows pin the comparison: 1048576 bytes are read and 1048577 are refused. In the row
  // where .ssh is a link to "..", the path would resolve to info/authorized_keys, a regular file
  // copied there on purpose. Following the link would therefore succeed, and only a check of the
  // directories themselves gives -ELOOP.
  const std::vector<row> rows = {
      {"a key file", "printf 'ssh-ed25519 AAAA k\\n' > authorized_keys", 0, ""},
      {"an empty file", ": > authorized_keys", 0, ""},
      {"exactly the limit", "truncate -s " + limit + " authorized_keys", 0, ""},
      {"nothing there", "", -ENOENT, ""},
      {"one byte more", "truncate -s " + std::to_string(disk_file_limit + 1) + " authorized_keys",
       -EFBIG, " is 1048577 bytes long, more than the 1048576 bytes taken from a disk"},
      {"1 GiB, sparse", "truncate -s 1G authorized_keys", -EFBIG,
       " is 1073741824 bytes long, more than the 1048576 bytes taken from a disk"},
      {"a link to a file outside", "ln -s " + outside + " authorized_keys", -ELOOP,
       " is a symbolic link, not a regular file"},
      {"a link to nowhere", "ln -s /nowhere authorized_keys", -ELOOP,
       " is a symbolic link, not a regular file"},
      {"a FIFO", "mkfifo authorized_keys", -EINVAL, " is a FIFO, not a regular file"},
      {"a character device", "mknod authorized_keys c 1 3", -EINVAL,
       " is a character device, not a regular file"},
      {"a directory", "mkdir authorized_keys", -EISDIR, " is a directory, not a regular file"},
      {"its directory a link", "cp " + outside + " ../../authorized_keys && cd ../.. && rm -r root/.ssh && ln -s .. root/.ssh",
       -ELOOP, " is a symbolic link, not a directory", info + "/root/.ssh"},
      {"its directory a file", "cd ../.. && rm -r root && : > root", -ENOTDIR,
       " is a regular file, not a directory", info + "/root"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (!r.make.empty()) run_or_fail("cd " + info + "/root/.ssh && " + r.make);
    // A marker value that no file here contains, to show that a failed read neither clears nor
    // partly fills the caller's string.
    std::string content = "unchanged";
    disk_file_problem problem;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_disk_file(keys.c_str(), disk_file_limit, content, problem), r.result);
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
    // The bound also covers the 1 GiB file, which should be refused by its size and not after
    // reading it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (r.result == 0) {
      EXPECT_EQ(content, read_text_file(keys));
      EXPECT_EQ(problem.text, "");
    } else {
      EXPECT_EQ(content, "unchanged");
      // An empty `text` means that no problem at all is expected, so the path is left out too;
      // otherwise the missing file would be expected to print a bare path.
      EXPECT_EQ(problem.text, r.text.empty() ? "" : r.told_path + r.text);
    }
  }
}

// The attack: a link at the store's temporary name into the initrd's boot
// scripts, so that the next save writes the keys there. Every way the
// save could be led elsewhere ends on the disk, or nowhere.
TEST_F(DiskFiles, TheStoreIsWrittenThroughAFreshTemporaryFileAndNeverThroughALink) {
  // Quotes, && and a semicolon are in the text because the store must come back byte for byte,
  // with nothing in it split, unquoted or run.
  const std::string saved = "command=\"cd / && /usr/bin/vessmark-client\" ssh-ed25519 AAAA x;echo PAYLOAD\n";
  struct row {
    const char* name;
    std::string make;  // run in the info tree's root/.ssh; "" for none
    int result;
    std::string told;  // every line the operator is told
  };
  // What sits at the temporary name decides the outcome. A leftover regular file is replaced
  // silently, a link or FIFO is removed and reported while the save still succeeds, and a
  // directory stops the save. A link at the store's own name needs no report, because rename
  // replaces the link itself and never touches its target.
  const std::vector<row> rows = {
      {"a first save", "", 0, ""},
      {"no directories yet", "cd ../.. && rm -r root", 0, ""},
      {"a store to replace", "echo old > authorized_keys", 0, ""},
      {"a save a power cut ended", "echo half > authorized_keys.new", 0, ""},
      {"the temporary name a link out", "ln -s " + outside + " authorized_keys.new", 0,
       keys + ".new was a symbolic link: removed without following it\n"},
      {"the temporary name a FIFO", "mkfifo authorized_keys.new", 0,
       keys + ".new was a FIFO: removed without following it\n"},
      {"the store a link out", "ln -s " + outside + " authorized_keys", 0, ""},
      {"the temporary name a directory", "mkdir authorized_keys.new", -EISDIR,
       keys + ".new is a directory: nothing is written there\n"},
      {"the store a directory", "mkdir authorized_keys && touch authorized_keys/x", -EISDIR,
       keys + " cannot be replaced: Is a directory\n"},
      {"its directory a link out", "cd ../.. && rm -r root/.ssh && ln -s /tmp/t/outside root/.ssh",
       -ELOOP, info + "/root/.ssh is a symbolic link, not a directory\n"},
      {"a directory above a link", "cd ../.. && rm -r root && ln -s /tmp/t/outside root", -ELOOP,
       info + "/root is a symbolic link, not a directory\n"},
      {"its directory a file", "cd ../.. && rm -r root && : > root", -ENOTDIR,
       info + "/root is a regular file, not a directory\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    if (!r.make.empty()) run_or_fail("cd " + info + "/root/.ssh && " + r.make);
    std::vector<disk_file_problem> problems;
    EXPECT_EQ(write_disk_file(keys.c_str(), saved, problems), r.result);
    EXPECT_EQ(texts(problems), r.told);
    // Two checks, since a save led astray could do either of two things: overwrite ORDER through a
    // link to the file, or create a new authorized_keys or authorized_keys.new through a link to
    // the directory. The first changes the text, the second the listing.
    EXPECT_EQ(read_text_file(outside), outside_text);
    EXPECT_EQ(shell_output("ls -A /tmp/t/outside"), "ORDER\n");
    if (r.result == 0) {
      EXPECT_EQ(read_text_file(keys), saved);
      // stat without -L describes a link and not its target, so "regular file" proves that a link
      // at the store's name was replaced and not written through.
      EXPECT_EQ(shell_output("stat -c '%F %a' " + keys), "regular file 600\n");
      // The row is picked by its name, so the two strings have to be changed together. Directories
      // that the save has to create are open to their owner only.
      if (std::string(r.name) == "no directories yet") {
        EXPECT_EQ(mode_of(info + "/root") + mode_of(info + "/root/.ssh"), "700\n700\n");
      }
      // The temporary file has become the store through the rename, and whatever stood at its name
      // before is gone as well.
      EXPECT_EQ(shell_output("ls -A " + info + "/root/.ssh"), "authorized_keys\n");
    } else if (r.result == -EISDIR) {
      // Nothing half-made is left beside what was in the way.
      EXPECT_EQ(run_shell("test -e " + keys + ".new -a ! -d " + keys + ".new"), 1);
    }
  }
}

// What is read is the file that was looked at: one put in its place
// between the look and the open is not read.
TEST_F(DiskFiles, AFileSwappedInBeforeItIsOpenedIsNotRead) {
  struct row {
    const char* name;
    std::string swap;  // run in the info tree's root/.ssh just before the open
    int result;
    std::string text;  // after the path
  };
  // The first look sees the regular file written below, and the swap comes after it. The hard link
  // is the telling row: it is a regular file of acceptable size, so checking kind and size again
  // after the open would let it through, and only comparing it with the file first seen gives
  // -EAGAIN. A link fails earlier, in the open itself, with the system's text for ELOOP.
  const std::vector<row> rows = {
      {"another file", "echo other > x && mv x authorized_keys", -EAGAIN,
       " changed while it was opened"},
      {"a hard link to a file outside", "ln -f " + outside + " authorized_keys", -EAGAIN,
       " changed while it was opened"},
      {"a FIFO", "rm authorized_keys && mkfifo authorized_keys", -EAGAIN,
       " changed while it was opened"},
      {"a link out", "ln -sf " + outside + " authorized_keys", -ELOOP,
       " cannot be opened: Too many levels of symbolic links"},
      {"nothing", "rm authorized_keys", -ENOENT, " cannot be opened: No such file or directory"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    SetUp();
    write_text_file(keys, "ssh-ed25519 AAAA k\n");
    injected_faults faults;
    // The hook runs inside read_disk_file, immediately before its open of `keys`. It holds a
    // reference to the row, which lives in `rows` and so outlasts `faults`.
    faults.before_open(keys, [&r] { run_or_fail("cd " + info + "/root/.ssh && " + r.swap); });
    std::string content = "unchanged";
    disk_file_problem problem;
    EXPECT_EQ(read_disk_file(keys.c_str(), disk_file_limit, content, problem), r.result);
    EXPECT_EQ(content, "unchanged");
    EXPECT_EQ(problem.text, keys + r.text);
  }
}

// The store's new file is flushed before it takes the name, and its
// directory after, so that a cut leaves the old store or the new one; a
// flush that fails is told and fails the write, and the old store stays.
TEST_F(DiskFiles, TheStoreIsFlushedBeforeTheRenameAndItsDirectoryAfter) {
  const std::string directory = info + "/root/.ssh";
  {
    injected_faults faults;
    // Both the directory itself and the names below it are recorded, because the sequence to check
    // mixes operations on the two.
    faults.record(directory).record(directory + "/");
    std::vector<disk_file_problem> problems;
    ASSERT_EQ(write_disk_file(keys.c_str(), "new\n", problems), 0) << texts(problems);
    // The whole list is compared, so an extra or reordered recorded operation fails too. Without
    // the first fsync, the new name could reach the disk before the bytes and a cut could leave an
    // empty store; without the last one, the rename itself could be lost after success was
    // reported.
    EXPECT_EQ(faults.operations(),
              (std::vector<std::string>{"open " + directory, "open " + keys + ".new",
                                        "fsync " + keys + ".new",
                                        "rename " + keys + ".new " + keys, "fsync " + directory}));
  }
  struct row {
    const char* name;
    std::string flushed;
    std::string told;
    std::string left;  // the store afterwards
  };
  // The rename lies between the two flushes, which is why `left` differs. When the file's flush
  // fails, the name has not moved and the store is still "old"; when the directory's flush fails,
  // it already reads "new", yet the call still returns -EIO because the change may not survive a
  // cut.
  const std::vector<row> rows = {
      {"the new file's", keys + ".new", keys + ".new cannot be written: Input/output error\n",
       "old\n"},
      {"the directory's", directory, directory + " cannot be flushed: Input/output error\n",
       "new\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Puts the old store back for each row, in the tree the block above used. It comes before the
    // fault is set up, so the failing flush can only hit the save.
    write_text_file(keys, "old\n");
    injected_faults faults;
    faults.fail_flushes(r.flushed, EIO);
    std::vector<disk_file_problem> problems;
    EXPECT_EQ(write_disk_file(keys.c_str(), "new\n", problems), -EIO);
    EXPECT_EQ(texts(problems), r.told);
    EXPECT_EQ(read_text_file(keys), r.left);
    EXPECT_EQ(shell_output("ls -A " + directory), "authorized_keys\n");
  }
}

TEST_F(DiskFiles, HostKeysAreTakenByNameAndKindAndTheRestIsNamed) {
  const std::string from = info + "/dropbear";
  const std::string to = "/tmp/t/keys";
  run_or_fail("mkdir -p " + from + " " + to);
  // Seven entries, of which one is a usable key. The last name has a real escape character where
  // the pattern's star would stand; it is refused by name although its start and end fit.
  run_or_fail("cd " + from + " && echo ed > dropbear_ed25519_host_key && mkfifo dropbear_ecdsa_host_key"
              " && truncate -s 1G dropbear_rsa_host_key && ln -s /etc/shadow dropbear_dss_host_key"
              " && mkdir dropbear_dir_host_key && echo readme > README"
              " && echo odd > \"$(printf 'dropbear_\\033[2J_host_key')\"");
  std::vector<disk_file_problem> problems;
  auto started = std::chrono::steady_clock::now();
  // The result counts the files copied, so the six entries that are refused do not turn it into an
  // error.
  EXPECT_EQ(copy_disk_files(from.c_str(), host_key_pattern, host_key_limit, to.c_str(), problems), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(shell_output("ls -A " + to), "dropbear_ed25519_host_key\n");
  EXPECT_EQ(read_text_file(to + "/dropbear_ed25519_host_key"), "ed\n");
  EXPECT_EQ(mode_of(to + "/dropbear_ed25519_host_key"), "600\n");
  std::string told = texts(problems);
  // Each line is searched for on its own, so the order in which the directory is listed does not
  // matter. The count of six after the loop rules out further problems. The escape character must
  // be told as the four characters \x1b, so that a file name cannot send control sequences to the
  // operator's terminal.
  for (const std::string& line : {
           from + "/dropbear_ecdsa_host_key is a FIFO, not a regular file\n",
           from + "/dropbear_rsa_host_key is 1073741824 bytes long, more than the 1048576 bytes taken from a disk\n",
           from + "/dropbear_dss_host_key is a symbolic link, not a regular file\n",
           from + "/dropbear_dir_host_key is a directory, not a regular file\n",
           from + "/README is not named dropbear_*_host_key\n",
           from + "/dropbear_\\x1b[2J_host_key is not named dropbear_*_host_key\n",
       }) {
    EXPECT_NE(told.find(line), std::string::npos) << line << "in:\n" << told;
  }
  EXPECT_EQ(problems.size(), 6u) << told;
}

TEST_F(DiskFiles, AtMostSoManyHostKeysAndProblemsAreTaken) {
  const std::string from = info + "/dropbear";
  const std::string to = "/tmp/t/keys";
  // The numbers 10 to 19 all have two digits, so sorting by name and by number agree.
  run_or_fail("mkdir -p " + from + " " + to + " && cd " + from +
              " && for i in $(seq 10 19); do echo $i > dropbear_k${i}_host_key; done"
              " && for i in $(seq 1000); do : > junk-$i; done");
  std::vector<disk_file_problem> problems;
  EXPECT_EQ(copy_disk_files(from.c_str(), host_key_pattern, host_key_limit, to.c_str(), problems),
            static_cast<int>(host_key_limit));
  EXPECT_EQ(shell_output("ls " + to + " | wc -l"), std::to_string(host_key_limit) + "\n");
  // A directory is not listed in any promised order, so finding k10 among the keys taken shows
  // that the choice goes by name and not by chance.
  EXPECT_EQ(shell_output("ls " + to + " | head -n 1"), "dropbear_k10_host_key\n");
  // 1000 junk names and 2 keys too many: 8 named, the rest counted.
  ASSERT_EQ(problems.size(), problem_limit + 1);
  // 1000 junk names and 2 surplus keys make 1002 entries not taken; less the 8 named, that is 994.
  // The size is asserted first because back() on an empty vector is undefined.
  EXPECT_EQ(problems.back().text, "and 994 more entries of " + from + " that are not taken");
}

TEST_F(DiskFiles, AHostKeyDirectoryThatIsNoneIsNamedOrSilentWhenMissing) {
  std::vector<disk_file_problem> problems;
  run_or_fail("mkdir -p /tmp/t/keys");
  EXPECT_EQ(copy_disk_files((info + "/dropbear").c_str(), host_key_pattern, host_key_limit,
                            "/tmp/t/keys", problems),
            -ENOENT);
  // The same vector goes into the second call, so it has to be empty here for the later comparison
  // to hold the link's message alone.
  EXPECT_EQ(texts(problems), "");
  run_or_fail("ln -s /tmp/t/outside " + info + "/dropbear");
  EXPECT_EQ(copy_disk_files((info + "/dropbear").c_str(), host_key_pattern, host_key_limit,
                            "/tmp/t/keys", problems),
            -ELOOP);
  EXPECT_EQ(texts(problems), info + "/dropbear is a symbolic link, not a directory\n");
}

// The encryption's question about the root filesystem in memory: what the
// encrypted system will find, links resolved inside its tree.
TEST_F(DiskFiles, AFileInATreeIsLookedUpAsThatTreesSystemSeesIt) {
  const std::string tree = "/tmp/t/tree";
  struct row {
    const char* name;
    std::string make;  // run in the tree, which has root/.ssh and etc/keys
    bool found;
  };
  // Unlike the reads from the disk, links are followed here, with the tree as the root. The
  // climbing link has five "..": from /tmp/t/tree/root/.ssh they would reach the real / and then
  // the existing ORDER file. Stopped at the tree's top, they lead to tmp/t/outside/ORDER inside
  // the tree, which does not exist, so the answer is false.
  const std::vector<row> rows = {
      {"a regular file", "echo k > root/.ssh/authorized_keys", true},
      {"nothing", "", false},
      {"an absolute link inside the tree", "ln -s /etc/keys root/.ssh/authorized_keys", true},
      {"a relative link inside the tree", "ln -s ../../etc/keys root/.ssh/authorized_keys", true},
      {"the home directory a link", "mv root home-root && ln -s /home-root root && echo k > home-root/.ssh/authorized_keys",
       true},
      {"a link to the initrd's own file", "ln -s " + outside + " root/.ssh/authorized_keys", false},
      {"a link climbing out", "ln -s ../../../../../tmp/t/outside/ORDER root/.ssh/authorized_keys", false},
      {"a FIFO", "mkfifo root/.ssh/authorized_keys", false},
      {"a directory", "mkdir root/.ssh/authorized_keys", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the tree is rebuilt, since one row moves root away. The outside file from SetUp stays,
    // so the two rows that point at it would find it if a link were resolved outside the tree.
    run_or_fail("rm -rf " + tree + " && mkdir -p " + tree + "/root/.ssh " + tree + "/etc && echo k > " + tree +
                "/etc/keys");
    if (!r.make.empty()) run_or_fail("cd " + tree + " && " + r.make);
    EXPECT_EQ(regular_file_in_tree(tree.c_str(), "/root/.ssh/authorized_keys"), r.found);
  }
}

// What the boot scripts run: one line for each problem, the status tells
// what to do, and a FIFO holds nothing up.
TEST_F(DiskFiles, TheBootScriptsCommands) {
  const std::string api = shell_quote(service_binary());
  // Joins both output streams and the exit status into one string. A command that hangs is ended
  // by timeout with status 124, which matches no expectation below.
  auto run = [&](const std::string& arguments) {
    return shell_output("timeout 10 " + api + " " + arguments + " 2>&1; echo \"exit $?\"");
  };
  write_text_file("/tmp/t/store", "k1\n");
  // Nothing is at `keys` yet. Status 3 means there was nothing to copy and comes without a
  // message, which lets a script tell it from a refusal, status 1 with the reason.
  EXPECT_EQ(run("--copy-from-disk " + keys + " /tmp/t/copy"), "exit 3\n");
  run_or_fail("mkfifo " + keys);
  EXPECT_EQ(run("--copy-from-disk " + keys + " /tmp/t/copy"),
            keys + " is a FIFO, not a regular file\nexit 1\n");
  // A refused source must not leave an empty or partial copy, which a later script could take for
  // the keys.
  EXPECT_EQ(run_shell("test -e /tmp/t/copy"), 1);
  run_or_fail("rm " + keys + " && echo k2 > " + keys);
  EXPECT_EQ(run("--copy-from-disk " + keys + " /tmp/t/copy"), "exit 0\n");
  EXPECT_EQ(read_text_file("/tmp/t/copy"), "k2\n");

  run_or_fail("ln -s " + outside + " " + keys + ".new");
  EXPECT_EQ(run("--copy-to-disk /tmp/t/store " + keys),
            keys + ".new was a symbolic link: removed without following it\nexit 0\n");
  EXPECT_EQ(read_text_file(keys), "k1\n");
  EXPECT_EQ(read_text_file(outside), outside_text);
  // A store that is missing in memory is also status 3, not an error.
  EXPECT_EQ(run("--copy-to-disk /tmp/t/no-store " + keys), "exit 3\n");

  run_or_fail("mkdir -p /tmp/t/keys " + info + "/dropbear");
  // The directory exists but is empty, and that too counts as nothing to copy.
  EXPECT_EQ(run("--copy-host-keys-from-disk " + info + "/dropbear /tmp/t/keys"), "exit 3\n");
  run_or_fail("mkfifo " + info + "/dropbear/dropbear_ecdsa_host_key && echo ed > " + info +
              "/dropbear/dropbear_ed25519_host_key");
  // One good key is enough for status 0; the FIFO beside it is still printed, so a problem line
  // alone does not mean failure.
  EXPECT_EQ(run("--copy-host-keys-from-disk " + info + "/dropbear /tmp/t/keys"),
            info + "/dropbear/dropbear_ecdsa_host_key is a FIFO, not a regular file\nexit 0\n");
  EXPECT_EQ(read_text_file("/tmp/t/keys/dropbear_ed25519_host_key"), "ed\n");
  // A missing argument gives the usage line and status 2, distinct from the three outcomes of a
  // copy.
  EXPECT_EQ(run("--copy-to-disk /tmp/t/store"),
            "Usage: vessmark-api --copy-to-disk SOURCE DEST\nexit 2\n");
}

}  // namespace
