// Arbitrary bytes as a batch file, through what Load Batch and a run do with
// it: load, the engine command and the token refresh command of every job,
// the retry limit, then Save Batch and Load Batch again, which must give back
// the very same jobs. Nothing may crash, hang or leak; a refused file is
// refused with BatchFileError and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "frontend/jobs/batch_file.hpp"
#include "frontend/jobs/command.hpp"
#include "frontend/jobs/data_dir.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/job_runs.hpp"

using namespace corvane;

namespace {

// Stops the run with the input saved, as any finding does.
void fail(const std::string& what) {
  std::cerr << "batch_file_fuzz: " << what << "\n";
  std::abort();
}

// A token file must stay in the tokens directory, whatever the job says.
void check_token_file(const std::string& path) {
  if (std::filesystem::path(path).parent_path() != TOKENS_DIR) fail("token file outside the tokens directory: " + path);
}

void drive_job(const SyncJob& job) {
  try {
    const Command cmd = _build_sync_cmd(job);
    if (cmd.size() < 13 || cmd[0] != engine_path()) fail("the command does not start with the engine");
    // Each side's credential pair stands at a fixed place: engine, --user1,
    // user, --host1, host, pair; --user2, user2, --host2, host2, pair. A word
    // elsewhere may be anything a job holds.
    for (std::size_t at : {5u, 11u}) {
      if (cmd[at].rfind("--oauthaccesstoken", 0) == 0) check_token_file(cmd[at + 1]);
    }
    echo_text(cmd);
  } catch (const SplitError&) {
  } catch (const TokenPathError&) {
  }
  // The refresh command of each side, as a 161 or 162 would build it.
  for (const char* side : {"", "2"}) {
    const std::string marker = job_text(job, std::string("oauth") + side);
    const std::string provider = provider_name(marker);
    if (provider.empty()) continue;
    try {
      const std::string user = job_text(job, std::string("user") + side);
      const std::string file = _token_file(marker, user);
      check_token_file(file);
      tokenmint_command(provider, user, file);
    } catch (const TokenPathError&) {
    }
  }
  retry_limit_of(job);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Paths are only built, never opened.
  DATA_DIR = "/nonexistent/corvane";
  TOKENS_DIR = DATA_DIR + "/tokens";
  LOG_DIR = DATA_DIR + "/LOG_tidewell";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Accounts list;
  try {
    list = load_accounts(bytes);
  } catch (const BatchFileError&) {
    return 0;
  }
  for (const auto& entry : list) drive_job(entry.second);

  std::string saved;
  try {
    saved = save_text(list);
  } catch (const std::exception& e) {
    fail(std::string("a loaded list cannot be saved: ") + e.what());
  }
  for (unsigned char c : saved) {
    if (c >= 0x80) fail("the saved file is not ASCII");
  }
  Accounts again;
  try {
    again = load_accounts(saved);
  } catch (const BatchFileError& e) {
    fail(std::string("a saved file is refused: ") + e.what());
  }
  if (!(again == list)) fail("the saved file loads back as other jobs");
  if (save_text(again) != saved) fail("saving the list loaded back writes other bytes");
  return 0;
}
