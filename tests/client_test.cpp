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

#include "client/client_harness.h"
#include "service.h"

namespace {

const std::string encrypted_state = R"({"encrypted":true,"can-encrypt":null,"messages":[]})";
const std::string plain_state = R"({"encrypted":false,"can-encrypt":true,"messages":[]})";
const std::string full_state =
    R"({"encrypted":false,"can-encrypt":false,"messages":["existing files do not fit in memory"]})";
const std::string ok = R"({"status":"ok"})";
std::string error(const std::string& text) { return R"({"error":")" + text + R"("})"; }

const std::string key_slots =
    R"({"encryption-keys":{"0":{"in-use":true,"last-used":false},)"
    R"("1":{"in-use":false,"last-used":false},"2":{"in-use":true,"last-used":false}}})";
const std::string forced = "command=\"cd / && /usr/bin/vessmark-client\"";
const std::string two_ssh_keys = R"({"ssh-keys":{"1":")" + std::string("command=\\\"cd / && ") +
                                 R"(/usr/bin/vessmark-client\" ssh-ed25519 AAAAone alice",)" +
                                 R"("3":"ssh-ed25519 AAAAthree bob"}})";
const std::string one_ssh_key = R"({"ssh-keys":{"2":"ssh-ed25519 AAAAtwo carol"}})";

struct expected_request {
  std::string method;
  std::string path;  // under the API prefix
  std::string body;  // JSON compared by value; empty: no body at all
};

struct client_case {
  const char* name;
  std::vector<std::string> args;  // --url of the stand-in is added at the end
  const char* ssh_command;
  std::string input;
  reply_table replies;
  std::vector<expected_request> sent;
  int exit_code;
  std::string out_has;  // empty: not looked at
  std::string err_has;
  std::string secret = "";  // never shown in any output
};

bool same_json(const std::string& a, const std::string& b) {
  json_holder left(json_loadb(a.data(), a.size(), 0, nullptr));
  json_holder right(json_loadb(b.data(), b.size(), 0, nullptr));
  return left && right && json_equal(left.get(), right.get());
}

void expect_case(const client_case& c) {
  SCOPED_TRACE(c.name);
  reply_table replies;
  for (const auto& [key, reply] : c.replies) {
    size_t space = key.find(' ');
    replies[key.substr(0, space + 1) + api(key.substr(space + 1))] = reply;
  }
  fake_service service(replies);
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
  if (!c.secret.empty()) {
    EXPECT_EQ(run.out.find(c.secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(c.secret), std::string::npos) << run.err;
  }
  std::vector<recorded_request> got = service.requests();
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

}  // namespace

TEST(Client, StatusAndUnlockSendWhatWasTypedAndTellTheOutcome) {
  const client_case cases[] = {
      {"status, encrypted", {"status"}, nullptr, "", {{"GET /encryption", {200, encrypted_state}}},
       {{"GET", "/encryption", ""}}, 0, "The disk is encrypted.", ""},
      {"status, too full to encrypt", {"status"}, nullptr, "",
       {{"GET /encryption", {200, full_state}}}, {{"GET", "/encryption", ""}}, 0,
       "it cannot be encrypted: existing files do not fit in memory", ""},
      {"status over SSH, options around it", {}, "  --json\tstatus  ", "",
       {{"GET /encryption", {200, plain_state}}}, {{"GET", "/encryption", ""}}, 0, plain_state,
       ""},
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
      {"unlock, empty input sends the empty passphrase", {"unlock"}, nullptr, "",
       {{"POST /encryption/unlock", {403, error("incorrect password")}}},
       {{"POST", "/encryption/unlock", R"({"password":""})"}}, 3, "", "wrong passphrase"},
      {"unlock, wrong passphrase", {"unlock"}, nullptr, "Pw-Wrong",
       {{"POST /encryption/unlock", {403, error("incorrect password")}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-Wrong"})"}}, 3, "",
       "incorrect password", "Pw-Wrong"},
      {"unlock fails in the service", {"unlock"}, nullptr, "Pw-X",
       {{"POST /encryption/unlock", {500, error("error during unlocking")}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-X"})"}}, 4, "", "error during unlocking"},
      {"unlock --json prints the answer as it came", {"--json", "unlock"}, nullptr, "Pw-J",
       {{"POST /encryption/unlock", {403, R"({"error": "incorrect password"})"}}},
       {{"POST", "/encryption/unlock", R"({"password":"Pw-J"})"}}, 3,
       R"({"error": "incorrect password"})", "", "Pw-J"},
      {"unlock, passphrase not UTF-8: nothing sent", {"unlock"}, nullptr, "bad\xff", {}, {}, 2, "",
       "UTF-8"},
      {"unlock, passphrase with a NUL byte: nothing sent", {"unlock"}, nullptr,
       std::string("a\0b", 3), {}, {}, 2, "", "NUL"},
      {"unlock, body over the service's limit: nothing sent", {"unlock"}, nullptr,
       std::string(1020, 'p'), {}, {}, 2, "", "at most 1024 bytes"},
      {"unlock, input past the buffer: nothing sent", {"unlock"}, nullptr, std::string(5000, 'p'),
       {}, {}, 2, "", "too long"},
  };
  for (const client_case& c : cases) expect_case(c);
}

TEST(Client, ConversionsCheckTheStateAndNeedConfirmation) {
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
      {"init --json: only the last answer on stdout", {"init", "--yes", "--json"}, nullptr, "P",
       {{"GET /encryption", {200, plain_state}}, {"POST /encryption/init", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/init", R"({"password":"P"})"}}, 0, ok,
       "machine restarts"},
      {"remove --yes", {"--yes", "remove"}, nullptr, "Old-Pw",
       {{"GET /encryption", {200, encrypted_state}}, {"POST /encryption/remove", {200, ok}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/remove", R"({"password":"Old-Pw"})"}},
       0, "The encryption is removed", "", "Old-Pw"},
      {"remove with a wrong passphrase", {"remove", "--yes"}, nullptr, "Old-Pw",
       {{"GET /encryption", {200, encrypted_state}},
        {"POST /encryption/remove", {403, error("incorrect password")}}},
       {{"GET", "/encryption", ""}, {"POST", "/encryption/remove", R"({"password":"Old-Pw"})"}},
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

TEST(Client, KeySlotCommands) {
  const std::string pair = R"({"password":"Cur-Pw","new-password":"New-Pw"})";
  const client_case cases[] = {
      {"keys list", {"keys", "list"}, nullptr, "", {{"GET /encryption/keys", {200, key_slots}}},
       {{"GET", "/encryption/keys", ""}}, 0, "  1  free", ""},
      {"keys list --json", {"keys", "list", "--json"}, nullptr, "",
       {{"GET /encryption/keys", {200, key_slots}}}, {{"GET", "/encryption/keys", ""}}, 0,
       key_slots, ""},
      {"keys add: two lines", {"keys", "add"}, nullptr, "Cur-Pw\nNew-Pw\n",
       {{"POST /encryption/keys", {200, ok}}}, {{"POST", "/encryption/keys", pair}}, 0,
       "is added", "", "Pw"},
      {"keys change over SSH", {}, "keys change 3", "Cur-Pw\nNew-Pw",
       {{"PUT /encryption/keys/3", {200, ok}}}, {{"PUT", "/encryption/keys/3", pair}}, 0,
       "slot 3 is changed", "", "Pw"},
      {"keys change, wrong current passphrase", {"keys", "change", "0"}, nullptr,
       "Cur-Pw\nNew-Pw", {{"PUT /encryption/keys/0", {403, error("incorrect password")}}},
       {{"PUT", "/encryption/keys/0", pair}}, 3, "", "wrong passphrase"},
      {"keys add, one line only", {"keys", "add"}, nullptr, "Cur-Pw\n", {}, {}, 2, "",
       "two lines"},
      {"keys add, three lines", {"keys", "add"}, nullptr, "a\nb\nc", {}, {}, 2, "", "two lines"},
      {"keys add, empty new passphrase", {"keys", "add"}, nullptr, "Cur-Pw\n\n", {}, {}, 2, "",
       "empty"},
      {"keys delete", {"keys", "delete", "2"}, nullptr, "", {{"DELETE /encryption/keys/2", {200, ok}}},
       {{"DELETE", "/encryption/keys/2", ""}}, 0, "slot 2 is deleted", ""},
      {"keys delete of the only active slot", {"keys", "delete", "0"}, nullptr, "",
       {{"DELETE /encryption/keys/0", {500, error("not deleting only active keyslot")}}},
       {{"DELETE", "/encryption/keys/0", ""}}, 4, "", "not deleting only active keyslot"},
      {"slot past the last", {"keys", "delete", "8"}, nullptr, "", {}, {}, 2, "", "0 to 7"},
      {"slot not a number", {"keys", "change", "x1"}, nullptr, "a\nb", {}, {}, 2, "", "SLOT"},
      {"negative slot", {"keys", "delete", "-1"}, nullptr, "", {}, {}, 2, "", "unknown option"},
  };
  for (const client_case& c : cases) expect_case(c);
}

TEST(Client, SshKeyCommands) {
  const client_case cases[] = {
      {"list hides the forced command", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys", {200, two_ssh_keys}}}, {{"GET", "/ssh/keys", ""}}, 0,
       "  1  ssh-ed25519 AAAAone alice\n  3  ssh-ed25519 AAAAthree bob\n", ""},
      {"list shortens a long key blob", {"ssh-keys", "list"}, nullptr, "",
       {{"GET /ssh/keys",
         {200, R"({"ssh-keys":{"4":"ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABgQC0123456789abcdefXYZ )"
               R"(erin@host"}})"}}},
       {{"GET", "/ssh/keys", ""}}, 0, "  4  ssh-rsa AAAAB3NzaC1yc2EA...3456789abcdefXYZ erin@host\n",
       ""},
      {"add from standard input", {"ssh-keys", "add"}, nullptr, "ssh-ed25519 AAAAnew dave\r\n",
       {{"POST /ssh/keys", {200, ok}}},
       {{"POST", "/ssh/keys", R"({"ssh-key":"ssh-ed25519 AAAAnew dave"})"}}, 0, "is added", ""},
      {"add of two lines", {"ssh-keys", "add"}, nullptr, "ssh-ed25519 A\nssh-ed25519 B\n", {}, {},
       2, "", "one line"},
      {"add of nothing", {"ssh-keys", "add"}, nullptr, " \n", {}, {}, 2, "", "no SSH key"},
      {"replace an existing id", {"ssh-keys", "replace", "3"}, nullptr, "ssh-ed25519 AAAAnew",
       {{"GET /ssh/keys", {200, two_ssh_keys}}, {"PUT /ssh/keys/3", {200, ok}}},
       {{"GET", "/ssh/keys", ""}, {"PUT", "/ssh/keys/3", R"({"ssh-key":"ssh-ed25519 AAAAnew"})"}},
       0, "SSH key 3 is replaced", ""},
      {"replace an id that is not there", {"ssh-keys", "replace", "2"}, nullptr,
       "ssh-ed25519 AAAAnew", {{"GET /ssh/keys", {200, two_ssh_keys}}}, {{"GET", "/ssh/keys", ""}},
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
  for (const client_case& c : cases) expect_case(c);
}

TEST(Client, UsageErrorsSendNothing) {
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
  client_run url_without_value = run_client({"status", "--url"});
  EXPECT_EQ(url_without_value.exit_code, 2);
}

TEST(Client, LostConnectionDuringAConversionExits5) {
  // A bare listener that answers the state check and then drops the
  // conversion request unanswered, as when the machine goes down under it.
  fd_holder listener(socket(AF_INET, SOCK_STREAM, 0));
  int yes = 1;
  setsockopt(fd_of(listener), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  struct sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(18001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd_of(listener), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd_of(listener), 4), 0);
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      fd_holder connection(accept(fd_of(listener), nullptr, nullptr));
      if (!connection) return;
      char buffer[4096];
      ssize_t n = read(fd_of(connection), buffer, sizeof buffer);
      if (n > 3 && std::string(buffer, 4) == "GET ") {
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " +
                             std::to_string(plain_state.size()) +
                             "\r\nConnection: close\r\n\r\n" + plain_state;
        ssize_t ignored = write(fd_of(connection), answer.data(), answer.size());
        (void)ignored;
      }
    }
    listener.reset();  // the service is gone
  });
  client_run run = run_client({"init", "--yes", "--url", "http://127.0.0.1:18001/vessmark/v0"},
                              "P");
  server.join();
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_NE(run.err.find("do not power it off"), std::string::npos) << run.err;
}

class ClientWithService : public testing::Test {
 protected:
  void SetUp() override {
    remove(stop_fifo_path.c_str());
    run_shell("rm -rf /root/.ssh && mkdir -m 0700 /root/.ssh");
  }
  void TearDown() override {
    if (service) {
      EXPECT_EQ(sanitizer_report(service->log()), "");
    }
    service.reset();
  }
  void start() {
    service.emplace(service_binary(),
                    std::vector<std::string>{"--root-device=/tmp/no-such-disk", "--crypt-name=t"},
                    "/tmp/client-service.log");
    ASSERT_TRUE(service->wait_until_listening()) << service->log();
  }
  const std::string stop_fifo_path = "/tmp/vessmark-api-stop";
  std::optional<running_service> service;
};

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

TEST_F(ClientWithService, StatusOfAMissingDeviceIsAFailure) {
  start();
  if (http_request("GET", api("/encryption")).status == 404) {
    GTEST_SKIP() << "this vessmark-api has no status endpoint yet";
  }
  client_run run = run_client({"status"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  EXPECT_NE(run.err.find("mounting root device failed"), std::string::npos) << run.err;
  client_run json = run_client({"status", "--json"});
  EXPECT_EQ(json.exit_code, 4);
  EXPECT_EQ(json.out, http_request("GET", api("/encryption")).body);
}

TEST_F(ClientWithService, SshKeysChangeTheRealStore) {
  const std::string store = "/root/.ssh/authorized_keys";
  write_text_file(store, "ssh-ed25519 AAAAfirst one\n");
  start();
  struct step {
    std::vector<std::string> args;
    const char* ssh_command;
    std::string input;
    int exit_code;
    std::string store_after;
  };
  const step steps[] = {
      {{"ssh-keys", "add"}, nullptr, "ssh-ed25519 AAAAsecond two\n", 0,
       "ssh-ed25519 AAAAfirst one\n" + forced + " ssh-ed25519 AAAAsecond two\n"},
      {{}, "ssh-keys replace 1", "ssh-ed25519 AAAAthird three", 0,
       forced + " ssh-ed25519 AAAAthird three\n" + forced + " ssh-ed25519 AAAAsecond two\n"},
      {{"ssh-keys", "replace", "3"}, nullptr, "ssh-ed25519 AAAAnone", 4,
       forced + " ssh-ed25519 AAAAthird three\n" + forced + " ssh-ed25519 AAAAsecond two\n"},
      {{"ssh-keys", "delete", "1"}, nullptr, "", 0, "\n" + forced + " ssh-ed25519 AAAAsecond two\n"},
      {{"ssh-keys", "delete", "2"}, nullptr, "", 4,
       "\n" + forced + " ssh-ed25519 AAAAsecond two\n"},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.ssh_command != nullptr ? s.ssh_command : s.args[1]);
    client_run run = run_client(s.args, s.input, s.ssh_command);
    EXPECT_EQ(run.exit_code, s.exit_code) << run.err;
    EXPECT_EQ(read_text_file(store), s.store_after);
  }
  client_run list = run_client({"ssh-keys", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "  2  ssh-ed25519 AAAAsecond two\n");
  client_run json = run_client({"--json", "ssh-keys", "list"});
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, http_request("GET", api("/ssh/keys")).body);

  run_shell("rm -f " + store);
  client_run missing = run_client({"ssh-keys", "list"});
  EXPECT_EQ(missing.exit_code, 4);
  EXPECT_NE(missing.err.find("error reading authorized_keys"), std::string::npos) << missing.err;
}

TEST_F(ClientWithService, BootEndsTheRealServiceWithStatus0) {
  start();
  // The service opens its FIFO just after it starts listening; until then
  // the client finds no reader and says so (exit 5) instead of waiting.
  client_run run;
  for (int attempt = 0; attempt < 50; ++attempt) {
    run = run_client({}, "", "boot");
    if (run.exit_code != 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("the boot goes on"), std::string::npos) << run.out;
  std::optional<service_end> end = service->wait_for_end();
  ASSERT_TRUE(end) << service->log();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
}

TEST_F(ClientWithService, BootWritesTheFifoOnlyWhenItFits) {
  ASSERT_EQ(mkfifo(stop_fifo_path.c_str(), 0600), 0);
  fd_holder reader(open(stop_fifo_path.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  auto drained = [&] {
    char buffer[16];
    ssize_t n = read(fd_of(reader), buffer, sizeof buffer);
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
    EXPECT_EQ(drained(), std::string("stop\0", 5));
  }
  fake_service plain({{"GET " + api("/encryption"), {200, plain_state}}});
  client_run run = run_client({"boot", "--url", fake_url, "--json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(drained(), std::string("stop\0", 5));

  // Nobody reading: the client does not wait for a reader.
  reader.reset();
  run = run_client({"boot", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 5) << run.err;

  // Something that is not a FIFO is left as it is.
  remove(stop_fifo_path.c_str());
  write_text_file(stop_fifo_path, "keep");
  run = run_client({"boot", "--url", fake_url});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(read_text_file(stop_fifo_path), "keep");
}

TEST(ClientTerminal, HiddenPassphraseConfirmationWordAndElapsedTime) {
  fake_service service({{"GET " + api("/encryption"), {200, plain_state}},
                        {"POST " + api("/encryption/init"), {200, ok, 1500}}});
  pty_session session({"init", "--url", fake_url});
  ASSERT_TRUE(session.wait_for("Type ENCRYPT")) << session.transcript();
  session.type("ENCRYPT\n");
  ASSERT_TRUE(session.wait_for("New passphrase: ")) << session.transcript();
  session.type("Typed-Secret\n");
  ASSERT_TRUE(session.wait_for("New passphrase again: ")) << session.transcript();
  session.type("Typed-Secret\n");
  ASSERT_TRUE(session.wait_for("Do not power off")) << session.transcript();
  ASSERT_TRUE(session.wait_for("\relapsed 00:0")) << session.transcript();
  ASSERT_TRUE(session.wait_for("machine restarts now")) << session.transcript();
  EXPECT_EQ(session.finish(), 0) << session.transcript();
  EXPECT_EQ(session.transcript().find("Typed-Secret"), std::string::npos) << session.transcript();
  std::vector<recorded_request> got = service.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(same_json(got[1].body, R"({"password":"Typed-Secret"})")) << got[1].body;
}

TEST(ClientTerminal, RefusalsOnTheTerminalSendNothing) {
  fake_service service({{"GET " + api("/encryption"), {200, encrypted_state}}});
  {
    pty_session wrong_word({"selfdestruct", "--url", fake_url});
    ASSERT_TRUE(wrong_word.wait_for("Type DESTROY")) << wrong_word.transcript();
    wrong_word.type("destroy\n");
    EXPECT_EQ(wrong_word.finish(), 1) << wrong_word.transcript();
    EXPECT_NE(wrong_word.transcript().find("nothing was changed"), std::string::npos);
  }
  {
    pty_session differing({"keys", "add", "--url", fake_url});
    ASSERT_TRUE(differing.wait_for("Current passphrase (any slot): "));
    differing.type("Cur-Secret\n");
    ASSERT_TRUE(differing.wait_for("New passphrase: "));
    differing.type("New-Secret-1\n");
    ASSERT_TRUE(differing.wait_for("New passphrase again: "));
    differing.type("New-Secret-2\n");
    EXPECT_EQ(differing.finish(), 2) << differing.transcript();
    EXPECT_EQ(differing.transcript().find("Secret"), std::string::npos) << differing.transcript();
  }
  std::vector<recorded_request> got = service.requests();
  ASSERT_EQ(got.size(), 1u);  // the state check of selfdestruct
  EXPECT_EQ(got[0].method, "GET");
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
  menu.type("99\n");
  ASSERT_TRUE(menu.wait_for("There is no choice")) << menu.transcript();
  menu.type("\x04");  // end of input quits
  EXPECT_EQ(menu.finish(), 0) << menu.transcript();
}
