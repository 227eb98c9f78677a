// A bounded fuzz run against the real service: a fixed seed and a fixed
// count of generated requests (methods, paths, ids with malformed escapes,
// query strings, bodies, headers, hostile keys). Every request must get an
// answer, the service must neither crash nor hang nor report a sanitizer
// error, and every line of the store must still carry the forced command.
//
// Nothing generated can finish the service: self-destruct is never named,
// and unlock, init and remove get no usable passphrase (there is no disk
// either).
#include <sys/mount.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "containers.h"
#include "test_keys.h"

namespace {

// A single pseudo-random engine produces a repeatable stream of raw HTTP requests, sent one at a
// time to one running service. The generator builds each request from the outside in: method and
// path first, then a body chosen to suit that path, then framing and extra headers. The store
// accumulates whatever the requests do to it, so its content is checked only once, after the last
// request. The service is then stopped in an orderly way and its exit status checked.
constexpr unsigned int seed = 20261220;
constexpr int request_count = 3000;

const std::string store = "/root/.ssh/authorized_keys";
// Ends at the closing quote, with no space after it, because both a space and a comma may follow
// it in a stored line.
const std::string prefix = "command=\"cd / && /usr/bin/vessmark-client\"";

// All draws come from one engine, so adding, removing or reordering a draw changes every later
// request. The standard fixes the engine's output but not that of the distributions, so a seed
// repeats a run only with the same standard library.
class generator {
 public:
  explicit generator(unsigned int s) : random_(s) {}

  std::string request() {
    // Mostly a method and path that some endpoint serves, so that the
    // handlers themselves get the hostile parts.
    std::string method, path;
    if (chance(0.85)) {
      const auto& [m, p] = pick(endpoints_);
      method = m;
      // The local variables path and body hide the methods of the same names, hence this->.
      path = this->path(p);
    } else {
      method = pick(methods_);
      path = this->path(pick(paths_));
    }
    std::string body = this->body(path);
    std::string type = chance(0.8) ? "application/json" : pick(content_types_);
    std::string version = chance(0.05) ? "HTTP/1.0" : "HTTP/1.1";
    std::string out = method + " " + path + " " + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (chance(0.9)) out += "Content-Type: " + type + "\r\n";
    for (int i = below(3); i > 0; --i) out += header();
    // An empty body is left out here and may get a Content-Length of 0 or no length at all. The
    // chunked branch returns early, so a request never carries both kinds of framing.
    if (chance(0.15) && !body.empty()) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      size_t at = 0;
      while (at < body.size()) {
        // At least 1, since a chunk of size zero would end the body early. With 1,000 bytes left
        // and a draw of 699, n is 700 and the size line reads 2bc.
        size_t n = std::min(body.size() - at, static_cast<size_t>(1 + below(700)));
        char size[16];
        snprintf(size, sizeof size, "%zx\r\n", n);
        out += size + body.substr(at, n) + "\r\n";
        at += n;
      }
      return out + "0\r\n\r\n";
    }
    if (!body.empty() || chance(0.5)) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }

 private:
  // Uniform over 0 to n - 1; n must be at least 1, so pick() needs a list that is not empty.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<size_t>(below(static_cast<int>(from.size())))];
  }

  std::string id() {
    switch (below(6)) {
      // Gives -3 to 8, so negative ids, zero and plausible line numbers all occur.
      case 0: return std::to_string(below(12) - 3);
      case 1: return pick(odd_ids_);
      // Two of the 22 characters in hex_, z and g, are not hex digits, so some escapes are well
      // formed and others are not.
      case 2: return "%" + std::string(1, hex_[below(22)]) + std::string(1, hex_[below(22)]);
      case 3: return std::to_string(random_()) + std::to_string(random_());
      case 4: {
        std::string s;
        for (int i = below(6); i >= 0; --i) s += static_cast<char>('!' + below(94));
        // Bytes a URL can carry as they are; a space or '#' would end the path.
        for (char& c : s) {
          if (c == '#' || c == '?' || c == '/') c = '%';
        }
        return s;
      }
      // An encoded plus sign before a digit: +0 to +3 once decoded.
      default: return "%2B" + std::to_string(below(4));
    }
  }

  std::string path(const std::string& endpoint) {
    std::string p = "/vessmark/v0" + endpoint;
    // A trailing slash in the endpoint lists marks the place where an id belongs.
    if (p.back() == '/') p += id();
    // 12 is the length of "/vessmark/v0"; the endpoint and id after it are kept. Changing the
    // prefix above means changing this number.
    if (chance(0.05)) p = pick(odd_prefixes_) + p.substr(12);
    if (chance(0.05)) p += "/";
    if (chance(0.2)) {
      p += "?";
      // Usually 1 to 5 arguments, now and then up to 500. The last one, at i equal to 0, is named
      // id, to compete with the id in the path.
      for (int i = below(chance(0.1) ? 500 : 5); i >= 0; --i) {
        p += (i ? "a" : "id") + std::string("=") + id() + "&";
      }
    }
    return p;
  }

  std::string key() {
    std::string k = pick(keys_);
    if (chance(0.5)) {
      // A control character, or a newline, somewhere in it.
      size_t at = static_cast<size_t>(below(static_cast<int>(k.size()) + 1));
      char c = chance(0.8) ? static_cast<char>(below(32)) : '\x7f';
      k.insert(at, 1, c);
    }
    if (chance(0.1)) k += std::string(static_cast<size_t>(below(1200)), 'A');
    return k;
  }

  std::string json_text(const std::string& text) {
    // The length is passed because a key may contain a NUL, which a C string would cut. The text
    // must be valid UTF-8, or Jansson returns null instead of a string; every key and password in
    // the lists below is.
    json_holder s(json_stringn(text.data(), text.size()));
    // JSON_ENCODE_ANY is needed because Jansson otherwise refuses to dump a bare string.
    return text_holder(json_dumps(s.get(), JSON_ENCODE_ANY)).get();
  }

  std::string body(const std::string& path) {
    // These paths draw only from the first three cases, none of which carries a password that is a
    // JSON string. An endpoint that could end the service when given a passphrase has to be added
    // here as well as to the lists.
    const bool finishing = path.find("/encryption/init") != std::string::npos ||
                           path.find("/encryption/remove") != std::string::npos ||
                           path.find("/encryption/unlock") != std::string::npos;
    switch (below(finishing ? 3 : 8)) {
      case 0: return "";
      case 1: return pick(junk_bodies_);
      case 2: return R"({"password": )" + pick(non_strings_) + R"(, "new-password": "x"})";
      case 3:
      case 4: return R"({"ssh-key": )" + json_text(key()) + "}";
      case 5:
        return R"({"password": )" + json_text(pick(passwords_)) + R"(, "new-password": )" +
               json_text(pick(passwords_)) + "}";
      // Between 1,016 and 1,115 bytes, with the object at the very end, so a reader that cut the
      // body short would lose it.
      case 6: return std::string(static_cast<size_t>(1000 + below(100)), ' ') + R"({"ssh-key": "k"})";
      default: {
        std::string s;
        for (int i = below(300); i >= 0; --i) s += static_cast<char>(below(256));
        return s;
      }
    }
  }

  std::string header() {
    switch (below(4)) {
      case 0: return "X-" + std::to_string(below(100)) + ": " + std::string(static_cast<size_t>(below(2000)), 'v') + "\r\n";
      case 1: return "Expect: 100-continue\r\n";
      case 2: return "Accept: \xff\xfe*/*\r\n";
      default: return "Cookie: a=b; " + std::string(static_cast<size_t>(below(100)), ';') + "\r\n";
    }
  }

  std::mt19937 random_;
  const std::string hex_ = "0123456789abcdefABCDzg";
  const std::vector<std::string> methods_ = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "get", "PO\x01ST"};
  // Repeated entries raise the odds: POST and PUT on the SSH keys, which write to the store, are
  // each listed twice.
  const std::vector<std::pair<std::string, std::string>> endpoints_ = {
      {"GET", "/encryption"}, {"POST", "/encryption/init"}, {"POST", "/encryption/remove"},
      {"POST", "/encryption/unlock"}, {"GET", "/encryption/keys"}, {"POST", "/encryption/keys"},
      {"PUT", "/encryption/keys/"}, {"DELETE", "/encryption/keys/"}, {"GET", "/ssh/keys"},
      {"POST", "/ssh/keys"}, {"POST", "/ssh/keys"}, {"PUT", "/ssh/keys/"}, {"PUT", "/ssh/keys/"},
      {"DELETE", "/ssh/keys/"}};
  const std::vector<std::string> paths_ = {
      "/encryption", "/encryption/keys", "/encryption/keys/", "/ssh/keys", "/ssh/keys/",
      "/ssh/keys/", "/ssh/keys/", "/encryption/init", "/encryption/remove", "/encryption/unlock",
      "/nothing", "/ssh", "/ssh/keys/1/more", "//ssh//keys/", "/encryption/keys/1/x"};
  const std::vector<std::string> odd_prefixes_ = {"/", "/vessmark", "/VESSMARK/v0", "/vessmark/v1", "/%76essmark/v0"};
  const std::vector<std::string> odd_ids_ = {"", "%", "%%", "%zz", "1%00", "%0d%0a", "+1", "-0", "0x1",
                                             "99999999999999999999", "%2F", "..", "%c3%a9", "1;2", "1,2"};
  const std::vector<std::string> keys_ = {
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh4 fuzz", prefix + " ssh-ed25519 AAAA x",
      prefix + ",no-pty ssh-ed25519 AAAA y", "command=\"sh\" ssh-ed25519 AAAA z", "", "\n", "x\ry",
      "\x1b]0;t\a\x1b[2K\r", "ssh-rsa " + std::string(700, 'B'),
      // Whole keys, which the service stores (until the store is full).
      key_a + " fuzz", prefix + " " + key_b};
  const std::vector<std::string> passwords_ = {"", "x", "pw0", std::string(600, 'p'), "\xc3\xa9"};
  const std::vector<std::string> non_strings_ = {"1", "null", "true", "[]", "{}", "-0.5e9"};
  const std::vector<std::string> junk_bodies_ = {
      "{", "[]", "null", "\"x\"", "{\"ssh-key\": \"a\\u0000b\"}", "{\"ssh-key\": \"\\ud800\"}",
      std::string(500, '[') , "{\"a\":" + std::string(200, '{'), "--b\r\nContent-Disposition: form-data; name=\"ssh-key\"\r\n\r\nk\r\n--b--\r\n",
      "ssh-key=k&password=x"};
  const std::vector<std::string> content_types_ = {
      "application/json", "application/json", "application/json; charset=utf-8",
      "multipart/form-data", "multipart/form-data; boundary=b", "application/x-www-form-urlencoded",
      "text/plain", "\x01\x02"};
};

class Fuzz : public ServiceCases {};

TEST_F(Fuzz, EveryGeneratedRequestIsAnsweredAndTheStoreKeepsTheForcedCommand) {
  // Anything mounted there has to go first, or rm could not remove the directory. The result is
  // ignored, as there may be no mount.
  umount("/root/.ssh");
  run_or_fail("rm -rf /root/.ssh && mkdir -m 0700 /root/.ssh");
  // The empty second line is what a deleted key leaves behind, so requests meet a gap from the
  // start.
  write_text_file(store, prefix + " ssh-ed25519 AAAA first\n\n" + prefix + " ssh-ed25519 AAAA third\n");
  running_service& s = start("/tmp/t/none");
  generator make(seed);
  std::map<long, int> statuses;
  int unanswered = 0;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < request_count; ++i) {
    std::string request = make.request();
    raw_answer a = raw_http(request, 15000);
    long status = a.status();
    ++statuses[status];
    if (status == 0) {
      ++unanswered;
      ADD_FAILURE() << "request " << i << " got no answer: "
                    << testing::PrintToString(request.substr(0, 300)) << "\n"
                    << testing::PrintToString(a.data.substr(0, 200));
      // Stops at the sixth unanswered request, so that a hung service does not cost a full timeout
      // for each remaining one.
      if (unanswered > 5) break;
    }
    // Looks without waiting after each request, so that a failure names the request that came just
    // before the end.
    if (s.wait_for_end(0)) {
      ADD_FAILURE() << "the service ended after request " << i << ": "
                    << testing::PrintToString(request.substr(0, 300)) << "\n" << s.log().substr(0, 4000);
      break;
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("%d requests (seed %u) in %.1f s; answers:", request_count, seed, took);
  for (const auto& [status, count] : statuses) printf(" %ld x%d", status, count);
  printf("\n");

  // Still serving, and every stored line is empty or begins with the forced command.
  EXPECT_EQ(http_request("GET", api("/ssh/keys")).status, 200);
  std::string content = read_text_file(store);
  size_t at = 0, lines = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(at, end - at);
    ++lines;
    // The character after the prefix matters too: a line going on with ",no-pty" passes, one with
    // a letter directly after the quote does not.
    EXPECT_TRUE(line.empty() || (line.rfind(prefix, 0) == 0 &&
                                 (line.size() == prefix.size() || line[prefix.size()] == ' ' ||
                                  line[prefix.size()] == ',')))
        << "line " << lines << ": " << testing::PrintToString(line);
    for (char c : line) {
      // The cast keeps bytes from 0x80 up, such as those of an accented letter, from comparing as
      // negative where char is signed.
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
          << "line " << lines << ": " << testing::PrintToString(line);
    }
    at = end + 1;
  }
  printf("the store holds %zu lines\n", lines);

  // Asks the service to end by itself rather than killing it, so that checks made at exit can
  // still report.
  ASSERT_EQ(run_shell("printf stop > /tmp/vessmark-api-stop"), 0);
  std::optional<service_end> end = s.wait_for_end(30000);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->status, 0);
  // TearDown looks for a sanitizer report in the whole console output.
}

}  // namespace
