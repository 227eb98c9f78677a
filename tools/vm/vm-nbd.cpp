// An NBD server for the VM tests whose disks have a volatile write cache,
// as real disks do: what the guest writes is kept in memory, and becomes
// durable only with a flush (or a FUA write). Every write, flush and test
// point is journaled in order, so that the disk a power cut leaves at any
// point is made again afterwards: every write that a flush made durable
// before that point, and of those still in the cache none, all or some.
//
//   vm-nbd record --journal J --control SOCKET SOCKET=BASE[@JOURNAL:POINT[:KEEP]]
//       serves one disk and a control disk; each 512-byte write to the
//       control disk is a line: "point NAME" journals a test point, "fail
//       OFFSET LENGTH COUNT" fails the next COUNT writes that touch that
//       range of the disk with EIO (and keeps them out of it); with
//       "fail OFFSET LENGTH COUNT TEXT" from the first point whose name
//       holds TEXT on.
//   vm-nbd serve SOCKET=BASE[@JOURNAL:POINT[:KEEP]]...
//       serves each disk as the journal left it at POINT ("end": all of
//       it), its own writes kept in memory and dropped at the end.
//   vm-nbd image --output FILE BASE@JOURNAL:POINT[:KEEP]
//       writes that disk to a sparse file.
//   vm-nbd points JOURNAL
//       lists the cuts: each point and the middle of the writes after it.
// KEEP says which writes still in the cache at the cut reach the disk:
// none (the default), all, or some (every other one, by a fixed hash).
// Servers end once every disk was connected and has disconnected.
#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& text) {
  fprintf(stderr, "vm-nbd: %s\n", text.c_str());
  exit(2);
}

// --- the disk: a base image and extents over it -----------------------------

struct source {
  enum kind_t { zero, file, memory } kind = zero;
  int fd = -1;                               // file
  uint64_t offset = 0;                       // file: where the bytes are
  std::shared_ptr<std::vector<char>> bytes;  // memory
  uint64_t start = 0;                        // memory: index of the first byte
};

struct extent {
  uint64_t length = 0;
  source from;
};

source advanced(source s, uint64_t by) {
  if (s.kind == source::file) s.offset += by;
  if (s.kind == source::memory) s.start += by;
  return s;
}

bool read_all(int fd, char* into, size_t count, uint64_t offset) {
  while (count > 0) {
    ssize_t got = pread(fd, into, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) {  // past the end of the base: zeroes
      memset(into, 0, count);
      return true;
    }
    into += got;
    count -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

struct disk {
  int base = -1;
  uint64_t size = 0;
  std::map<uint64_t, extent> extents;  // by offset, never overlapping

  // Cuts the extent holding `at` in two there.
  void split(uint64_t at) {
    auto it = extents.upper_bound(at);
    if (it == extents.begin()) return;
    --it;
    uint64_t start = it->first, end = start + it->second.length;
    if (at <= start || at >= end) return;
    extent tail{end - at, advanced(it->second.from, at - start)};
    it->second.length = at - start;
    extents.emplace(at, tail);
  }

  void put(uint64_t offset, uint64_t length, source from) {
    if (length == 0) return;
    split(offset);
    split(offset + length);
    extents.erase(extents.lower_bound(offset), extents.lower_bound(offset + length));
    extents.emplace(offset, extent{length, std::move(from)});
  }

  bool read(uint64_t offset, char* into, uint64_t length) const {
    uint64_t at = offset, end = offset + length;
    auto it = extents.upper_bound(at);
    if (it != extents.begin()) --it;
    while (at < end) {
      while (it != extents.end() && it->first + it->second.length <= at) ++it;
      uint64_t next = it == extents.end() ? end : std::min(end, it->first);
      if (it == extents.end() || it->first > at) {  // the base
        if (!read_all(base, into + (at - offset), next - at, at)) return false;
        at = next;
        continue;
      }
      uint64_t skip = at - it->first;
      uint64_t count = std::min(end, it->first + it->second.length) - at;
      const source& s = it->second.from;
      char* to = into + (at - offset);
      if (s.kind == source::zero) memset(to, 0, count);
      if (s.kind == source::memory) memcpy(to, s.bytes->data() + s.start + skip, count);
      if (s.kind == source::file && !read_all(s.fd, to, count, s.offset + skip)) return false;
      at += count;
    }
    return true;
  }
};

bool all_zero(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// --- the journal ----------------------------------------------------------------
// Records: 'W' offset length fua data | 'Z' offset length fua | 'F' | 'P' length name.

struct event {
  char type = 0;
  bool fua = false;
  uint64_t offset = 0, length = 0;
  uint64_t data = 0;  // 'W': where its bytes are in the journal
  std::string name;   // 'P'
};

struct journal_reader {
  int fd = -1;
  std::vector<event> events;
};

journal_reader read_journal(const std::string& path) {
  journal_reader j;
  j.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (j.fd < 0) die("cannot open journal " + path + ": " + strerror(errno));
  uint64_t at = 0;
  for (;;) {
    char head[18];
    ssize_t got = pread(j.fd, head, 1, static_cast<off_t>(at));
    if (got == 0) break;
    if (got != 1) die("cannot read journal " + path);
    event e;
    e.type = head[0];
    if (e.type == 'W' || e.type == 'Z') {
      if (pread(j.fd, head + 1, 17, static_cast<off_t>(at + 1)) != 17) die("journal cut short");
      uint64_t offset, length;
      memcpy(&offset, head + 1, 8);
      memcpy(&length, head + 9, 8);
      e.offset = le64toh(offset);
      e.length = le64toh(length);
      e.fua = head[17] != 0;
      at += 18;
      if (e.type == 'W') {
        e.data = at;
        at += e.length;
      }
    } else if (e.type == 'F') {
      at += 1;
    } else if (e.type == 'P') {
      uint32_t length;
      if (pread(j.fd, &length, 4, static_cast<off_t>(at + 1)) != 4) die("journal cut short");
      length = le32toh(length);
      e.name.resize(length);
      if (pread(j.fd, e.name.data(), length, static_cast<off_t>(at + 5)) !=
          static_cast<ssize_t>(length)) {
        die("journal cut short");
      }
      at += 5 + length;
    } else {
      die("journal " + path + " is damaged");
    }
    j.events.push_back(std::move(e));
  }
  return j;
}

enum class keep { none, all, some };

// The events' indices of the points, in their order.
std::vector<size_t> points_of(const journal_reader& j) {
  std::vector<size_t> points;
  for (size_t i = 0; i < j.events.size(); ++i) {
    if (j.events[i].type == 'P') points.push_back(i);
  }
  return points;
}

// Where the power goes: "end"; "K", the K-th point (from 1); "K~", half-way
// through the writes between point K and the next one (or the end).
size_t point_index(const journal_reader& j, const std::string& point) {
  if (point == "end") return j.events.size();
  std::vector<size_t> points = points_of(j);
  bool middle = !point.empty() && point.back() == '~';
  size_t k = std::strtoul(point.c_str(), nullptr, 10);
  if (k == 0 || k > points.size()) die("no point " + point + " in the journal");
  size_t from = points[k - 1];
  if (!middle) return from;
  size_t to = k < points.size() ? points[k] : j.events.size();
  std::vector<size_t> writes;
  for (size_t i = from; i < to; ++i) {
    if (j.events[i].type == 'W' || j.events[i].type == 'Z') writes.push_back(i);
  }
  return writes.empty() ? from : writes[writes.size() / 2];
}

// Whether write `i` is on the disk when the power goes at `cut`.
bool survives(const journal_reader& j, size_t i, size_t cut, size_t last_flush, keep k) {
  if (i < last_flush || j.events[i].fua || k == keep::all) return true;
  if (k == keep::none) return false;
  uint64_t h = (i + 1) * 0x9e3779b97f4a7c15ULL;
  return ((h >> 29) & 1) != 0;
  (void)cut;
}

struct disk_spec {
  std::string socket, base, journal, point = "end";
  keep kept = keep::none;
};

// BASE[@JOURNAL:POINT[:KEEP]]
disk_spec parse_state(const std::string& text) {
  disk_spec s;
  size_t at = text.find('@');
  s.base = text.substr(0, at);
  if (at == std::string::npos) return s;
  std::string rest = text.substr(at + 1);
  std::vector<std::string> parts;
  std::stringstream in(rest);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 3) die("bad disk state: " + text);
  s.journal = parts[0];
  s.point = parts[1];
  if (parts.size() == 3) {
    if (parts[2] == "none") s.kept = keep::none;
    else if (parts[2] == "all") s.kept = keep::all;
    else if (parts[2] == "some") s.kept = keep::some;
    else die("bad KEEP: " + parts[2]);
  }
  return s;
}

std::shared_ptr<disk> open_disk(const disk_spec& spec, int base_flags = O_RDONLY) {
  auto d = std::make_shared<disk>();
  d->base = open(spec.base.c_str(), base_flags | O_CLOEXEC);
  if (d->base < 0) die("cannot open " + spec.base + ": " + strerror(errno));
  struct stat st;
  if (fstat(d->base, &st) != 0) die("cannot stat " + spec.base);
  d->size = static_cast<uint64_t>(st.st_size);
  if (spec.journal.empty()) return d;
  journal_reader j = read_journal(spec.journal);
  size_t cut = point_index(j, spec.point), last_flush = 0;
  for (size_t i = 0; i < cut; ++i) {
    if (j.events[i].type == 'F') last_flush = i;
  }
  for (size_t i = 0; i < cut; ++i) {
    const event& e = j.events[i];
    if ((e.type != 'W' && e.type != 'Z') || !survives(j, i, cut, last_flush, spec.kept)) continue;
    source from;
    if (e.type == 'W') from = {source::file, j.fd, e.data, nullptr, 0};
    d->put(e.offset, e.length, from);
  }
  return d;
}

// --- NBD -----------------------------------------------------------------------

constexpr uint64_t nbd_magic = 0x4e42444d41474943ULL, opt_magic = 0x49484156454f5054ULL;
constexpr uint64_t rep_magic = 0x3e889045565a9ULL;
constexpr uint32_t request_magic = 0x25609513, reply_magic = 0x67446698;
constexpr uint32_t opt_export_name = 1, opt_abort = 2, opt_info = 6, opt_go = 7;
constexpr uint32_t rep_ack = 1, rep_info = 3, rep_err_unsup = 0x80000001;
constexpr uint16_t flag_has_flags = 1, flag_send_flush = 4, flag_send_fua = 8,
                   flag_send_write_zeroes = 64;
constexpr uint16_t cmd_read = 0, cmd_write = 1, cmd_disc = 2, cmd_flush = 3, cmd_write_zeroes = 6;
constexpr uint16_t cmd_flag_fua = 1;

bool read_exactly(int fd, void* into, size_t count) {
  char* p = static_cast<char*>(into);
  while (count > 0) {
    ssize_t got = read(fd, p, count);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    count -= static_cast<size_t>(got);
  }
  return true;
}

bool write_exactly(int fd, const void* from, size_t count) {
  const char* p = static_cast<const char*>(from);
  while (count > 0) {
    ssize_t put = write(fd, p, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

template <class T>
void append(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string u64(uint64_t v) {
  std::string s;
  append(s, htobe64(v));
  return s;
}
std::string u32(uint32_t v) {
  std::string s;
  append(s, htonl(v));
  return s;
}
std::string u16(uint16_t v) {
  std::string s;
  append(s, htons(v));
  return s;
}

bool option_reply(int fd, uint32_t option, uint32_t type, const std::string& data = "") {
  std::string r = u64(rep_magic) + u32(option) + u32(type) + u32(static_cast<uint32_t>(data.size())) + data;
  return write_exactly(fd, r.data(), r.size());
}

// What a served disk does with writes: in record mode they go to the journal.
struct recorder {
  std::mutex mutex;
  int journal = -1;
  // fail OFFSET LENGTH COUNT [TEXT]: armed at once, or by the first point
  // whose name holds TEXT.
  struct failure {
    uint64_t offset = 0, length = 0, count = 0;
  } failing, pending;
  std::string pending_at;

  void log(const std::string& bytes) {
    if (!write_exactly(journal, bytes.data(), bytes.size())) die("cannot write the journal");
  }
  void log_write(char type, uint64_t offset, uint64_t length, bool fua, const char* data) {
    std::string head(1, type);
    append(head, htole64(offset));
    append(head, htole64(length));
    head.push_back(fua ? 1 : 0);
    log(head);
    if (type == 'W' && !write_exactly(journal, data, length)) die("cannot write the journal");
  }
};

struct served {
  std::shared_ptr<disk> d;
  bool control = false;
  std::shared_ptr<recorder> rec;  // null: writes are only kept in memory
  std::mutex* disk_mutex = nullptr;
};

void control_line(served& s, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::lock_guard lock(s.rec->mutex);
  recorder& r = *s.rec;
  auto arm = [&r](const recorder::failure& f) {
    r.failing = f;
    fprintf(stderr, "vm-nbd: failing %lu writes at %lu+%lu\n",
            static_cast<unsigned long>(f.count), static_cast<unsigned long>(f.offset),
            static_cast<unsigned long>(f.length));
  };
  if (word == "point") {
    std::string name;
    std::getline(in >> std::ws, name);
    std::string rec(1, 'P');
    append(rec, htole32(static_cast<uint32_t>(name.size())));
    r.log(rec + name);
    // The writer of the point waits for this answer: armed before the
    // step that logged it writes anything.
    if (!r.pending_at.empty() && name.find(r.pending_at) != std::string::npos) {
      r.pending_at.clear();
      arm(r.pending);
    }
  } else if (word == "fail") {
    recorder::failure f;
    std::string at;
    in >> f.offset >> f.length >> f.count;
    std::getline(in >> std::ws, at);
    if (at.empty()) {
      arm(f);
    } else {
      r.pending = f;
      r.pending_at = at;
    }
  }
}

void serve_connection(int fd, served s) {
  std::string hello = u64(nbd_magic) + u64(opt_magic) + u16(3);  // fixed newstyle, no zeroes
  uint32_t client_flags;
  if (!write_exactly(fd, hello.data(), hello.size()) || !read_exactly(fd, &client_flags, 4)) return;
  const uint16_t transmission =
      flag_has_flags | flag_send_flush | flag_send_fua | flag_send_write_zeroes;
  for (;;) {  // options
    uint64_t magic;
    uint32_t option, length;
    if (!read_exactly(fd, &magic, 8) || !read_exactly(fd, &option, 4) ||
        !read_exactly(fd, &length, 4)) {
      return;
    }
    option = ntohl(option);
    length = ntohl(length);
    if (be64toh(magic) != opt_magic || length > 65536) return;
    std::string data(length, '\0');
    if (!read_exactly(fd, data.data(), length)) return;
    if (option == opt_export_name) {
      std::string r = u64(s.d->size) + u16(transmission);
      if (!write_exactly(fd, r.data(), r.size())) return;
      break;
    }
    if (option == opt_go || option == opt_info) {
      if (!option_reply(fd, option, rep_info, u16(0) + u64(s.d->size) + u16(transmission)) ||
          !option_reply(fd, option, rep_ack)) {
        return;
      }
      if (option == opt_go) break;
      continue;
    }
    if (option == opt_abort) {
      option_reply(fd, option, rep_ack);
      return;
    }
    if (!option_reply(fd, option, rep_err_unsup)) return;
  }
  std::vector<char> buffer;
  for (;;) {  // transmission
    char head[28];
    if (!read_exactly(fd, head, sizeof head)) return;
    uint32_t magic;
    uint16_t flags, type;
    uint64_t handle, offset;
    uint32_t length;
    memcpy(&magic, head, 4);
    memcpy(&flags, head + 4, 2);
    memcpy(&type, head + 6, 2);
    memcpy(&handle, head + 8, 8);
    memcpy(&offset, head + 16, 8);
    memcpy(&length, head + 24, 4);
    if (ntohl(magic) != request_magic) return;
    flags = ntohs(flags);
    type = ntohs(type);
    offset = be64toh(offset);
    length = ntohl(length);
    uint32_t error = 0;
    bool in_range = offset <= s.d->size && length <= s.d->size - offset;
    if (type == cmd_write) {
      buffer.resize(length);
      if (!read_exactly(fd, buffer.data(), length)) return;
    }
    if (type == cmd_disc) return;
    std::string reply = u32(reply_magic);
    if ((type == cmd_read || type == cmd_write || type == cmd_write_zeroes) && !in_range) {
      error = 22;  // EINVAL
    } else if (type == cmd_read) {
      buffer.resize(length);
      std::lock_guard lock(*s.disk_mutex);
      if (!s.d->read(offset, buffer.data(), length)) error = 5;
    } else if (type == cmd_write || type == cmd_write_zeroes) {
      bool zero = type == cmd_write_zeroes || all_zero(buffer.data(), length);
      bool fua = (flags & cmd_flag_fua) != 0;
      if (s.control) {
        std::string line(buffer.data(), strnlen(buffer.data(), length));
        if (!line.empty() && line.back() == '\n') line.pop_back();
        control_line(s, line);
      } else {
        bool failed = false;
        if (s.rec) {
          std::lock_guard lock(s.rec->mutex);
          recorder& r = *s.rec;
          if (r.failing.count > 0 && offset < r.failing.offset + r.failing.length &&
              offset + length > r.failing.offset) {
            --r.failing.count;
            failed = true;
          } else {
            r.log_write(zero ? 'Z' : 'W', offset, length, fua, buffer.data());
          }
        }
        if (failed) {
          error = 5;  // EIO
        } else {
          std::lock_guard lock(*s.disk_mutex);
          source from;
          if (!zero) from = {source::memory, -1, 0, std::make_shared<std::vector<char>>(buffer), 0};
          s.d->put(offset, length, from);
        }
      }
    } else if (type == cmd_flush) {
      if (s.rec && !s.control) {
        std::lock_guard lock(s.rec->mutex);
        s.rec->log("F");
      }
    } else {
      error = 22;
    }
    reply += u32(error);
    reply.append(reinterpret_cast<const char*>(&handle), 8);
    if (!write_exactly(fd, reply.data(), reply.size())) return;
    if (type == cmd_read && error == 0 && !write_exactly(fd, buffer.data(), length)) return;
  }
}

int listen_on(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) die("socket path too long: " + path);
  strcpy(address.sun_path, path.c_str());
  unlink(path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4) != 0) {
    die("cannot listen on " + path + ": " + strerror(errno));
  }
  return fd;
}

// Serves each disk to one connection; returns when all have ended.
void serve_all(std::vector<std::pair<std::string, served>> disks) {
  std::vector<int> listeners;
  for (auto& [path, s] : disks) listeners.push_back(listen_on(path));
  printf("vm-nbd: serving %zu disks\n", disks.size());
  fflush(stdout);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < disks.size(); ++i) {
    threads.emplace_back([fd = listeners[i], s = disks[i].second] {
      int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      close(fd);
      if (connection < 0) return;
      serve_connection(connection, s);
      close(connection);
    });
  }
  for (std::thread& t : threads) t.join();
  for (auto& [path, s] : disks) unlink(path.c_str());
}

disk_spec parse_disk(const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos) die("bad disk: " + text + " (SOCKET=BASE...)");
  disk_spec spec = parse_state(text.substr(eq + 1));
  spec.socket = text.substr(0, eq);
  return spec;
}

int main_serve(int argc, char** argv, bool record) {
  std::string journal, control;
  std::vector<disk_spec> specs;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--journal" && i + 1 < argc) journal = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else specs.push_back(parse_disk(a));
  }
  if (specs.empty() || (record && (journal.empty() || control.empty() || specs.size() != 1))) {
    die("usage: vm-nbd record --journal J --control SOCKET SOCKET=BASE... | serve SOCKET=BASE...");
  }
  static std::mutex disk_mutex;
  std::vector<std::pair<std::string, served>> disks;
  std::shared_ptr<recorder> rec;
  if (record) {
    rec = std::make_shared<recorder>();
    rec->journal = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (rec->journal < 0) die("cannot write " + journal);
  }
  for (const disk_spec& spec : specs) {
    disks.push_back({spec.socket, served{open_disk(spec), false, rec, &disk_mutex}});
  }
  if (record) {
    auto d = std::make_shared<disk>();
    d->base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    d->size = 1 << 20;
    disks.push_back({control, served{d, true, rec, &disk_mutex}});
  }
  serve_all(std::move(disks));
  return 0;
}

int main_image(int argc, char** argv) {
  std::string output;
  std::vector<std::string> rest;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--output" && i + 1 < argc) output = argv[++i];
    else rest.push_back(a);
  }
  if (output.empty() || rest.size() != 1) die("usage: vm-nbd image --output FILE BASE@JOURNAL:POINT");
  std::shared_ptr<disk> d = open_disk(parse_state(rest[0]));
  int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || ftruncate(out, static_cast<off_t>(d->size)) != 0) die("cannot write " + output);
  std::vector<char> buffer(size_t{1} << 20);
  for (uint64_t at = 0; at < d->size; at += buffer.size()) {
    uint64_t count = std::min<uint64_t>(buffer.size(), d->size - at);
    if (!d->read(at, buffer.data(), count)) die("cannot read the disk");
    if (all_zero(buffer.data(), count)) continue;  // stays a hole
    if (pwrite(out, buffer.data(), count, static_cast<off_t>(at)) != static_cast<ssize_t>(count)) {
      die("cannot write " + output);
    }
  }
  return close(out) == 0 ? 0 : 2;
}

// What a cut leaves, named so that equal disks get equal names: "pN" for
// the first N writes of the journal (with nothing after them), "pNuM" for
// the first N writes and, after those, every FUA write among the first M
// FUA writes of the journal (a FUA write is on the disk once it is done).
std::string state_name(const journal_reader& j, size_t cut, keep k) {
  size_t last_flush = 0;
  for (size_t i = 0; i < cut; ++i) {
    if (j.events[i].type == 'F') last_flush = i;
  }
  size_t writes = 0, prefix = 0, fua = 0, later = 0;
  bool whole = true;  // every write so far survives
  for (size_t i = 0; i < cut; ++i) {
    const event& e = j.events[i];
    if (e.type != 'W' && e.type != 'Z') continue;
    ++writes;
    if (e.fua) ++fua;
    bool kept = survives(j, i, cut, last_flush, k);
    if (whole && kept) prefix = writes;
    if (!kept) whole = false;
    if (!whole && kept) ++later;
  }
  if (later == 0) return "p" + std::to_string(prefix);
  // After the prefix only FUA writes survive (with none), all of those up
  // to the cut; with some, the hash decides, and the cut itself names it.
  if (k == keep::some) return "p" + std::to_string(prefix) + "s" + std::to_string(cut);
  return "p" + std::to_string(prefix) + "u" + std::to_string(fua);
}

// One line for each cut, "K NONE ALL NAME" and "K~ NONE ALL NAME": the
// disk it leaves (state_name) when the writes still in the cache are all
// dropped, and when they all reach the disk; the last line is "end".
int main_points(int argc, char** argv) {
  if (argc != 3) die("usage: vm-nbd points JOURNAL");
  journal_reader j = read_journal(argv[2]);
  std::vector<size_t> points = points_of(j);
  auto describe = [&](const std::string& spec, const std::string& name) {
    size_t cut = point_index(j, spec);
    printf("%s %s %s %s\n", spec.c_str(), state_name(j, cut, keep::none).c_str(),
           state_name(j, cut, keep::all).c_str(), name.c_str());
  };
  for (size_t k = 1; k <= points.size(); ++k) {
    const std::string& name = j.events[points[k - 1]].name;
    describe(std::to_string(k), name);
    describe(std::to_string(k) + "~", name);
  }
  describe("end", "end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "record") return main_serve(argc, argv, true);
  if (command == "serve") return main_serve(argc, argv, false);
  if (command == "image") return main_image(argc, argv);
  if (command == "points") return main_points(argc, argv);
  die("usage: vm-nbd record|serve|image|points ...");
}
