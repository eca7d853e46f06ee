// What happens to a message between its fetch from host 1 and its append to
// host 2: skip patterns, substitution rules, filter commands, line wrapping.
#include "engine/sync/transform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/cli/logging.hpp"
#include "engine/cli/regex.hpp"
#include "engine/cli/strfmt.hpp"
#include "engine/cli/text.hpp"
#include "engine/sync/tidewell.hpp"

extern char** environ;

namespace tidewell {

namespace {

// ---------------------------------------------------------------- filters

// Secrets the engine may hold in its environment; a filter has no use for them.
bool secret_env(const char* entry) {
  static const char* const names[] = {"TIDEWELL_PASSWORD1=", "TIDEWELL_PASSWORD2="};
  for (const char* n : names)
    if (std::strncmp(entry, n, std::strlen(n)) == 0) return true;
  return false;
}

void ignore_sigpipe() {
  // A filter that exits without reading its input must cost us an EPIPE,
  // not the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor moved above 2, so a dup2 onto 0/1/2 in the child never
// meets itself (dup2 onto the same number would keep close-on-exec).
int above_std(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_std(fds[0]);
  fds[1] = above_std(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

std::string seconds_text(double s) { return strfmt("%g", s); }

}  // namespace

FilterRun run_filter_command(const std::string& command, std::string_view input, const FilterLimits& limits) {
  ignore_sigpipe();
  FilterRun run;

  int in_fds[2] = {-1, -1};
  int out_fds[2] = {-1, -1};
  if (!make_pipe(in_fds) || !make_pipe(out_fds)) {
    int err = errno;
    close_fd(in_fds[0]);
    close_fd(in_fds[1]);
    run.outcome = FilterRun::Outcome::not_started;
    run.error = std::string("cannot create a pipe: ") + std::strerror(err);
    return run;
  }

  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!secret_env(*e)) envp.push_back(*e);
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a time-out can end everything the command started;
  // default signal handling, since SIGPIPE is ignored here and an ignored
  // disposition would survive exec.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(in_fds[0]);
  close_fd(out_fds[1]);
  int in = in_fds[1];
  int out = out_fds[0];
  if (rc != 0) {
    close_fd(in);
    close_fd(out);
    run.outcome = FilterRun::Outcome::not_started;
    run.error = std::string("cannot run /bin/sh: ") + std::strerror(rc);
    return run;
  }
  fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
  fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limits.timeout_seconds));
  std::size_t written = 0;
  if (input.empty()) close_fd(in);
  bool exited = false;
  int wstatus = 0;
  std::string failure;  // set when we gave up on the command
  bool timed_out = false;
  char buf[65536];

  while (out >= 0 || !exited) {
    if (!exited) {
      pid_t r = waitpid(pid, &wstatus, WNOHANG);
      if (r == pid) exited = true;
    }
    if (exited && out < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int in_slot = -1, out_slot = -1;
    if (in >= 0) {
      fds[n] = {in, POLLOUT, 0};
      in_slot = static_cast<int>(n++);
    }
    if (out >= 0) {
      fds[n] = {out, POLLIN, 0};
      out_slot = static_cast<int>(n++);
    }
    // Short slices: the child's end is noticed by waitpid, not by poll.
    int slice = static_cast<int>(std::min<long long>(left, 50));
    if (poll(n ? fds : nullptr, n, slice) < 0) {
      if (errno == EINTR) continue;
      failure = std::string("poll failed: ") + std::strerror(errno);
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents) {
      if (fds[in_slot].revents & POLLOUT) {
        std::size_t chunk = std::min<std::size_t>(input.size() - written, 65536);
        ssize_t w = ::write(in, input.data() + written, chunk);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) close_fd(in);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          close_fd(in);  // EPIPE: the command has stopped reading
        }
      } else {
        close_fd(in);  // POLLERR / POLLHUP: no reader any more
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents) {
      for (;;) {
        ssize_t r = ::read(out, buf, sizeof buf);
        if (r > 0) {
          run.output.append(buf, static_cast<std::size_t>(r));
          if (run.output.size() > limits.max_output) {
            failure = strfmt("output larger than %zu bytes", limits.max_output);
            break;
          }
          continue;
        }
        if (r == 0) close_fd(out);
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN) {
          failure = std::string("read failed: ") + std::strerror(errno);
        }
        break;
      }
      if (!failure.empty()) break;
    }
  }

  close_fd(in);
  close_fd(out);
  if (timed_out || !failure.empty()) {
    // The whole group, and the child itself in case it left the group; only
    // the direct child is reaped: whatever escaped is not waited for.
    if (!exited) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    } else {
      kill(-pid, SIGKILL);
    }
    run.output.clear();
    run.outcome = timed_out ? FilterRun::Outcome::timed_out : FilterRun::Outcome::failed;
    run.error = timed_out ? "timed out after " + seconds_text(limits.timeout_seconds) + " seconds" : failure;
    return run;
  }
  run.outcome = FilterRun::Outcome::exited;
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) run.status = 128 + WTERMSIG(wstatus);
  return run;
}

// ---------------------------------------------------------------- wrapping

namespace {

// Invalid bytes travel through the wrapper as lone surrogates, which no
// valid UTF-8 decodes to, and turn back into the same bytes on the way out.
constexpr char32_t kRawByteBase = 0xDC00;

std::u32string decode_keep_raw(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_char_len(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 0) {
      out.push_back(kRawByteBase + b);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b : (b & (0xFFu >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    out.push_back(cp);
    i += len;
  }
  return out;
}

void encode_keep_raw(std::u32string_view s, std::string& out) {
  for (char32_t c : s) {
    if (c >= kRawByteBase + 0x80 && c <= kRawByteBase + 0xFF) {
      out.push_back(static_cast<char>(c - kRawByteBase));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// Length of the line boundary starting at byte i, 0 when none does: LF, CR,
// CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029.
std::size_t boundary_len(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  switch (at(i)) {
    case '\r': return at(i + 1) == '\n' ? 2 : 1;
    case '\n':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E: return 1;
    case 0xC2: return at(i + 1) == 0x85 ? 2 : 0;
    case 0xE2: return at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9) ? 3 : 0;
    default: return 0;
  }
}

bool is_letter(char32_t c) { return c == U'_' || (c < 0xD800 || c > 0xDFFF ? u_isalpha(static_cast<UChar32>(c)) : false); }

struct Span {
  std::size_t b, e;
  std::size_t size() const { return e - b; }
};

// Words and runs of blanks; a word is also cut after a hyphen that has two
// letters (or letter, hyphen, letter) before it and a letter pair (perhaps
// hyphenated) after it, as in "well-|known".
std::vector<Span> split_chunks(const std::u32string& t) {
  auto letter_at = [&](std::size_t k, std::size_t lo, std::size_t hi) { return k >= lo && k < hi && is_letter(t[k]); };
  std::vector<Span> chunks;
  for (std::size_t i = 0; i < t.size();) {
    std::size_t j = i;
    if (t[i] == U' ') {
      while (j < t.size() && t[j] == U' ') ++j;
      chunks.push_back({i, j});
      i = j;
      continue;
    }
    while (j < t.size() && t[j] != U' ') ++j;
    std::size_t start = i;
    for (std::size_t k = i + 1; k + 1 < j; ++k) {
      if (t[k] != U'-') continue;
      bool before = (k >= i + 2 && letter_at(k - 2, i, j) && letter_at(k - 1, i, j)) ||
                    (k >= i + 3 && letter_at(k - 3, i, j) && t[k - 2] == U'-' && letter_at(k - 1, i, j));
      bool after = letter_at(k + 1, i, j) &&
                   (letter_at(k + 2, i, j) || (k + 3 < j && t[k + 2] == U'-' && letter_at(k + 3, i, j)));
      if (before && after) {
        chunks.push_back({start, k + 1});
        start = k + 1;
      }
    }
    chunks.push_back({start, j});
    i = j;
  }
  return chunks;
}

bool blank_chunk(const std::u32string& t, Span s) {
  for (std::size_t k = s.b; k < s.e; ++k)
    if (t[k] != U' ') return false;
  return true;
}

// The greedy wrap of one line's content into pieces of at most `width`.
std::vector<std::u32string> wrap_content(std::u32string_view content, std::size_t width) {
  std::u32string t;
  std::size_t col = 0;
  for (char32_t c : content) {
    if (c == U'\t') {
      std::size_t pad = 8 - col % 8;
      t.append(pad, U' ');
      col += pad;
      continue;
    }
    bool ws = c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ';
    t.push_back(ws ? U' ' : c);
    ++col;
  }

  std::vector<Span> chunks = split_chunks(t);
  std::vector<std::u32string> pieces;
  std::size_t ci = 0;
  while (ci < chunks.size()) {
    std::vector<Span> cur;
    std::size_t cur_len = 0;
    if (!pieces.empty() && blank_chunk(t, chunks[ci])) ++ci;
    while (ci < chunks.size() && cur_len + chunks[ci].size() <= width) {
      cur_len += chunks[ci].size();
      cur.push_back(chunks[ci++]);
    }
    if (ci < chunks.size() && chunks[ci].size() > width) {
      // A word longer than any piece: fill the room left, preferably up to
      // a hyphen with something other than hyphens before it.
      Span& chunk = chunks[ci];
      std::size_t room = width - cur_len;
      std::size_t end = room;
      if (chunk.size() > room) {
        for (std::size_t h = room; h-- > 1;) {
          if (t[chunk.b + h] != U'-') continue;
          bool other = false;
          for (std::size_t k = chunk.b; k < chunk.b + h; ++k) other = other || t[k] != U'-';
          if (other) end = h + 1;
          break;
        }
      }
      cur.push_back({chunk.b, chunk.b + end});
      cur_len += end;
      chunk.b += end;
    }
    if (!cur.empty() && blank_chunk(t, cur.back())) cur.pop_back();
    if (!cur.empty()) pieces.emplace_back(t.substr(cur.front().b, cur.back().e - cur.front().b));
  }
  return pieces;
}

}  // namespace

std::optional<std::string> wrap_long_lines(std::string_view text, int64_t width) {
  if (width <= 0) return std::nullopt;
  const auto limit = static_cast<std::size_t>(width);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    std::size_t blen = 0;
    while (j < text.size() && (blen = boundary_len(text, j)) == 0) ++j;
    std::size_t line_end = j + blen;  // one past the boundary
    // The CR/LF run at the end is the line end; any other boundary stays
    // in the content.
    std::size_t content_end = line_end;
    while (content_end > i && (text[content_end - 1] == '\r' || text[content_end - 1] == '\n')) --content_end;
    std::string_view content = text.substr(i, content_end - i);
    if (utf8_length(content) <= limit) {
      out.append(text.substr(i, line_end - i));
    } else {
      std::vector<std::u32string> pieces = wrap_content(decode_keep_raw(content), limit);
      if (pieces.empty()) pieces.emplace_back();
      for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p) out.push_back('\n');
        encode_keep_raw(pieces[p], out);
      }
      out.append(text.substr(content_end, line_end - content_end));
    }
    i = line_end;
  }
  return out;
}

// ---------------------------------------------------------------- the steps

std::optional<std::string> Tidewell::_transform_message(const std::string& raw, const std::string& uid,
                                                        const std::string& folder) {
  auto has = [](const OptList& list) { return list && !list->empty(); };

  if (has(args.skipmess)) {
    std::string text = utf8_replace_invalid(raw);
    for (const auto& pattern : *args.skipmess) {
      std::optional<Regex> re = Regex::compile(pattern);
      if (!re) continue;
      if (re->found(text)) {
        pr("msg " + folder + "/" + uid + " skipped by --skipmess");
        ++nb_msg_skipped;
        return std::nullopt;
      }
    }
  }

  std::string msg = raw;

  // The rules work on the bytes as UTF-8 text; bytes that are not valid
  // UTF-8 match nothing and stay as they were.
  if (has(args.regexmess))
    for (const auto& rule : *args.regexmess) msg = _apply_regex(msg, rule);

  if (has(args.pipemess)) {
    for (const auto& command : *args.pipemess) {
      FilterRun run = run_filter_command(command, msg);
      if (run.outcome != FilterRun::Outcome::exited) {
        logger().error(strfmt("pipemess error %s: %s", command.c_str(), run.error.c_str()));
        return std::nullopt;
      }
      if (run.status != 0 || run.output.empty()) {
        logger().error(strfmt("pipemess command failed: %s", command.c_str()));
        return std::nullopt;
      }
      msg = std::move(run.output);
    }
  }

  if (args.maxlinelength && *args.maxlinelength != 0) {
    if (std::optional<std::string> wrapped = wrap_long_lines(msg, *args.maxlinelength)) msg = std::move(*wrapped);
  }
  return msg;
}

}  // namespace tidewell
