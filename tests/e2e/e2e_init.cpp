// /sbin/init of the end-to-end test's root filesystem: tells the console
// which device the boot mounted as the root filesystem and what the
// filesystem holds, then powers the machine off.
//
//   E2E-INIT: root=SOURCE fstype=TYPE hostname=TEXT
//
// Statically linked, so that the root filesystem needs no libraries.
#include <sys/mount.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Fields of /proc/self/mountinfo: ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS
// [OPTIONAL...] - FSTYPE SOURCE SUPER-OPTIONS.
bool root_mount(std::string& source, std::string& fstype) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point != "/") continue;
    while (fields >> field && field != "-") {
    }
    fields >> fstype >> source;
    return true;
  }
  return false;
}

std::string first_line(const char* path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line.empty() ? "-" : line;
}

}  // namespace

int main() {
  // initramfs-tools moves its /proc here; mount one when it did not.
  if (access("/proc/self/mountinfo", R_OK) != 0) mount("proc", "/proc", "proc", 0, nullptr);
  std::string source = "unknown", fstype = "unknown";
  root_mount(source, fstype);
  std::printf("E2E-INIT: root=%s fstype=%s hostname=%s\n", source.c_str(), fstype.c_str(),
              first_line("/etc/hostname").c_str());
  std::fflush(stdout);
  sync();
  reboot(RB_POWER_OFF);
  std::printf("E2E-INIT: power-off failed\n");
  return 1;
}
