// vessmark-client as a program: what each command line sends, prints and
// exits with, against a recording stand-in where the real service cannot
// give the answer here (and for every finishing request, which the real
// service would end in a restart), and against the real vessmark-api for
// the SSH keys, the status, an absent service and the stop FIFO.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <nettle/base64.h>

#include "client/client_harness.h"
#include "common/ssh_public_key.h"
#include "service.h"
#include "test_keys.h"

namespace {

// Canned bodies for GET /encryption: an encrypted disk (can-encrypt is null there), a plain one
// that can be encrypted, and below a plain one whose files do not fit. The status --json row looks
// for plain_state in the output as it is spelled here, so even a change of spacing in this text
// changes what the client has to print.
const std::string encrypted_state = R"({"encrypted":true,"can-encrypt":null,"messages":[]})";
const std::string plain_state = R"({"encrypted":false,"can-encrypt":true,"messages":[]})";
const std::string full_state =
    R"({"encrypted":false,"can-encrypt":false,"messages":["existing files do not fit in memory"]})";
const std::string ok = R"({"status":"ok"})";
// Builds the service's error body by plain concatenation. The text is not escaped, so it must hold
// no quote or backslash; rows that need a second member such as "detail" spell out their JSON
// themselves.
std::string error(const std::string& text) { return R"({"error":")" + text + R"("})"; }

// Slots 0 and 2 are in use and slot 1 is free. The key slot tests lean on this layout: an added
// passphrase lands in slot 1, changing or deleting slot 1 is refused as free, and slots 0 and 2
// can each be deleted because the other one stays.
const std::string key_slots =
    R"({"encryption-keys":{"0":{"in-use":true,"last-used":false},)"
    R"("1":{"in-use":false,"last-used":false},"2":{"in-use":true,"last-used":false}}})";
// The options in front of a key in the authorized_keys file. The tests against the real service
// expect this text and one blank before each key the service stores, while a line written into the
// file by the test itself stays without it.
const std::string forced = "command=\"cd / && /usr/bin/vessmark-client\"";
// Ids 1 and 3 are taken and id 2 is a gap, which the row that replaces a missing id needs. Key 1
// carries the forced command and key 3 does not, so one listing covers both forms. The first piece
// is an ordinary literal and the next a raw one, but both yield the JSON escape \" for the quotes
// around the command.
const std::string two_ssh_keys = R"({"ssh-keys":{"1":")" + std::string("command=\\\"cd / && ") +
                                 R"(/usr/bin/vessmark-client\" )" + key_a + R"( alice",)" +
                                 R"("3":")" + key_b + R"( bob"}})";
// A store with a single key, under id 2, for the rule that the last key is deleted only with
// --yes. It is also the store behind the accepted-key rows, none of which offers key_c, so no row
// there ends as "already stored".
const std::string one_ssh_key = R"({"ssh-keys":{"2":")" + key_c + R"( carol"}})";
// The line goes into the JSON unescaped, so a line with a quote, a backslash or a control
// character would give a broken body. Keys with such options in front are expected to be sent
// without them, which is why the expected bodies can be built this way.
std::string ssh_key_body(const std::string& line) { return R"({"ssh-key":")" + line + R"("})"; }

// One request the client must have made. An empty body demands that the recorded body is empty
// too, so an unexpected "{}" fails the row; a body that is given must also have come with the JSON
// content type.
struct expected_request {
  std::string method;
  std::string path;  // under the API prefix
  std::string body;  // JSON compared by value; empty: no body at all
};

struct client_case {
  const char* name;
  std::vector<std::string> args;  // --url of the stand-in is added at the end
  // The command as an SSH login passes it, or nullptr for a plain run. The row does not own the
  // text: rows use string literals, or pointers into strings that outlive the table.
  const char* ssh_command;
  std::string input;
  reply_table replies;
  // The complete list in order, not a selection: expect_case compares the count first, so one
  // extra request, even a harmless GET, fails the row. An empty list means the client must stop
  // before it asks the service anything.
  std::vector<expected_request> sent;
  int exit_code;
  std::string out_has;  // empty: not looked at
  std::string err_has;
  // A fragment is enough and often covers more: "Pw" catches both "Cur-Pw" and "New-Pw" in one
  // search. Being last with a default, it can be left out of rows that type no passphrase.
  std::string secret = "";  // never shown in any output
};

bool same_json(const std::string& a, const std::string& b) {
  json_holder left(json_loadb(a.data(), a.size(), 0, nullptr));
  json_holder right(json_loadb(b.data(), b.size(), 0, nullptr));
  return left && right && json_equal(left.get(), right.get());
}

void expect_case(const client_case& c) {
  SCOPED_TRACE(c.name);
  fake_service service(under_api(c.replies));
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--url", fake_url});
  client_run run = run_client(args, c.input, c.ssh_command);

  EXPECT_EQ(run.exit_code, c.exit_code) << "out: " << run.out << "\nerr: " << run.err;
  if (!c.out_has.empty()) {
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
  }
  if (!c.err_has.empty()) {
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
  }
  // This guard is needed: find() with an empty string returns 0, not npos, so a row without a
  // secret would fail here. Both streams are searched, because a passphrase could slip into an
  // error message as easily as into the result.
  if (!c.secret.empty()) {
    EXPECT_EQ(run.out.find(c.secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(c.secret), std::string::npos) << run.err;
  }
  std::vector<recorded_request> got = service.requests();
  // Fatal, because the loop below indexes both vectors by got.size() and would run past the end of
  // a shorter c.sent. It leaves only this function; the caller goes on with its next row.
  ASSERT_EQ(got.size(), c.sent.size()) << "err: " << run.err;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, c.sent[i].method) << i;
    EXPECT_EQ(got[i].path, api(c.sent[i].path)) << i;
    if (c.sent[i].body.empty()) {
      EXPECT_EQ(got[i].body, "") << i;
    } else {
      EXPECT_TRUE(same_json(got[i].body, c.sent[i].body)) << i << ": " << got[i].body;
      EXPECT_EQ(got[i].content_type, "application/json") << i;
    }
  }
}

// A change of the SSH keys asks the disk's state after it, to say how long
// the change lasts.
client_case then_state_asked(client_case c, const std::string& state = encrypted_state) {
  // The row comes in by value, so the table keeps its own version. Assigning through [] also
  // replaces a reply the row may already have for the same request, and push_back puts the GET
  // after the change, which is the order expect_case insists on.
  c.replies["GET /encryption"] = {200, state};
  c.sent.push_back({"GET", "/encryption", ""});
  return c;
}

// Commands on passphrases ask for the disk's state first.
client_case after_state_check(client_case c, const std::string& state = encrypted_state) {
  // Works on a copy like then_state_asked, but puts the GET in front. Rows passed through here
  // list only what follows the state check, and a row whose name says "nothing sent" still expects
  // this one GET.
  c.replies["GET /encryption"] = {200, state};
  c.sent.insert(c.sent.begin(), {"GET", "/encryption", ""});
  return c;
}

}  // namespace

// Covers the read-only commands and unlock, the one command here that sends a passphrase. Three
// tables of sorts are run: status and unlock rows, a single unlock on a plain disk, and the pin
// rows with their second request.
TEST(Client, StatusAndUnlockSendWhatWasTypedAndTellTheOutcome) {
  // Exit codes in these rows: 0 done, 1 an answer the client cannot use, 2 input refused before it
  // is sent, 3 wrong passphrase, 4 refused or failed. The size row shows the limit at work: 1020
  // bytes plus the 15 of {"password":""} make 1035, over 1024. The NUL row needs the explicit
  // length 3, because a plain literal would end at its zero byte.
  const client_case cases[] = {
      {"status, encrypted", {"status"}, nullptr, "", {{"GET /encryption", {200, encrypted_state}}},
       {{"GET", "/encryption", ""}}, 0, "The disk is encrypted.", ""},
      {"status, an encryption that was cut", {"status"}, nullptr, "",
       {{"GET /encryption",
         {200, R"({"encrypted": true, "can-encrypt": null, "messages": ["it was cut"]})"}}},
       {{"GET", "/encryption", ""}}, 0, "The disk is encrypted: it was cut.", ""},
      {"status, too full to encrypt", {"status"}, nullptr, "",
       {{"GET /encryption", {200, full_state}}}, {{"GET", "/encryption", ""}}, 0,
       "it cannot be encrypted: existing files do not fit in memory", ""},
      {"status over SSH, options around it", {}, "  --json\tstatus  ", "",
       {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 0,
       plain_state + "\n", ""},
      {"status while another operation holds the disk", {"status"}, nullptr, "",
       {{"GET /encryption", {500, error("another operation is in progress")}}},
       {{"GET", "/encryption", ""}}, 4, "", "another operation is in progress"},
      {"status answer that is not JSON", {"status"}, nullptr, "",
       {{"GET /encryption", {200, "<html>"}}}, {{"GET", "/encryption", ""}}, 1, "",
       "does not understand"},
      {"an endpoint the service does not know", {"status"}, nullptr, "", {},
       {{"GET", "/encryption", ""}}, 1, "", "Unknown endpoint"},
      {"unlock, one trailing newline dropped", {"unlock"}, nullptr, "Pw-One 1\n",
       {{"POST /encryption/unlock", {200, ok}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-One 1"})"}}, 0, "The disk is unlocked",
       "", "Pw-One"},
      {"unlock over SSH, no newline", {}, "unlock", "Pw-Two",
       {{"POST /encryption/unlock", {200, ok}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-Two"})"}}, 0, "boot goes on", "",
       "Pw-Two"},
      {"unlock, only one of two newlines dropped", {"unlock"}, nullptr, "Pw-Three\n\n",
       {{"POST /encryption/unlock", {200, ok}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-Three\n"})"}}, 0, "", "", "Pw-Three"},
      {"unlock, quotes, backslash, blanks and UTF-8 kept", {"unlock"}, nullptr,
       " q\"b\\s\t\xc3\xa9 ", {{"POST /encryption/unlock", {200, ok}}},
       {{"POST", "/encryption/unlock", R"({"password":" q\"b\\s\t\u00e9 "})"}}, 0, "", ""},
      {"unlock, empty input: a hint, nothing sent", {"unlock"}, nullptr, "", {}, {}, 2, "",
       "ssh -t root@HOST"},
      {"unlock, a lone newline is no passphrase", {}, "unlock", "\n", {}, {}, 2, "",
       "echo -n 'passphrase' | ssh root@HOST"},
      {"unlock, wrong passphrase", {"unlock"}, nullptr, "Pw-Wrong",
       {{"POST /encryption/unlock", {403, error("incorrect password")}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-Wrong"})"}}, 3, "",
       "wrong passphrase.", "Pw-Wrong"},
      {"unlock fails in the service", {"unlock"}, nullptr, "Pw-X",
       {{"POST /encryption/unlock", {500, error("error during unlocking")}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-X"})"}}, 4, "",
       "the disk could not be unlocked"},
      {"unlock --json prints the answer as it came", {"--json", "unlock"}, nullptr, "Pw-J",
       {{"POST /encryption/unlock", {403, R"({"error": "incorrect password"})"}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-J"})"}}, 3,
       R"({"error": "incorrect password"})" "\n", "", "Pw-J"},
      {"unlock, passphrase not UTF-8: nothing sent", {"unlock"}, nullptr, "bad\xff", {}, {}, 2, "",
       "UTF-8"},
      {"unlock, passphrase with a NUL byte: nothing sent", {"unlock"}, nullptr,
       std::string("a\0b", 3), {}, {}, 2, "", "NUL"},
      {"unlock, body over the service's limit: nothing sent", {"unlock"}, nullptr,
       std::string(1020, 'p'), {}, {}, 2, "", "at most 1024 bytes"},
      {"unlock, input past the buffer: nothing sent", {"unlock"}, nullptr, std::string(5000, 'p'),
       {}, {}, 2, "", "too long"},
  };
  for (const client_case& c : cases) {
    // The row's name decides here: one that starts with "unlock" gets the state check put in
    // front, the others run as written. Renaming a row can therefore change which requests it
    // expects.
    expect_case(std::string(c.name).starts_with("unlock") ? after_state_check(c) : c);
  }
  // Kept out of the table because its name would add the encrypted state there. A passphrase waits
  // on standard input, yet the client must stop after the state check and send no POST.
  expect_case({"unlock on a plain disk asks for nothing", {"unlock"}, nullptr, "Pw",
               {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 4, "",
               "nothing to unlock"});
  // The pin goes onto a kernel command line as it is printed: nothing but
  // a pin's characters from the service, whatever it sent.
  const std::string pin =
      "0b7c5f0e-6d2e-4a8e-9d59-1f3c2b4a5e6f:" + std::string(64, 'c');
  // Wraps a text as the container answer without escaping it. It takes whatever it is given, so
  // the same helper serves the good pin and the damaged one.
  auto pinned = [](const std::string& container) {
    return R"({"container": ")" + container + R"("})";
  };
  // The order matters: the state comes first, and only an encrypted disk is asked for its
  // container. The plain row therefore expects the first of these two requests alone.
  const std::vector<expected_request> both = {{"GET", "/encryption", ""},
                                              {"GET", "/encryption/container", ""}};
  // The good pin is 36 + 1 + 64 = 101 characters long. The damaged one keeps 99 of them and adds a
  // blank and an x, again 101, so a check of the length alone would let it pass; the characters
  // themselves have to be looked at. Both a damaged and a missing pin exit with 1.
  const client_case pins[] = {
      {"pin of the encrypted disk", {"pin"}, nullptr, "",
       {{"GET /encryption", {200, encrypted_state}},
        {"GET /encryption/container", {200, pinned(pin)}}},
       both, 0, "vessmark.container=" + pin + "\n", ""},
      {"pin of a plain disk", {"pin"}, nullptr, "", {{"GET /encryption", {200, plain_state}}},
       {{"GET", "/encryption", ""}}, 4, "", "no container to pin"},
      {"pin that would add a word to the command line", {"pin"}, nullptr, "",
       {{"GET /encryption", {200, encrypted_state}},
        {"GET /encryption/container", {200, pinned(pin.substr(0, 99) + " x")}}},
       both, 1, "", "does not understand"},
      {"pin missing from the answer", {"pin"}, nullptr, "",
       {{"GET /encryption", {200, encrypted_state}}, {"GET /encryption/container", {200, "{}"}}},
       both, 1, "", "does not understand"},
  };
  for (const client_case& c : pins) expect_case(c);
}

// Covers init, remove and selfdestruct, which rewrite or destroy the disk. The rows pin down the
// order of the guards: confirmation first, then the disk's state, then the passphrase, and only
// then the request that changes something.
TEST(Client, ConversionsCheckTheStateAndNeedConfirmation) {
  // Without --yes and without a terminal the list of requests is empty: not even the state is
  // asked. An empty new passphrase is refused after the state check, so those rows expect one GET.
  // A failed init asks the state once more, hence its third request. The remove rows give no reply
  // for the slot list, and the client must go on without it. With --json the progress texts belong
  // on standard error, leaving standard output to the answer.
  const client_case cases[] = {
      {"init --yes", {"init", "--yes"}, nullptr, "New-Pw\n",
       {{"GET /encryption", {200, plain_state}}, {"POST /encryption/init", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"New-Pw"})"}}, 0,
       "machine restarts now", "Do not power off", "New-Pw"},
      {"init over SSH with --yes first", {}, "--yes init", "New-Pw",
       {{"GET /encryption", {200, plain_state}}, {"POST /encryption/init", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"New-Pw"})"}}, 0,
       "", ""},
      {"init without --yes and without a terminal: nothing sent", {"init"}, nullptr, "New-Pw",
       {{"GET /encryption", {200, plain_state}}}, {}, 2, "", "--yes"},
      {"init on an encrypted disk", {"init", "--yes"}, nullptr, "New-Pw",
       {{"GET /encryption", {200, encrypted_state}}}, {{"GET", "/encryption", ""}}, 4, "",
       "already encrypted"},
      {"init when the files do not fit", {"init", "--yes"}, nullptr, "New-Pw",
       {{"GET /encryption", {200, full_state}}}, {{"GET", "/encryption", ""}}, 4, "",
       "existing files do not fit in memory"},
      {"init with an empty new passphrase", {"init", "--yes"}, nullptr, "\n",
       {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 2, "", "empty"},
      {"init with a line break inside the new passphrase", {"init", "--yes"}, nullptr,
       "two\nlines\n", {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 2,
       "", "line break"},
      {"init failing in the service", {"init", "--yes"}, nullptr, "New-Pw",
       {{"GET /encryption", {200, plain_state}},
        {"POST /encryption/init", {500, error("partitioning root device failed")}}},
       // The status after the failure: is the copy in memory the only one now?
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"New-Pw"})"},
        {"GET", "/encryption", ""}},
       4, "", "partitioning root device failed"},
      {"init failing before the disk is rewritten: the disk is as it was", {"init", "--yes"},
       nullptr, "New-Pw",
       {{"GET /encryption", {200, plain_state}},
        {"POST /encryption/init",
         {500, R"({"error":"copying root device contents into memory failed","detail":"file )"
               R"(flags that cannot be kept: /srv/hinted (flags 0x800 not kept"})"}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"New-Pw"})"},
        {"GET", "/encryption", ""}},
       4, "", "nothing on the disk was changed"},
      {"init --json: only the last answer on stdout", {"init", "--yes", "--json"}, nullptr, "P",
       {{"GET /encryption", {200, plain_state}}, {"POST /encryption/init", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"P"})"}}, 0, ok,
       "machine restarts"},
      {"remove --yes", {"--yes", "remove"}, nullptr, "Old-Pw",
       {{"GET /encryption", {200, encrypted_state}}, {"POST /encryption/remove", {200, ok}}},
       {{"GET", "/encryption", ""},
        {"GET", "/encryption/keys", ""},
        {"POST", "/encryption/remove", R"({"password":"Old-Pw"})"}},
       0, "The encryption is removed", "", "Old-Pw"},
      {"remove with a wrong passphrase", {"remove", "--yes"}, nullptr, "Old-Pw",
       {{"GET /encryption", {200, encrypted_state}},
        {"POST /encryption/remove", {403, error("incorrect password")}}},
       {{"GET", "/encryption", ""},
        {"GET", "/encryption/keys", ""},
        {"POST", "/encryption/remove", R"({"password":"Old-Pw"})"}},
       3, "", "wrong passphrase"},
      {"remove on a plain disk", {"remove", "--yes"}, nullptr, "Old-Pw",
       {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 4, "",
       "cannot decrypt"},
      {"remove without --yes: nothing sent", {"remove"}, nullptr, "Old-Pw", {}, {}, 2, "",
       "DECRYPT"},
      {"selfdestruct --yes sends no body", {"selfdestruct", "--yes"}, nullptr, "",
       {{"GET /encryption", {200, encrypted_state}},
        {"POST /encryption/selfdestruct", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/selfdestruct", ""}}, 0,
       "powers off now", ""},
      {"selfdestruct on a plain disk", {"selfdestruct", "--yes"}, nullptr, "",
       {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 4, "",
       "nothing to destroy"},
      {"selfdestruct without --yes: nothing sent", {}, "selfdestruct", "DESTROY\n", {}, {}, 2, "",
       "DESTROY"},
      {"state unknown while another operation runs", {"init", "--yes"}, nullptr, "P",
       {{"GET /encryption", {500, error("another operation is in progress")}}},
       {{"GET", "/encryption", ""}}, 4, "", "another operation is in progress"},
  };
  for (const client_case& c : cases) expect_case(c);
}

// Covers list, add, change and delete of passphrase slots. Each command first reads the state and
// the slot list, and uses that list to refuse what cannot work before a passphrase leaves the
// client.
TEST(Client, KeySlotCommands) {
  // The body that add and change share: the current passphrase from the first input line and the
  // new one from the second. Input with or without a newline at its end must give the same body.
  const std::string pair = R"({"password":"Cur-Pw","new-password":"New-Pw"})";
  // Deleting sends one passphrase, that of a slot that stays, not that of the slot being deleted.
  const std::string stays = R"({"password":"Other-Pw"})";
  // Equal to key_slots except that slot 1 is in use. It serves twice: as the second listing after
  // an add, and as a disk on which no slot is free.
  const std::string slot_1_taken =
      R"({"encryption-keys":{"0":{"in-use":true,"last-used":false},)"
      R"("1":{"in-use":true,"last-used":false},"2":{"in-use":true,"last-used":false}}})";
  // With one slot in use, deleting it would leave no passphrase at all. The client has to see that
  // in the list and refuse without sending the DELETE.
  const std::string only_slot_0 =
      R"({"encryption-keys":{"0":{"in-use":true,"last-used":true},)"
      R"("1":{"in-use":false,"last-used":false}}})";
  // A canned reply holds status, body, a delay in milliseconds, and then optionally the body and
  // status of later answers to the same request. The add row uses the fourth value: the first
  // listing is key_slots, the next one slot_1_taken.
  const canned_reply slots = {200, key_slots};
  const expected_request list = {"GET", "/encryption/keys", ""};
  // The add row shows how the new slot is named: slot 1 is free in the listing before the POST and
  // in use in the one after it, so the message says slot 1. This is why the request list has the
  // listing twice. The last row has the service refuse what the first listing allowed, and the
  // client must put that error into its own words too.
  const client_case cases[] = {
      {"keys list", {"keys", "list"}, nullptr, "", {{"GET /encryption/keys", slots}}, {list}, 0,
       "  1  free", ""},
      {"keys list --json: the list, and a newline", {"keys", "list", "--json"}, nullptr, "",
       {{"GET /encryption/keys", slots}}, {list}, 0, key_slots + "\n", ""},
      {"keys add: two lines, then the slot it took", {"keys", "add"}, nullptr,
       "Cur-Pw\nNew-Pw\n", {{"GET /encryption/keys", {200, key_slots, 0, slot_1_taken}},
                            {"POST /encryption/keys", {200, ok}}},
       {list, {"POST", "/encryption/keys", pair}, list}, 0, "is added in slot 1.", "", "Pw"},
      {"keys add when every slot is taken", {"keys", "add"}, nullptr, "Cur-Pw\nNew-Pw\n",
       {{"GET /encryption/keys", {200, slot_1_taken}}}, {list}, 4, "", "delete one first"},
      {"keys change over SSH", {}, "keys change 2", "Cur-Pw\nNew-Pw",
       {{"GET /encryption/keys", slots}, {"PUT /encryption/keys/2", {200, ok}}},
       {list, {"PUT", "/encryption/keys/2", pair}}, 0, "slot 2 is changed", "", "Pw"},
      {"keys change, wrong current passphrase", {"keys", "change", "0"}, nullptr,
       "Cur-Pw\nNew-Pw",
       {{"GET /encryption/keys", slots},
        {"PUT /encryption/keys/0", {403, error("incorrect password")}}},
       {list, {"PUT", "/encryption/keys/0", pair}}, 3, "", "the passphrase of slot 0 itself"},
      {"keys change of a free slot asks for nothing", {"keys", "change", "1"}, nullptr,
       "Cur-Pw\nNew-Pw", {{"GET /encryption/keys", slots}}, {list}, 4, "",
       "slot 1 is free: it holds no passphrase to change"},
      {"keys change failing in the service", {"keys", "change", "2"}, nullptr, "Cur-Pw\nNew-Pw",
       {{"GET /encryption/keys", slots},
        {"PUT /encryption/keys/2", {500, error("error changing password")}}},
       {list, {"PUT", "/encryption/keys/2", pair}}, 4, "", "the passphrase could not be changed"},
      {"keys add, one line only", {"keys", "add"}, nullptr, "Cur-Pw\n",
       {{"GET /encryption/keys", slots}}, {list}, 2, "", "two lines"},
      {"keys add, three lines", {"keys", "add"}, nullptr, "a\nb\nc",
       {{"GET /encryption/keys", slots}}, {list}, 2, "", "two lines"},
      {"keys add, empty new passphrase", {"keys", "add"}, nullptr, "Cur-Pw\n\n",
       {{"GET /encryption/keys", slots}}, {list}, 2, "", "empty"},
      {"keys add, empty current passphrase", {"keys", "add"}, nullptr, "\nNew-Pw\n",
       {{"GET /encryption/keys", slots}}, {list}, 2, "", "current passphrase, is empty"},
      {"keys add, empty input", {"keys", "add"}, nullptr, "", {{"GET /encryption/keys", slots}},
       {list}, 2, "", "ssh -t"},
      {"keys delete: the passphrase of a slot that stays", {"keys", "delete", "2"}, nullptr,
       "Other-Pw", {{"GET /encryption/keys", slots}, {"DELETE /encryption/keys/2", {200, ok}}},
       {list, {"DELETE", "/encryption/keys/2", stays}}, 0, "slot 2 is deleted", "", "Pw"},
      {"keys delete without a passphrase sends nothing", {"keys", "delete", "2"}, nullptr, "",
       {{"GET /encryption/keys", slots}}, {list}, 2, "", "standard input holds no passphrase"},
      {"keys delete, a passphrase that opens no slot that stays", {"keys", "delete", "2"},
       nullptr, "Other-Pw",
       {{"GET /encryption/keys", slots},
        {"DELETE /encryption/keys/2", {403, error("incorrect password")}}},
       {list, {"DELETE", "/encryption/keys/2", stays}}, 3, "",
       "needs the passphrase of another slot, one that stays"},
      {"keys delete of the only passphrase", {"keys", "delete", "0"}, nullptr, "Other-Pw",
       {{"GET /encryption/keys", {200, only_slot_0}}}, {list}, 4, "", "the only passphrase"},
      {"keys delete of a free slot", {"keys", "delete", "1"}, nullptr, "Other-Pw",
       {{"GET /encryption/keys", slots}}, {list}, 4, "", "slot 1 is free"},
      {"keys delete refused by the service all the same", {"keys", "delete", "0"}, nullptr,
       "Other-Pw",
       {{"GET /encryption/keys", slots},
        {"DELETE /encryption/keys/0", {500, error("not deleting only active keyslot")}}},
       {list, {"DELETE", "/encryption/keys/0", stays}}, 4, "", "it is the only passphrase"},
  };
  // The state check is added to every row of this table, also to the ones that end in a refusal,
  // because it comes before the slot list and before standard input is judged.
  for (const client_case& c : cases) expect_case(after_state_check(c));

  // These errors are found in the words alone, so they run without the state check and expect no
  // request. Slots go from 0 to 7, which makes 8 the first one refused; -1 is taken for an option
  // because of its dash.
  const client_case usage[] = {
      {"slot past the last", {"keys", "delete", "8"}, nullptr, "", {}, {}, 2, "", "0 to 7"},
      {"slot not a number", {"keys", "change", "x1"}, nullptr, "a\nb", {}, {}, 2, "", "SLOT"},
      {"negative slot", {"keys", "delete", "-1"}, nullptr, "", {}, {}, 2, "", "unknown option"},
  };
  for (const client_case& c : usage) expect_case(c);

  // On a plain disk every passphrase command says what that means, and
  // neither asks for nor sends a passphrase.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"keys", "list"}, {"keys", "add"}, {"keys", "change", "5"}, {"keys", "delete", "1"}}) {
    // Slot 5 does not appear in key_slots, yet the answer is the same as for the others: the state
    // check ends the command before the slot list is asked for. The two input lines would satisfy
    // an add, so the refusal cannot come from the input.
    expect_case({"on a plain disk", args, nullptr, "Cur-Pw\nNew-Pw\n",
                 {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 4, "",
                 "the disk is not encrypted: it has no passphrases yet"});
  }
}

// Covers the SSH key commands against canned stores. Adding, replacing and deleting start with the
// stored list, which the client uses to find duplicates, missing ids and the last key before it
// sends a change.
TEST(Client, SshKeyCommands) {
  // Two keys count as the same by their data, whatever the comment says: key_b with another
  // comment is reported as id 3 and nothing is posted, with exit code 0. Replacing id 3 by key_a
  // is refused since key_a is id 1, but replacing id 3 by key_b itself is allowed, which is how a
  // comment is changed. A forced command in front of an added key is dropped before sending; other
  // options are shown in listings.
  const client_case cases[] = {
      {"list: type, fingerprint, comment; no forced command", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys", {200, two_ssh_keys}}}, {{"GET", "/ssh/keys", ""}}, 0,
       "  1  ssh-ed25519  " + print_a + "  alice\n  3  ssh-ed25519  " + print_b + "  bob\n", ""},
      {"list shows other options and lines that are no key", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys",
         {200, R"({"ssh-keys":{"4":"from=\"10.0.0.0/8\" )" + key_c + R"( erin","5":"garbage"}})"}}},
       {{"GET", "/ssh/keys", ""}}, 0,
       "  4  ssh-ed25519  " + print_c + "  erin  [options: from=\"10.0.0.0/8\"]\n"
       "  5  (not a key line) garbage\n", ""},
      {"add from standard input", {"ssh-keys", "add"}, nullptr, key_c + " dave\r\n",
       {{"GET /ssh/keys", {200, two_ssh_keys}}, {"POST /ssh/keys", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"POST", "/ssh/keys", ssh_key_body(key_c + " dave")}}, 0,
       "is added", ""},
      {"add with the forced command in front sends the key alone", {"ssh-keys", "add"}, nullptr,
       "command=\"cd / && /usr/bin/vessmark-client\" " + key_ecdsa + " x y",
       {{"GET /ssh/keys", {200, two_ssh_keys}}, {"POST /ssh/keys", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"POST", "/ssh/keys", ssh_key_body(key_ecdsa + " x y")}}, 0,
       "is added", ""},
      {"add of a key already stored, under another comment", {"ssh-keys", "add"}, nullptr,
       key_b + " bob-again", {{"GET /ssh/keys", {200, two_ssh_keys}}},
       {{"GET", "/ssh/keys", ""}}, 0, "already stored, as id 3", ""},
      {"replace with a key stored under another id", {"ssh-keys", "replace", "3"}, nullptr, key_a,
       {{"GET /ssh/keys", {200, two_ssh_keys}}}, {{"GET", "/ssh/keys", ""}}, 4, "",
       "already stored, as id 1"},
      {"add answered 413 by the service", {"ssh-keys", "add"}, nullptr, key_c,
       {{"GET /ssh/keys", {200, two_ssh_keys}},
        {"POST /ssh/keys", {413, error("request body too large")}}},
       {{"GET", "/ssh/keys", ""}, {"POST", "/ssh/keys", ssh_key_body(key_c)}}, 2, "",
       "at most 1024 bytes"},
      {"replace an existing id, the same key with a new comment", {"ssh-keys", "replace", "3"},
       nullptr, key_b + " new",
       {{"GET /ssh/keys", {200, two_ssh_keys}}, {"PUT /ssh/keys/3", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"PUT", "/ssh/keys/3", ssh_key_body(key_b + " new")}}, 0,
       "SSH key 3 is replaced", ""},
      {"replace an id that is not there", {"ssh-keys", "replace", "2"}, nullptr,
       key_c, {{"GET /ssh/keys", {200, two_ssh_keys}}}, {{"GET", "/ssh/keys", ""}},
       4, "", "no SSH key with id 2"},
      {"delete", {}, "ssh-keys delete 1", "", {{"GET /ssh/keys", {200, two_ssh_keys}},
                                             {"DELETE /ssh/keys/1", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"DELETE", "/ssh/keys/1", ""}}, 0, "SSH key 1 is deleted", ""},
      {"delete of the last key is refused", {"ssh-keys", "delete", "2"}, nullptr, "",
       {{"GET /ssh/keys", {200, one_ssh_key}}}, {{"GET", "/ssh/keys", ""}}, 4, "", "only one"},
      {"delete of the last key with --yes", {"ssh-keys", "delete", "2", "--yes"}, nullptr, "",
       {{"GET /ssh/keys", {200, one_ssh_key}}, {"DELETE /ssh/keys/2", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"DELETE", "/ssh/keys/2", ""}}, 0, "", ""},
      {"id 0", {"ssh-keys", "delete", "0"}, nullptr, "", {}, {}, 2, "", "ID"},
      {"store unreadable", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys", {500, error("error reading authorized_keys")}}},
       {{"GET", "/ssh/keys", ""}}, 4, "", "error reading authorized_keys"},
  };
  for (const client_case& c : cases) {
    // Derived from what the row expects: a successful row whose last request is not a GET has
    // changed the store, so the state must be asked after it. The test for an empty list comes
    // before back(), which must not be called on an empty vector. The duplicate add ends with a
    // GET and so runs as written.
    const bool changed = c.exit_code == 0 && !c.sent.empty() && c.sent.back().method != "GET";
    expect_case(changed ? then_state_asked(c) : c);
  }
  // On a plain disk a change lasts until the machine restarts, and says so.
  expect_case(then_state_asked(
      {"add on a plain disk", {"ssh-keys", "add"}, nullptr, key_c,
       {{"GET /ssh/keys", {200, two_ssh_keys}}, {"POST /ssh/keys", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"POST", "/ssh/keys", ssh_key_body(key_c)}}, 0,
       "The disk is plain, so this change lasts until the machine restarts", ""},
      plain_state));
}

// Mistakes in the command line must be found before the service is contacted, so these rows have
// no replies and expect no request, with exit code 2 throughout.
TEST(Client, UsageErrorsSendNothing) {
  // The words of an SSH command are split at blanks and nothing more. Quotes stay part of the
  // word, so "status" in quotes is unknown, and status;boot is one unknown word, not two commands.
  // The first row has no words and no terminal, so there is nothing to show a menu on.
  const client_case cases[] = {
      {"no command, no terminal", {}, nullptr, "", {}, {}, 2, "", "no command"},
      {"unknown command", {"frobnicate"}, nullptr, "", {}, {}, 2, "", "unknown command"},
      {"keys without its word", {"keys"}, nullptr, "", {}, {}, 2, "", "keys needs"},
      {"ssh-keys with an unknown word", {"ssh-keys", "rotate"}, nullptr, "", {}, {}, 2, "", ""},
      {"an extra word", {"status", "now"}, nullptr, "", {}, {}, 2, "", "unexpected word"},
      {"an operand missing", {"keys", "change"}, nullptr, "", {}, {}, 2, "", "one operand"},
      {"an unknown option", {"--force", "status"}, nullptr, "", {}, {}, 2, "", "unknown option"},
      {"--url from SSH", {}, "status --url http://127.0.0.1:1/", "", {}, {}, 2, "",
       "not accepted from SSH"},
      {"a quoted word over SSH stays a word", {}, "\"status\"", "", {}, {}, 2, "",
       "unknown command"},
      {"shell syntax over SSH is no shell", {}, "status;boot", "", {}, {}, 2, "",
       "unknown command"},
  };
  for (const client_case& c : cases) expect_case(c);

  client_run help = run_client({"help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"Exit codes:", "  3  wrong passphrase", "ssh-keys replace ID",
                           "exactly one trailing newline"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
  // This cannot be a row of the table, because expect_case appends its own --url and address; the
  // bare option would then be followed by a word it could take as its value.
  client_run url_without_value = run_client({"status", "--url"});
  EXPECT_EQ(url_without_value.exit_code, 2);
}

// Checks that the byte counts of the service become advice in MiB. The figures are whole multiples
// of 1048576, so the expected texts do not depend on how the client rounds.
TEST(Client, FitRefusalsGiveTheirFigures) {
  // In MiB: 1740 used, 1800 needed, 1620 available, 1800 free, 200 to add. They fit together: 0.9
  // x 1800 = 1620, the gap is 1800 - 1620 = 180 to free, and 180 / 0.9 = 200 to add. Change one
  // figure and the others, and the sentence below, have to follow.
  const std::string memory =
      R"("memory":{"used-bytes":1824522240,"needed-bytes":1887436800,)"
      R"("available-bytes":1698693120,"free-memory-bytes":1887436800,"add-bytes":209715200})";
  // In MiB: 880 used, 912 needed, 855 available, a disk of 1024, 62 to add. The part to free is
  // 912 - 855 = 57, a number the answer does not carry and the client has to work out.
  const std::string disk =
      R"("disk":{"used-bytes":922746880,"needed-bytes":956301312,)"
      R"("available-bytes":896532480,"disk-bytes":1073741824,"add-bytes":65011712})";
  // Both answers carry the same two sets of figures, and both sets fall short. What differs is the
  // message, so the rows show that the explanation follows the message and not the first set that
  // is too small.
  const std::string no_memory =
      R"({"encrypted":false,"can-encrypt":false,"messages":["existing files do not fit in )"
      R"(memory"],"fit":{)" + memory + "," + disk + "}}";
  const std::string no_room =
      R"({"encrypted":false,"can-encrypt":false,"messages":["root filesystem does not fit )"
      R"(into the encrypted data partition"],"fit":{)" + memory + "," + disk + "}}";
  const expected_request asked = {"GET", "/encryption", ""};
  // Status prints the advice on standard output and exits with 0, since asking succeeded. For init
  // the same advice is the reason of a refusal, so it goes to standard error with exit code 4, and
  // the passphrase "Pw" is not sent.
  const client_case cases[] = {
      {"too little memory", {"status"}, nullptr, "", {{"GET /encryption", {200, no_memory}}},
       {asked}, 0,
       "existing files do not fit in memory (the root filesystem uses 1740 MiB; its copy in "
       "memory takes 1800 MiB, and at most 1620 MiB may be taken: 0.9 of the 1800 MiB of free "
       "memory, the \"free\" column of `free -m`). Add at least 200 MiB of RAM, or free 180 MiB "
       "of the root filesystem.",
       ""},
      {"too small a disk", {"status"}, nullptr, "", {{"GET /encryption", {200, no_room}}},
       {asked}, 0,
       "the root filesystem uses 880 MiB; with the reserve xfs holds while mounted read-write, "
       "which df on the running system counts as used, it needs 912 MiB, and the encrypted "
       "data partition of this 1024 MiB disk holds at most 855 MiB). Make the disk at least "
       "62 MiB larger, or free 57 MiB of the root filesystem.",
       ""},
      {"init says the same, and sends nothing", {"init", "--yes"}, nullptr, "Pw",
       {{"GET /encryption", {200, no_room}}}, {asked}, 4, "",
       "Make the disk at least 62 MiB larger"},
  };
  for (const client_case& c : cases) expect_case(c);
}

// Covers backup and restore up to the point where an archive would flow. The state is asked first
// in every row, and it decides whether a passphrase is needed or the archive is refused.
TEST(Client, ArchiveCommandsRefuseBeforeAnythingIsSentOrTyped) {
  const std::string state = "GET /encryption";
  const expected_request asked = {"GET", "/encryption", ""};
  // A backup of an encrypted disk takes its passphrase from standard input: empty input stops
  // after the state check with 2, a wrong one is sent and ends with 3. A restore onto a disk that
  // is encrypted and whole is refused with 4 although input is waiting, and --yes does not
  // override that.
  const client_case cases[] = {
      {"backup of an encrypted disk, nothing on standard input", {"backup"}, nullptr, "",
       {{state, {200, encrypted_state}}}, {asked}, 2, "", "standard input holds no passphrase"},
      {"backup of an encrypted disk sends the passphrase", {"backup"}, nullptr, "Pw-1",
       {{state, {200, encrypted_state}},
        {"POST /encryption/backup", {403, error("incorrect password")}}},
       {asked, {"POST", "/encryption/backup", R"({"password":"Pw-1"})"}}, 3, "", "", "Pw-1"},
      {"restore onto a whole encrypted disk: the archive is not taken", {"restore"}, nullptr,
       "archive bytes", {{state, {200, encrypted_state}}}, {asked}, 4, "",
       "the disk is encrypted and whole"},
      {"restore encrypted --yes onto a whole encrypted disk", {"restore", "encrypted", "--yes"},
       nullptr, "New-Pw\narchive bytes", {{state, {200, encrypted_state}}}, {asked}, 4, "",
       "Decrypt it first"},
  };
  for (const client_case& c : cases) expect_case(c);
}

TEST(Client, LostConnectionDuringAConversionExits5) {
  // A bare listener that answers the state check and then drops the
  // conversion request unanswered, as when the machine goes down under it.
  unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
  // SO_REUSEADDR lets the fixed port be bound again while closed connections of a run just before
  // are still in TIME_WAIT. It has to be set before bind to have that effect.
  int yes = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in address{};
  address.sin_family = AF_INET;
  // Must agree with the port in the --url given to the client below. It differs from the service's
  // own port 8000.
  address.sin_port = htons(18001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // From here on the kernel queues incoming connections, so the client may connect before the
  // thread below reaches accept. That is why the thread needs no signal to say it is ready.
  ASSERT_EQ(listen(listener.get(), 4), 0);
  // The thread uses the listener by reference and closes it at its end, so it has to be joined
  // before this test returns. It serves two connections: the state check, and the conversion
  // request that gets no answer.
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      unique_fd connection(accept(listener.get(), nullptr, nullptr));
      if (!connection) return;
      char buffer[4096];
      // One read is enough, because only the method at the start is looked at. The test for n > 3
      // comes first: it rules out a failed or short read before four bytes of the uninitialised
      // buffer are compared.
      ssize_t n = read(connection.get(), buffer, sizeof buffer);
      if (n > 3 && std::string(buffer, 4) == "GET ") {
        // Connection: close makes the client open a second connection for the POST, which is the
        // one the second pass of the loop accepts. The length is taken from plain_state, so the
        // answer stays whole if that text changes.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(plain_state.size()) +
                             "\r\nConnection: close\r\n\r\n" + plain_state;
        ssize_t ignored = write(connection.get(), answer.data(), answer.size());
        (void)ignored;
      }
    }
    listener.reset();  // the service is gone
  });
  client_run run = run_client({"init", "--yes", "--url", "http://127.0.0.1:18001/vessmark/v0"},
                              "P");
  // Joined before the checks, so the listener is no longer in use by the thread when the test
  // ends, whatever the checks below find.
  server.join();
  // Code 5 is the one for a service that cannot be reached. Here the request had already gone out,
  // so the conversion may be running, and the message has to warn against cutting the power
  // instead of merely reporting a lost connection.
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_NE(run.err.find("do not power it off"), std::string::npos) << run.err;
}

// Runs the client against the real service binary. The tests share fixed places, /root/.ssh, the
// stop FIFO and the service's port, so they must not run side by side. The service is started by
// the test and not by SetUp, because one test needs it absent and another has to write the key
// store first.
class ClientWithService : public testing::Test {
 protected:
  void SetUp() override {
    // A FIFO left by an earlier test would change what boot finds: the test without a service
    // expects that nothing waits at this path.
    remove(stop_fifo_path.c_str());
    // This deletes root's own .ssh directory, so the tests belong on a machine or in a container
    // where it can be lost. It is made anew, empty and with mode 0700, so that each test starts
    // without a key store.
    run_shell("rm -rf /root/.ssh && mkdir -m 0700 /root/.ssh");
  }
  void TearDown() override {
    // Tests that do not start the service have nothing to check here. The log is asked from the
    // running_service object, so this has to come before the reset below destroys it.
    if (service) {
      EXPECT_EQ(sanitizer_report(service->log()), "");
    }
    service.reset();
  }
  // Returns void because ASSERT_TRUE, which leaves the function on failure, requires that.
  // Returning means the service is listening; its stop FIFO can still be missing for a moment,
  // which the boot test allows for.
  void start() {
    // The root device is a path that does not exist, so no test can touch a real disk through the
    // service. The status test depends on it: the missing disk is the failure it expects to be
    // told.
    service.emplace(service_binary(),
                    std::vector<std::string>{"--root-device=/tmp/no-such-disk", "--crypt-name=t"},
                    "/tmp/client-service.log");
    ASSERT_TRUE(service->wait_until_listening()) << service->log();
  }
  // The same path the client names when it finds no reader. It is fixed in the client and not
  // passed to it, so this constant has to follow the client.
  const std::string stop_fifo_path = "/tmp/vessmark-api-stop";
  std::optional<running_service> service;
};

// No start() here. With the service absent, the commands exit with 5 and keep standard output
// empty, also with --json, so a script does not mistake a message for an answer. Boot is apart: it
// works through the FIFO, so its message names that path and not the port.
TEST_F(ClientWithService, NoServiceExits5WithAClearMessage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"unlock"}, {"ssh-keys", "list"},
                                             {"status", "--json"}}) {
    client_run run = run_client(args, "pw");
    EXPECT_EQ(run.exit_code, 5) << args[0];
    EXPECT_NE(run.err.find("vessmark-api is not running on 127.0.0.1:8000"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out, "") << args[0];
  }
  client_run boot = run_client({"boot"});
  EXPECT_EQ(boot.exit_code, 5);
  EXPECT_NE(boot.err.find("not waiting on /tmp/vessmark-api-stop"), std::string::npos)
      << boot.err;
}

// The request succeeds as such, but the answer is an error, so the exit code is 4 and not 5. The
// message must carry both the error and its cause, here the device path given in start().
TEST_F(ClientWithService, StatusOfAMissingDeviceIsAFailure) {
  start();
  client_run run = run_client({"status"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  // The error, and what the service found.
  EXPECT_NE(run.err.find("mounting root device failed: the disk /tmp/no-such-disk does not exist"),
            std::string::npos)
      << run.err;
  client_run json = run_client({"status", "--json"});
  EXPECT_EQ(json.exit_code, 4);
  // Compares with the body fetched directly from the service, plus the newline the client adds.
  // This shows that --json passes an error answer through unchanged as well.
  EXPECT_EQ(json.out, http_request("GET", api("/encryption")).body + "\n");
}

TEST_F(ClientWithService, SshKeysChangeTheRealStore) {
  const std::string store = "/root/.ssh/authorized_keys";
  // Written before the service starts and without the forced command, as a key placed by hand. The
  // first step must leave this line as it is and put the new one below it.
  write_text_file(store, key_a + " one\n");
  start();
  // One command and the whole content of the file after it. Comparing the whole file also catches
  // changes to lines the command had no business with.
  struct step {
    std::vector<std::string> args;
    const char* ssh_command;
    std::string input;
    int exit_code;
    std::string store_after;
  };
  // The steps build on each other, so their order matters. An id is the number of the line: after
  // id 1 is deleted its line stays as an empty one, and key_b keeps id 2 instead of moving up.
  // Adding key_b twice leaves one line and exits with 0. The last step finds a single key left and
  // is refused without --yes.
  const step steps[] = {
      {{"ssh-keys", "add"}, nullptr, key_b + " two\n", 0,
       key_a + " one\n" + forced + " " + key_b + " two\n"},
      {{"ssh-keys", "add"}, nullptr, key_b + " two\n", 0,
       key_a + " one\n" + forced + " " + key_b + " two\n"},
      {{}, "ssh-keys replace 1", key_c + " three", 0,
       forced + " " + key_c + " three\n" + forced + " " + key_b + " two\n"},
      {{"ssh-keys", "replace", "3"}, nullptr, key_a, 4,
       forced + " " + key_c + " three\n" + forced + " " + key_b + " two\n"},
      {{"ssh-keys", "delete", "1"}, nullptr, "", 0, "\n" + forced + " " + key_b + " two\n"},
      {{"ssh-keys", "delete", "2"}, nullptr, "", 4, "\n" + forced + " " + key_b + " two\n"},
  };
  for (const step& s : steps) {
    // A step without an SSH command needs at least two words, since the second one names it in a
    // failure report.
    SCOPED_TRACE(s.ssh_command != nullptr ? s.ssh_command : s.args[1]);
    client_run run = run_client(s.args, s.input, s.ssh_command);
    EXPECT_EQ(run.exit_code, s.exit_code) << run.err;
    EXPECT_EQ(read_text_file(store), s.store_after);
  }
  client_run list = run_client({"ssh-keys", "list"});
  EXPECT_EQ(list.exit_code, 0);
  // The empty first line yields no entry, and the remaining key is still listed as id 2. The
  // forced command in front of it is not shown.
  EXPECT_EQ(list.out, "  2  ssh-ed25519  " + print_b + "  two\n");
  client_run json = run_client({"--json", "ssh-keys", "list"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, http_request("GET", api("/ssh/keys")).body + "\n");

  // The file vanishes while the service runs, and the next listing must fail. A missing store is
  // an error to report, not an empty list.
  run_shell("rm -f " + store);
  client_run missing = run_client({"ssh-keys", "list"});
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_NE(missing.err.find("error reading authorized_keys"), std::string::npos) << missing.err;
}

// Sends the real stop message through the real FIFO and watches the service end. The root device
// does not exist, so the state check of boot gets an error, and boot must go on all the same; only
// a disk known to be encrypted holds it back.
TEST_F(ClientWithService, BootEndsTheRealServiceWithStatus0) {
  start();
  // Nobody has written into the FIFO yet: the service goes on serving.
  ASSERT_TRUE(service->still_serving_after(past_stop_delay_ms)) << service->log();
  // The service opens its FIFO just after it starts listening; until then
  // the client finds no reader and says so (exit 5) instead of waiting.
  client_run run;
  // Up to 50 tries with 100 ms between them, about 5 seconds besides the runs themselves. Only
  // exit code 5, no reader yet, is tried again; another failure ends the loop at once and shows up
  // in the check below.
  for (int attempt = 0; attempt < 50; ++attempt) {
    run = run_client({}, "", "boot");
    if (run.exit_code != 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("the boot goes on"), std::string::npos) << run.out;
  std::optional<service_end> end = service->wait_for_end();
  ASSERT_TRUE(end) << service->log();
  // First that the process ended by exiting and not by a signal, then its status: the number means
  // an exit status only in the first case.
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
}

TEST_F(ClientWithService, BootWritesTheFifoOnlyWhenItFits) {
  // Here the test plays the service's part at the FIFO, with canned states instead of a real disk,
  // so it can see the exact bytes boot writes and also that it writes none.
  ASSERT_EQ(mkfifo(stop_fifo_path.c_str(), 0600), 0);
  // O_NONBLOCK lets the open return although no writer exists; without it the test would wait here
  // for the client it has yet to start. While this end is open, the client finds a reader.
  unique_fd reader(open(stop_fifo_path.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // Returns what is waiting, or an empty string when there is nothing, whether read reports the
  // end of input or that it would block. Reading also empties the FIFO, so each check sees only
  // the bytes of the run before it.
  auto drained = [&] {
    char buffer[16];
    ssize_t n = read(reader.get(), buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };
  {
    fake_service locked({{"GET " + api("/encryption"), {200, encrypted_state}}});
    client_run run = run_client({"boot", "--url", fake_url});
    EXPECT_EQ(run.exit_code, 4) << run.err;
    EXPECT_NE(run.err.find("use `unlock`"), std::string::npos) << run.err;
    EXPECT_EQ(drained(), "");
    run = run_client({"boot", "--yes", "--url", fake_url});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Five bytes, the word and its zero byte. The length is given because a string made from the
    // literal alone would end before the zero byte and be four long.
    EXPECT_EQ(drained(), std::string("stop\0", 5));
  }
  fake_service plain({{"GET " + api("/encryption"), {200, plain_state}}});
  client_run run = run_client({"boot", "--url", fake_url, "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(drained(), std::string("stop\0", 5));

  // Nobody reading: the client does not wait for a reader.
  reader.reset();
  // Opening a FIFO for writing would normally block until somebody reads. The client has to return
  // instead, with code 5 as for an absent service.
  run = run_client({"boot", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 5) << run.err;

  // Something that is not a FIFO is left as it is.
  remove(stop_fifo_path.c_str());
  write_text_file(stop_fifo_path, "keep");
  // The path now holds a regular file. The client has to look at the kind of file before it
  // writes, or "keep" would be overwritten by the stop message.
  run = run_client({"boot", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(read_text_file(stop_fifo_path), "keep");
}

TEST(ClientTerminal, HiddenPassphraseConfirmationWordAndElapsedTime) {
  // The 1500 ms delay keeps the init request open long enough for the line with the elapsed time
  // to be drawn at least once before the answer comes.
  fake_service service({{"GET " + api("/encryption"), {200, plain_state}},
                        {"POST " + api("/encryption/init"), {200, ok, 1500}}});
  // Runs init on a pseudo-terminal without --yes, so the client has to ask. Each wait_for comes
  // before the typing it belongs to, which ties the input to the prompt that is meant to read it.
  pty_session session({"init", "--url", fake_url});
  ASSERT_TRUE(session.wait_for("Type ENCRYPT")) << session.transcript();
  session.type("ENCRYPT\n");
  ASSERT_TRUE(session.wait_for("New passphrase: ")) << session.transcript();
  session.type("Typed-Secret\n");
  ASSERT_TRUE(session.wait_for("New passphrase again: ")) << session.transcript();
  session.type("Typed-Secret\n");
  ASSERT_TRUE(session.wait_for("Do not power off")) << session.transcript();
  // The carriage return shows that the time is redrawn on one line. The text stops after the first
  // digit of the seconds, so 00:00 to 00:09 match and the test does not hang on exact timing.
  ASSERT_TRUE(session.wait_for("\relapsed 00:0")) << session.transcript();
  ASSERT_TRUE(session.wait_for("machine restarts now")) << session.transcript();
  EXPECT_EQ(session.finish(), 0) << session.transcript();
  // The transcript is what the terminal showed, echo included, so this proves that the passphrase
  // was typed with echo off and not printed later either.
  EXPECT_EQ(session.transcript().find("Typed-Secret"), std::string::npos) << session.transcript();
  std::vector<recorded_request> got = service.requests();
  // The state check and the init request, nothing else. The passphrase was typed twice but is sent
  // once, in the second request.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same_json(got[1].body, R"({"password":"Typed-Secret"})")) << got[1].body;
}

TEST(ClientTerminal, RefusalsOnTheTerminalSendNothing) {
  fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}}});
  {
    pty_session wrong_word({"selfdestruct", "--url", fake_url});
    ASSERT_TRUE(wrong_word.wait_for("Type DESTROY")) << wrong_word.transcript();
    // The confirmation word must match in case too: "destroy" is not DESTROY. The client then
    // exits with 1 and says so, and the request list below must hold the state check alone.
    wrong_word.type("destroy\n");
    EXPECT_EQ(wrong_word.finish(), 1) << wrong_word.transcript();
    EXPECT_NE(wrong_word.transcript().find("nothing was changed"), std::string::npos);
  }
  std::vector<recorded_request> got = service.requests();
  ASSERT_EQ(got.size(), 1u);  // the state check of selfdestruct
  EXPECT_EQ(got[0].method, "GET");
}

TEST(ClientTerminal, NewPassphrasesAreAskedAgainUntilTheyMatch) {
  {
    fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}},
                          {"GET " + api("/encryption/keys"), {200, key_slots}}});
    pty_session differing({"keys", "add", "--url", fake_url});
    ASSERT_TRUE(differing.wait_for("Current passphrase (of any slot): ")) << differing.transcript();
    differing.type("Cur-Secret\n");
    // Three tries that fail in two ways: a mismatch, an empty entry, a mismatch. The empty one
    // counts as a try as well, so the client gives up after the third with code 2.
    for (const char* first : {"New-Secret-1\n", "\n", "New-Secret-3\n"}) {
      ASSERT_TRUE(differing.wait_for("New passphrase: ")) << differing.transcript();
      differing.type(first);
      // An empty entry is refused right away, without the prompt to repeat it. Waiting for "New
      // passphrase again: " here would fail, hence the continue.
      if (std::string(first) == "\n") {
        ASSERT_TRUE(differing.wait_for("is empty")) << differing.transcript();
        continue;
      }
      ASSERT_TRUE(differing.wait_for("New passphrase again: ")) << differing.transcript();
      // The repetition is the same in each round and differs from both first entries, New-Secret-1
      // and New-Secret-3, so no round can match by chance.
      differing.type("New-Secret-2\n");
      ASSERT_TRUE(differing.wait_for("differ")) << differing.transcript();
    }
    EXPECT_EQ(differing.finish(), 2) << differing.transcript();
    EXPECT_NE(differing.transcript().find("after 3 tries; nothing was changed"), std::string::npos)
        << differing.transcript();
    // The fragment "Secret" is part of the current passphrase and of the new ones typed, so a
    // single search covers them all.
    EXPECT_EQ(differing.transcript().find("Secret"), std::string::npos) << differing.transcript();
    for (const recorded_request& r : service.requests()) EXPECT_EQ(r.method, "GET") << r.path;
  }

  // After ENCRYPT was typed, a mismatch asks again instead of ending init.
  fake_service plain({{"GET " + api("/encryption"), {200, plain_state}},
                      {"POST " + api("/encryption/init"), {200, ok}}});
  pty_session init({"init", "--url", fake_url});
  ASSERT_TRUE(init.wait_for("Type ENCRYPT")) << init.transcript();
  init.type("ENCRYPT\n");
  ASSERT_TRUE(init.wait_for("New passphrase: ")) << init.transcript();
  init.type("One\n");
  ASSERT_TRUE(init.wait_for("New passphrase again: ")) << init.transcript();
  init.type("Two\n");
  ASSERT_TRUE(init.wait_for("New passphrase: ")) << init.transcript();
  init.type("Three\n");
  ASSERT_TRUE(init.wait_for("New passphrase again: ")) << init.transcript();
  init.type("Three\n");
  ASSERT_TRUE(init.wait_for("machine restarts now")) << init.transcript();
  EXPECT_EQ(init.finish(), 0) << init.transcript();
  std::vector<recorded_request> sent = plain.requests();
  // Two requests in spite of the failed round: the mismatch is settled inside the client, and only
  // "Three" reaches the service.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(same_json(sent[1].body, R"({"password":"Three"})")) << sent[1].body;
}

TEST(ClientTerminal, AWrongPassphraseIsAskedAgainUpToThreeTimes) {
  // Describes one session by the replies to unlock and what must come of them. unlock_requests is
  // also the number of passphrases the test types, since each one typed here is sent.
  struct attempt_case {
    const char* name;
    canned_reply unlock;
    int exit_code;
    size_t unlock_requests;
    std::vector<std::string> shown;
  };
  // The first reply has no later answer, so 403 comes back each time and the third ends the
  // command with 3. The second row turns from 403 to 200 after the first request, so the session
  // needs two passphrases and ends with 0.
  const attempt_case cases[] = {
      {"three wrong", {403, error("incorrect password")}, 3, 3,
       {"2 more tries", "1 more try", "wrong passphrase."}},
      {"wrong, then right", {403, error("incorrect password"), 0, ok, 200}, 0, 2,
       {"2 more tries", "The disk is unlocked"}},
  };
  for (const attempt_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}},
                          {"POST " + api("/encryption/unlock"), c.unlock}});
    pty_session session({"unlock", "--url", fake_url});
    for (size_t i = 0; i < c.unlock_requests; ++i) {
      ASSERT_TRUE(session.wait_for("Passphrase: ")) << session.transcript();
      // The attempts are numbered, Try-0, Try-1 and so on, so the check of the requests can tell
      // that each prompt sent what was typed at it and not an earlier passphrase again.
      session.type("Try-" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(session.finish(), c.exit_code) << session.transcript();
    for (const std::string& text : c.shown) {
      EXPECT_NE(session.transcript().find(text), std::string::npos) << text;
    }
    EXPECT_EQ(session.transcript().find("Try-"), std::string::npos) << session.transcript();
    std::vector<recorded_request> got = service.requests();
    // One more than the attempts because of the state check, which is got[0]. That is why the loop
    // below compares attempt i with request i + 1.
    ASSERT_EQ(got.size(), c.unlock_requests + 1);
    for (size_t i = 0; i < c.unlock_requests; ++i) {
      EXPECT_TRUE(same_json(got[i + 1].body,
                            R"({"password":"Try-)" + std::to_string(i) + R"("})"));
    }
  }
}

// An empty Enter at the passphrase prompt is no passphrase: it is asked
// again, and after three empty answers nothing is sent.
TEST(ClientTerminal, AnEmptyPassphraseIsAskedAgainAndNeverSent) {
  struct empty_case {
    const char* name;
    std::vector<std::string> typed;
    int exit_code;
    std::string sent;  // the unlock body, or empty for none
  };
  // Empty answers use up the three tries just as wrong passphrases do, but cost no request. In the
  // second row the passphrase comes at the third and last try and must still be accepted.
  const empty_case cases[] = {
      {"three empty answers", {"\n", "\n", "\n"}, 2, ""},
      {"two empty answers, then the passphrase", {"\n", "\n", "Typed-Pw\n"}, 0,
       R"({"password":"Typed-Pw"})"},
  };
  for (const empty_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}},
                          {"POST " + api("/encryption/unlock"), {200, ok}}});
    pty_session session({"unlock", "--url", fake_url});
    for (const std::string& answer : c.typed) {
      ASSERT_TRUE(session.wait_for("Passphrase: ")) << session.transcript();
      session.type(answer);
    }
    EXPECT_EQ(session.finish(), c.exit_code) << session.transcript();
    std::vector<recorded_request> got = service.requests();
    // The two outcomes leave different traces: with nothing to send, the state check stays the
    // only request and the final message says so; otherwise the hint about the empty answer must
    // have been shown and the second request carries the passphrase.
    if (c.sent.empty()) {
      EXPECT_NE(session.transcript().find("no passphrase typed; nothing was sent."),
                std::string::npos)
          << session.transcript();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, "GET");
    } else {
      EXPECT_NE(session.transcript().find("the passphrase is empty; type it"), std::string::npos)
          << session.transcript();
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(same_json(got[1].body, c.sent)) << got[1].body;
    }
  }
}

TEST(ClientTerminal, CtrlCAtAPromptRestoresTheTerminalAndExits130) {
  fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}}});
  struct interrupt_case {
    std::vector<std::string> args;
    std::string prompt;
  };
  // Three kinds of prompt: the hidden passphrase, the confirmation word and the menu, which is
  // what no arguments at all lead to. The first one matters most for the terminal, since echo is
  // off while it waits.
  const interrupt_case cases[] = {
      {{"unlock"}, "Passphrase: "},
      {{"remove"}, "Type DECRYPT"},
      {{}, "Choose: "},
  };
  for (const interrupt_case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--url", fake_url});
    pty_session session(args);
    ASSERT_TRUE(session.wait_for(c.prompt)) << session.transcript();
    // Half an answer and then the byte of Ctrl-C, so the interrupt arrives in the middle of an
    // entry. The terminal turns that byte into SIGINT, and 130 is the usual 128 + 2 for a program
    // ended by it.
    session.type("half\x03");
    EXPECT_EQ(session.finish(), 130) << session.transcript();
    // A client that left echo off would leave the user's shell typing blind, so the terminal's
    // setting is read back after the client has ended.
    EXPECT_TRUE(session.echo_is_on());
    // Looks for a newline after the last prompt in the transcript. Without one, the shell's own
    // prompt would continue on the line of the interrupted one.
    EXPECT_NE(session.transcript().find("\n", session.transcript().rfind(c.prompt)),
              std::string::npos)
        << session.transcript();
  }
  for (const recorded_request& r : service.requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

TEST(ClientTerminal, MenuOffersWhatFitsTheState) {
  {
    fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}},
                          {"GET " + api("/encryption/keys"), {200, key_slots}}});
    pty_session menu({"--url", fake_url});
    ASSERT_TRUE(menu.wait_for("The disk is encrypted.")) << menu.transcript();
    ASSERT_TRUE(menu.wait_for("Choose: ")) << menu.transcript();
    EXPECT_NE(menu.transcript().find("1) unlock the disk"), std::string::npos);
    EXPECT_NE(menu.transcript().find("self-destruct"), std::string::npos);
    EXPECT_EQ(menu.transcript().find("encrypt the disk"), std::string::npos);
    // The number is the position in the menu for an encrypted disk, so a new entry above it
    // changes what this picks. After the command has run, the menu must come back, which the
    // second wait for "Choose: " shows.
    menu.type("2\n");  // list passphrases
    ASSERT_TRUE(menu.wait_for("Passphrase slots:")) << menu.transcript();
    ASSERT_TRUE(menu.wait_for("Choose: ")) << menu.transcript();
    menu.type("q\n");
    EXPECT_EQ(menu.finish(), 0) << menu.transcript();
  }
  fake_service service({{"GET " + api("/encryption"), {200, plain_state}}});
  pty_session menu({"--url", fake_url});
  ASSERT_TRUE(menu.wait_for("Choose: ")) << menu.transcript();
  EXPECT_NE(menu.transcript().find("1) encrypt the disk"), std::string::npos);
  EXPECT_NE(menu.transcript().find("go on booting now"), std::string::npos);
  EXPECT_EQ(menu.transcript().find("unlock"), std::string::npos);
  // A number past the last entry must give a message and not end the session; the end of input
  // after it quits with 0 just as "q" does.
  menu.type("99\n");
  ASSERT_TRUE(menu.wait_for("There is no choice")) << menu.transcript();
  menu.type("\x04");  // end of input quits
  EXPECT_EQ(menu.finish(), 0) << menu.transcript();
}

namespace {

// A string field of an SSH key: four bytes of length, highest byte first, then the bytes.
// "ssh-rsa" becomes 00 00 00 07 and its seven letters. The content is not judged, so the tests can
// build damaged keys with it.
std::string wire(std::string_view field) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(field.size() >> (24 - 8 * i));
  return out + std::string(field);
}

// The buffer has exactly the padded length, because the raw encoder writes padding and no zero
// byte at the end. An ed25519 key has 4 + 11 + 4 + 32 = 51 bytes, which gives 68 characters.
std::string base64(std::string_view data) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(data.size()), '\0');
  base64_encode_raw(out.data(), data.size(), reinterpret_cast<const uint8_t*>(data.data()));
  return out;
}

// BASE64_DECODE_LENGTH is an upper bound that does not account for padding, so the buffer is cut
// to the length the decoder reports. The decoder's verdict is not looked at: the input must be
// good base64, as the fixed test keys are.
std::string unbase64(std::string_view text) {
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  struct base64_decode_ctx context;
  base64_decode_init(&context);
  size_t length = out.size();
  base64_decode_update(&context, &length, reinterpret_cast<uint8_t*>(out.data()), text.size(),
                       text.data());
  out.resize(length);
  return out;
}

// The last `length` bytes of a key line's data: its public point.
std::string point_of(const std::string& line, size_t length) {
  // Takes what follows the first blank as base64, so the line must have its type in front and no
  // comment behind. The length must not exceed the decoded data, or the subtraction in the next
  // line wraps around.
  std::string blob = unbase64(line.substr(line.find(' ') + 1));
  return blob.substr(blob.size() - length);
}

// An odd number of exactly `bits` bits as an mpint (not an RSA modulus of
// any real key: nothing here looks at primes).
std::string mpint_of_bits(size_t bits) {
  // Filled with 0x5b, which is odd, so the last byte makes the whole number odd. The size is
  // rounded up: 768 bits take 96 bytes, 1023 bits take 128 and 4097 bits take 513. The count must
  // be above zero, as the first byte is written next.
  std::string value((bits + 7) / 8, '\x5b');
  // Sets the top bit so that the number has exactly the wanted length. For 1024 bits it is bit 7
  // and the byte becomes 0x81, which then needs the zero byte in front, 129 bytes in all; for 1023
  // bits it is bit 6, the byte is 0x41 and nothing is added.
  value[0] = static_cast<char>(1u << ((bits - 1) % 8) | 0x01u);
  // mpints keep a zero byte before a set top bit
  if ((static_cast<uint8_t>(value[0]) & 0x80) != 0) value.insert(value.begin(), '\0');
  return value;
}

// The length has to be given, since the middle byte is zero and a plain literal would end after
// the first byte, leaving the exponent 1.
const std::string exponent_65537("\x01\x00\x01", 3);

// The order is exponent, then modulus, as the ssh-rsa format has it. Both go in as finished mpint
// bytes and are not corrected, so the key table can pass negative or overlong numbers.
std::string rsa_line(std::string_view exponent, std::string_view modulus) {
  return "ssh-rsa " + base64(wire("ssh-rsa") + wire(exponent) + wire(modulus));
}

// An RSA public key line with a modulus of `bits` bits (not a real key).
std::string rsa_key(size_t bits) { return rsa_line(exponent_65537, mpint_of_bits(bits)); }

// Points of real keys, on their curves.
const std::string ed25519_point = point_of(key_a, 32);
// 65 bytes: the prefix 0x04 of an uncompressed point, then 32 bytes each for x and y.
const std::string p256_point = point_of(key_ecdsa, 65);

}  // namespace

// Keys that must be refused by looking at the line alone. Each one goes through add and replace,
// and the empty request list shows that not even the stored keys are asked for.
TEST(ClientSshKeys, RefusedWithTheReasonAndNothingSent) {
  const std::string ed_blob = base64(wire("ssh-ed25519") + wire(ed25519_point));
  struct refusal {
    const char* name;
    std::string input;
    std::string reason;
  };
  // Some rows need their arithmetic. Cutting the last character off key_ecdsa takes its padding
  // sign, as its data is 104 bytes, two more than a multiple of three. The tab row uses substr(12)
  // because "ssh-ed25519 " has 12 characters. The long comment makes a line of 724 + 1 + 400 =
  // 1125 bytes, over 1024, while the key alone fits. The expected reason is a fragment that must
  // appear on standard error.
  const refusal cases[] = {
      {"garbage", "garbage", "\"garbage\" is not a key type"},
      {"options before the key", "from=\"10.0.0.0/8\" " + key_a, "begins with options"},
      {"another forced command", "command=\"/bin/sh\" " + key_a, "begins with options"},
      {"an unknown type", "ssh-foo " + ed_blob, "\"ssh-foo\" is not a key type"},
      {"DSA", "ssh-dss " + ed_blob, "ssh-dss"},
      {"no base64", "ssh-ed25519", "base64 data is missing"},
      {"not base64", "ssh-ed25519 AAAA!!!!", "not base64"},
      {"base64 without its padding", key_ecdsa.substr(0, key_ecdsa.size() - 1), "not base64"},
      {"data of another type", "ssh-ed25519 " + key_ecdsa.substr(key_ecdsa.find(' ') + 1),
       "of type \"ecdsa-sha2-nistp256\", not ssh-ed25519"},
      {"ed25519 cut short", "ssh-ed25519 " + base64(wire("ssh-ed25519") + wire("short")),
       "not a whole ssh-ed25519 key"},
      {"bytes after the key",
       "ssh-ed25519 " + base64(wire("ssh-ed25519") + wire(ed25519_point) + "x"),
       "not a whole ssh-ed25519 key"},
      {"ecdsa naming another curve",
       "ecdsa-sha2-nistp256 " +
           base64(wire("ecdsa-sha2-nistp256") + wire("nistp384") + wire(p256_point)),
       "not a whole ecdsa-sha2-nistp256 key"},
      {"RSA of 768 bits", rsa_key(768), "768 bits, and dropbear needs at least 1024"},
      {"RSA of 8192 bits", rsa_key(8192), "8192 bits; the initrd takes RSA keys of 1024 to 4096"},
      {"RSA of 4096 bits with a long comment", rsa_key(4096) + " " + std::string(400, 'c'),
       "at most 1024 bytes"},
      {"two lines", key_a + "\n" + key_b, "one line"},
      {"a carriage return smuggling a second key", key_a + "x\r" + key_b, "control character \\r"},
      {"an escape sequence in the comment", key_a + " \x1b]0;owned\x07", "control character \\x1b"},
      {"a tab inside", "ssh-ed25519\t" + key_a.substr(12), "control character \\t"},
      {"DEL in the comment", key_a + " a\x7f", "\\x7f"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"ssh-keys add", "ssh-keys replace 1"}) {
      expect_case({c.name, {}, command, c.input, {}, {}, 2, "", c.reason});
    }
  }
}

TEST(ClientSshKeys, AcceptedKeysAreSentAsOneCleanLine) {
  struct accepted {
    const char* name;
    std::string input;
    std::string sent;
  };
  // A security key has one field more than the plain type, the application, here "ssh:". The ECDSA
  // kind below also names its curve before the point. The data repeats the type, and the two must
  // agree.
  const std::string sk_ed = "sk-ssh-ed25519@openssh.com " +
                            base64(wire("sk-ssh-ed25519@openssh.com") + wire(ed25519_point) +
                                   wire("ssh:"));
  const std::string sk_ecdsa =
      "sk-ecdsa-sha2-nistp256@openssh.com " +
      base64(wire("sk-ecdsa-sha2-nistp256@openssh.com") + wire("nistp256") +
             wire(p256_point) + wire("ssh:"));
  // The first row shows what is tidied: blanks in front, the run between key and comment, and the
  // end of the line, while the blanks inside the comment stay. The 4096-bit key is the largest
  // allowed and must fit the service's limit with its JSON around it: 724 + 14 = 738 of 1024
  // bytes.
  const accepted cases[] = {
      {"blanks around and between", "  " + key_a + "   my   laptop \r\n", key_a + " my   laptop"},
      {"no comment", key_a, key_a},
      {"UTF-8 in the comment", key_a + " J\xc3\xbcrgen", key_a + " J\xc3\xbcrgen"},
      {"RSA of 4096 bits fits", rsa_key(4096), rsa_key(4096)},
      {"a security key, ed25519", sk_ed + " token", sk_ed + " token"},
      {"a security key, ecdsa", sk_ecdsa, sk_ecdsa},
  };
  for (const accepted& c : cases) {
    // The last request is the state check that follows a successful change. The stored list holds
    // only key_c, so none of these keys counts as a duplicate and each is really posted.
    expect_case(then_state_asked(
        {c.name, {"ssh-keys", "add"}, nullptr, c.input,
         {{"GET /ssh/keys", {200, one_ssh_key}}, {"POST /ssh/keys", {200, ok}}},
         {{"GET", "/ssh/keys", ""}, {"POST", "/ssh/keys", ssh_key_body(c.sent)}}, 0, "is added",
         ""}));
  }
}

namespace {

// Takes two digits at a time; a single digit left at the end is dropped. std::stoi throws on
// characters that are no hex digits at all, so a mistyped constant tends to fail the test and not
// pass quietly.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Accepts a point of whatever length and content and puts it into a well-formed key. In this way
// the table tests the judgement of the point itself and not that of the framing around it.
std::string ed25519_line(std::string_view point) {
  return "ssh-ed25519 " + base64(wire("ssh-ed25519") + wire(point));
}

std::string p256_line(std::string_view point) {
  return "ecdsa-sha2-nistp256 " + base64(wire("ecdsa-sha2-nistp256") + wire("nistp256") + wire(point));
}

const std::string sk_ed_type = "sk-ssh-ed25519@openssh.com";
const std::string sk_ecdsa_type = "sk-ecdsa-sha2-nistp256@openssh.com";

// A security key line: its type, then the fields after the type name.
std::string sk_line(const std::string& type, const std::string& fields) {
  // The type is written twice, in front of the line and inside the data. Taking both from one
  // argument keeps them equal, so a row is refused for its fields and not for a mismatch of types.
  return type + " " + base64(wire(type) + fields);
}

// One key, what the check says of it: empty for a key to store, else a part
// of the reason for the refusal.
struct key_row {
  const char* name;
  std::string line;
  std::string reason;
};

// The rows for the shared key check: first the keys to store, then the refusals grouped by kind.
// Most are a good key with one thing changed, so the reason that comes back can be tied to that
// change. The lines must be in the exact form in which they are stored, since the test compares
// the file with them.
std::vector<key_row> key_table() {
  // 2048 is a multiple of eight, so this modulus starts with the zero byte and 0x81. Dropping that
  // zero byte leaves a first byte with its top bit set, which an mpint reads as a negative number.
  const std::string modulus = mpint_of_bits(2048);
  const std::string negative_modulus = modulus.substr(1);  // its sign bit set
  // Only the last byte changes, from 0x5b to 0x5a, so the length and the top bit stay as they were
  // and being even is the one thing wrong.
  std::string even_modulus = modulus;
  even_modulus.back() = '\x5a';
  const std::string not_positive = "not both positive integers in their shortest form";
  const std::string even_or_one = "exponent is even or 1";
  // (5, y) lies on P-256; x + p names the same number in another spelling.
  const std::string small_x_point = from_hex(
      "04000000000000000000000000000000000000000000000000000000000000000545"
      "9243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
  // The same y with x + p in place of 5. The sum still fits into 32 bytes, because p is a little
  // below 2^256, so the length is right and the curve equation holds modulo p; the key has to be
  // refused because the coordinate is not below p.
  const std::string wrapped_x_point = from_hex(
      "04ffffffff0000000100000000000000000000000100000000000000000000000445"
      "9243b9aa581806fe913bce99817ade11ca503c64d9a3c533415c083248fbcc");
  // Flips the lowest bit of y and leaves x, the prefix and the length alone. The result still
  // looks like a point, so only a test of the curve equation can refuse it.
  std::string off_curve = p256_point;
  off_curve.back() = static_cast<char>(off_curve.back() ^ 1);
  const std::string p256_bad = "not an uncompressed nistp256 point";
  const std::string small_order = "point of small order";
  const std::string not_a_point = "ed25519 public key is not a point of the curve";
  // RSA lengths are tried on both sides of their limits: 1023 and 1024, 4096 and 4097. The
  // needless zero byte stands before a 2047-bit number, whose first byte 0x41 needs none. Ed25519
  // values are little-endian, so ec, ff..., 7f is p - 1, a point of order 2, and ed, ff..., 7f is
  // p itself, which is past the field. Explicit lengths are used where a literal holds a zero
  // byte.
  return {
      {"ed25519 from ssh-keygen", key_a + " alice", ""},
      {"ECDSA from ssh-keygen", key_ecdsa, ""},
      {"ECDSA point with a small x", p256_line(small_x_point), ""},
      {"RSA modulus of exactly 1024 bits", rsa_key(1024), ""},
      {"RSA modulus of 4096 bits", rsa_key(4096), ""},
      {"RSA exponent 3", rsa_line("\x03", modulus), ""},
      {"sk ed25519 with its application", sk_line(sk_ed_type, wire(ed25519_point) + wire("ssh:")),
       ""},
      {"sk ecdsa with its application",
       sk_line(sk_ecdsa_type, wire("nistp256") + wire(p256_point) + wire("ssh:")), ""},

      {"RSA modulus of 1023 bits", rsa_key(1023), "1023 bits, and dropbear needs at least 1024"},
      {"RSA modulus of 4097 bits", rsa_key(4097), "4097 bits; the initrd takes RSA keys of 1024"},
      {"negative RSA exponent", rsa_line(std::string("\x81\x00\x01", 3), modulus), not_positive},
      {"RSA exponent with a needless zero byte", rsa_line(std::string("\x00\x01\x00\x01", 4), modulus),
       not_positive},
      {"RSA exponent 0", rsa_line("", modulus), not_positive},
      {"negative RSA modulus", rsa_line(exponent_65537, negative_modulus), not_positive},
      {"RSA modulus with a needless zero byte",
       rsa_line(exponent_65537, std::string(1, '\0') + mpint_of_bits(2047)), not_positive},
      {"even RSA exponent", rsa_line(std::string("\x01\x00\x00", 3), modulus), even_or_one},
      {"RSA exponent 1", rsa_line("\x01", modulus), even_or_one},
      {"even RSA modulus", rsa_line(exponent_65537, even_modulus), "modulus is even"},
      {"RSA exponent as large as its modulus", rsa_line(modulus, modulus),
       "exponent is not less than its modulus"},
      {"ECDSA point without its 0x04 prefix", p256_line(p256_point.substr(1)), p256_bad},
      {"ECDSA point with 0x02 in place of 0x04", p256_line("\x02" + p256_point.substr(1)), p256_bad},
      {"ECDSA point in compressed form", p256_line("\x02" + p256_point.substr(1, 32)), p256_bad},
      {"ECDSA point off its curve", p256_line(off_curve), "not a point of the curve nistp256"},
      {"ECDSA coordinate past the field", p256_line(wrapped_x_point),
       "not a point of the curve nistp256"},
      {"all-zero ed25519", ed25519_line(std::string(32, '\0')), small_order},
      {"ed25519 neutral point", ed25519_line("\x01" + std::string(31, '\0')), small_order},
      {"ed25519 point of order 2", ed25519_line("\xec" + std::string(30, '\xff') + "\x7f"),
       small_order},
      {"ed25519 point of order 8",
       ed25519_line(from_hex("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05")),
       small_order},
      {"ed25519 y past the field", ed25519_line("\xed" + std::string(30, '\xff') + "\x7f"),
       not_a_point},
      {"ed25519 point off its curve", ed25519_line("\x02" + std::string(31, '\0')), not_a_point},
      {"sk ed25519 cut off after its point", sk_line(sk_ed_type, wire(ed25519_point)),
       "not a whole sk-ssh-ed25519@openssh.com key"},
      {"sk ecdsa cut off after its point",
       sk_line(sk_ecdsa_type, wire("nistp256") + wire(p256_point)),
       "not a whole sk-ecdsa-sha2-nistp256@openssh.com key"},
      {"sk ed25519 with an empty application",
       sk_line(sk_ed_type, wire(ed25519_point) + wire("")), "application is empty"},
      {"sk ecdsa with an empty application",
       sk_line(sk_ecdsa_type, wire("nistp256") + wire(p256_point) + wire("")),
       "application is empty"},
  };
}

}  // namespace

// The client and the service judge a key alike: through the client's
// command line and through the service's endpoints, each row is stored by
// both or refused by both with the same reason, and a refused key changes
// nothing.
TEST_F(ClientWithService, OneKeyCheckInTheClientAndInTheService) {
  const std::string store = "/root/.ssh/authorized_keys";
  // One service serves the whole table. It reads the store afresh for what each row asks, which
  // the expected files rely on, because the test rewrites the file behind its back.
  start();
  for (const key_row& row : key_table()) {
    SCOPED_TRACE(row.name);
    // Emptied, not removed: a missing file is an error for the service. An empty one also means
    // that no key can be a duplicate of an earlier row and that exactly one line is expected after
    // an add.
    write_text_file(store, "");
    client_run run = run_client({"ssh-keys", "add"}, row.line);
    // The forced command, a blank and the row's line unchanged. The same text is expected whether
    // the key came through the client or straight to the service.
    const std::string stored = forced + " " + row.line + "\n";
    if (row.reason.empty()) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(read_text_file(store), stored);
    } else {
      EXPECT_EQ(run.exit_code, 2) << run.err;
      // This opening of the message comes with each refusal and tells that the key check refused
      // it, not the service or the id. The row's reason then has to follow somewhere in the same
      // output.
      EXPECT_NE(run.err.find("this is not an SSH public key that can be stored: "),
                std::string::npos) << run.err;
      EXPECT_NE(run.err.find(row.reason), std::string::npos) << run.err;
      EXPECT_EQ(read_text_file(store), "");
    }
    for (const char* method : {"PUT", "POST"}) {
      SCOPED_TRACE(method);
      write_text_file(store, forced + " " + key_c + "\n");
      std::string path = std::string(method) == "PUT" ? api("/ssh/keys/1") : api("/ssh/keys");
      http_answer a = http_request(method, path, ssh_key_body(row.line), true);
      json_holder answer = a.json();
      if (row.reason.empty()) {
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(read_text_file(store),
                  std::string(method) == "PUT" ? stored : forced + " " + key_c + "\n" + stored);
      } else {
        EXPECT_EQ(a.status, 400) << a.body;
        EXPECT_STREQ(json_string_value(json_object_get(answer.get(), "error")), "invalid ssh-key");
        // A missing or non-text "detail" gives a null pointer, and a std::string must not be made
        // from that. Falling back to an empty text lets the check fail with the body printed
        // instead.
        const char* detail = json_string_value(json_object_get(answer.get(), "detail"));
        EXPECT_NE(std::string(detail != nullptr ? detail : "").find(row.reason), std::string::npos)
            << a.body;
        // A refusal must leave the file exactly as it was, so neither a half-written line nor a
        // removed key_c goes unnoticed.
        EXPECT_EQ(read_text_file(store), forced + " " + key_c + "\n");
      }
    }
  }
}

// Keys as ssh-keygen makes them, of every type it can make without a
// security key, pass the check.
TEST(ClientSshKeys, EveryKindThatSshKeygenMakesIsAccepted) {
  ASSERT_EQ(run_shell("command -v ssh-keygen >/dev/null"), 0) << "openssh-client is needed";
  // Deleted and made anew, because ssh-keygen asks before it overwrites an existing file, and
  // nobody is there to answer.
  const std::string dir = "/tmp/check-keys";
  ASSERT_EQ(run_shell("rm -rf " + dir + " && mkdir " + dir), 0);
  // Each text is put behind -t in the shell command, so it holds the type and its size option
  // together. The sizes for RSA include both limits of the check, 1024 and 4096.
  const char* kinds[] = {"ed25519",     "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521",
                         "rsa -b 1024", "rsa -b 3072",  "rsa -b 4096"};
  int id = 0;
  for (const char* kind : kinds) {
    // Key data is random, so one key of a kind says little about encodings that depend on it, such
    // as leading bytes. Three of each of the seven kinds make 21 keys, numbered through so that no
    // file is used twice.
    for (int copy = 0; copy < 3; ++copy) {
      const std::string file = dir + "/key" + std::to_string(++id);
      ASSERT_EQ(run_shell("ssh-keygen -q -N '' -C c -t " + std::string(kind) + " -f " + file), 0);
      std::string line = read_text_file(file + ".pub");
      // The .pub file ends with a newline, which the check is not meant to see: it takes the bare
      // line. An empty result means the key is accepted; the parsed key itself is not looked at
      // here.
      line.pop_back();
      ssh_public_key key;
      EXPECT_EQ(check_public_key(line, key), "") << kind << ": " << line;
    }
  }
}

TEST(ClientSshKeys, ListShowsFingerprintsAsSshKeygenDoes) {
  ASSERT_EQ(run_shell("command -v ssh-keygen >/dev/null"), 0) << "openssh-client is needed";
  const std::string dir = "/tmp/client-keys";
  ASSERT_EQ(run_shell("rm -rf " + dir + " && mkdir " + dir), 0);
  // One key of each type, with ssh-keygen as the judge of the fingerprint. The client's listing is
  // then compared as a whole, so order, spacing and comments count as well.
  const char* kinds[] = {"ed25519", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521", "rsa -b 2048"};
  json_holder listing(json_object());
  std::vector<std::string> expected;
  int id = 0;
  for (const char* kind : kinds) {
    ++id;
    const std::string file = dir + "/key" + std::to_string(id);
    ASSERT_EQ(run_shell("ssh-keygen -q -N '' -C 'comment " + std::to_string(id) + "' -t " + kind +
                        " -f " + file + " && ssh-keygen -l -f " + file + ".pub > " + file + ".fp"),
              0);
    // "BITS SHA256:... COMMENT (TYPE)"
    std::string printed = read_text_file(file + ".fp");
    // Cuts out the second word of the printed line: drop all up to the first blank, then keep what
    // comes before the next. The comment has a blank of its own, so splitting from the end would
    // not do.
    std::string fingerprint = printed.substr(printed.find(' ') + 1);
    fingerprint = fingerprint.substr(0, fingerprint.find(' '));
    std::string line = read_text_file(file + ".pub");
    line.pop_back();
    std::string type = line.substr(0, line.find(' '));
    // Ids 2 and 4 get the forced command in front, the others stay bare. The expected rows are the
    // same in form for both, since the listing leaves this command out.
    if (id % 2 == 0) line = forced + " " + line;
    // The _new variant takes over the reference json_string returns, so nothing is to be released
    // here. json_string also takes care of the quotes in the forced command when the text is
    // written out.
    json_object_set_new(listing.get(), std::to_string(id).c_str(), json_string(line.c_str()));
    expected.push_back("  " + std::to_string(id) + "  " + type + "  " + fingerprint +
                       "  comment " + std::to_string(id) + "\n");
  }
  // The capital O raises the reference count of the listing, because its own holder releases it
  // too. With a small o both holders would release the same reference.
  json_holder answer(json_pack("{sO}", "ssh-keys", listing.get()));
  // json_dumps returns memory the caller has to free, which is the holder's part. The holder lives
  // until the end of the test.
  text_holder body(json_dumps(answer.get(), 0));
  fake_service service({{"GET " + api("/ssh/keys"), {200, body.get()}}});
  client_run run = run_client({"ssh-keys", "list", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::string all;
  for (const std::string& row : expected) all += row;
  EXPECT_EQ(run.out, all);
}

TEST(ClientSshKeys, ListNeverShowsControlCharactersRaw) {
  const std::string store =
      R"({"ssh-keys":{"1":")" + key_a + R"(x\rssh-ed25519 AAAAmine",)" + R"("2":")" + key_b +
      R"( \u001b]0;title\u0007\u001b[2K\rinnocent \u009b31m \u202etxt.exe"}})";
  fake_service service({{"GET " + api("/ssh/keys"), {200, store}}});
  client_run run = run_client({"ssh-keys", "list", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  for (char raw : {'\x1b', '\r', '\x07'}) {
    EXPECT_EQ(run.out.find(raw), std::string::npos) << run.out;
  }
  // U+009B takes the bytes c2 9b in UTF-8 and starts a control sequence on some terminals; U+202E,
  // the bytes e2 80 ae below, turns the direction of the text around. Neither is an ASCII control
  // character, so a filter for those alone would let both through.
  EXPECT_EQ(run.out.find("\xc2\x9b"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\xe2\x80\xae"), std::string::npos) << run.out;
  // The line is kept whole and on one row, with its carriage return shown as two characters.
  // Printed raw, it would move the cursor back and the rest would cover the id and the note.
  EXPECT_NE(run.out.find("  1  (not a key line) " + key_a + "x\\rssh-ed25519 AAAAmine\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  2  ssh-ed25519  " + print_b +
                         "  \\x1b]0;title\\x07\\x1b[2K\\rinnocent \\u009b31m \\u202etxt.exe\n"),
            std::string::npos)
      << run.out;
}

// What the client prints of the service's answers and of the command line
// (an SSH login's words) never drives the terminal: escapes show escaped.
TEST(Client, TextsFromTheServiceAndTheCommandLineAreShownEscaped) {
  const std::string hostile_json = R"(\u001b]0;owned\u0007\u001b[2J\r\u009b31m\u202e)";
  const std::string shown = R"(\x1b]0;owned\x07\x1b[2J\r\u009b31m\u202e)";
  const std::string hostile_word = "\x1b]0;owned\x07\x1b[2J\x9b";
  const std::string shown_word = R"(\x1b]0;owned\x07\x1b[2J\x9b)";
  // Puts the characters into three members of a failed conversion: the step, the failure and the
  // path of the copy. The row looks for the failure text, and the loop below searches the complete
  // output for raw characters.
  const std::string failed_conversion =
      R"({"encrypted":false,"can-encrypt":false,"messages":[],"conversion":{"operation":"encrypt",)"
      R"("step":"s)" + hostile_json + R"(","step-number":3,"steps":12,"copied-bytes":0,)"
      R"("total-bytes":0,"elapsed-seconds":5,"failed":"f)" + hostile_json +
      R"(","copy-in-memory":"/tmp/)" + hostile_json + R"("}})";
  // The commands as SSH_ORIGINAL_COMMAND, held here for the rows' pointers.
  const std::string command = "c" + hostile_word, word = "status w" + hostile_word,
                    option = "status --o" + hostile_word, slot = "keys delete 1" + hostile_word,
                    id = "ssh-keys delete 1" + hostile_word, second = "keys x" + hostile_word;
  // Each row sends the text down another way into a message: status, conversion, error, command,
  // word, option, slot and id. The SSH rows point into the strings above, which therefore have to
  // outlive this table.
  const client_case cases[] = {
      {"status messages", {"status"}, nullptr, "",
       {{"GET /encryption",
         {200, R"({"encrypted":false,"can-encrypt":false,"messages":["m)" + hostile_json + R"("]})"}}},
       {{"GET", "/encryption", ""}}, 0, "it cannot be encrypted: m" + shown, ""},
      {"a failed conversion's texts", {"status"}, nullptr, "",
       {{"GET /encryption", {200, failed_conversion}}}, {{"GET", "/encryption", ""}}, 4,
       "FAILED after the disk was rewritten: f" + shown, ""},
      {"an error text", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys", {500, R"({"error":"e)" + hostile_json + R"("})"}}},
       {{"GET", "/ssh/keys", ""}}, 4, "", "refused or failed: e" + shown},
      {"an unknown command", {}, command.c_str(), "", {}, {}, 2, "",
       "unknown command \"c" + shown_word + "\""},
      {"an unexpected word", {}, word.c_str(), "", {}, {}, 2, "",
       "unexpected word \"w" + shown_word + "\""},
      {"an unknown option", {}, option.c_str(), "", {}, {}, 2, "",
       "unknown option --o" + shown_word},
      {"a slot", {}, slot.c_str(), "", {}, {}, 2, "",
       "not \"1" + shown_word + "\""},
      {"an SSH key id", {}, id.c_str(), "", {}, {}, 2, "",
       "not \"1" + shown_word + "\""},
      {"a second word", {}, second.c_str(), "", {}, {}, 2, "",
       "keys needs one of the words"},
  };
  for (const client_case& c : cases) {
    expect_case(c);
    fake_service service(under_api(c.replies));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--url", fake_url});
    client_run run = run_client(args, c.input, c.ssh_command);
    for (const std::string* printed : {&run.out, &run.err}) {
      for (char raw : {'\x1b', '\x07', '\r', '\x9b'}) {
        EXPECT_EQ(printed->find(raw), std::string::npos) << c.name << ": " << *printed;
      }
      EXPECT_EQ(printed->find("\xc2\x9b"), std::string::npos) << c.name << ": " << *printed;
      EXPECT_EQ(printed->find("\xe2\x80\xae"), std::string::npos) << c.name << ": " << *printed;
    }
  }

  // A choice typed at the menu (the terminal echoes it as typed; the
  // client's own answer shows it escaped).
  fake_service service({{"GET " + api("/encryption"), {200, plain_state}}});
  pty_session menu({"--url", fake_url});
  ASSERT_TRUE(menu.wait_for("Choose: ")) << menu.transcript();
  menu.type("9\x07\n");
  // Waits for the client's own message, in which the bell shows as \x07. The raw transcript cannot
  // be searched for the bell byte as above, since the terminal's echo is part of it.
  ASSERT_TRUE(menu.wait_for("There is no choice \"9\\x07\".")) << menu.transcript();
  menu.type("q\n");
  EXPECT_EQ(menu.finish(), 0) << menu.transcript();
}

TEST(ClientSshKeys, EscapingKeepsPrintableTextAndMarksTheRest) {
  // The left side is what comes in, the right side what is shown. A backslash is doubled, so a
  // text that already reads \x1b cannot be confused with an escaped byte. Whole UTF-8 characters
  // stay, while cut, overlong and surrogate sequences are shown byte by byte. U+2066 is valid
  // UTF-8 but steers the direction of text, so it is shown by its number.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"back\\slash", "back\\\\slash"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"cut \xc3", "cut \\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"emoji \xf0\x9f\x94\x91", "emoji \xf0\x9f\x94\x91"},
      {"isolate \xe2\x81\xa6", "isolate \\u2066"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(escaped_for_terminal(raw), shown) << shown;
}

TEST(ClientTerminal, QuietStandardInputGetsAHint) {
  // Standard input that is no terminal and holds nothing yet: someone typing
  // at `ssh` without -t.
  fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}},
                        {"POST " + api("/encryption/unlock"), {200, ok}}});
  const std::string out = "/tmp/client-hint.err";
  // The pipe stays open and empty for three seconds, long enough for the hint, and then delivers
  // the passphrase. The pipeline's status is that of its last command, the client, so 0 below
  // speaks for the client.
  int status = run_shell("(sleep 3; printf Late-Pw) | " + client_binary + " unlock --url " +
                         fake_url + " 2>" + out + " >/dev/null");
  EXPECT_EQ(status, 0);
  std::string err = read_text_file(out);
  EXPECT_NE(err.find("which is not a terminal"), std::string::npos) << err;
  EXPECT_NE(err.find("ssh -t root@HOST"), std::string::npos) << err;
  std::vector<recorded_request> got = service.requests();
  // The hint does not end the wait: the late passphrase is still read and sent as the second
  // request, after the state check.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same_json(got[1].body, R"({"password":"Late-Pw"})")) << got[1].body;
}

// Checks when the warning against powering off appears while the remove request is pending. It
// must not come for a passphrase that turns out wrong, and it comes either when the status shows
// the conversion or, failing that, after a time.
TEST(ClientTerminal, RemoveWarnsOnlyOnceThePassphraseIsAccepted) {
  // A status in the middle of decrypting, at step 2 of 12. Being past the first step is the sign
  // that the passphrase was accepted.
  const std::string converting =
      R"({"encrypted":true,"can-encrypt":null,"messages":[],"conversion":{"operation":"decrypt",)"
      R"("step":"copying","step-number":2,"steps":12,"copied-bytes":0,"total-bytes":0,)"
      R"("elapsed-seconds":1}})";
  struct remove_case {
    const char* name;
    canned_reply status;
    canned_reply remove;
    int exit_code;
    bool warned;
  };
  // In the second and third rows the first status answers the state check and the later one
  // answers the polls. 2500 ms leave time for a poll to see the conversion; 10000 ms leave time
  // for the slower rule. In the first row 403 arrives after 200 ms, before the warning is due.
  const remove_case cases[] = {
      {"a wrong passphrase: no warning", {200, encrypted_state},
       {403, error("incorrect password"), 200}, 3, false},
      {"the status shows the conversion past its first step",
       {200, encrypted_state, 0, converting}, {200, ok, 2500}, 0, true},
      {"a service that does not show it: the warning once two slots were tried",
       {200, encrypted_state, 0, error("another operation is in progress"), 500},
       {200, ok, 10000}, 0, true},
  };
  // Two slots in use decide when the third row warns and stops polling: the client expects the
  // service to need time for each slot it tries. The free slot 2 must not be counted.
  const std::string two_in_use =
      R"({"encryption-keys":{"0":{"in-use":true,"last-used":false},)"
      R"("1":{"in-use":true,"last-used":false},"2":{"in-use":false,"last-used":false}}})";
  for (const remove_case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_service service({{"GET " + api("/encryption"), c.status},
                          {"GET " + api("/encryption/keys"), {200, two_in_use}},
                          {"POST " + api("/encryption/remove"), c.remove}});
    client_run run = run_client({"remove", "--yes", "--url", fake_url}, "Old-Pw");
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    size_t checking = run.err.find("Checking the passphrase");
    size_t warning = run.err.find("Do not power off");
    EXPECT_NE(checking, std::string::npos) << run.err;
    EXPECT_EQ(warning != std::string::npos, c.warned) << run.err;
    if (c.warned) {
      // find() gives positions in one text, so the smaller one was printed earlier: the notice
      // about checking has to come before the warning.
      EXPECT_LT(checking, warning) << run.err;
    }
    // Without the conversion in the status, the warning comes after 2 polls
    // and 2.5 more for each slot in use; then the polls stop.
    if (c.remove.delay_ms == 10000) {
      size_t polls = 0;
      for (const recorded_request& r : service.requests()) {
        polls += r.method == "GET" && r.path == api("/encryption");
      }
      // One GET is the state check before the request. The polls are 2 + 2 x 2.5 = 7 for the two
      // slots in use. The answer takes longer than that, so a client that kept polling until it
      // came would exceed the 8.
      EXPECT_EQ(polls, 1u + 7u);
    }
  }
}
