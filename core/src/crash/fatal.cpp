/*
 * Writes a text report from inside a fatal signal handler and parses such reports back. install
 * copies all the handler needs into g_state and registers on_signal, because a handler may neither
 * allocate nor take a lock. on_signal lets one thread through, which collects its stack, writes
 * the file with raw system calls and hands the signal to the default action. read_pending accepts
 * just the line format that write_report produces, so the two must change together.
 */
#include "crash/fatal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <time.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "crash/crash.hpp"
#include "util/read_file.hpp"

namespace quelt::crash::fatal {
namespace {

// ---- State the handler reads: plain buffers filled before it can run ----

constexpr std::size_t kMaxFrames = 128;
constexpr std::size_t kMaxUser = 256;
constexpr std::size_t kMaxDir = 3072;
constexpr std::size_t kMaxRelease = 128;
constexpr std::size_t kSignalCount = std::size(kSignals);

// Shared between ordinary code and the handler. The texts carry no final NUL, so each is used with
// its length. The large arrays sit here to spare the signal stack.
struct HandlerState {
  char dir[kMaxDir];
  std::size_t dir_len;
  char release[kMaxRelease];
  std::size_t release_len;
  std::atomic<bool> crash_test;
  // Two slots so that set_user never writes the one the handler may be reading.
  char users[2][kMaxUser];
  std::size_t user_lens[2];
  std::atomic<int> user_slot;  // -1: no user
  // True while the handlers are registered; on_signal writes no report otherwise.
  std::atomic<bool> armed;
  // Set once std::terminate has dealt with the failure, so that the abort after it is not reported
  // again.
  std::atomic<bool> reported;
  // Claimed by the first thread to enter the handler, which then has pcs and copy_buffer to
  // itself.
  std::atomic<bool> entered;
  std::uintptr_t pcs[kMaxFrames];
  std::size_t pc_count;
  char copy_buffer[8192];
};

constinit HandlerState g_state{};
constinit std::mutex g_install_mutex;  // install, uninstall and set_user; never taken by the handler
// Same order as kSignals: uninstall puts entry i back for kSignals[i].
constinit std::array<struct sigaction, kSignalCount> g_previous{};
constinit stack_t g_previous_stack{};
// Allocated by the first install and kept after uninstall, so a later install reuses it.
constinit std::unique_ptr<char[]> g_alt_stack;
constinit std::size_t g_alt_stack_size = 0;

// ---- Async-signal-safe output ----

class Writer {
 public:
  explicit Writer(int fd) : m_fd(fd) {}
  ~Writer() { flush(); }

  // Copies in pieces of at most the free room, so text longer than the buffer is fine. A failed
  // flush empties the buffer too, which keeps this loop moving on a full disk.
  void put(const char* data, std::size_t size) {
    while (size > 0) {
      if (m_len == sizeof m_buffer) flush();
      std::size_t n = std::min(size, sizeof m_buffer - m_len);
      std::memcpy(m_buffer + m_len, data, n);
      m_len += n;
      data += n;
      size -= n;
    }
  }
  void put(std::string_view text) { put(text.data(), text.size()); }
  void put_char(char c) { put(&c, 1); }
  void put_dec(long long value) {
    char digits[24];
    std::size_t n = 0;
    // Negated as unsigned, because negating the lowest long long would overflow. Digits come out
    // last first and are then written backwards.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) put_char('-');
    while (n > 0) put_char(digits[--n]);
  }
  // Lowercase without "0x" or leading zeros, the form read_pending parses in base 16. Sixteen
  // digits hold all 64 bits.
  void put_hex(std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    char digits[16];
    std::size_t n = 0;
    do {
      digits[n++] = kHex[value & 0xf];
      value >>= 4;
    } while (value > 0);
    while (n > 0) put_char(digits[--n]);
  }
  void flush() {
    std::size_t done = 0;
    while (done < m_len) {
      ssize_t n = ::write(m_fd, m_buffer + done, m_len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Never cleared, so one check at the end of the report covers every earlier write.
        m_failed = true;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    m_len = 0;
  }
  bool failed() const { return m_failed; }

 private:
  int m_fd;
  char m_buffer[1024];
  std::size_t m_len = 0;
  bool m_failed = false;
};

struct Unwind {
  std::size_t count;
};

// Called by the unwinder once per frame, innermost first. Stops at a null address or when pcs is
// full, so deeper callers are cut off.
_Unwind_Reason_Code collect_pc(_Unwind_Context* context, void* data) {
  auto* unwind = static_cast<Unwind*>(data);
  if (unwind->count >= kMaxFrames) return _URC_END_OF_STACK;
  auto pc = static_cast<std::uintptr_t>(_Unwind_GetIP(context));
  if (pc == 0) return _URC_END_OF_STACK;
  g_state.pcs[unwind->count++] = pc;
  return _URC_NO_REASON;
}

// The failing instruction first, then its callers: the unwinder's frames above the signal frame
// (the handler's own and the kernel's trampoline) are left out.
void take_stack(void* context) {
  std::uintptr_t failing = 0;
  if (context != nullptr) {
    failing = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  }
  Unwind unwind{0};
  _Unwind_Backtrace(collect_pc, &unwind);
  std::size_t count = unwind.count;
  std::uintptr_t* pcs = g_state.pcs;
  // With pcs holding handler, trampoline, F, G and F the failing address, found is at index 2:
  // count becomes 5 - 2 = 3 - 1 = 2 and F, G move to the front.
  std::uintptr_t* found = failing != 0 ? std::find(pcs, pcs + count, failing) : pcs + count;
  if (found != pcs + count) {
    count = static_cast<std::size_t>(pcs + count - found);
    std::memmove(pcs, found, count * sizeof(std::uintptr_t));
  } else if (failing != 0) {
    // The unwinder did not step through the signal frame: the failing instruction goes in front.
    count = std::min(count, kMaxFrames - 1);
    // The ranges overlap, hence memmove. A full array has given up its outermost frame just above,
    // so the shift stays within 128 entries.
    std::memmove(pcs + 1, pcs, count * sizeof(std::uintptr_t));
    pcs[0] = failing;
    ++count;
  }
  g_state.pc_count = count;
}

// Fills all 32 places with lowercase hexadecimal digits and adds no NUL: byte 0xa7 becomes "a7".
// read_pending refuses any other form.
void random_id(char (&id)[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[16] = {};
  // Non-blocking, so that a crash while the system has no entropy yet does not hang the process.
  long got = ::syscall(SYS_getrandom, bytes, sizeof bytes, 0x0001 /* GRND_NONBLOCK */);
  if (got != static_cast<long>(sizeof bytes)) {
    // No entropy at hand: time and process make it unique enough for a file name and a report id.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::uint64_t mix = static_cast<std::uint64_t>(now.tv_nsec) ^
                        (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                        (static_cast<std::uint64_t>(::getpid()) << 44);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      // One step of a linear congruential generator per byte. The top byte is taken because the
      // low bits of such a generator vary least.
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      bytes[i] = static_cast<unsigned char>(mix >> 56);
    }
  }
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0xf];
  }
}

// Writes the report; false when nothing usable could be written.
bool write_report(int signal, const siginfo_t* info, void* context, const char (&id)[32]) {
  take_stack(context);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  // "<dir>/<time>-<pid>-<id>.crash", first under ".tmp" so that a half-written report is never read.
  char path[kMaxDir + 96];
  // Both helpers below stop one byte short of the end of path, which leaves room for the NUL.
  // install keeps dir under kMaxDir, so the 96 extra bytes are there for the file name.
  std::size_t len = 0;
  auto append = [&](std::string_view text) {
    std::size_t n = std::min(text.size(), sizeof path - 1 - len);
    std::memcpy(path + len, text.data(), n);
    len += n;
  };
  auto append_dec = [&](unsigned long long value) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n > 0 && len < sizeof path - 1) path[len++] = digits[--n];
  };
  append(std::string_view(g_state.dir, g_state.dir_len));
  append("/");
  append_dec(static_cast<unsigned long long>(now.tv_sec));
  append("-");
  append_dec(static_cast<unsigned long long>(::getpid()));
  append("-");
  append(std::string_view(id, 32));
  append(kPendingSuffix);
  // Marks where the name ends without ".tmp"; the final path is copied up to here.
  std::size_t final_len = len;
  append(".tmp");
  path[len] = '\0';

  // O_EXCL and O_NOFOLLOW make an existing file or link of that name an error instead of a target.
  // Mode 0600 keeps the user id and memory map readable by the owner only.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = true;
  {
    // Lives in its own block because its destructor flushes, which must happen before the
    // descriptor is closed.
    Writer out(fd);
    out.put("quelt-crash 1\nevent_id ");
    out.put(id, 32);
    out.put("\ntime ");
    out.put_dec(now.tv_sec);
    out.put("\nsignal ");
    out.put_dec(signal);
    out.put("\ncode ");
    out.put_dec(info != nullptr ? info->si_code : 0);
    out.put("\nrelease ");
    out.put(g_state.release, g_state.release_len);
    out.put_char('\n');
    // Read once, so that the text and its length come from the same slot even if set_user switches
    // slots meanwhile.
    int slot = g_state.user_slot.load();
    if (slot == 0 || slot == 1) {
      out.put("user ");
      out.put(g_state.users[slot], g_state.user_lens[slot]);
      out.put_char('\n');
    }
    for (std::size_t i = 0; i < g_state.pc_count; ++i) {
      out.put("pc ");
      out.put_hex(g_state.pcs[i]);
      out.put_char('\n');
    }
    out.put("maps\n");
    out.flush();
    // The addresses mean something only together with this process's memory map, since modules may
    // be loaded elsewhere in the next run. Without it the report is still completed.
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps >= 0) {
      for (;;) {
        ssize_t n = ::read(maps, g_state.copy_buffer, sizeof g_state.copy_buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.put(g_state.copy_buffer, static_cast<std::size_t>(n));
      }
      ::close(maps);
    }
    // Must stay the last line: read_pending takes its absence as a sign of a truncated report.
    out.put("end\n");
    out.flush();
    ok = !out.failed();
  }
  ::close(fd);
  char final_path[sizeof path];
  std::memcpy(final_path, path, final_len);
  final_path[final_len] = '\0';
  // The rename makes the complete report appear under its final name in one step. On failure the
  // temporary file goes, so nothing half-written stays behind.
  if (!ok || ::rename(path, final_path) != 0) {
    ::unlink(path);
    return false;
  }
  return true;
}

// Prints the id in groups of 8, 4, 4, 4 and 12 digits. When have_id is false the id may be
// uninitialised and is not read.
void write_crash_test_line(const char (&id)[32], bool have_id) {
  Writer out(STDERR_FILENO);
  out.put("crash-test: événement ");
  if (!have_id) {
    out.put("00000000-0000-0000-0000-000000000000");
  } else {
    out.put(id, 8);
    out.put_char('-');
    out.put(id + 8, 4);
    out.put_char('-');
    out.put(id + 12, 4);
    out.put_char('-');
    out.put(id + 16, 4);
    out.put_char('-');
    out.put(id + 20, 12);
  }
  out.put_char('\n');
}

void on_signal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  if (g_state.entered.exchange(true)) {
    // Another thread is writing its report and will end the process.
    for (;;) ::pause();
  }
  if (!g_state.reported.load()) {
    char id[32];
    bool written = false;
    // Consent is read at the moment of the crash. Without it, or if writing fails, written stays
    // false and the crash test line shows zeros.
    if (g_state.armed.load() && ENABLED.load()) {
      random_id(id);
      written = write_report(signal, info, context, id);
    }
    if (g_state.crash_test.load()) write_crash_test_line(id, written);
  }
  // The default action ends the process: at once for a signal sent to it, and when the failing
  // instruction runs again for a fault.
  struct sigaction default_action {};
  // The signal is blocked while its own handler runs, so the one raised below stays pending and
  // takes effect when the handler returns.
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
  errno = saved_errno;
}

// The value after "name ": for the name "signal", "signal 11" gives "11", and "signal " gives an
// empty value. A line lacking the space does not match.
std::optional<std::string_view> field(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != ' ') return std::nullopt;
  return line.substr(name.size() + 1);
}

template <class T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  // The whole text must be one number in range: "11x" fails, while "-6" passes for a signed type,
  // as signal codes can be negative.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

bool is_hex_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

error::Error unreadable() {
  return error::IoError::of_kind(error::IoKind::InvalidData, "unreadable crash report");
}

}  // namespace

Result<void> install(const std::filesystem::path& pending_dir, std::string_view release, bool crash_test) {
  std::lock_guard lock(g_install_mutex);
  std::error_code ec;
  // An error here is ignored because the mkdir below then fails and reports it.
  std::filesystem::create_directories(pending_dir.parent_path(), ec);
  if (::mkdir(pending_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(error::IoError::from_errno(errno, "crash: pending folder"));
  }
  const std::string& dir = pending_dir.native();
  // Checked before anything is copied, so a refusal leaves the handler's earlier settings intact.
  if (dir.size() >= kMaxDir || release.size() >= kMaxRelease) {
    return std::unexpected(error::Error::invalid_input("dossier des rapports trop long"));
  }
  std::memcpy(g_state.dir, dir.data(), dir.size());
  g_state.dir_len = dir.size();
  std::memcpy(g_state.release, release.data(), release.size());
  g_state.release_len = release.size();
  g_state.crash_test.store(crash_test);
  // Cleared so that a client started after an earlier one can report again.
  g_state.reported.store(false);
  g_state.entered.store(false);
  if (g_state.armed.load()) return {};  // installed already: the new settings apply

  // Loads the unwinder now: its first use may allocate, which the handler must not.
  (void)current_pcs(0, 4);

  if (!g_alt_stack) {
    // A separate stack lets the handler run after a stack overflow, when the normal stack has no
    // room. sigaltstack applies to the calling thread alone.
    g_alt_stack_size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(::sysconf(_SC_SIGSTKSZ)));
    g_alt_stack = std::make_unique<char[]>(g_alt_stack_size);
  }
  stack_t alt{};
  alt.ss_sp = g_alt_stack.get();
  alt.ss_size = g_alt_stack_size;
  ::sigaltstack(&alt, &g_previous_stack);

  struct sigaction action {};
  action.sa_sigaction = on_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Blocks the other fatal signals during the handler. A fault inside it is then not delivered to
  // on_signal again; the kernel ends the process.
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
  // Comes last: a signal arriving before this line ends the process without a report.
  g_state.armed.store(true);
  return {};
}

void uninstall() {
  std::lock_guard lock(g_install_mutex);
  // Does nothing unless installed, since g_previous would hold no saved actions. Disarming first
  // means a signal during the restoration writes no report.
  if (!g_state.armed.exchange(false)) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  stack_t current{};
  // The caller may be on another thread than install was, so the old stack is put back only where
  // ours is in use.
  if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == g_alt_stack.get()) {
    ::sigaltstack(&g_previous_stack, nullptr);
  }
}

void set_user(std::optional<std::string_view> account_id) {
  std::lock_guard lock(g_install_mutex);
  // An id that does not fit is treated as no user instead of being cut, as a shortened id could
  // name someone else.
  if (!account_id || account_id->empty() || account_id->size() > kMaxUser) {
    g_state.user_slot.store(-1);
    return;
  }
  // Takes the slot not in use: 0 leads to 1, while 1 and -1 lead to 0. The slot is published only
  // after text and length are in place.
  int slot = g_state.user_slot.load() == 0 ? 1 : 0;
  std::memcpy(g_state.users[slot], account_id->data(), account_id->size());
  g_state.user_lens[slot] = account_id->size();
  g_state.user_slot.store(slot);
}

void mark_reported() {
  g_state.reported.store(true);
}

Result<Pending> read_pending(const std::filesystem::path& file) {
  auto text = util::read_file(file, 16 * 1024 * 1024);
  if (!text) return std::unexpected(text.error());
  std::string_view rest = *text;
  // Takes one line off the front of rest. Text without a final newline counts as no line, so a
  // report cut in mid-line is refused.
  auto next_line = [&rest]() -> std::optional<std::string_view> {
    auto newline = rest.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    return line;
  };
  if (next_line() != std::optional<std::string_view>("quelt-crash 1")) return std::unexpected(unreadable());

  Pending pending;
  std::vector<std::uintptr_t> pcs;
  bool have_id = false, have_time = false, have_signal = false;
  for (;;) {
    auto line = next_line();
    if (!line) return std::unexpected(unreadable());
    if (*line == "maps") break;
    if (auto v = field(*line, "event_id")) {
      if (!is_hex_id(*v)) return std::unexpected(unreadable());
      pending.event_id = std::string(*v);
      have_id = true;
    } else if (auto v = field(*line, "time")) {
      // A bad number only leaves the flag false here; the check after the loop refuses the report.
      have_time = parse_number(*v, pending.time);
    } else if (auto v = field(*line, "signal")) {
      have_signal = parse_number(*v, pending.signal);
    } else if (auto v = field(*line, "code")) {
      if (!parse_number(*v, pending.code)) return std::unexpected(unreadable());
    } else if (auto v = field(*line, "release")) {
      pending.release = std::string(*v);
    } else if (auto v = field(*line, "user")) {
      pending.user = std::string(*v);
    } else if (auto v = field(*line, "pc")) {
      std::uintptr_t pc = 0;
      if (!parse_number(*v, pc, 16)) return std::unexpected(unreadable());
      pcs.push_back(pc);
    } else {
      // Unknown lines are refused, so a new field in write_report needs its own branch here.
      return std::unexpected(unreadable());
    }
  }
  // A report cut short (the disk filled up) lacks its last line.
  if (!rest.ends_with("end\n")) return std::unexpected(unreadable());
  // Removes "end\n", leaving just the memory map for locate_in_maps.
  rest.remove_suffix(4);
  if (!have_id || !have_time || !have_signal) return std::unexpected(unreadable());
  pending.frames = locate_in_maps(pcs, rest);
  return pending;
}

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      // Reached for a number outside the five above, which a report read from disk may contain.
      return "SIGNAL";
  }
}

std::string_view signal_description(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGBUS:
      return "Bus error";
    case SIGILL:
      return "Illegal instruction";
    case SIGFPE:
      return "Floating-point exception";
    case SIGABRT:
      return "Aborted";
    default:
      return "Fatal signal";
  }
}

}  // namespace quelt::crash::fatal
