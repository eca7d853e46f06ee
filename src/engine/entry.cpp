#include "engine/entry.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "engine/run/constants.hpp"
#include "engine/run/logging.hpp"
#include "engine/run/text.hpp"
#include "engine/cli/option_parser.hpp"
#include "engine/cli/options.hpp"
#include "engine/sync/tidewell.hpp"

namespace tidewell {

namespace {

void write_out(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', f);
  std::fflush(f);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  OptionParser parser = build_parser();
  std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  ParseResult parsed = parser.parse(args);
  if (parsed.kind == ParseResult::Kind::Help) {
    write_out(stdout, parsed.text);
    return EX_OK;
  }
  if (parsed.kind == ParseResult::Kind::Error) {
    write_out(stderr, parsed.text);
    return 2;
  }
  SyncOptions& options = post_process_args(parsed.options);

  if (options.version) {
    write_out(stdout, std::string("tidewell ") + VERSION);
    return EX_OK;
  }
  if (options.releasecheck) write_out(stdout, "Release checking not implemented on this version");

  if (options.justconnect || options.justlogin || options.justfoldersizes) {
    if (!given(options.host1)) {
      logger().error("--host1 is required");
      return EX_USAGE;
    }
  } else if (!given(options.host1) || !given(options.host2)) {
    write_out(stdout, parser.format_help());
    return EX_USAGE;
  }

  try {
    Tidewell run(options, argv);
    return run_to_end(run);
  } catch (const RunExit& end) {
    return end.status;
  }
}

int run_to_end(Tidewell& run) {
  try {
    return run.run();
  } catch (const RunExit& end) {
    return end.status;
  } catch (...) {
    // Reported by the program's top level; a pid file left behind would
    // refuse the next run under --pidfilelocking.
    run.end_after_failure();
    throw;
  }
}

void hide_secret_arguments(int argc, char** argv) {
  if (argc < 2) return;
  std::vector<std::string> words(argv + 1, argv + argc);
  ParseResult parsed = build_parser().parse(words);
  for (std::size_t i = 0; i < parsed.resolved.size() && i + 1 < static_cast<std::size_t>(argc); ++i) {
    const ResolvedArg& r = parsed.resolved[i];
    if (!r.holds_secret()) continue;
    char* word = argv[i + 1];
    std::size_t len = std::strlen(word);
    std::size_t from = 0;
    if (r.role == ResolvedArg::Role::Joined) {
      const char* eq = std::strchr(word, '=');
      from = eq ? static_cast<std::size_t>(eq - word) + 1 : len;
    }
    // The same length, so the argument area keeps its layout.
    std::memset(word + from, 'x', len - from);
  }
}

int engine_startup(int argc, char** argv) {
  // A lost server or a closed reader of our output must give an error path,
  // not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Every local user can read our arguments (ps, /proc/PID/cmdline): the
  // secrets there are overwritten as soon as our own copy holds them.
  hide_secret_arguments(argc, argv);
  try {
    return main(args);
  } catch (const std::exception& e) {
    // The text may carry a server's words: shown as one line, like the log's.
    std::fprintf(stderr, "tidewell: internal failure: %s\n", escape_controls(e.what()).c_str());
    return EXIT_CATCH_ALL;
  } catch (...) {
    std::fprintf(stderr, "tidewell: internal failure: unknown exception\n");
    return EXIT_CATCH_ALL;
  }
}

}  // namespace tidewell
