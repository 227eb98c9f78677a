// vessmark-client and a running conversion: what `status`, `status
// --watch`, `init`, `remove` and `boot` tell and do while the status answer
// shows one, against stand-ins whose status answers change from request to
// request, and one that drops the conversion request unanswered.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/client_harness.h"
#include "client/progress.h"
#include "service.h"

namespace {

// Neither state has a "conversion" member, so a client that reads one sees no conversion running.
// Put first in a list of answers, it stands for the state check made before a request; put after a
// running step, it stands for a conversion that vanished without showing its restart.
const std::string plain_state = R"({"encrypted":false,"can-encrypt":true,"messages":[]})";
const std::string encrypted_state = R"({"encrypted":true,"can-encrypt":null,"messages":[]})";
const std::string ok = R"({"status":"ok"})";
// The type is long long so that products such as 400 * mib match the byte parameters of
// converting() without narrowing.
constexpr long long mib = 1 << 20;

// A status answer with a conversion, as the service gives it.
std::string converting(const std::string& operation, const std::string& step, int number,
                       int steps, long long copied = 0, long long total = 0, int elapsed = 65,
                       const std::string& failed = "") {
  // A running conversion still reports the state it started from: a decryption says encrypted true
  // with can-encrypt null, an encryption says false for both. That is why a client that printed
  // only the state would contradict what is going on.
  const bool decrypt = operation == "decrypt";
  std::string answer = std::string(R"({"encrypted":)") + (decrypt ? "true" : "false") +
                       R"(,"can-encrypt":)" + (decrypt ? "null" : "false") +
                       R"(,"messages":["a message"],"conversion":{"operation":")" + operation +
                       R"(","step":")" + step + R"(","step-number":)" + std::to_string(number) +
                       R"(,"steps":)" + std::to_string(steps) + R"(,"copied-bytes":)" +
                       std::to_string(copied) + R"(,"total-bytes":)" + std::to_string(total) +
                       R"(,"elapsed-seconds":)" + std::to_string(elapsed);
  // A failure also names the directory of the copy in memory, so each failed answer made here
  // stands for the case where the disk was already rewritten. The two braces added at the end
  // close the conversion object and then the whole answer.
  if (!failed.empty()) {
    answer += R"(,"failed":")" + failed + R"(","copy-in-memory":"/tmp/vessroot")";
  }
  return answer + "}}";
}

// The step names serve both in the answers and in the expected output, so a test compares the
// client's words with exactly what it was sent.
const std::string copy_out = "copying existing root device contents to memory";
const std::string copy_back = "copying root device contents from memory";
// 100 of 400 MiB is 25%, and the default of 65 elapsed seconds is shown as 01:05. The expected
// bars and times below are worked out from these numbers, so a change here must be carried into
// them.
const std::string copying_25 = converting("encrypt", copy_out, 4, 23, 100 * mib, 400 * mib);
const std::string copying_50 = converting("encrypt", copy_out, 4, 23, 200 * mib, 400 * mib);
const std::string repartitioning = converting("encrypt", "repartitioning device /dev/vda", 7, 23);
const std::string copying_back = converting("encrypt", copy_back, 20, 23, 300 * mib, 400 * mib);
const std::string restarting = converting("encrypt", "restarting the machine", 23, 23);
const std::string failed = converting("encrypt", "creating filesystem in new container", 18, 23, 0,
                                      0, 70, "creating filesystem inside encrypted container failed");
const std::string decrypting = converting("decrypt", "unlocking encrypted device", 1, 14, 0, 0, 3);

constexpr size_t unchecked = SIZE_MAX;  // depends on how the polls fall in time

struct progress_case {
  const char* name;
  std::vector<std::string> args;  // --url of the stand-in is added
  std::string input;
  reply_table replies;  // keys under the API prefix
  size_t requests;      // how many the client sent
  int exit_code;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
};

void expect_case(const progress_case& c) {
  SCOPED_TRACE(c.name);
  fake_service service(under_api(c.replies));
  std::vector<std::string> args = c.args;
  // The URL goes after the case's own arguments, which keeps the subcommand the first word.
  args.insert(args.end(), {"--url", fake_url});
  client_run run = run_client(args, c.input);
  EXPECT_EQ(run.exit_code, c.exit_code) << "out: " << run.out << "\nerr: " << run.err;
  for (const std::string& text : c.out_has) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text << " not in: " << run.out;
  }
  for (const std::string& text : c.err_has) {
    EXPECT_NE(run.err.find(text), std::string::npos) << text << " not in: " << run.err;
  }
  // The client has ended by now, so the count is final. It takes in state checks and conversion
  // requests alike, and also requests answered with 404, so an unexpected extra request fails the
  // case.
  if (c.requests != unchecked) {
    EXPECT_EQ(service.requests().size(), c.requests);
  }
}

// Spreads the bodies over successive requests: the first goes into body, the rest into later,
// whose last entry repeats. With bodies a, b, c the requests get a, b, c, c and so on; with a
// single body, later stays empty and every request gets it. The list must not be empty, since
// front() and begin() + 1 need an element.
canned_reply in_turn(std::vector<std::string> bodies) {
  canned_reply reply{200, bodies.front()};
  reply.later.assign(bodies.begin() + 1, bodies.end());
  return reply;
}

}  // namespace

TEST(ClientProgress, StatusTellsTheConversion) {
  // Only the first case expects two requests: a rate needs two byte counts, here 100 and then 200
  // MiB. The bar is 40 cells wide, so 50% fills 20 of them. The rate depends on the time between
  // the looks, so just its unit is matched. The failed conversion ends with 4 although the status
  // request itself was answered with 200.
  const progress_case cases[] = {
      {"a copy: a bar, its percentage and its rate from a second look",
       {"status"}, "", {{"GET /encryption", in_turn({copying_25, copying_50})}}, 2, 0,
       {"An encryption of the disk is running: step 4 of 23, " + copy_out + ".",
        "  [####################....................] 50%, 200.0 MiB of 400.0 MiB, ", " MiB/s",
        "  elapsed 01:05", "Do not restart or power off the machine until it is done"},
       {}},
      {"a step without bytes", {"status"}, "", {{"GET /encryption", {200, repartitioning}}}, 1, 0,
       {"step 7 of 23, repartitioning device /dev/vda.", "elapsed 01:05", "`status --watch`"},
       {}},
      {"a decryption", {"status"}, "", {{"GET /encryption", {200, decrypting}}}, 1, 0,
       {"A decryption of the disk is running: step 1 of 14, unlocking encrypted device."}, {}},
      {"a failure that left the only copy in memory", {"status"}, "",
       {{"GET /encryption", {200, failed}}}, 1, 4,
       {"The encryption FAILED after the disk was rewritten: creating filesystem inside "
        "encrypted container failed.",
        "The only complete copy of the disk's files is in memory at /tmp/vessroot.",
        "Do not restart or power off the machine: that would lose them.",
        "It stopped at step 18 of 23 (creating filesystem in new container), after 01:10."},
       {}},
      {"the restart", {"status"}, "", {{"GET /encryption", {200, restarting}}}, 1, 0,
       {"The encryption is finished; the machine restarts now."}, {}},
      {"--json: the answer as it came", {"status", "--json"}, "",
       {{"GET /encryption", {200, copying_25}}}, 1, 0, {copying_25}, {}},
  };
  for (const progress_case& c : cases) expect_case(c);
}

TEST(ClientProgress, StatusWatchFollowsAConversionUntilItEnds) {
  // Progress lines are expected on standard error and the outcome on standard output. The bar has
  // 20 cells here, so 25% fills 5 and 75% fills 15. Where the conversion vanishes, two bodies
  // serve three requests: the last one is given twice, and the exit code is 4 even though the disk
  // reads as encrypted. With no conversion at all the same state is asked for twice and the code
  // is 0.
  const progress_case cases[] = {
      {"to the restart", {"status", "--watch"}, "",
       {{"GET /encryption", in_turn({copying_25, copying_50, copying_back, restarting})}}, 4, 0,
       {"The encryption is finished; the machine restarts now."},
       {"elapsed 01:05  step 4/23: " + copy_out + "  [#####...............]  25% 100.0 MiB of "
        "400.0 MiB\n",
        "step 20/23: " + copy_back + "  [###############.....]  75% 300.0 MiB of 400.0 MiB\n",
        "step 23/23: restarting the machine\n"}},
      {"to a failure", {"status", "--watch"}, "",
       {{"GET /encryption", in_turn({repartitioning, failed})}}, 2, 4,
       {"FAILED after the disk was rewritten", "in memory at /tmp/vessroot"},
       {"step 7/23: repartitioning device /dev/vda\n"}},
      {"to an end without success", {"status", "--watch"}, "",
       {{"GET /encryption", in_turn({repartitioning, encrypted_state})}}, 3, 4, {},
       {"the encryption no longer runs, and it did not finish", "The disk is encrypted."}},
      {"no conversion: the state", {"status", "--watch"}, "",
       {{"GET /encryption", {200, plain_state}}}, 2, 0,
       {"The disk is not encrypted; it can be encrypted."}, {}},
  };
  for (const progress_case& c : cases) expect_case(c);
}

TEST(ClientProgress, ConversionsShowTheirProgressWhileTheyWait) {
  const progress_case cases[] = {
      {"init without a terminal: a line per step",
       {"init", "--yes"}, "New-Pw",
       {{"GET /encryption", in_turn({plain_state, copying_25, copying_25, repartitioning})},
        {"POST /encryption/init", {200, ok, 4500}}},
       unchecked, 0, {"machine restarts now"},
       {"step 4/23: " + copy_out + "  [#####", "step 7/23: repartitioning device /dev/vda\n"}},
      {"init failing after the rewrite: the copy in memory is told",
       {"init", "--yes"}, "New-Pw",
       {{"GET /encryption", in_turn({plain_state, failed})},
        {"POST /encryption/init",
         {500, R"({"error":"creating filesystem inside encrypted container failed"})"}}},
       3, 4, {},
       {"creating filesystem inside encrypted container failed",
        "the only complete copy of the disk's files is in memory at /tmp/vessroot"}},
  };
  for (const progress_case& c : cases) expect_case(c);
}

TEST(ClientProgress, BootRefusesWhileAConversionRunsOrLeftTheOnlyCopyInMemory) {
  const std::string fifo = "/tmp/vessmark-api-stop";
  // A FIFO left by an earlier run would make mkfifo fail with EEXIST.
  remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Without O_NONBLOCK, opening the read end would wait for a writer that should not come. Keeping
  // it open also means that bytes a client did write would stay in the pipe for the check at the
  // end.
  unique_fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_TRUE(reader);
  // Each case allows a single request and ends with 4, so the refusal must come from the first
  // status answer, --yes or not.
  const progress_case cases[] = {
      {"a copy runs", {"boot"}, "", {{"GET /encryption", {200, copying_25}}}, 1, 4, {},
       {"an encryption of the disk is running (step 4 of 23: " + copy_out + ")",
        "Nothing was done"}},
      {"--yes does not override it", {"boot", "--yes"}, "", {{"GET /encryption", {200, decrypting}}},
       1, 4, {}, {"a decryption of the disk is running"}},
      {"the only copy in memory", {"boot", "--yes"}, "", {{"GET /encryption", {200, failed}}}, 1, 4,
       {}, {"in memory at /tmp/vessroot: going on booting would lose them"}},
      {"the machine restarts", {"boot"}, "", {{"GET /encryption", {200, restarting}}}, 1, 4, {},
       {"restarts by itself"}},
      {"another long operation", {"boot"}, "",
       {{"GET /encryption", {500, R"({"error":"another operation is in progress"})"}}}, 1, 4, {},
       {"busy with another operation"}},
  };
  for (const progress_case& c : cases) expect_case(c);
  // With no writer the read gives 0, and with a silent writer it gives -1 because the descriptor
  // does not block. A positive count means that at least one of the runs above wrote to the FIFO.
  char buffer[16];
  EXPECT_LE(read(reader.get(), buffer, sizeof buffer), 0) << "the stop FIFO was written";
  remove(fifo.c_str());
}

namespace {

// A stand-in that answers each status request with the next of `bodies`
// (the last one stays) and drops every other request unanswered, as when
// the session's connection breaks; after `status_answers` status answers
// and a dropped request it stops listening, as the service does when it
// ends.
class dropping_service {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until it is accepted. The list of bodies must not
  // be empty: serve() takes size() - 1 as its last index.
  dropping_service(std::vector<std::string> bodies, size_t status_answers)
      : bodies_(std::move(bodies)), left_(status_answers) {
    // SOCK_CLOEXEC keeps the listener out of the client started by run_client. An inherited copy
    // would hold the port open after serve() closes its own, and the client would wait for an
    // answer instead of being refused.
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int yes = 1;
    // Every row of the test binds the same port again. Connections closed on this side can linger
    // in TIME_WAIT, and without SO_REUSEADDR the next bind could fail on them.
    setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("listen");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~dropping_service() {
    // Shutting the listener down wakes an accept that still waits, which makes serve() return.
    // Without it the join would hang whenever the client sent fewer requests than the row planned
    // for.
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  static constexpr unsigned short port = 18002;
  static std::string url() { return "http://127.0.0.1:18002/vessmark/v0"; }

 private:
  void serve() {
    size_t turn = 0;
    bool dropped = false;
    // Both conditions must be met before the loop ends, whichever comes first. With one status
    // answer, the state check is answered, the POST is dropped, and the loop is over; with two,
    // the listener stays open for one more status request after the drop.
    while (left_ > 0 || !dropped) {
      unique_fd connection(accept(listener_.get(), nullptr, nullptr));
      // No connection means that the destructor has shut the listener down.
      if (!connection) return;
      char buffer[4096];
      ssize_t n = read(connection.get(), buffer, sizeof buffer);
      // The verb alone tells a status request from the others. The length is tested first because
      // only the bytes that were read may be looked at. On continue the connection goes out of
      // scope and closes without a reply, which is the broken connection the client has to cope
      // with.
      if (n <= 3 || std::string(buffer, 4) != "GET ") {
        dropped = true;
        continue;
      }
      // The index stops at the last body: with two bodies, the third status request gets the
      // second one again.
      const std::string& body = bodies_[std::min(turn++, bodies_.size() - 1)];
      // One request is served per connection, so the answer gives its exact length and announces
      // the close; the client then opens a new connection for its next request.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ssize_t ignored = write(connection.get(), answer.data(), answer.size());
      (void)ignored;
      --left_;
    }
    // Closing the listener here, and not in the destructor, lets the client meet a refused
    // connection while the test is still running. The rows that expect exit code 5 depend on it.
    listener_.reset();
  }
  std::vector<std::string> bodies_;
  size_t left_;
  unique_fd listener_;
  std::thread thread_;
};

}  // namespace

TEST(ClientProgress, ALostConversionRequestAsksTheStatusBeforeItReports) {
  // status_answers counts the state check too, so 1 means that nothing answers after the dropped
  // request. An empty out_has is not checked.
  struct row {
    const char* name;
    std::vector<std::string> bodies;  // the state check first
    size_t status_answers;
    int exit_code;
    std::string out_has;
    std::vector<std::string> err_has;
  };
  // The dropped POST alone decides nothing; the exit code follows from the status answers after
  // it. A restart shown gives 0, a failure or a vanished conversion gives 4, and a service that no
  // longer answers gives 5. In the last row the copy back was seen running, yet without the
  // restart step the client may not call it a success. The row that ends without finishing needs
  // three answers from two bodies, so the plain state is served twice after the drop.
  const row rows[] = {
      {"the conversion finished: the outcome", {plain_state, restarting}, 2, 0,
       "The disk is encrypted. The machine restarts now",
       {"the connection to vessmark-api ended before it answered"}},
      {"it still runs: followed to its end", {plain_state, copying_back, restarting}, 3, 0,
       "The encryption still runs; following it.", {"step 20/23: " + copy_back}},
      {"it failed with the only copy in memory", {plain_state, failed}, 2, 4,
       "The only complete copy of the disk's files is in memory at /tmp/vessroot.", {}},
      {"it ended without finishing", {plain_state, plain_state}, 3, 4, "",
       {"no longer runs, and it did not finish", "it can be encrypted"}},
      {"the service is gone", {plain_state}, 1, 5, "",
       {"vessmark-api no longer answers", "do not power it off"}},
      {"it ran, then the service went before it showed the restart: no success told",
       {plain_state, copying_back}, 2, 5, "", {"vessmark-api no longer answers"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Made anew for each row and destroyed at the end of it, which frees the port and starts again
    // at the first body.
    dropping_service service(r.bodies, r.status_answers);
    client_run run = run_client({"init", "--yes", "--url", dropping_service::url()}, "P");
    EXPECT_EQ(run.exit_code, r.exit_code) << "out: " << run.out << "\nerr: " << run.err;
    if (!r.out_has.empty()) {
      EXPECT_NE(run.out.find(r.out_has), std::string::npos) << run.out;
    }
    for (const std::string& text : r.err_has) {
      EXPECT_NE(run.err.find(text), std::string::npos) << text << " not in: " << run.err;
    }
  }
}

// Two sessions: a command that finds a conversion running says what runs,
// never the state the conversion started from, and one whose request came
// a moment too late learns whose conversion took the disk.
TEST(ClientProgress, ASecondSessionIsToldWhatRunsAndWhoseItIs) {
  const std::string busy = R"({"error":"another operation is in progress"})";
  // In the first three cases one request means that no POST was sent: the state check was enough
  // to refuse. In the last two the check finds nothing, the POST is answered busy, and a third
  // request asks what is running. If that shows a conversion it is named, with the warning about
  // the passphrase; if it still shows the plain state, only an unnamed operation can be told.
  const progress_case cases[] = {
      {"init while an encryption runs", {"init", "--yes"}, "P",
       {{"GET /encryption", {200, copying_25}}}, 1, 4, {},
       {"an encryption of the disk is already running (step 4 of 23: " + copy_out + ")",
        "Nothing was done", "`status --watch` follows it"}},
      {"remove while a decryption runs", {"remove", "--yes"}, "P",
       {{"GET /encryption", {200, decrypting}}}, 1, 4, {},
       {"a decryption of the disk is already running"}},
      {"init while a failed one keeps the only copy", {"init", "--yes"}, "P",
       {{"GET /encryption", {200, failed}}}, 1, 4, {}, {"in memory at /tmp/vessroot"}},
      {"two inits at once: the other one started first", {"init", "--yes"}, "P",
       {{"GET /encryption", in_turn({plain_state, copying_25})},
        {"POST /encryption/init", {500, busy}}},
       3, 4, {},
       {"another session started an encryption of the disk a moment earlier, and it runs now "
        "(step 4 of 23",
        "with the passphrase given there, not the one given here", "`status --watch`"}},
      {"init while another operation holds the disk", {"init", "--yes"}, "P",
       {{"GET /encryption", {200, plain_state}}, {"POST /encryption/init", {500, busy}}}, 3, 4, {},
       {"another operation on the disk is in progress", "Try again when it is over"}},
  };
  for (const progress_case& c : cases) {
    expect_case(c);
  }
  // Not the state the conversion started from, which would read as a
  // contradiction beside it.
  fake_service service(under_api({{"GET /encryption", {200, copying_25}}}));
  // expect_case can only ask for text that is present, so the words that must be missing are
  // checked in a run of their own.
  client_run run = run_client({"init", "--yes", "--url", fake_url}, "P");
  EXPECT_EQ(run.err.find("not encrypted"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("refused or failed"), std::string::npos) << run.err;
}

// Ctrl-C once a finishing request is sent ends the client (130) with the
// words that the operation goes on in the service and how to follow it.
TEST(ClientProgressTerminal, CtrlCTellsThatTheOperationGoesOn) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    reply_table replies;
    std::vector<std::string> prompts;  // each answered with a passphrase
    std::string shown;                 // once this shows, Ctrl-C
    std::string told;
  };
  // The 6000 ms delay keeps the POST unanswered while Ctrl-C is typed, so the interrupt falls into
  // the wait. The text in shown tells that the wait has begun: for init a step from the second
  // status answer, for unlock the line announcing it.
  const row rows[] = {
      {"init", {"init", "--yes"},
       {{"GET /encryption", in_turn({plain_state, copying_25})},
        {"POST /encryption/init", {200, ok, 6000}}},
       {"New passphrase: ", "New passphrase again: "}, "step 4/23",
       "vessmark-client: interrupted; encrypting the disk goes on in vessmark-api. Do not power "
       "off or restart the machine until it is done; `status --watch` follows it."},
      {"unlock", {"unlock"},
       {{"GET /encryption", {200, encrypted_state}}, {"POST /encryption/unlock", {200, ok, 6000}}},
       {"Passphrase: "}, "Unlocking the disk...",
       "vessmark-client: interrupted; the unlock was sent and goes on in vessmark-api."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_service service(under_api(r.replies));
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--url", fake_url});
    pty_session session(args);
    for (const std::string& prompt : r.prompts) {
      // Typing only after the prompt has shown keeps the session in step. wait_for goes on from
      // the end of the last match, so the second prompt cannot be satisfied by the first. If it
      // fails, the test returns and the session's destructor kills the client.
      ASSERT_TRUE(session.wait_for(prompt)) << session.transcript();
      session.type("Typed-Secret\n");
    }
    ASSERT_TRUE(session.wait_for(r.shown)) << session.transcript();
    // The byte 3 is Ctrl-C: the terminal turns it into SIGINT for the program in the foreground.
    session.type("\x03");
    ASSERT_TRUE(session.wait_for(r.told)) << session.transcript();
    // 130 is 128 plus the number of SIGINT. finish() gives -1 for a program that a signal killed,
    // so this also shows that the client caught the interrupt and exited by itself.
    EXPECT_EQ(session.finish(), 130) << session.transcript();
  }
}

TEST(ClientProgressTerminal, TheBarRedrawsInPlace) {
  fake_service service({{"GET " + api("/encryption"), in_turn({plain_state, copying_25, copying_50})},
                        {"POST " + api("/encryption/init"), {200, ok, 4500}}});
  pty_session session({"init", "--yes", "--url", fake_url});
  ASSERT_TRUE(session.wait_for("New passphrase: ")) << session.transcript();
  session.type("Typed-Secret\n");
  ASSERT_TRUE(session.wait_for("New passphrase again: ")) << session.transcript();
  session.type("Typed-Secret\n");
  // These waits check an order, since each one searches only after the match before it: first the
  // elapsed time alone, then the step's name, then its figures. The leading \r shows that a line
  // is drawn from column one over the old one, and \033[K clears what a longer line left behind.
  ASSERT_TRUE(session.wait_for("\relapsed 00:0")) << session.transcript();
  // The step's name whole on a line of its own, its figures redrawn below.
  ASSERT_TRUE(session.wait_for("\rstep 4/23: " + copy_out + "\033[K\r\n")) << session.transcript();
  ASSERT_TRUE(session.wait_for("\r  elapsed 01:05  [")) << session.transcript();
  ASSERT_TRUE(session.wait_for("50%")) << session.transcript();
  ASSERT_TRUE(session.wait_for(" MiB/s\033[K")) << session.transcript();
  ASSERT_TRUE(session.wait_for("machine restarts now")) << session.transcript();
  EXPECT_EQ(session.finish(), 0) << session.transcript();
  // Eighty columns: every line that is drawn over fits into 79.
  std::string transcript = session.transcript();
  size_t at = 0;
  // Takes each piece of text from one carriage return to the next \r or \n, or to the end of the
  // transcript. A \r directly before a \n gives an empty piece, which passes.
  while ((at = transcript.find('\r', at)) != std::string::npos) {
    size_t end = transcript.find_first_of("\r\n", at + 1);
    std::string drawn = transcript.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    // The clearing sequence takes up bytes but no columns, so it is cut off before the length is
    // measured.
    if (size_t clear = drawn.find("\033[K"); clear != std::string::npos) drawn.erase(clear);
    EXPECT_LE(drawn.size(), 79u) << drawn;
    at = at + 1;
  }
}

// What fits into a width: the step's name never cut; the figures as many as
// fit, the byte figures first to go, then the bar's length, then the bar.
TEST(ClientProgressLines, TheStepsNameStaysWholeAndTheFiguresFitTheWidth) {
  conversion_progress copy;
  copy.step = copy_out;
  copy.step_number = 4;
  copy.steps = 23;
  copy.copied = 200 * mib;
  copy.total = 400 * mib;
  copy.elapsed = 65;
  conversion_progress partitioning = copy;
  partitioning.step = "repartitioning device /dev/vda";
  partitioning.step_number = 7;
  // A total of zero marks a step that copies nothing, so neither a bar nor a percentage is
  // expected for it.
  partitioning.copied = partitioning.total = 0;
  // The two rates differ by one character in print, which is just enough to cross the limit: with
  // 99.5 the full line is exactly 79 characters long, with 123.4 it would be 80.
  const double slow = 99.5 * mib, fast = 123.4 * mib;
  struct row {
    const char* name;
    // A reference, so the two progress values above must outlive the rows.
    const conversion_progress& progress;
    double rate;
    size_t width;
    std::string figures;
  };
  // At width 79 the longer rate costs the byte figures and half the bar, which leaves 47
  // characters. At 40 the bar goes too, leaving 33. At 20 the percentage goes together with its
  // rate, though alone it would just fit, and the time with its indent takes 15. At 12 even the
  // word "elapsed" is dropped. A rate of 0 means that it is not known yet and is left out.
  const row rows[] = {
      {"eighty columns, every figure", copy, slow, 79,
       "  elapsed 01:05  [##########..........]  50% 200.0 MiB of 400.0 MiB, 99.5 MiB/s"},
      {"eighty columns, a longer rate: the shorter bar", copy, fast, 79,
       "  elapsed 01:05  [#####.....]  50%, 123.4 MiB/s"},
      {"no rate yet", copy, 0, 79,
       "  elapsed 01:05  [##########..........]  50% 200.0 MiB of 400.0 MiB"},
      {"narrow: the percentage and the rate", copy, fast, 40, "  elapsed 01:05  50%, 123.4 MiB/s"},
      {"narrower: the time", copy, fast, 20, "  elapsed 01:05"},
      {"narrowest: the time alone", copy, fast, 12, "01:05"},
      {"a step without bytes", partitioning, 0, 79, "  elapsed 01:05"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(progress_figures(r.progress, r.rate, r.width), r.figures);
    EXPECT_LE(progress_figures(r.progress, r.rate, r.width).size(), r.width);
  }
  EXPECT_EQ(step_heading(copy), "step 4/23: " + copy_out);
  // A line of a log: the name whole even where no figure fits beside it.
  EXPECT_EQ(progress_line(copy, fast, 40), "elapsed 01:05  step 4/23: " + copy_out);
  // With room to spare, the name and all the figures share one line of 125 characters; the rate of
  // 0 is left out here as well.
  EXPECT_EQ(progress_line(copy, 0, 200), "elapsed 01:05  step 4/23: " + copy_out +
                                             "  [##########..........]  50% 200.0 MiB of 400.0 MiB");
}
