// The key slot endpoints against the real binary and real LUKS1 images:
// listing, deletion with its only-active rule, addition and change, and
// deletions that overlap.
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "containers.h"
#include "service/disk/luks.h"
#include "service/http/handlers.h"

namespace {

// The expected log messages and the truncate command below spell this path out literally, so a
// change here has to be made in those strings too.
const std::string data = "/tmp/t/disk2";

// The listing of a container whose active slots are `active`.
json_holder listing_of(const std::set<int>& active) {
  json_holder slots(json_object());
  // All eight slots get an entry, free ones included, because the tests compare whole JSON
  // objects: a slot missing from the answer must make them differ.
  for (int i = 0; i < 8; ++i) {
    json_t* slot = json_object();
    json_object_set_new(slot, "in-use", json_boolean(active.count(i)));
    // True for one slot at most: {5} gives true for slot 5 alone, while {0, 2} gives false for all
    // eight, since the set has two members.
    json_object_set_new(slot, "last-used", json_boolean(active.size() == 1 && active.count(i)));
    json_object_set_new(slots.get(), std::to_string(i).c_str(), slot);
  }
  json_holder body(json_object());
  // json_object_set_new takes over the reference it is given, so the holder has to release the
  // object first; otherwise it would be freed twice.
  json_object_set_new(body.get(), "encryption-keys", slots.release());
  return body;
}

// Each passphrase follows from its slot number, {0, 2} giving "passphrase 0" and "passphrase 2",
// so a test can work out again what opens a slot instead of carrying it along. Indexing the result
// with a slot that was not asked for yields an empty string.
std::map<int, std::string> passphrases(const std::set<int>& slots) {
  std::map<int, std::string> result;
  for (int slot : slots) result[slot] = "passphrase " + std::to_string(slot);
  return result;
}

class KeySlots : public ServiceCases {
 protected:
  void SetUp() override {
    // The base set-up has to come before start(). Both run before a test body, so the tests create
    // and replace their images after start() has returned.
    ServiceCases::SetUp();
    start();
  }
};

// Matches a complete line, not a fragment: looking for "slot`: 1" does not find "slot`: 1x". The
// newline put in front lets the very first line match; a last line without its own newline does
// not count.
bool has_line(const std::string& written, const std::string& line) {
  return ("\n" + written).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(KeySlots, ListingShowsEverySlot) {
  struct row {
    const char* name;
    std::set<int> active;  // empty: no container, `image` instead
    // A shell command that prepares the path when no LUKS container is made; an empty string
    // leaves nothing there.
    const char* image;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"slots 0 and 2", {0, 2}, "", {}},
      {"slot 0 alone is the last", {0}, "", {}},
      {"slot 5 alone is the last", {5}, "", {}},
      {"all eight", {0, 1, 2, 3, 4, 5, 6, 7}, "", {}},
      {"no data partition", {}, "",
       {"vessmark-api ERROR: device does not exist: /tmp/t/disk2.",
        "vessmark-api ERROR: container_initialise failed with status 1"}},
      {"no LUKS1 header", {}, "truncate -s 4M /tmp/t/disk2",
       {"vessmark-api ERROR: crypt_load() failed on device /tmp/t/disk2.",
        "vessmark-api ERROR: container_initialise failed with status -22"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts without the image of the row before. For "no data partition" the missing
    // file is the case itself.
    run_or_fail("rm -f " + data);
    if (!r.active.empty()) make_luks1(data, passphrases(r.active));
    if (*r.image != '\0') run_or_fail(r.image);
    std::string written;
    http_answer a = request("GET", api("/encryption/keys"), written);
    if (r.active.empty()) {
      EXPECT_EQ(a.status, 500);
      EXPECT_TRUE(json_equal(a.json().get(),
                             json_of(R"({"error": "initialising encrypted container failed"})").get()))
          << a.body;
      // Searched as fragments, so the log may put something in front of the program name.
      for (const std::string& line : r.lines) {
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
      }
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_TRUE(json_equal(a.json().get(), listing_of(r.active).get())) << a.body;
      // A listing that succeeds must write nothing at all, not even at DEBUG.
      EXPECT_EQ(written, "");
    }
  }
}

// libcryptsetup's own text, here about a hash that a hostile header names
// with a terminal control sequence in it, reaches the log at DEBUG with
// that sequence escaped, never raw on the console; the ERROR lines stay the
// service's own.
TEST_F(KeySlots, LibraryMessagesGoIntoTheLogAtDebug) {
  // A valid image is made first so that only the hash name is wrong. The shell's printf turns \033
  // into one escape byte, so 11 bytes are written over the start of the field, and conv=notrunc
  // keeps the rest of the image in place.
  make_luks1(data, passphrases({0}));
  // The header's hash name: 32 bytes at offset 72.
  run_or_fail("printf 'bad\\033[2Jhash' | dd of=" + data +
              " bs=1 seek=72 conv=notrunc status=none");
  std::string written;
  http_answer a = request("GET", api("/encryption/keys"), written);
  EXPECT_EQ(a.status, 500);
  // Looks for the raw escape byte in the whole output, whichever line it might be on.
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;
  std::vector<std::string> errors;
  bool library_line = false;
  std::istringstream lines(written);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("vessmark-api ERROR: ") != std::string::npos) errors.push_back(line);
    // The doubled backslash stands for the four visible characters \x1b. One matching line is
    // enough, and ends_with leaves room for a prefix before the program name.
    library_line |= line.ends_with(
        "vessmark-api DEBUG: Requested LUKS hash bad\\x1b[2Jhash is not supported.");
  }
  EXPECT_TRUE(library_line) << written;
  // Has to stop the test on failure, because the next lines index both elements.
  ASSERT_EQ(errors.size(), 2u) << written;
  EXPECT_TRUE(errors[0].ends_with("ERROR: crypt_load() failed on device /tmp/t/disk2.")) << written;
  EXPECT_TRUE(errors[1].ends_with("ERROR: container_initialise failed with status -22")) << written;
}

TEST_F(KeySlots, DeletionNeverTakesTheLastPassphrase) {
  struct row {
    std::set<int> active;  // empty: no data partition
    std::string slot;
    const char* password;  // the body's "password"; nullptr: no body
    long status;
    std::string answer;   // "error" text, or "" for {"status": "ok"}
    std::string printed;  // the line on standard output, or ""
    // The slots that must still be active afterwards; for a refused request, the same set as
    // before.
    std::set<int> left;
  };
  const std::string refused = "not deleting only active keyslot";
  const std::string failed = "error deleting encryption password";
  const std::string invalid = "invalid url parameter `slot`";
  const std::string wrong = "incorrect password";
  // The only-active refusal depends on the target, not just on the count: with {0}, deleting "0"
  // is refused by the service, while "8" passes that rule and fails in the library. In the row
  // beyond int, 4294967297 is 2^32 + 1, which cut down to 32 bits would name the active slot 1.
  const row rows[] = {
      {{0}, "0", "passphrase 0", 500, refused, "", {0}},
      {{0, 1}, "1", "passphrase 0", 200, "", "", {0}},
      {{0, 1}, "%2B1", "passphrase 0", 200, "", "", {0}},  // "+1"; a bare "+" in a URL reads as a space
      {{0, 2, 5}, "2", "passphrase 5", 200, "", "", {0, 5}},
      // The passphrase of a slot that stays is checked before the slot
      // goes: none, a wrong one, or only the target's own delete nothing.
      {{0, 1}, "1", nullptr, 400, "missing password", "", {0, 1}},
      {{0, 1}, "1", "not a passphrase", 403, wrong, "", {0, 1}},
      {{0, 1}, "1", "passphrase 1", 403, wrong, "", {0, 1}},
      {{0, 2, 5}, "0", "passphrase 0", 403, wrong, "", {0, 2, 5}},
      // Free or out-of-range targets while another slot is active: the
      // library refuses to destroy them.
      {{0, 1}, "3", "passphrase 1", 500, failed, "crypt_keyslot_destroy failed with status -22", {0, 1}},
      {{1}, "0", "passphrase 1", 500, failed, "crypt_keyslot_destroy failed with status -22", {1}},
      {{0}, "8", "passphrase 0", 500, failed, "crypt_keyslot_destroy failed with status -22", {0}},
      {{0}, "-1", "passphrase 0", 500, failed, "crypt_keyslot_destroy failed with status -22", {0}},
      {{0, 1}, "abc", "passphrase 0", 400, invalid, "invalid url parameter `slot`: abc", {0, 1}},
      {{0, 1}, "1x", "passphrase 0", 400, invalid, "invalid url parameter `slot`: 1x", {0, 1}},
      // Beyond int: refused, never reduced to slot 1.
      {{0, 1}, "4294967297", "passphrase 0", 400, invalid, "invalid url parameter `slot`: 4294967297", {0, 1}},
      {{}, "0", "passphrase 0", 500, "initialising encrypted container failed",
       "container_initialise failed with status 1", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE("slots " + testing::PrintToString(r.active) + ", DELETE " + r.slot + " with " +
                 (r.password ? r.password : "no body"));
    run_or_fail("rm -f " + data);
    if (!r.active.empty()) make_luks1(data, passphrases(r.active));
    std::string written;
    // The passphrase is spliced in without escaping, so a row's password must not contain quotes
    // or backslashes. A null password sends no body, which the last argument of the request also
    // says.
    const std::string body =
        r.password != nullptr ? R"({"password": ")" + std::string(r.password) + R"("})" : "";
    http_answer a = request("DELETE", api("/encryption/keys/" + r.slot), written, body,
                            r.password != nullptr);
    EXPECT_EQ(a.status, r.status);
    std::string expected = r.answer.empty() ? R"({"status": "ok"})"
                                            : R"({"error": ")" + r.answer + R"("})";
    EXPECT_TRUE(json_equal(a.json().get(), json_of(expected).get())) << a.body;
    // Its diagnostics are plain lines on standard output, without a level.
    if (!r.printed.empty()) {
      EXPECT_TRUE(has_line(written, r.printed)) << written;
    }
    // An invalid slot is reported here without a level, whereas the change endpoint logs the same
    // text as a WARNING, as the table further down expects.
    EXPECT_EQ(written.find("WARNING"), std::string::npos) << written;
    if (r.active.empty()) {
      EXPECT_NE(written.find("ERROR: device does not exist: /tmp/t/disk2."), std::string::npos);
      // Without an image there are no slots to inspect.
      continue;
    }
    // The set iterates in ascending order, so this also expects enabled_slots to report in
    // ascending order.
    EXPECT_EQ(enabled_slots(data), std::vector<int>(r.left.begin(), r.left.end()));
    for (int slot : r.left) EXPECT_TRUE(passphrase_opens(data, slot, passphrases(r.left)[slot]));
    std::string ignored;
    // The service's own listing must agree with the image: after {0, 1} loses slot 1, slot 0 has
    // to show as last-used.
    EXPECT_TRUE(json_equal(request("GET", api("/encryption/keys"), ignored).json().get(),
                           listing_of(r.left).get()));
  }
}

TEST_F(KeySlots, OverlappingDeletionsLeaveExactlyOneSlotThatOpens) {
  const std::set<int> slots = {0, 1, 2};
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Nothing removes the image between rounds, so this relies on make_luks1 replacing the one
    // left with a single slot.
    make_luks1(data, passphrases(slots));
    std::vector<std::future<http_answer>> answers;
    // Each with the passphrase of the next slot, which may have gone by
    // then: the last deletion is refused as the only slot, or for a
    // passphrase that opens no slot left.
    for (int slot : slots) {
      // Slot 0 goes with passphrase 1, slot 1 with 2, slot 2 with 0. In the order 0, 1, 2 the last
      // request finds only slot 2 and gets the 500. In the order 0, 2, 1 the second request offers
      // the passphrase of the deleted slot 0 and gets the 403, then slot 1 goes. Either way two
      // succeed and one is refused.
      const std::string body =
          R"({"password": ")" + passphrases(slots)[(slot + 1) % 3] + R"("})";
      // The async policy gives each request its own thread; the default policy may put the call
      // off until get(), which would run them one after another. The captures are copies because
      // body ends with this loop step.
      answers.push_back(std::async(std::launch::async, [slot, body] {
        return http_request("DELETE", api("/encryption/keys/" + std::to_string(slot)), body, true);
      }));
    }
    int deleted = 0, refused = 0;
    for (auto& answer : answers) {
      http_answer a = answer.get();
      if (a.status == 200) ++deleted;
      // Checks the text as well as the status, so a 500 for some other reason counts as neither
      // and the totals below fail.
      if (a.status == 500 && a.body.find("not deleting only active keyslot") != std::string::npos) {
        ++refused;
      }
      if (a.status == 403 && a.body.find("incorrect password") != std::string::npos) ++refused;
    }
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(refused, 1);
    std::vector<int> left = enabled_slots(data);
    ASSERT_EQ(left.size(), 1u);
    int opening = 0;
    // Tries all three slots, not only the enabled one, so a deleted slot that still opened would
    // raise the sum to 2.
    for (int slot : slots) opening += passphrase_opens(data, slot, passphrases(slots)[slot]);
    EXPECT_EQ(opening, 1);
    EXPECT_TRUE(passphrase_opens(data, left[0], passphrases(slots)[left[0]]));
  }
}

TEST_F(KeySlots, AdditionAndChangeAnswerAsTheLibraryDoes) {
  struct row {
    const char* name;
    std::set<int> active;  // empty: no data partition
    std::string method, slot, body;
    long status;
    std::string answer;  // "error" text, or "" for {"status": "ok"}
    std::string logged;  // a line the service logs, or "": nothing from the service
  };
  // Passphrase 0 is enough to add a slot, but a change needs the passphrase of the slot being
  // changed, so this body gets a 403 on slot 1. Deletion is the reverse: there the passphrase must
  // belong to a slot that stays.
  const std::string both = R"({"password": "passphrase 0", "new-password": "new one"})";
  // The two library failures end at "status -", so any negative status passes. 4294967296 is 2^32,
  // which cut down to 32 bits would become the active slot 0.
  const row rows[] = {
      {"no body", {0}, "POST", "", "", 400, "missing password", ""},
      {"not JSON", {0}, "POST", "", "password", 400, "missing password", ""},
      {"an array", {0}, "POST", "", "[]", 400, "missing password", ""},
      {"a number", {0}, "PUT", "0", R"({"password": 1, "new-password": "x"})", 400,
       "missing password", ""},
      {"no new one", {0}, "POST", "", R"({"password": "passphrase 0"})", 400,
       "missing new password", ""},
      {"body before slot", {0}, "PUT", "abc", R"({"new-password": "x"})", 400, "missing password",
       ""},
      {"invalid slot", {0}, "PUT", "abc", both, 400, "invalid url parameter `slot`",
       "vessmark-api WARNING: invalid url parameter `slot`: abc"},
      {"slot beyond int", {0}, "PUT", "4294967296", both, 400, "invalid url parameter `slot`",
       "vessmark-api WARNING: invalid url parameter `slot`: 4294967296"},
      {"wrong passphrase", {0}, "POST", "", R"({"password": "wrong", "new-password": "x"})", 403,
       "incorrect password", ""},
      {"empty passphrase reaches the library", {0}, "POST", "",
       R"({"password": "", "new-password": "x"})", 403, "incorrect password", ""},
      {"another slot's passphrase", {0, 1}, "PUT", "1", both, 403, "incorrect password", ""},
      {"all slots in use", {0, 1, 2, 3, 4, 5, 6, 7}, "POST", "", both, 500,
       "error changing password",
       "vessmark-api ERROR: crypt_keyslot_add_by_passphrase failed with status -"},
      {"no such slot", {0}, "PUT", "9", both, 500, "error changing password",
       "vessmark-api ERROR: crypt_keyslot_change_by_passphrase failed with status -"},
      {"no data partition", {}, "POST", "", both, 500, "initialising encrypted container failed",
       "vessmark-api ERROR: container_initialise failed with status 1"},
      // These two run the library's full key derivation (seconds each).
      {"addition", {0, 2}, "POST", "", both, 200, "", ""},
      {"change in place", {0, 1}, "PUT", "1",
       R"({"password": "passphrase 1", "new-password": "new one"})", 200, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    run_or_fail("rm -f " + data);
    if (!r.active.empty()) make_luks1(data, passphrases(r.active));
    // Addition names no slot and goes to the collection path; a change appends its slot.
    std::string path = api("/encryption/keys") + (r.slot.empty() ? "" : "/" + r.slot);
    std::string written;
    http_answer a = request(r.method, path, written, r.body, !r.body.empty());
    EXPECT_EQ(a.status, r.status);
    std::string expected = r.answer.empty() ? R"({"status": "ok"})"
                                            : R"({"error": ")" + r.answer + R"("})";
    EXPECT_TRUE(json_equal(a.json().get(), json_of(expected).get())) << a.body;
    if (r.logged.empty()) {
      // Only lines carrying the service's name are ruled out; other output is accepted.
      EXPECT_EQ(written.find("vessmark-api "), std::string::npos) << written;
    } else {
      EXPECT_NE(written.find(r.logged), std::string::npos) << written;
    }
    if (r.active.empty()) continue;
    std::set<int> now = r.active;
    // {0, 2} becomes {0, 1, 2}. A change keeps the set as it was, and so does a refusal.
    if (r.status == 200 && r.method == "POST") now.insert(1);  // the first free slot
    EXPECT_EQ(enabled_slots(data), std::vector<int>(now.begin(), now.end()));
    // Both successful rows write slot 1, which is why the checks below use that number; a new
    // successful row on another slot would need them adapted.
    if (r.status == 200) {
      // Made by the service: at least its floor, whatever this machine measured.
      EXPECT_GE(slot_iterations(data, 1), keyslot_least_iterations);
    }
    if (r.status == 200 && r.method == "POST") {
      EXPECT_TRUE(passphrase_opens(data, 1, "new one"));
      EXPECT_TRUE(passphrase_opens(data, 0, "passphrase 0"));
    } else if (r.status == 200) {
      EXPECT_TRUE(passphrase_opens(data, 1, "new one"));
      // The old passphrase must stop working, which shows that the slot was replaced and not
      // merely that the new passphrase was accepted.
      EXPECT_FALSE(passphrase_opens(data, 1, "passphrase 1"));
      EXPECT_TRUE(passphrase_opens(data, 0, "passphrase 0"));
    } else {
      // A refused request must leave each original passphrase working, not just the same slots
      // enabled.
      for (int slot : r.active) EXPECT_TRUE(passphrase_opens(data, slot, passphrases(r.active)[slot]));
    }
  }
}

// Unreachable over HTTP, where the route always carries the parameter.
TEST(KeySlotHandlers, AMissingSlotParameterIsAnsweredAfterTheBody) {
  struct row {
    int (*handler)(const struct _u_request*, struct _u_response*, void*);
    const char* body;  // nullptr: none
    std::string error;
  };
  // For deletion the missing slot is reported even though there is no body either. For a change
  // the body comes first: the slot is reported only once both passwords are present.
  const row rows[] = {
      {callback_encryption_keys_delete, nullptr, "missing url parameter `slot`"},
      {callback_encryption_keys_put, R"({"password": "a", "new-password": "b"})",
       "missing url parameter `slot`"},
      {callback_encryption_keys_put, R"({"password": "a"})", "missing new password"},
  };
  for (const row& r : rows) {
    struct _u_request request;
    struct _u_response response;
    // The handler is called directly, with no route to fill in URL parameters, so the freshly
    // initialised request has no slot.
    ulfius_init_request(&request);
    ulfius_init_response(&response);
    if (r.body != nullptr) {
      json_holder body = json_of(r.body);
      ulfius_set_json_body_request(&request, body.get());
    }
    // The handler returns 0 even when it refuses; the refusal is carried by the response alone.
    EXPECT_EQ(r.handler(&request, &response, nullptr), 0);
    EXPECT_EQ(response.status, 400);
    json_holder answer(ulfius_get_json_body_response(&response, nullptr));
    EXPECT_TRUE(json_equal(answer.get(), json_of(R"({"error": ")" + r.error + R"("})").get()));
    // Both structures are initialised anew for each row, so they have to be cleaned within the
    // loop.
    ulfius_clean_request(&request);
    ulfius_clean_response(&response);
  }
}

}  // namespace
