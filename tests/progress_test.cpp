// The progress of a conversion as the status answer shows it, driven by
// run_workflow over step tables of the test's own, with copies between two
// small tmpfs mounts whose used bytes grow exactly as the test writes.
#include <gtest/gtest.h>
#include <ulfius.h>

#include <memory>
#include <string>
#include <vector>

#include "containers.h"
#include "service/config.h"
#include "service/conversion/progress.h"
#include "service/conversion/workflow.h"
#include "service/http/answers.h"  // the answer of a failed step

namespace {

// The mount points of the two tmpfs. As separate filesystems, each has used bytes of its own, so
// files written to one do not change the figure of the other.
const std::string source = "/tmp/p/source";
const std::string target = "/tmp/p/target";
constexpr uint64_t mib = uint64_t{1} << 20;

// Pairs the init of a response with its cleanup, also when a failed ASSERT leaves the test early.
struct response_holder {
  struct _u_response value;
  response_holder() { ulfius_init_response(&value); }
  ~response_holder() { ulfius_clean_response(&value); }
};

// The "conversion" member of the status answer, or null.
json_holder conversion() {
  // json_object_get lends its result, and the answer that owns it is released on return. The extra
  // reference gives the caller's holder a share of its own. A missing member stays null, since
  // json_incref passes null through.
  json_holder answer = conversion_status_answer();
  if (!answer) return nullptr;
  return json_holder(json_incref(json_object_get(answer.get(), "conversion")));
}

// jansson returns 0 for a missing member or one that is not an integer, so a 0 from here does not
// prove that the member exists.
long long member(const json_holder& c, const char* name) {
  return json_integer_value(json_object_get(c.get(), name));
}
std::string text_member(const json_holder& c, const char* name) {
  const char* text = json_string_value(json_object_get(c.get(), name));
  return text != nullptr ? text : "";
}

// The zeros are really written, not left as a hole, so tmpfs counts them: each call adds `count`
// MiB to the used bytes.
void write_mib(const std::string& path, int count) {
  run_or_fail("dd if=/dev/zero of=" + path + " bs=1M count=" + std::to_string(count) +
              " status=none");
}

// A step that succeeds unless given another action. Its text is the progress shown and logged, and
// "failed step" is the error that the answers below are compared with. The action returns 0 for
// success and anything else for failure.
workflow_step plain(const std::string& text, std::function<int()> action = [] { return 0; }) {
  return {.progress = text, .action = std::move(action), .error = "failed step"};
}

// The source holds 4 MiB, the total that the copies below are measured against, and the target
// starts empty. Mounting needs root. TearDown separates the two umounts with a semicolon, so the
// second runs even if the first fails.
class Progress : public testing::Test {
 protected:
  void SetUp() override {
    run_or_fail("mkdir -p " + source + " " + target + " && mount -t tmpfs -o size=32M none " +
                source + " && mount -t tmpfs -o size=32M none " + target);
    write_mib(source + "/four", 4);
    config.tmp_data_location = "/tmp/vault";
  }
  void TearDown() override { run_shell("umount " + source + "; umount " + target); }
};

TEST_F(Progress, StepsAdvanceAndACopyIsPolledFromTheTargetsUsedBytes) {
  const std::string copy_into = target + "/made/by/the/copy";
  std::vector<long long> seen_copied;
  std::vector<long long> seen_total;
  json_holder during_first;
  // Called inside the action, it sees the status a client would get while the copy is still
  // running.
  auto sample = [&] {
    json_holder c = conversion();
    seen_copied.push_back(member(c, "copied-bytes"));
    seen_total.push_back(member(c, "total-bytes"));
  };
  const std::vector<workflow_step> steps = {
      plain("", [&] {
        during_first = conversion();
        return 0;
      }),
      // Into a directory that the copy itself makes.
      watched_copy({source.c_str(), copy_into.c_str()},
                   plain("copying", [&] {
                     sample();
                     run_or_fail("mkdir -p " + copy_into);
                     for (int i = 1; i <= 3; ++i) {
                       write_mib(copy_into + "/part" + std::to_string(i), 1);
                       sample();
                     }
                     return 0;
                   })),
  };
  response_holder response;
  {
    // The number of steps is what the caller says, not the length of the table: two steps and one
    // more are shown as 3. Before the run, the step number is 0.
    conversion_watch watch(conversion_operation::encrypt, steps.size() + 1);
    json_holder before = conversion();
    ASSERT_TRUE(before);
    EXPECT_EQ(member(before, "step-number"), 0);
    EXPECT_EQ(member(before, "steps"), 3);
    ASSERT_EQ(answer_workflow(&response.value, steps), workflow_end::succeeded);

    ASSERT_TRUE(during_first);
    EXPECT_EQ(text_member(during_first, "operation"), "encrypt");
    // The first step's own text is empty, so this text comes from the watch and stays until a step
    // brings its own. The step is still counted as number 1.
    EXPECT_EQ(text_member(during_first, "step"), "checking the root filesystem");
    EXPECT_EQ(member(during_first, "step-number"), 1);
    EXPECT_EQ(member(during_first, "copied-bytes"), 0);
    EXPECT_EQ(member(during_first, "total-bytes"), 0);

    // The target's used bytes, counted from the step's start, against the
    // source's; the step's success shows the copy complete, although the
    // target holds less than the source.
    EXPECT_EQ(seen_copied, (std::vector<long long>{0, 1 * mib, 2 * mib, 3 * mib}));
    // Parentheses make four elements of 4 MiB, where braces would make two different ones. The
    // total is there in the first sample, taken before the copy has written anything.
    EXPECT_EQ(seen_total, (std::vector<long long>(4, 4 * mib)));
    json_holder after = conversion();
    EXPECT_EQ(text_member(after, "step"), "copying");
    EXPECT_EQ(member(after, "step-number"), 2);
    EXPECT_EQ(member(after, "copied-bytes"), 4 * mib);
    EXPECT_EQ(member(after, "total-bytes"), 4 * mib);
    EXPECT_FALSE(json_object_get(after.get(), "failed"));
    // Every step that began, in order, however short it was.
    json_t* begun = json_object_get(after.get(), "steps-begun");
    // The loop reads two entries, so another count has to end the test here. Entry i has step
    // number i + 1.
    ASSERT_EQ(json_array_size(begun), 2u);
    double previous = 0;
    for (size_t i = 0; i < 2; ++i) {
      json_t* step = json_array_get(begun, i);
      EXPECT_EQ(json_integer_value(json_object_get(step, "step-number")), static_cast<long long>(i + 1));
      EXPECT_EQ(json_string_value(json_object_get(step, "step")),
                std::string(i == 0 ? "checking the root filesystem" : "copying"));
      double seconds = json_real_value(json_object_get(step, "began-seconds"));
      // Equal times are allowed, because two short steps can begin within the clock's resolution.
      EXPECT_GE(seconds, previous);
      previous = seconds;
    }
  }
  // A conversion that ended without success or loss shows no more.
  EXPECT_FALSE(conversion_status_answer());
}

// The first step copies nothing but has the source measured at 4 MiB. The second has a null
// source, as in a decryption whose old disk is gone, and takes that figure as its total.
TEST_F(Progress, ACopiedFigureNeverGoesBackAndTheCopyBackUsesTheMeasuredTree) {
  std::vector<long long> seen;
  const std::vector<workflow_step> steps = {
      watched_copy({source.c_str(), "/tmp/p/target"}, plain("into memory")),
      watched_copy({nullptr, target.c_str()}, plain("back", [&] {
                     write_mib(target + "/big", 3);
                     seen.push_back(member(conversion(), "copied-bytes"));
                     // Space given back (a trimmed preallocation) does not
                     // lower what was shown; past the total it stops there.
                     run_or_fail("truncate -s 1M " + target + "/big");
                     // The target now uses 1 MiB, but 3 MiB were shown before, and 3 MiB stay.
                     seen.push_back(member(conversion(), "copied-bytes"));
                     // With 1 MiB still in use, this makes 9 MiB against a total of 4 MiB, so the
                     // figure shown stops at 4 MiB.
                     write_mib(target + "/more", 8);
                     seen.push_back(member(conversion(), "copied-bytes"));
                     seen.push_back(member(conversion(), "total-bytes"));
                     return 0;
                   })),
  };
  response_holder response;
  conversion_watch watch(conversion_operation::decrypt, steps.size());
  ASSERT_EQ(answer_workflow(&response.value, steps), workflow_end::succeeded);
  EXPECT_EQ(seen, (std::vector<long long>{3 * mib, 3 * mib, 4 * mib, 4 * mib}));
}

// A step without a watched copy has nothing to poll and shows 0 of 0 until it reports. The reports
// then obey the same two limits as a polled copy: 5 after 10 stays 10, and 500 of 100 becomes 100.
TEST_F(Progress, AStepReportsItsOwnBytes) {
  std::vector<std::pair<long long, long long>> seen;
  auto sample = [&] {
    json_holder c = conversion();
    seen.emplace_back(member(c, "copied-bytes"), member(c, "total-bytes"));
  };
  const std::vector<workflow_step> steps = {plain("wiping", [&] {
    sample();
    conversion_report_bytes(10, 100);
    sample();
    conversion_report_bytes(5, 100);  // never backwards
    sample();
    conversion_report_bytes(500, 100);  // never past the total
    sample();
    return 0;
  })};
  response_holder response;
  conversion_watch watch(conversion_operation::encrypt, 1);
  ASSERT_EQ(answer_workflow(&response.value, steps), workflow_end::succeeded);
  EXPECT_EQ(seen, (std::vector<std::pair<long long, long long>>{
                      {0, 0}, {10, 100}, {10, 100}, {100, 100}}));
}

TEST_F(Progress, AFailedStepLogsItsFailureTextWithTheRawResult) {
  // The log line must carry the value just as the action returned it, so the rows expect 256 there
  // and no exit code derived from it.
  auto fail = [] { return 256; };
  auto with_failure = [](workflow_step step, const char* failure) {
    step.failure = failure;
    return step;
  };
  struct row {
    const char* name;
    std::vector<workflow_step> steps;
    std::vector<log_line> logged;
  };
  // The progress line of a step with a text, at debug level. A step with an empty text logs none,
  // which is why some rows expect no such line.
  const log_line one = {Y_LOG_LEVEL_DEBUG, "one"};
  const row rows[] = {
      {"the run stops at the failure",
       {plain("one"), with_failure(plain("two", fail), "two failed"),
        with_failure(plain("three"), "three failed")},
       {one, {Y_LOG_LEVEL_DEBUG, "two"}, {Y_LOG_LEVEL_ERROR, "two failed: return code 256"}}},
      {"a step without a failure text logs none", {plain("", [] { return -1; })}, {}},
      {"a success logs no failure", {with_failure(plain("one"), "one failed")}, {one}},
      {"the failure text is text, not a format",
       {with_failure(plain("", fail), "disk 100% full")},
       {{Y_LOG_LEVEL_ERROR, "disk 100% full: return code 256"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    response_holder response;
    conversion_watch watch(conversion_operation::encrypt, r.steps.size() + 1);
    // Opened after the watch, so it collects what the run logs. The lines are compared as a whole:
    // a missing, extra or reordered one fails the row.
    captured_log log;
    (void)answer_workflow(&response.value, r.steps);
    EXPECT_EQ(log.lines(), r.logged);
  }
}

// A failure before the first step that rewrites the disk undoes the steps
// that succeeded before it, last first, and then what the handler did
// before the table; from the rewriting step on nothing is undone. An undo
// that fails does not stop the others, and the answer tells of it.
TEST_F(Progress, AFailureBeforeTheRewriteUndoesTheStepsBeforeItLastFirst) {
  std::vector<std::string> undone;
  // Gives a step an undo that records its name, so the order of the undos can be compared. The
  // name and the result are captured by value because the function outlives this call, and the
  // list by reference because all undos share it. A result other than 0 also sets a detail.
  auto undoing = [&undone](workflow_step step, const std::string& name, int result = 0) {
    step.undo_text = name;
    step.undo = [&undone, name, result](std::string& detail) {
      undone.push_back(name);
      if (result != 0) detail = "it is busy";
      return result;
    };
    return step;
  };
  auto fail = [] { return 256; };
  // The step and its action share one string through the pointer, so what the action writes can be
  // read from the step after the failure, even when the step has been copied into a table. The
  // action captures the pointer and not the step, which would otherwise hold itself.
  auto explained = [](workflow_step step, const std::string& why) {
    step.detail = std::make_shared<std::string>();
    auto detail = step.detail;
    step.action = [detail, why] {
      *detail = why;
      return -5;
    };
    return step;
  };
  // Stands for what a handler did before the table. It has an undo and no action, and its undo
  // comes after those of the steps.
  workflow_step before = undoing({}, "the unlock");
  struct row {
    const char* name;
    std::vector<workflow_step> steps;
    workflow_end end;
    std::vector<std::string> undone;
    std::string answer;
    std::vector<log_line> logged;  // besides the progress lines
  };
  // In the first row mount, check and store succeed and copy fails: store's undo runs, check has
  // none, mount's follows, then the unlock. The failed copy's own undo is not called. The last
  // row's answer needs the delimiter j, because its text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  const row rows[] = {
      {"last first, and only those with an undo",
       {undoing(plain("mount"), "unmount"), plain("check"), undoing(plain("store"), "release"),
        undoing(plain("copy", fail), "never: it failed")},
       workflow_end::undone,
       {"release", "unmount", "the unlock"},
       R"({"error": "failed step"})",
       {{Y_LOG_LEVEL_DEBUG, "undoing: release"}, {Y_LOG_LEVEL_DEBUG, "undoing: unmount"},
        {Y_LOG_LEVEL_DEBUG, "undoing: the unlock"}}},
      {"the first step: only what came before",
       {undoing(plain("mount", fail), "unmount")},
       workflow_end::undone,
       {"the unlock"},
       R"({"error": "failed step"})",
       {{Y_LOG_LEVEL_DEBUG, "undoing: the unlock"}}},
      {"the first write (the mark) itself: nothing",
       {undoing(plain("mount"), "unmount"), writing_disk(plain("mark", fail))},
       workflow_end::failed_after_writing,
       {},
       R"({"error": "failed step"})",
       {}},
      {"the rewriting step itself: nothing",
       {undoing(plain("mount"), "unmount"), rewriting_disk(plain("mark", fail))},
       workflow_end::failed_after_writing,
       {},
       R"({"error": "failed step"})",
       {}},
      {"after the rewrite: nothing",
       {undoing(plain("mount"), "unmount"), rewriting_disk(plain("mark")),
        undoing(plain("partition"), "never"), plain("mkfs", fail)},
       workflow_end::failed_after_writing,
       {},
       R"({"error": "failed step"})",
       {}},
      {"an undo that fails: the others still run, and the answer tells",
       {undoing(plain("mount"), "unmount"), undoing(plain("store"), "release", -16),
        plain("copy", fail)},
       workflow_end::undone,
       {"release", "unmount", "the unlock"},
       R"({"error": "failed step", "detail": "undoing it failed: release: it is busy"})",
       {{Y_LOG_LEVEL_DEBUG, "undoing: release"},
        {Y_LOG_LEVEL_ERROR, "undoing failed: release: it is busy"},
        {Y_LOG_LEVEL_DEBUG, "undoing: unmount"},
        {Y_LOG_LEVEL_DEBUG, "undoing: the unlock"}}},
      {"the failed step's own detail, each line logged, the first answered",
       {explained(plain(""), "cp: one\ncp: two\x1b")},
       workflow_end::undone,
       {"the unlock"},
       R"j({"error": "failed step", "detail": "cp: one (and 1 more in the log)"})j",
       {{Y_LOG_LEVEL_ERROR, "failed step: cp: one"},
        {Y_LOG_LEVEL_ERROR, "failed step: cp: two\\x1b"},
        {Y_LOG_LEVEL_DEBUG, "undoing: the unlock"}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The undo functions of all rows append to the same list, so each row has to start with an
    // empty one.
    undone.clear();
    response_holder response;
    conversion_watch watch(conversion_operation::decrypt, r.steps.size() + 2);
    captured_log log;
    EXPECT_EQ(answer_workflow(&response.value, r.steps, before), r.end);
    EXPECT_EQ(undone, r.undone);
    // The body comes back as a new reference, which the holder releases. json_equal compares the
    // values, so neither spacing nor the order of the members matters.
    json_holder answer(ulfius_get_json_body_response(&response.value, nullptr));
    EXPECT_TRUE(json_equal(answer.get(), json_of(r.answer).get()))
        << text_holder(json_dumps(answer.get(), 0)).get() << " is not " << r.answer;
    std::vector<log_line> logged;
    for (const log_line& line : log.lines()) {
      // Progress lines are dropped here because the rows leave them out. A failed undo is logged
      // as an error, and the lines that announce an undo are found by how they begin.
      if (line.level == Y_LOG_LEVEL_ERROR || line.text.starts_with("undoing")) logged.push_back(line);
    }
    EXPECT_EQ(logged, r.logged);
  }
}

TEST_F(Progress, OnlyAFailureWhileTheCopyInMemoryIsTheOnlyOneStaysVisible) {
  auto fail = [] { return 256; };
  struct row {
    const char* name;
    std::vector<workflow_step> steps;
    bool stays;
  };
  // The rows follow a decryption in time: the failure stays visible from the step that rewrites
  // the disk until a step marked copy_durable has succeeded. The last row expects a cleared state
  // after rows that left it set, so a new watch has to reset it, and no lost disk is left over for
  // later tests.
  const row rows[] = {
      {"before the disk is rewritten", {plain("checking"), plain("copy", fail)}, false},
      {"the rewriting step itself", {plain("checking"), rewriting_disk(plain("partitioning", fail))},
       true},
      {"after the rewrite, before the copy back",
       {rewriting_disk(plain("partitioning")), plain("making a filesystem", fail)}, true},
      {"the copy back itself",
       {watched_copy({source.c_str(), target.c_str()}, plain("into memory")),
        rewriting_disk(plain("partitioning")),
        watched_copy({nullptr, target.c_str()}, plain("copy back", fail))},
       true},
      // The copy back is not yet known to be on the disk.
      {"after the copy back, before its check",
       {rewriting_disk(plain("partitioning")), watched_copy({nullptr, target.c_str()}, plain("back")),
        plain("syncing", fail)},
       true},
      {"after the copy is durable",
       {rewriting_disk(plain("partitioning")), watched_copy({nullptr, target.c_str()}, plain("back")),
        copy_durable(plain("checking")), plain("locking", fail)},
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The inner block ends the watch before the status is read, so what is checked is the state
    // that outlives the conversion.
    response_holder response;
    {
      conversion_watch watch(conversion_operation::decrypt, r.steps.size() + 2);
      EXPECT_NE(answer_workflow(&response.value, r.steps), workflow_end::succeeded);
    }
    json_holder answer = conversion_status_answer();
    // No other conversion may start over the only copy.
    EXPECT_EQ(conversion_lost_disk(), r.stays);
    if (!r.stays) {
      EXPECT_FALSE(answer);
      continue;
    }
    ASSERT_TRUE(answer);
    json_holder c(json_incref(json_object_get(answer.get(), "conversion")));
    EXPECT_EQ(text_member(c, "failed"), "failed step");
    EXPECT_EQ(text_member(c, "copy-in-memory"), "/tmp/vault");
    EXPECT_EQ(text_member(c, "operation"), "decrypt");
    // The disk as the decryption found it: encrypted.
    EXPECT_TRUE(json_is_true(json_object_get(answer.get(), "encrypted")));
    // The member must be present with the value null: for a missing one, json_is_null is false.
    EXPECT_TRUE(json_is_null(json_object_get(answer.get(), "can-encrypt")));
    const char* message = json_string_value(json_array_get(json_object_get(answer.get(), "messages"), 0));
    // A std::string made from a null pointer is undefined behaviour, so the test ends here if
    // there is no first message.
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("the only complete copy of the disk's files is in memory "
                                        "at /tmp/vault"),
              std::string::npos)
        << message;
    EXPECT_NE(std::string(message).find("Do not restart or power off the machine"),
              std::string::npos);
    EXPECT_GE(member(c, "elapsed-seconds"), 0);
  }
}

}  // namespace
