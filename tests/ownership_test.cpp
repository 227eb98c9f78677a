// The owners of C resources and the whole-file reader: every descriptor and
// pointer is released exactly once, and a file comes back byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

#include "common/c_holder.h"
#include "common/read_file.h"
#include "service.h"

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing. It tells that the number
// is in use, not by which file, which is why a second close needs the check below.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Once `h` has let `a` go, `a`'s number is the lowest free one: what gets it
// next must stay open when `h` is reset again.
void expect_no_second_close(unique_fd& h, int a, int b) {
  // `b` must still be open, since it is what gets duplicated. With a pipe at 3 and 4 and 3 closed,
  // dup(4) gives 3; a holder that still remembered 3 would close the duplicate in reset.
  int reused = dup(b);
  EXPECT_EQ(reused, a);
  h.reset();
  EXPECT_TRUE(is_open(reused)) << "the holder closed a descriptor it no longer held";
  // Closed here because the table expects `a`'s number to be free once the case has returned.
  close(reused);
}

TEST(UniqueFd, ClosesEachDescriptorExactlyOnce) {
  // Each case gets the two ends of a fresh pipe, `a` and `b`; every holder
  // it makes is gone when it returns.
  struct row {
    const char* name;
    std::function<void(int a, int b)> run;
    // The state once the case's holders are destroyed, so a destructor that closes too much or too
    // little shows as well.
    bool a_open_after, b_open_after;
  };
  const row rows[] = {
      {"the destructor closes", [](int a, int) { unique_fd h(a); }, false, true},
      {"move construction hands over",
       [](int a, int) {
         unique_fd h(a);
         unique_fd g(std::move(h));
         EXPECT_FALSE(h);
         EXPECT_EQ(h.get(), -1);
         EXPECT_EQ(g.get(), a);
         EXPECT_TRUE(is_open(a));
       },
       false, true},
      {"move assignment closes what the target held",
       [](int a, int b) {
         unique_fd h(a), g(b);
         g = std::move(h);
         // Checked while both holders live: the close must come from the assignment, not from a
         // destructor.
         EXPECT_FALSE(is_open(b));
         EXPECT_FALSE(h);
         EXPECT_EQ(g.get(), a);
       },
       false, false},
      {"move assignment to itself keeps the descriptor",
       [](int a, int) {
         unique_fd h(a);
         // The second name makes this a self-move that compilers which warn of a plain one do not
         // see.
         unique_fd& same = h;
         h = std::move(same);
         EXPECT_EQ(h.get(), a);
         EXPECT_TRUE(is_open(a));
       },
       false, true},
      {"reset closes the old and holds the new",
       [](int a, int b) {
         unique_fd h(a);
         h.reset(b);
         EXPECT_FALSE(is_open(a));
         EXPECT_EQ(h.get(), b);
       },
       false, false},
      {"reset to the descriptor held keeps it",
       [](int a, int) {
         unique_fd h(a);
         // Closing the old descriptor without comparing it to the new one would leave the holder
         // with a closed number.
         h.reset(a);
         EXPECT_TRUE(is_open(a));
       },
       false, true},
      {"a second reset closes nothing",
       [](int a, int b) {
         unique_fd h(a);
         h.reset();
         EXPECT_FALSE(h);
         expect_no_second_close(h, a, b);
       },
       false, true},
      {"release gives the descriptor up open",
       [](int a, int) {
         unique_fd h(a);
         EXPECT_EQ(h.release(), a);
         EXPECT_FALSE(h);
       },
       true, true},
      {"close_fd closes at once and empties the holder",
       [](int a, int b) {
         unique_fd h(a);
         EXPECT_EQ(close_fd(h), 0);
         EXPECT_FALSE(h);
         EXPECT_FALSE(is_open(a));
         expect_no_second_close(h, a, b);
       },
       false, true},
      {"close_fd reports a failed close",
       [](int a, int) {
         unique_fd h(a);
         // Closed behind the holder's back, so that the close inside close_fd has a real error to
         // report.
         close(a);
         // Cleared so that the EBADF below can only come from close_fd. The holder must be empty
         // even after this failure, or its destructor would close the number again.
         errno = 0;
         EXPECT_EQ(close_fd(h), -1);
         EXPECT_EQ(errno, EBADF);
         EXPECT_FALSE(h);
       },
       false, true},
      {"close_fd on an empty holder does nothing",
       [](int, int) {
         unique_fd h;
         EXPECT_EQ(close_fd(h), 0);
       },
       true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    r.run(ends[0], ends[1]);
    EXPECT_EQ(is_open(ends[0]), r.a_open_after);
    EXPECT_EQ(is_open(ends[1]), r.b_open_after);
    for (int end : ends) {
      // Closes what a case rightly left open, such as `a` after release, so that descriptors do
      // not pile up from row to row.
      if (is_open(end)) close(end);
    }
  }
}

TEST(UniqueFd, OnlyNegativeNumbersAreEmpty) {
  EXPECT_FALSE(unique_fd());
  EXPECT_FALSE(unique_fd(-1));
  unique_fd standard_input(0);  // a descriptor like any other
  EXPECT_TRUE(standard_input);
  // Without the release the destructor would close the test process's own standard input.
  EXPECT_EQ(standard_input.release(), 0);
}

// Global because the release function is a template argument of the holder and has no object to
// count in. Each row starts it again from zero.
int releases = 0;
void count_release(int* value) {
  ++releases;
  // The memory is really freed, so a pointer released twice would also be a double free, not just
  // a wrong count.
  delete value;
}
using counted_holder = c_holder<int, count_release>;

TEST(CHolder, ReleasesAPointerOnceAndNoneThatItGaveUp) {
  struct row {
    const char* name;
    std::function<void()> run;
    int releases;
  };
  const row rows[] = {
      {"the destructor releases", [] { counted_holder h(new int(1)); }, 1},
      {"an empty holder releases nothing", [] { counted_holder h; }, 0},
      {"reset releases the old pointer only",
       [] {
         counted_holder h(new int(1));
         h.reset(new int(2));
         // Inside the lambdas this name is the global counter, not the row's field. It is 1 here
         // for the old pointer; the destructor makes it the 2 that the row expects.
         EXPECT_EQ(releases, 1);
       },
       2},
      {"a pointer given up is not released",
       [] {
         counted_holder h(new int(1));
         // Deleted directly, past count_release: nothing leaks and the count stays 0.
         delete h.release();
       },
       0},
      {"a moved pointer is released once",
       [] {
         counted_holder h(new int(1));
         counted_holder g(std::move(h));
       },
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    releases = 0;
    r.run();
    EXPECT_EQ(releases, r.releases);
  }
}

TEST(ReadFile, GivesTheWholeFileOrNone) {
  const std::string dir = "/tmp/read-file-test";
  // A run that stopped at an ASSERT leaves the directory behind, and mkdir would then fail.
  run_shell("rm -rf " + dir);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::string large;  // longer than one read, with NUL bytes and no final newline
  // The period 251 is prime, so it does not line up with buffers of a power of two: a block lost,
  // repeated or swapped changes the bytes. The last one is 39999 % 251 = 90, no newline.
  for (int i = 0; i < 40000; ++i) large += static_cast<char>(i % 251);
  write_text_file(dir + "/large", large);
  write_text_file(dir + "/empty", "");
  write_text_file(dir + "/line", "A\n");
  struct row {
    std::string path;
    std::optional<std::string> expected;
  };
  const row rows[] = {
      {dir + "/large", large},
      {dir + "/empty", ""},
      {dir + "/line", "A\n"},
      {dir + "/missing", std::nullopt},
      {dir, std::nullopt},  // opens, but cannot be read
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    std::optional<std::string> got = read_file(r.path.c_str());
    ASSERT_EQ(got.has_value(), r.expected.has_value());
    if (got) {
      // Compared inside EXPECT_TRUE so that a failure does not print 40000 bytes of binary.
      EXPECT_TRUE(*got == *r.expected) << "the bytes differ";
    }
  }
  EXPECT_FALSE(read_file(nullptr));
  // A kernel file tells no size beforehand; it is read to its end all the same.
  std::optional<std::string> status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
  run_shell("rm -rf " + dir);
}

}  // namespace
