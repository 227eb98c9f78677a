// Every test binary runs inside the sandbox: started outside it, it starts
// itself again inside, so that no test can reach the host's /tmp, /root,
// port 8000 or mounts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (getenv("VESSMARK_IN_SANDBOX") == nullptr) {
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) {
      perror("readlink /proc/self/exe");
      return 2;
    }
    self[length] = '\0';
    std::vector<std::string> words = {VESSMARK_SANDBOX_SCRIPT, "--keep", VESSMARK_SOURCE_DIR,
                                      "--keep", VESSMARK_BINARY_DIR, "--", self};
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    std::vector<char*> args;
    for (std::string& word : words) args.push_back(word.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    perror("execv sandbox");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
