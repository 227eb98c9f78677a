// The backup archive: GNU tar's own output with its end replaced by the
// checksum trailer is read whole by the reader and by stock tar; every
// archive that is cut, damaged, foreign or followed by more is refused,
// however its bytes arrive.
#include <string>
#include <vector>

#include "common/backup_archive.h"
#include "containers.h"

namespace {

const std::string tree = "/tmp/t/tree";

// A small root-like tree: files, a hard link, a sparse file, a symlink, a
// FIFO, an empty directory, a long name.
void make_tree() {
  run_or_fail("rm -rf " + tree + " && mkdir -p " + tree + "/etc " + tree + "/empty && cd " + tree +
              " && head -c 300000 /dev/urandom > etc/big && ln etc/big etc/big.link && "
              "truncate -s 20M sparse && printf tail | dd of=sparse bs=1 seek=9000000 conv=notrunc "
              "status=none && ln -s etc/big link && mkfifo fifo && "
              "touch \"$(printf 'n%.0s' $(seq 1 150))\"");
}

std::string tar_output() {
  return shell_output("tar --create --format=posix --xattrs --xattrs-include='*' --acls --sparse "
                      "--numeric-owner --directory=" + tree + " --file=- .");
}

// tar's output through the writer, in pieces of `piece` bytes.
std::string written(const std::string& tar, size_t piece, bool& closed) {
  archive_scan scan;
  scan.writing = true;
  std::string out;
  for (size_t at = 0; at < tar.size(); at += piece) {
    archive_feed(scan, tar.data() + at, std::min(piece, tar.size() - at));
    out += scan.output;
    scan.output.clear();
  }
  closed = archive_close(scan);
  out += scan.output;
  return out;
}

std::string made_archive() {
  make_tree();
  bool closed = false;
  std::string archive = written(tar_output(), 65536, closed);
  EXPECT_TRUE(closed);
  return archive;
}

struct read_result {
  bool whole;
  std::string problem;
};

read_result read_archive(const std::string& archive, size_t piece = 65536) {
  archive_scan scan;
  for (size_t at = 0; at < archive.size(); at += piece) {
    archive_feed(scan, archive.data() + at, std::min(piece, archive.size() - at));
  }
  bool whole = archive_finish(scan);
  return {whole, scan.problem};
}

TEST(BackupArchive, TheWriterEndsTarsOutputWithATrailerThatStockTarReadsPast) {
  const std::string archive = made_archive();
  EXPECT_EQ(archive.size() % tar_record_bytes, 0u);
  EXPECT_TRUE(read_archive(archive).whole) << read_archive(archive).problem;
  write_text_file("/tmp/t/a.tar", archive);
  // Stock tar lists and compares it without a word: the trailer is a pax
  // comment.
  EXPECT_EQ(shell_output("tar -tf /tmp/t/a.tar 2>&1 | grep -c -v '^\\./'"), "0\n");
  EXPECT_EQ(run_shell("tar --compare --file=/tmp/t/a.tar --directory=" + tree + " 2>/tmp/t/err"), 0)
      << shell_output("cat /tmp/t/err");
  EXPECT_EQ(shell_output("cat /tmp/t/err"), "");
  EXPECT_EQ(run_shell("mkdir /tmp/t/x && tar -xf /tmp/t/a.tar -C /tmp/t/x 2>/tmp/t/err"), 0);
  EXPECT_EQ(shell_output("cat /tmp/t/err"), "");
  EXPECT_EQ(run_shell("cmp /tmp/t/x/sparse " + tree + "/sparse"), 0);
  // Its entries, as tar lists them: the extended headers are none.
  archive_scan scan;
  archive_feed(scan, archive.data(), archive.size());
  EXPECT_EQ(std::to_string(scan.entries) + "\n", shell_output("tar -tf /tmp/t/a.tar | wc -l"));
  EXPECT_GT(scan.members, scan.entries);
}

TEST(BackupArchive, PiecesOfAnySizeGiveTheSameArchiveAndTheSameVerdict) {
  make_tree();
  const std::string tar = tar_output();
  bool closed = false;
  const std::string whole = written(tar, tar.size(), closed);
  ASSERT_TRUE(closed);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{511}, size_t{512}, size_t{513}, size_t{10240}}) {
    bool piece_closed = false;
    EXPECT_EQ(written(tar, piece, piece_closed), whole) << piece;
    EXPECT_TRUE(piece_closed) << piece;
    EXPECT_TRUE(read_archive(whole, piece).whole) << piece << ": " << read_archive(whole, piece).problem;
  }
}

TEST(BackupArchive, ACutArchiveIsNeverWhole) {
  const std::string archive = made_archive();
  // The trailer's header is the last block before the three zero-padded
  // end blocks; find it by its name.
  const size_t trailer = archive.find(archive_trailer_name);
  ASSERT_NE(trailer, std::string::npos);
  const std::vector<size_t> lengths = {0, 1, 100, 511, 512, 1024, 5000, archive.size() / 2,
                                       trailer - 1, trailer, trailer + 512, trailer + 1024 + 100,
                                       trailer + 1536, trailer + 2048 + 100};
  for (size_t length : lengths) {
    read_result r = read_archive(archive.substr(0, length));
    EXPECT_FALSE(r.whole) << length;
    EXPECT_NE(r.problem, "") << length;
  }
  // Only the zero padding of its last record may go.
  EXPECT_TRUE(read_archive(archive.substr(0, trailer + 512 + 512 + 1024)).whole);
}

struct damage_case {
  const char* name;
  std::string (*change)(std::string archive);
  const char* problem;  // a part of the reason given
};

std::string flip(std::string archive, size_t at) {
  archive[at] = static_cast<char>(archive[at] ^ 0x20);
  return archive;
}
size_t trailer_at(const std::string& archive) { return archive.find(archive_trailer_name); }
size_t data_of(const std::string& archive, const char* name) {
  // The data of `name` begins at the block after its header.
  size_t header = archive.find(name);
  return (header / tar_block_bytes + 1) * tar_block_bytes;
}

const damage_case damages[] = {
    {"a byte of file data", [](std::string a) { return flip(a, data_of(a, "etc/big") + 1000); },
     "checksum does not match"},
    {"a header's name", [](std::string a) { return flip(a, a.find("etc/big") + 1); },
     "a header is damaged"},
    {"a size", [](std::string a) { return flip(a, a.find("etc/big") / 512 * 512 + 130); },
     "a header is damaged"},
    {"the trailer's digest", [](std::string a) { return flip(a, a.find("sha256:") + 10); },
     "checksum does not match"},
    {"the trailer's length",
     [](std::string a) {
       size_t at = a.find(" bytes:") + 7;
       a[at] = a[at] == '9' ? '8' : '9';
       return a;
     },
     "length it gives differs"},
    {"the trailer's header", [](std::string a) { return flip(a, trailer_at(a) + 3); },
     "a header is damaged"},
    {"bytes after the trailer", [](std::string a) { return a + "more"; }, "after its trailer"},
    {"a record after the trailer",
     [](std::string a) { return a + std::string(511, '\0') + "x" + std::string(10240 - 512, '\0'); },
     "after its trailer"},
    {"tar's own end instead of the trailer",
     [](std::string a) {
       return a.substr(0, trailer_at(a) / 512 * 512) + std::string(10240, '\0');
     },
     "ends without the trailer"},
    {"a gzip stream",
     [](std::string a) {
       write_text_file("/tmp/t/g", a);
       return shell_output("gzip -c /tmp/t/g");
     },
     "not a tar archive"},
    {"text", [](std::string) { return std::string(20000, 'x'); }, "not a tar archive"},
    {"zeroes", [](std::string) { return std::string(20480, '\0'); }, "holds no tar archive"},
};

TEST(BackupArchive, ADamagedOrForeignArchiveIsRefusedWithItsReason) {
  const std::string archive = made_archive();
  for (const damage_case& d : damages) {
    read_result r = read_archive(d.change(archive));
    EXPECT_FALSE(r.whole) << d.name;
    EXPECT_NE(r.problem.find(d.problem), std::string::npos) << d.name << ": " << r.problem;
  }
}

// A header block of `type` with `size` in its size field.
std::string header(char type, const std::string& name, uint64_t size) {
  std::string block(tar_block_bytes, '\0');
  auto put = [&block](size_t at, const std::string& text) { block.replace(at, text.size(), text); };
  char field[13];
  snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  put(124, field);
  put(136, "00000000000");
  block[156] = type;
  put(257, std::string("ustar\0" "00", 8));
  unsigned sum = 0;
  for (size_t i = 0; i < tar_block_bytes; ++i) {
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  }
  char checksum[8];
  snprintf(checksum, sizeof checksum, "%06o", sum);
  put(148, std::string(checksum) + std::string(1, '\0') + " ");
  return block;
}

TEST(BackupArchive, APaxSizeRecordGivesTheLengthOfTheMembersData) {
  // As tar writes a file past the octal size field: the size in an
  // extended header, and the data after the member's own header.
  const std::string records = "14 size=10000\n";
  std::string tar = header('x', "./PaxHeaders/big", records.size()) + records;
  tar += std::string(tar_block_bytes - records.size(), '\0');
  tar += header('0', "./big", 0);
  // A block in the data that looks like a zero block (tar's end) unless the
  // size is taken from the record.
  tar += std::string(10240, '\0');
  tar += std::string(2 * tar_block_bytes, '\0');
  bool closed = false;
  std::string archive = written(tar, 4096, closed);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(read_archive(archive).whole) << read_archive(archive).problem;
  // Without the record the data's zero blocks end the archive early.
  std::string plain = header('0', "./big", 0) + std::string(10240, '\0');
  closed = false;
  std::string cut = written(plain, 4096, closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(cut.size(), archive.size());
}

// A member of `size` bytes of data, padded to whole blocks.
std::string member(const std::string& name, size_t size) {
  return header('0', name, size) + std::string((size + tar_block_bytes - 1) / tar_block_bytes * tar_block_bytes, 'd');
}

// A pax extended header with `records`, padded to whole blocks.
std::string extended(const std::string& records) {
  return header('x', "./PaxHeaders/member", records.size()) + records +
         std::string((tar_block_bytes - records.size() % tar_block_bytes) % tar_block_bytes, '\0');
}

TEST(BackupArchive, EachExtendedHeaderCountsForItsOwnMemberOnly) {
  const std::string end(2 * tar_block_bytes, '\0');
  const std::pair<const char*, std::string> cases[] = {
      // The size record of one member; the next gives its own in its header.
      {"a size record, then a member without one",
       extended("14 size=10000\n") + header('0', "./big", 0) + std::string(10240, 'd') +
           member("./small", 5) + member("./next", 0) + end},
      // No block of records follows an empty extended header.
      {"an empty extended header", extended("") + member("./file", 5) + member("./next", 700) + end},
  };
  for (const auto& [name, tar] : cases) {
    SCOPED_TRACE(name);
    bool closed = false;
    const std::string archive = written(tar, 4096, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(archive.substr(0, tar.size() - end.size()), tar.substr(0, tar.size() - end.size()));
    for (size_t piece : {size_t{512}, size_t{65536}}) {
      read_result r = read_archive(archive, piece);
      EXPECT_TRUE(r.whole) << r.problem;
    }
  }
}

TEST(BackupArchive, TheTrailerIsFollowedByTwoZeroBlocksInWholeRecords) {
  // Every position of the trailer's end in its record.
  for (size_t blocks = 0; blocks < tar_record_bytes / tar_block_bytes; ++blocks) {
    SCOPED_TRACE(blocks);
    bool closed = false;
    const std::string archive =
        written(member("./file", blocks * tar_block_bytes) + std::string(2 * tar_block_bytes, '\0'),
                4096, closed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(archive.size() % tar_record_bytes, 0u);
    const size_t trailer = trailer_at(archive);
    ASSERT_NE(trailer, std::string::npos);
    // The trailer's header and its one block of records, then zeroes only.
    const size_t after = trailer + 2 * tar_block_bytes;
    ASSERT_LE(after + 2 * tar_block_bytes, archive.size());
    EXPECT_EQ(archive.find_first_not_of('\0', after), std::string::npos);
    EXPECT_TRUE(read_archive(archive).whole) << read_archive(archive).problem;
  }
}

TEST(BackupArchive, TheWriterRefusesTarOutputThatDoesNotEnd) {
  make_tree();
  const std::string tar = tar_output();
  for (size_t length : {size_t{0}, size_t{512}, tar.size() / 2}) {
    bool closed = true;
    written(tar.substr(0, length), 512, closed);
    EXPECT_FALSE(closed) << length;
  }
}

}  // namespace
