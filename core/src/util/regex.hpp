// Regular expressions: PCRE2 behind one small wrapper. A pattern is compiled once, with UTF-8,
// Unicode classes and word boundaries, and "$" only at the very end of the subject; it is also
// compiled to machine code when the platform allows. A compiled pattern is shared read-only by all
// threads: each search brings its own scratch space and runs under limits, so hostile text cannot
// make it run away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

struct pcre2_real_code_8;

namespace quelt::util {

// Bounds on one search. Reaching one is an error, never a silent "no match".
struct MatchOptions {
  // Backtracking steps of one search (the engine's match limit; the compiled code counts them too).
  std::uint32_t match_limit = 10'000'000;
  // Nesting of backtracking frames; only the interpreter has them.
  std::uint32_t depth_limit = 100'000;
  // Memory for the interpreter's backtracking frames, in KiB.
  std::uint32_t heap_limit_kib = 64 * 1024;
  // False runs the interpreter even when machine code exists (tests of the fallback use it).
  bool use_jit = true;
};

// One match: its place in the subject and its capture groups. Group 0 is the whole match.
class Match {
 public:
  std::size_t begin() const { return m_offsets[0]; }
  std::size_t end() const { return m_offsets[1]; }
  std::string_view text() const { return group(0); }
  std::size_t group_count() const { return m_offsets.size() / 2; }
  // Whether the group took part in the match.
  bool has(std::size_t group) const;
  // The group's text; empty when it did not take part.
  std::string_view group(std::size_t group) const;

 private:
  friend class Regex;
  std::string_view m_subject;
  std::vector<std::size_t> m_offsets;
};

class Regex {
 public:
  // Appends the replacement of one match to the output.
  using Replacer = std::function<void(const Match&, std::string& out)>;

  // A pattern that does not compile gives an InvalidInput error naming the position and the reason.
  static Result<Regex> compile(std::string_view pattern);

  // Whether the pattern was compiled to machine code; when not, the interpreter runs every search.
  bool is_jit() const { return m_jit; }

  // The subject of every search must be valid UTF-8 (an InvalidInput error otherwise); a limit
  // reached or any other engine failure is an InvalidInput error too.
  Result<bool> is_match(std::string_view subject, const MatchOptions& options = {}) const;
  Result<std::optional<Match>> find(std::string_view subject, std::size_t start = 0,
                                    const MatchOptions& options = {}) const;
  // Every non-overlapping match, left to right, replaced by what `replacer` appends; the text
  // between matches is copied. After an empty match the search moves on by one character.
  Result<std::string> replace_all(std::string_view subject, const Replacer& replacer,
                                  const MatchOptions& options = {}) const;

 private:
  struct CodeFree {
    void operator()(pcre2_real_code_8* code) const;
  };
  Regex(std::unique_ptr<pcre2_real_code_8, CodeFree> code, bool jit) : m_code(std::move(code)), m_jit(jit) {}

  std::unique_ptr<pcre2_real_code_8, CodeFree> m_code;
  bool m_jit;
};

}  // namespace quelt::util
