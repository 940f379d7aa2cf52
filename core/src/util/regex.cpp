#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include "util/utf8.hpp"

namespace quelt::util {
namespace {

// Grown on demand up to this size: deep but finite backtracking in machine code.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

// The per-thread half of the scratch space: a match context that carries the limits and the stack
// of the machine code. Each thread owns one, so shared patterns never share mutable state.
class ThreadContext {
 public:
  ThreadContext()
      : m_context(pcre2_match_context_create(nullptr)),
        m_stack(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (m_context != nullptr && m_stack != nullptr) pcre2_jit_stack_assign(m_context, nullptr, m_stack);
  }
  ~ThreadContext() {
    pcre2_match_context_free(m_context);
    pcre2_jit_stack_free(m_stack);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  // Null when the allocation failed at thread start.
  pcre2_match_context* with_limits(const MatchOptions& options) {
    if (m_context == nullptr || m_stack == nullptr) return nullptr;
    pcre2_set_match_limit(m_context, options.match_limit);
    pcre2_set_depth_limit(m_context, options.depth_limit);
    pcre2_set_heap_limit(m_context, options.heap_limit_kib);
    return m_context;
  }

 private:
  pcre2_match_context* m_context;
  pcre2_jit_stack* m_stack;
};

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

error::Error engine_error(int code) {
  switch (code) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return error::Error::invalid_input("expression régulière : limite de recherche atteinte");
    default:
      return error::Error::invalid_input(fmt::format("expression régulière : échec du moteur ({})", code));
  }
}

// One search from `start`. The subject has been checked as UTF-8 once by the caller, so the engine
// does not check it again at every step of a global replacement.
Result<bool> search(const pcre2_code* code, std::string_view subject, std::size_t start,
                    pcre2_match_data* data, const MatchOptions& options) {
  thread_local ThreadContext thread_context;
  pcre2_match_context* context = thread_context.with_limits(options);
  if (context == nullptr) return std::unexpected(engine_error(PCRE2_ERROR_NOMEMORY));
  std::uint32_t flags = PCRE2_NO_UTF_CHECK;
  if (!options.use_jit) flags |= PCRE2_NO_JIT;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, flags, data,
                       context);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return std::unexpected(engine_error(rc));
  // rc == 0 means the offsets did not fit, which cannot happen with data sized from the pattern.
  if (rc == 0) return std::unexpected(engine_error(rc));
  return true;
}

Result<MatchData> match_data_for(const pcre2_code* code, std::string_view subject) {
  if (!is_valid_utf8(subject)) {
    return std::unexpected(error::Error::invalid_input("expression régulière : texte UTF-8 invalide"));
  }
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  if (!data) return std::unexpected(engine_error(PCRE2_ERROR_NOMEMORY));
  return data;
}

void copy_offsets(pcre2_match_data* data, std::vector<std::size_t>& offsets) {
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  std::uint32_t pairs = pcre2_get_ovector_count(data);
  offsets.assign(ovector, ovector + 2 * pairs);
}

std::size_t next_char(std::string_view subject, std::size_t at) {
  ++at;
  while (at < subject.size() && (static_cast<unsigned char>(subject[at]) & 0xc0) == 0x80) ++at;
  return at;
}

}  // namespace

bool Match::has(std::size_t group) const {
  return 2 * group + 1 < m_offsets.size() && m_offsets[2 * group] != PCRE2_UNSET;
}

std::string_view Match::group(std::size_t group) const {
  if (!has(group)) return {};
  return m_subject.substr(m_offsets[2 * group], m_offsets[2 * group + 1] - m_offsets[2 * group]);
}

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const {
  pcre2_code_free(code);
}

Result<Regex> Regex::compile(std::string_view pattern) {
  int code_error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code_error, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR reason[256];
    int length = pcre2_get_error_message(code_error, reason, sizeof reason);
    std::string_view text = length > 0 ? std::string_view(reinterpret_cast<const char*>(reason), length)
                                       : std::string_view("unknown error");
    return std::unexpected(
        error::Error::invalid_input(fmt::format("motif invalide à l'octet {} : {}", error_offset, text)));
  }
  std::unique_ptr<pcre2_real_code_8, CodeFree> owned(code);
  // Without machine code (no JIT in this build, or executable memory refused) the interpreter runs.
  bool jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(owned), jit);
}

Result<bool> Regex::is_match(std::string_view subject, const MatchOptions& options) const {
  auto data = TRY(match_data_for(m_code.get(), subject));
  return search(m_code.get(), subject, 0, data.get(), options);
}

Result<std::optional<Match>> Regex::find(std::string_view subject, std::size_t start,
                                         const MatchOptions& options) const {
  if (start > subject.size()) return std::optional<Match>();
  auto data = TRY(match_data_for(m_code.get(), subject));
  bool found = TRY(search(m_code.get(), subject, start, data.get(), options));
  if (!found) return std::optional<Match>();
  Match match;
  match.m_subject = subject;
  copy_offsets(data.get(), match.m_offsets);
  return match;
}

Result<std::string> Regex::replace_all(std::string_view subject, const Replacer& replacer,
                                       const MatchOptions& options) const {
  auto data = TRY(match_data_for(m_code.get(), subject));
  std::string out;
  out.reserve(subject.size());
  Match match;
  match.m_subject = subject;
  std::size_t copied = 0;  // everything before this offset is in `out`
  std::size_t start = 0;
  while (start <= subject.size()) {
    bool found = TRY(search(m_code.get(), subject, start, data.get(), options));
    if (!found) break;
    copy_offsets(data.get(), match.m_offsets);
    out.append(subject.substr(copied, match.begin() - copied));
    replacer(match, out);
    copied = match.end();
    start = match.end() > match.begin() ? match.end() : next_char(subject, match.end());
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace quelt::util
