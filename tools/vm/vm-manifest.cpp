// vm-manifest DIR: one line per entry of a tree, sorted by path, for diffing
// a root filesystem before and after a copy, on the host and inside the VM.
//
// A program rather than a shell script: busybox's find/stat and GNU
// coreutils print different formats, busybox has no xattr tools, and hard-link
// groups need a map from inode to paths.  One statically linked binary gives
// byte-identical output on the host and in the initrd, with no libraries to
// carry along.  It holds no C resources of its own: directories are walked
// with std::filesystem and files read with std::ifstream.
//
// Line: PATH type=T mode=OOOO uid=N gid=N [size=N] mtime=S.NNNNNNNNN
//       [sha256=HEX] [sparse=1] [hl=FIRST-PATH] [target=T] [dev=MAJ:MIN]
//       [flags=0xHEX] [projid=N] [extsize=N] [xattr:NAME=0xHEX]...
// PATH is "/" for DIR itself and "/a/b" below it.  Bytes outside 0x21..0x7e
// and the backslash are written as \xHH.  Directory sizes are left out (they
// depend on the filesystem).  "hl" names the first path (in sort order) of a
// group of hard links inside the tree.  "sparse" marks a regular file with
// fewer allocated bytes than its size.  The tree is walked without crossing
// into other filesystems.  xfs's own copies of the ACLs
// (trusted.SGI_ACL_FILE, trusted.SGI_ACL_DEFAULT) are left out.  "flags" are
// the file flags of a regular file or directory (FS_IOC_FSGETXATTR: chattr's
// immutable, append-only, nodump, noatime, ...) when any is set, without the
// two that only say what the filesystem holds (extended attributes,
// preallocated space); "projid" and "extsize" its project id and extent size
// hint when not 0.  Reading them opens the file, the only C resource here,
// closed at once.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct sha256_state {
  std::array<uint32_t, 8> h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block{};
  size_t used = 0;
  uint64_t total = 0;
};

constexpr std::array<uint32_t, 64> sha256_k{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(sha256_state& s, const unsigned char* p) {
  std::array<uint32_t, 64> w;
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 |
           uint32_t(p[4 * i + 3]);
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3];
  uint32_t e = s.h[4], f = s.h[5], g = s.h[6], h = s.h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  s.h[0] += a;
  s.h[1] += b;
  s.h[2] += c;
  s.h[3] += d;
  s.h[4] += e;
  s.h[5] += f;
  s.h[6] += g;
  s.h[7] += h;
}

void sha256_update(sha256_state& s, const unsigned char* data, size_t len) {
  s.total += len;
  // Whole blocks straight from the caller's buffer.
  while (s.used == 0 && len >= s.block.size()) {
    sha256_compress(s, data);
    data += s.block.size();
    len -= s.block.size();
  }
  while (len > 0) {
    size_t n = std::min(len, s.block.size() - s.used);
    std::memcpy(s.block.data() + s.used, data, n);
    s.used += n;
    data += n;
    len -= n;
    if (s.used == s.block.size()) {
      sha256_compress(s, s.block.data());
      s.used = 0;
    }
  }
}

std::string sha256_hex(sha256_state& s) {
  uint64_t bits = s.total * 8;
  const unsigned char pad = 0x80;
  const unsigned char zero = 0;
  sha256_update(s, &pad, 1);
  while (s.used != 56) sha256_update(s, &zero, 1);
  std::array<unsigned char, 8> len{};
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  sha256_update(s, len.data(), len.size());
  std::string out;
  char buf[9];
  for (uint32_t word : s.h) {
    std::snprintf(buf, sizeof buf, "%08x", word);
    out += buf;
  }
  return out;
}

// Empty on a read error, which the caller reports.
std::string file_sha256(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  sha256_state s;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    sha256_update(s, reinterpret_cast<const unsigned char*>(buf.data()),
                  static_cast<size_t>(in.gcount()));
  }
  ok = in.eof() && !in.bad();
  return ok ? sha256_hex(s) : std::string();
}

std::string escaped(const std::string& text) {
  std::string out;
  char buf[5];
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '\\') {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out = "0x";
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

char type_letter(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  return '?';
}

struct entry {
  std::string rel;   // "/" or "/a/b"
  std::string full;  // path on this machine
  struct stat st {};
};

struct options {
  std::set<std::string> omit;  // field names, or "xattr:NAME"
  std::string dir;
};

bool omitted(const options& opt, const std::string& field) { return opt.omit.count(field) > 0; }

std::vector<std::pair<std::string, std::string>> xattrs_of(const std::string& path, bool& ok) {
  std::vector<std::pair<std::string, std::string>> out;
  ok = true;
  ssize_t len = llistxattr(path.c_str(), nullptr, 0);
  if (len < 0) {
    ok = errno == ENOTSUP;
    return out;
  }
  std::string names(static_cast<size_t>(len), '\0');
  len = llistxattr(path.c_str(), names.data(), names.size());
  if (len < 0) {
    ok = false;
    return out;
  }
  names.resize(static_cast<size_t>(len));
  for (size_t pos = 0; pos < names.size();) {
    std::string name(names.c_str() + pos);
    pos += name.size() + 1;
    if (name.empty()) continue;
    ssize_t vlen = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    std::string value(vlen > 0 ? static_cast<size_t>(vlen) : 0, '\0');
    if (vlen > 0) vlen = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (vlen < 0) {
      ok = false;
      continue;
    }
    value.resize(static_cast<size_t>(vlen));
    out.emplace_back(name, value);
  }
  // xfs lists its on-disk form of the POSIX ACLs beside the system.posix_acl_*
  // names; it says nothing new and other filesystems do not have it.
  std::erase_if(out, [](const auto& attr) {
    return attr.first == "trusted.SGI_ACL_FILE" || attr.first == "trusted.SGI_ACL_DEFAULT";
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Collects DIR and everything below it on the same filesystem.
bool walk(const std::string& dir, std::vector<entry>& entries) {
  bool ok = true;
  entry top;
  top.rel = "/";
  top.full = dir;
  if (lstat(dir.c_str(), &top.st) != 0 || !S_ISDIR(top.st.st_mode)) {
    std::cerr << "vm-manifest: not a directory: " << dir << "\n";
    return false;
  }
  const dev_t device = top.st.st_dev;
  entries.push_back(top);
  std::vector<std::string> pending{"/"};
  while (!pending.empty()) {
    std::string rel = pending.back();
    pending.pop_back();
    std::string full = rel == "/" ? dir : dir + rel;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
      entry e;
      std::string name = it->path().filename().string();
      e.rel = (rel == "/" ? "" : rel) + "/" + name;
      e.full = dir + e.rel;
      if (lstat(e.full.c_str(), &e.st) != 0) {
        std::cerr << "vm-manifest: cannot stat " << e.full << ": " << std::strerror(errno) << "\n";
        ok = false;
        continue;
      }
      if (S_ISDIR(e.st.st_mode) && e.st.st_dev == device) pending.push_back(e.rel);
      entries.push_back(std::move(e));
    }
    if (ec) {
      std::cerr << "vm-manifest: cannot read directory " << full << ": " << ec.message() << "\n";
      ok = false;
    }
  }
  return ok;
}

// The file flags, project id and extent size hint of a regular file or
// directory; false when they cannot be read.
bool file_flags_of(const std::string& path, struct fsxattr& attr) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ioctl(fd, FS_IOC_FSGETXATTR, &attr) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

using inode_key = std::pair<dev_t, ino_t>;

// First path (in sort order) of every hard-link group with two or more members.
std::map<inode_key, std::string> link_groups(const std::vector<entry>& sorted) {
  std::map<inode_key, std::pair<std::string, int>> seen;
  for (const entry& e : sorted) {
    if (S_ISDIR(e.st.st_mode) || e.st.st_nlink < 2) continue;
    auto it = seen.try_emplace({e.st.st_dev, e.st.st_ino}, e.rel, 0).first;
    ++it->second.second;
  }
  std::map<inode_key, std::string> groups;
  for (const auto& [key, first] : seen)
    if (first.second > 1) groups.emplace(key, first.first);
  return groups;
}

bool print_entry(const options& opt, const entry& e, const std::map<inode_key, std::string>& groups,
                 std::map<inode_key, std::string>& link_sums, std::ostream& out) {
  bool ok = true;
  const struct stat& st = e.st;
  std::ostringstream line;
  char buf[64];
  line << escaped(e.rel) << " type=" << type_letter(st.st_mode);
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!omitted(opt, "mode")) line << " mode=" << buf;
  if (!omitted(opt, "uid")) line << " uid=" << st.st_uid;
  if (!omitted(opt, "gid")) line << " gid=" << st.st_gid;
  if (!S_ISDIR(st.st_mode) && !omitted(opt, "size")) line << " size=" << st.st_size;
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  if (!omitted(opt, "mtime")) line << " mtime=" << buf;
  if (S_ISREG(st.st_mode)) {
    if (!omitted(opt, "sha256")) {
      // Hard links share their content: it is read once.
      auto known = link_sums.find({st.st_dev, st.st_ino});
      std::string sum;
      if (known != link_sums.end()) {
        sum = known->second;
      } else {
        bool read_ok = false;
        sum = file_sha256(e.full, read_ok);
        if (!read_ok) {
          std::cerr << "vm-manifest: cannot read " << e.full << "\n";
          ok = false;
          sum = "unreadable";
        } else if (st.st_nlink > 1) {
          link_sums.emplace(inode_key{st.st_dev, st.st_ino}, sum);
        }
      }
      line << " sha256=" << sum;
    }
    if (!omitted(opt, "sparse") && static_cast<long long>(st.st_blocks) * 512 < st.st_size)
      line << " sparse=1";
  }
  auto group = groups.find({st.st_dev, st.st_ino});
  if (group != groups.end() && !omitted(opt, "hl")) line << " hl=" << escaped(group->second);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(e.full.c_str(), target.data(), target.size());
    if (n < 0) {
      std::cerr << "vm-manifest: cannot read link " << e.full << "\n";
      ok = false;
      n = 0;
    }
    target.resize(static_cast<size_t>(n));
    if (!omitted(opt, "target")) line << " target=" << escaped(target);
  }
  if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !omitted(opt, "dev"))
    line << " dev=" << major(st.st_rdev) << ":" << minor(st.st_rdev);
  if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && !omitted(opt, "flags")) {
    struct fsxattr attr {};
    if (file_flags_of(e.full, attr)) {
      unsigned flags = attr.fsx_xflags & ~(FS_XFLAG_HASATTR | FS_XFLAG_PREALLOC);
      if (flags != 0) {
        std::snprintf(buf, sizeof buf, "0x%x", flags);
        line << " flags=" << buf;
      }
      if (attr.fsx_projid != 0) line << " projid=" << attr.fsx_projid;
      if (attr.fsx_extsize != 0) line << " extsize=" << attr.fsx_extsize;
    } else if (errno != ENOTTY && errno != EOPNOTSUPP && errno != EINVAL) {
      std::cerr << "vm-manifest: cannot read the file flags of " << e.full << ": "
                << std::strerror(errno) << "\n";
      ok = false;
    }
  }
  if (!omitted(opt, "xattr")) {
    bool xattr_ok = true;
    for (const auto& [name, value] : xattrs_of(e.full, xattr_ok))
      if (!omitted(opt, "xattr:" + name)) line << " xattr:" << escaped(name) << "=" << hex(value);
    if (!xattr_ok) {
      std::cerr << "vm-manifest: cannot read extended attributes of " << e.full << "\n";
      ok = false;
    }
  }
  out << line.str() << "\n";
  return ok;
}

void usage(std::ostream& out) {
  out << "usage: vm-manifest [--omit FIELD[,FIELD...]]... DIR\n"
         "  FIELD: mode uid gid size mtime sha256 sparse hl target dev flags xattr xattr:NAME\n";
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--omit" && i + 1 < argc) {
      std::stringstream fields(argv[++i]);
      for (std::string field; std::getline(fields, field, ',');)
        if (!field.empty()) opt.omit.insert(field);
    } else if (arg == "-h" || arg == "--help") {
      usage(std::cout);
      return 0;
    } else if (opt.dir.empty() && !arg.empty() && arg[0] != '-') {
      opt.dir = arg;
    } else {
      usage(std::cerr);
      return 2;
    }
  }
  if (opt.dir.empty()) {
    usage(std::cerr);
    return 2;
  }
  while (opt.dir.size() > 1 && opt.dir.back() == '/') opt.dir.pop_back();

  std::vector<entry> entries;
  bool ok = walk(opt.dir, entries);
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.rel < b.rel; });
  auto groups = link_groups(entries);
  std::map<inode_key, std::string> link_sums;
  for (const entry& e : entries) ok = print_entry(opt, e, groups, link_sums, std::cout) && ok;
  std::cout.flush();
  return ok && std::cout ? 0 : 1;
}
