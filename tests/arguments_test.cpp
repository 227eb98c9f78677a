// Command-line parsing, the TLS arguments and the URL-parameter parser.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "service/config.h"
#include "service/http/responses.h"

namespace {

// Checks how command-line words turn into a runtime_config, and how strictly a decimal integer is
// read. Most tests hand their words to parse, which builds a C-style argc and argv with
// argv_builder, runs parse_arguments on them with stdout captured, and returns the result code,
// the filled config and the printed text for a table row to compare. Tests that look at argv after
// the call, for moved or removed elements, hold an argv_builder themselves, because parse drops
// its own. Many parses run in one process, so the rows hold only if no scanning state carries over
// from one call to the next.
struct argv_builder {
  std::vector<std::string> words;
  // Points into the strings of `words`, so `words` must not change once this is filled, and a copy
  // of the struct would still point into the strings of its source.
  std::vector<char*> pointers;
  explicit argv_builder(std::vector<std::string> args) : words(std::move(args)) {
    // The program name goes in before any pointer is taken: inserting at the front moves the
    // strings, and short ones carry their text with them.
    words.insert(words.begin(), "vessmark-api");
    for (std::string& w : words) pointers.push_back(w.data());
    // argv ends with a null pointer as in main; argc does not count it.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }
};

// `out` holds stdout alone. `result` is 0 for a command line that was taken and 1 for a refused
// one.
struct parse_outcome {
  int result;
  runtime_config config;
  std::string out;
};

parse_outcome parse(std::vector<std::string> args) {
  argv_builder built(std::move(args));
  parse_outcome outcome;
  // Text buffered earlier belongs to the real stdout, so it is flushed before the capture starts.
  fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome.result = parse_arguments(built.argc(), built.argv(), outcome.config);
  fflush(stdout);
  outcome.out = testing::internal::GetCapturedStdout();
  // Ends the stderr capture and drops its text, so nothing written there can make a row fail.
  testing::internal::GetCapturedStderr();
  return outcome;
}

// Compared whole, so even the two spaces before the bracket count.
const std::string usage =
    "Usage:\n  vessmark-api --root-device=DEV --crypt-name=LABEL  [--notify-command=COMMAND]\n";

}  // namespace

TEST(Arguments, MissingRequiredOptionsPrintUsage) {
  struct row {
    std::vector<std::string> args;
    std::string expected;
  };
  // With both options absent the root device is the one reported. An option given without its
  // value, as in the last row, ends in the same message on stdout as one that was not given.
  const row rows[] = {
      {{}, "Required option --root-device missing.\n" + usage},
      {{"--crypt-name=root"}, "Required option --root-device missing.\n" + usage},
      {{"--root-device=/dev/sda"}, "Required option --crypt-name missing.\n" + usage},
      {{"--root-device"}, "Required option --root-device missing.\n" + usage},
  };
  for (const row& r : rows) {
    parse_outcome o = parse(r.args);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.out, r.expected);
  }
}

TEST(Arguments, FieldsAndDerivedNames) {
  struct row {
    std::vector<std::string> args;
    // `info` is partition 1 and `data` partition 2 of `root`; `mapped` and `tmp` are `name` below
    // /dev/mapper and /tmp.
    std::string root, info, data, name, mapped, tmp, notify;
  };
  // The rows also fix how options may be spelled: the value after = or as the next word, a long
  // name cut short (--root), and short options with the value attached (-cz) or apart. A repeated
  // option keeps its last value, so a then b gives b. An empty root device is taken as given,
  // which leaves the bare numbers 1 and 2 as partition names.
  const row rows[] = {
      {{"--root-device=/dev/sda", "--crypt-name=root"},
       "/dev/sda", "/dev/sda1", "/dev/sda2", "root", "/dev/mapper/root", "/tmp/root", ""},
      {{"--root-device=/dev/nvme0n1", "--crypt-name", "c", "--notify-command=echo hi"},
       "/dev/nvme0n1", "/dev/nvme0n1p1", "/dev/nvme0n1p2", "c", "/dev/mapper/c", "/tmp/c", "echo hi"},
      {{"--root-device=", "--crypt-name=x"}, "", "1", "2", "x", "/dev/mapper/x", "/tmp/x", ""},
      {{"--root=/dev/vda", "--crypt-name=a", "--crypt-name=b"},
       "/dev/vda", "/dev/vda1", "/dev/vda2", "b", "/dev/mapper/b", "/tmp/b", ""},
      {{"-r/dev/sdb", "-c", "n", "-n", "true"},
       "/dev/sdb", "/dev/sdb1", "/dev/sdb2", "n", "/dev/mapper/n", "/tmp/n", "true"},
      {{"-r", "/dev/sdb", "-cz"}, "/dev/sdb", "/dev/sdb1", "/dev/sdb2", "z", "/dev/mapper/z", "/tmp/z", ""},
  };
  for (const row& r : rows) {
    parse_outcome o = parse(r.args);
    // Stops at the first refused row, as the config of a refused command line is not worth
    // comparing; the printed reason is shown instead.
    ASSERT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(o.config.root_device, r.root);
    EXPECT_EQ(o.config.info_partition_device, r.info);
    EXPECT_EQ(o.config.data_partition_device, r.data);
    EXPECT_EQ(o.config.mapped_device_name, r.name);
    EXPECT_EQ(o.config.mapped_device_path, r.mapped);
    EXPECT_EQ(o.config.tmp_data_location, r.tmp);
    EXPECT_EQ(o.config.notify_command, r.notify);
  }
}

TEST(Arguments, TheHostKeysGoOnTheDiskUnlessTheyStayInTheInitrd) {
  struct row {
    std::vector<std::string> args;
    int result;
    bool on_disk;
    std::string out;
  };
  const std::vector<std::string> base = {"--root-device=/dev/vda", "--crypt-name=r"};
  // Copies `base` on each call, so no row sees the option of another.
  auto with = [&](const std::string& option) {
    std::vector<std::string> args = base;
    args.push_back(option);
    return args;
  };
  // Without the option the keys go on the disk. The value is matched by case, so Initrd is
  // refused, and so is an empty value. The message repeats the option as it was given, with
  // control bytes escaped.
  const row rows[] = {
      {base, 0, true, ""},
      {with("--host-keys=disk"), 0, true, ""},
      {with("--host-keys=initrd"), 0, false, ""},
      {with("--host-keys=Initrd"), 1, true,
       "--host-keys=Initrd: the host keys stay on the disk or in the initrd (disk or initrd).\n"},
      {with("--host-keys="), 1, true,
       "--host-keys=: the host keys stay on the disk or in the initrd (disk or initrd).\n"},
      // From the kernel command line: it does not drive the console.
      {with("--host-keys=\x1b[2Jdisk"), 1, true,
       "--host-keys=\\x1b[2Jdisk: the host keys stay on the disk or in the initrd (disk or initrd).\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.args.back());
    parse_outcome o = parse(r.args);
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(o.out, r.out);
    // For refused rows `on_disk` is just a filler and is not compared.
    if (r.result == 0) {
      EXPECT_EQ(o.config.host_keys_on_disk, r.on_disk);
    }
  }
}

// The free memory the fit checks count on: the kernel's, unless a test
// gives a figure of its own; anything but a positive count of bytes is
// refused.
TEST(Arguments, TheFreeMemoryIsTheKernelsUnlessAFigureIsGiven) {
  const std::vector<std::string> base = {"--root-device=/dev/vda", "--crypt-name=r"};
  struct row {
    std::string value;  // of --free-memory, none where empty
    int result;
    uint64_t bytes;
  };
  // Without the option the field stays 0, so 0 stands for "no figure given" and cannot be a figure
  // itself. The largest value taken is 18446744073709551615, which is UINT64_MAX; one more is
  // refused instead of wrapping to 0. A sign, a leading space or a unit suffix is refused too,
  // though strtoull by itself would let each of them through.
  const row rows[] = {
      {"", 0, 0},
      {"1073741824", 0, uint64_t{1} << 30},
      {"18446744073709551615", 0, UINT64_MAX},
      {"18446744073709551616", 1, 0},
      {"0", 1, 0},
      {"-1", 1, 0},
      {"1G", 1, 0},
      {" 5", 1, 0},
      {"=", 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    std::vector<std::string> args = base;
    // An empty `value` leaves the option out altogether; the row with "=" passes --free-memory==,
    // whose value is a single equals sign.
    if (!r.value.empty()) args.push_back("--free-memory=" + r.value);
    parse_outcome o = parse(args);
    EXPECT_EQ(o.result, r.result);
    if (r.result == 0) {
      EXPECT_EQ(o.config.free_memory, r.bytes);
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.out, "--free-memory=" + r.value +
                           ": give the free memory as a number of bytes greater than 0.\n");
    }
  }
}

// The name goes into paths and into the commands the conversions run: one
// from the kernel command line that could change either never starts.
TEST(Arguments, TheCryptNameIsADeviceMapperNameOfVessmarks) {
  // Follows the option as it was given, so the whole line for .hidden begins with
  // --crypt-name=.hidden and goes on with this text.
  const std::string refused =
      ": a device-mapper name of vessmark's is 1 to 63 of the characters A-Za-z0-9_+.-, the "
      "first neither . nor -.\n";
  struct row {
    std::string name;
    bool taken;
  };
  // 63 characters are the last length taken and 64 the first refused. The empty name gets this
  // message too, and not the one for a missing option. Dots and dashes are fine inside a name, as
  // in a.b+c-d_E9, but not at its start, which rules out ../x and -f.
  const row rows[] = {
      {"vessmark_root", true},
      {"a.b+c-d_E9", true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"", false},
      {"../x", false},
      {".hidden", false},
      {"-f", false},
      {"a/b", false},
      {"x;reboot", false},
      {"x y", false},
      {"$(reboot)", false},
      {"x\nlayout plain", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    parse_outcome o = parse({"--root-device=/dev/vda", "--crypt-name=" + r.name});
    EXPECT_EQ(o.result, r.taken ? 0 : 1);
    if (r.taken) {
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.config.mapped_device_path, "/dev/mapper/" + r.name);
    } else {
      // The newline is the one byte in these names that is printed differently: it comes out as a
      // backslash, x and two hex digits. Spaces, slashes and shell characters are shown as they
      // are.
      std::string shown = r.name == "x\nlayout plain" ? "x\\x0alayout plain" : r.name;
      EXPECT_EQ(o.out, "--crypt-name=" + shown + refused);
    }
  }
}

// vessmark.container: a pin in the form the client prints, or nothing.
TEST(Arguments, TheContainerPinHasItsForm) {
  const std::string uuid = "0b7c5f0e-6d2e-4a8e-9d59-1f3c2b4a5e6f";
  const std::string digest(64, 'a');
  struct row {
    std::string pin;
    bool taken;
  };
  // The form is a UUID of 36 characters, a colon and 64 lowercase hex digits. Digests of 63 and 65
  // digits are refused, as are a capital A and the letter g. Two rows have the right total length
  // of 101 and still fail: one with a dash moved from its place to the end of the UUID, one with
  // an x where the colon belongs.
  const row rows[] = {
      {uuid + ":" + digest, true},
      {uuid + ":" + std::string(63, 'a') + "0", true},
      {uuid, false},
      {uuid + ":", false},
      {uuid + ":" + std::string(63, 'a'), false},
      {uuid + ":" + std::string(65, 'a'), false},
      {uuid + ":" + std::string(63, 'a') + "A", false},
      {uuid + ":" + std::string(63, 'a') + "g", false},
      {"0b7c5f0e6d2e-4a8e-9d59-1f3c2b4a5e6f-:" + digest, false},
      {uuid + "x" + digest, false},
      {"", true},  // empty: no pin
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.pin);
    parse_outcome o =
        parse({"--root-device=/dev/vda", "--crypt-name=r", "--container=" + r.pin});
    EXPECT_EQ(o.result, r.taken ? 0 : 1);
    if (r.taken) {
      EXPECT_EQ(o.config.container_pin, r.pin);
    } else {
      EXPECT_EQ(o.out, "--container=" + r.pin +
                           ": not a container's pin (UUID:DIGEST, as vessmark-client pin prints "
                           "it).\n");
    }
  }
}

TEST(Arguments, PartitionsAreNamedAsTheKernelNamesThem) {
  struct row {
    const char* disk;
    int number;
    const char* partition;
  };
  // A disk name that ends in a digit gets a p before the number, otherwise the two digits would
  // run together: nvme0n1 and 1 give nvme0n1p1, while sda and 1 give sda1. Just the last character
  // counts, so the digits inside nvme10n12 play no part, and an empty name gets the bare number.
  const row rows[] = {
      {"/dev/sda", 1, "/dev/sda1"},           {"/dev/vda", 2, "/dev/vda2"},
      {"/dev/xvda", 1, "/dev/xvda1"},         {"/dev/sdaa", 2, "/dev/sdaa2"},
      {"/dev/nvme0n1", 1, "/dev/nvme0n1p1"},  {"/dev/nvme10n12", 2, "/dev/nvme10n12p2"},
      {"/dev/mmcblk0", 1, "/dev/mmcblk0p1"},  {"/dev/loop7", 2, "/dev/loop7p2"},
      {"/dev/md0", 1, "/dev/md0p1"},          {"/tmp/t/disk", 2, "/tmp/t/disk2"},
      {"", 1, "1"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(partition_path(r.disk, r.number), r.partition) << r.disk;
  }
}

// Stable names are links to the kernel's name, from which the partitions'
// names follow; the given name is kept for the log.
TEST(Arguments, ALinkIsResolvedToTheKernelNameFirst) {
  // Plain files stand in for the devices. pci-0 is a link to a link, so the whole chain has to be
  // followed, and the relative targets resolve from the directory that holds the link.
  ASSERT_EQ(system("rm -rf /tmp/t && mkdir -p /tmp/t/dev /tmp/t/disk/by-id /tmp/t/disk/by-path"
                   " && touch /tmp/t/dev/nvme0n1 /tmp/t/dev/vda"
                   " && ln -s ../../dev/nvme0n1 /tmp/t/disk/by-id/nvme-QEMU_NVMe_Ctrl_vm1"
                   " && ln -s /tmp/t/disk/by-id/nvme-QEMU_NVMe_Ctrl_vm1 /tmp/t/disk/by-path/pci-0"
                   " && ln -s ../../dev/vda /tmp/t/disk/by-path/virtio-pci-0000:00:04.0"),
            0);
  struct row {
    std::string given, root, info, data;
  };
  // The order matters: virtio-pci-0000:00:04.0 ends in a digit, so naming its partitions before
  // following the link would give a name ending in 0p1, where the kernel's name vda gives vda1.
  const row rows[] = {
      {"/tmp/t/disk/by-id/nvme-QEMU_NVMe_Ctrl_vm1", "/tmp/t/dev/nvme0n1", "/tmp/t/dev/nvme0n1p1",
       "/tmp/t/dev/nvme0n1p2"},
      {"/tmp/t/disk/by-path/pci-0", "/tmp/t/dev/nvme0n1", "/tmp/t/dev/nvme0n1p1",
       "/tmp/t/dev/nvme0n1p2"},
      {"/tmp/t/disk/by-path/virtio-pci-0000:00:04.0", "/tmp/t/dev/vda", "/tmp/t/dev/vda1",
       "/tmp/t/dev/vda2"},
      {"/tmp/t/dev/vda", "/tmp/t/dev/vda", "/tmp/t/dev/vda1", "/tmp/t/dev/vda2"},
      // Not there (yet): as given.
      {"/tmp/t/disk/by-id/gone", "/tmp/t/disk/by-id/gone", "/tmp/t/disk/by-id/gone1",
       "/tmp/t/disk/by-id/gone2"},
  };
  for (const row& r : rows) {
    parse_outcome o = parse({"--root-device=" + r.given, "--crypt-name=n"});
    ASSERT_EQ(o.result, 0) << o.out;
    EXPECT_EQ(o.config.given_root_device, r.given);
    EXPECT_EQ(o.config.root_device, r.root) << r.given;
    EXPECT_EQ(o.config.info_partition_device, r.info) << r.given;
    EXPECT_EQ(o.config.data_partition_device, r.data) << r.given;
  }
}

TEST(Arguments, StrayElementsAreReportedAndMovedLast) {
  // Built here and not through parse, because the test reads argv after the call.
  argv_builder built({"extra", "--root-device=/dev/sda", "--crypt-name=root"});
  runtime_config out;
  testing::internal::CaptureStdout();
  int result = parse_arguments(built.argc(), built.argv(), out);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "non-option ARGV-elements: extra \n");
  // A stray word is reported but does not fail the parse.
  EXPECT_EQ(result, 0);
  // The options have moved up to places 1 and 2, which leaves the last place for the stray word.
  EXPECT_STREQ(built.argv()[3], "extra");
}

TEST(Arguments, StrayElementsAreShownEscaped) {
  // One element with three control bytes: a carriage return, an escape and a bell. Each is printed
  // as a backslash, x and two lowercase hex digits, the rest unchanged.
  argv_builder built({"--root-device=/dev/sda", "--crypt-name=root", "a\rb\x1b]0;x\x07"});
  runtime_config out;
  testing::internal::CaptureStdout();
  parse_arguments(built.argc(), built.argv(), out);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "non-option ARGV-elements: a\\x0db\\x1b]0;x\\x07 \n");
}

TEST(Arguments, SecureClusterWithoutTheTlsFormSetsTheCryptName) {
  // Not first: the element is a cluster of short options, and c takes "ure".
  parse_outcome o = parse({"--root-device=/dev/sda", "-secure"});
  // The s and e that come before the c in the cluster do not make the parse fail.
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.config.mapped_device_name, "ure");
}

TEST(Arguments, TlsArgumentsAreTakenOffBeforeParsing) {
  struct row {
    std::vector<std::string> args;
    bool secure;
    const char* key;
    const char* certificate;
    std::vector<std::string> rest;
  };
  // The words are taken off just when the first argument is exactly -secure; further back, or as
  // -securex, it stays where it is and the file names stay null. With a key but no certificate the
  // call still returns true, and the certificate is null.
  const row rows[] = {
      {{"-secure", "key.pem", "cert.pem", "--root-device=/dev/sda", "--crypt-name=r"},
       true, "key.pem", "cert.pem", {"--root-device=/dev/sda", "--crypt-name=r"}},
      {{"-secure", "key.pem"}, true, "key.pem", nullptr, {}},
      {{"--root-device=/dev/sda", "-secure", "k", "c"}, false, nullptr, nullptr,
       {"--root-device=/dev/sda", "-secure", "k", "c"}},
      {{"-securex", "k", "c"}, false, nullptr, nullptr, {"-securex", "k", "c"}},
  };
  for (const row& r : rows) {
    argv_builder built(r.args);
    // A variable of its own, because the call lowers it; built.argc() keeps giving the old count.
    int argc = built.argc();
    tls_files files;
    EXPECT_EQ(take_tls_arguments(argc, built.argv(), files), r.secure);
    EXPECT_STREQ(files.key, r.key);
    EXPECT_STREQ(files.certificate, r.certificate);
    // The 1 is the program name, which stays in front. The loop below reads argv up to this count,
    // so a mismatch ends the test here.
    ASSERT_EQ(argc, static_cast<int>(r.rest.size()) + 1);
    for (size_t i = 0; i < r.rest.size(); ++i) EXPECT_EQ(built.argv()[i + 1], r.rest[i]);
    // The shortened argv must end in a null pointer at its new end as well.
    EXPECT_EQ(built.argv()[argc], nullptr);
  }
}

TEST(ParseInt, AcceptsStrictDecimalIntegersOnly) {
  struct row {
    const char* input;
    int result;
    int value;
  };
  const row rows[] = {
      {"", -1, 42},       {" 1", -1, 42},      {"1 ", -1, 42},  {"\t1", -1, 42},
      {"1x", -1, 42},     {"0x10", -1, 42},    {"+", -1, 42},   {"-", -1, 42},
      {"abc", -1, 42},    {"+1", 0, 1},        {"-1", 0, -1},   {"007", 0, 7},
      {"0", 0, 0},        {"2147483647", 0, INT_MAX},           {"-2147483648", 0, INT_MIN},
      // Beyond int: rejected, never reduced to 32 bits.
      {"2147483648", -1, 42}, {"-2147483649", -1, 42}, {"4294967297", -1, 42},
      {"99999999999999999999", -1, 42}, {"-99999999999999999999", -1, 42},
  };
  for (const row& r : rows) {
    // A value that no accepted row yields: finding 42 after a refusal shows that the output was
    // left alone. 4294967297, for one, would come out as 1 if it were cut to 32 bits.
    int value = 42;
    EXPECT_EQ(parse_int(r.input, &value), r.result) << '"' << r.input << '"';
    EXPECT_EQ(value, r.value) << '"' << r.input << '"';
  }
}
