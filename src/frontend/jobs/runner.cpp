#include "frontend/jobs/runner.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "contract/environment.hpp"
#include "contract/eta.hpp"
#include "contract/files.hpp"
#include "frontend/jobs/job.hpp"
#include "frontend/jobs/line_splitter.hpp"
#include "frontend/jobs/seams.hpp"
#include "util/spawn.hpp"
#include "util/text.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

Ui* g_ui = nullptr;

const std::string DASHES(60, '-');

// One command's output lines; the end marker is nullopt, and the reader
// thread puts nothing after it. Shared only between that command's reader
// thread and the window thread. It holds at most QUEUE_MAX_LINES lines and
// QUEUE_MAX_BYTES: past that a put waits for the window to take some, so a
// child that writes faster than the pane takes its output waits on its pipe.
struct CommandQueue {
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::condition_variable room_cv;
  std::deque<std::optional<std::string>> lines;
  std::size_t bytes = 0;
  std::size_t peak_lines = 0;
  std::size_t peak_bytes = 0;
  bool ended = false;                  // the end marker has been put
  std::atomic<bool> released{false};   // the window has stopped the reader: no put waits any more

  // Puts a line once there is room for it; a line always fits into an empty
  // queue (it is a piece at most, a few times LINE_PIECE_BYTES once invalid
  // bytes and NULs are replaced). The end marker never waits: it is the last put.
  void put(std::optional<std::string> line) {
    const std::size_t size = line ? line->size() : 0;
    std::unique_lock<std::mutex> lock(mutex);
    room_cv.wait(lock, [&] {
      return !line || released || lines.empty() ||
             (lines.size() < QUEUE_MAX_LINES && bytes + size <= QUEUE_MAX_BYTES);
    });
    if (!line) ended = true;
    lines.push_back(std::move(line));
    bytes += size;
    if (ended) {
      ended_cv.notify_all();
      return;
    }
    // Only lines count: the end marker comes on top of the bound, and nothing is put after it.
    peak_lines = std::max(peak_lines, lines.size());
    peak_bytes = std::max(peak_bytes, bytes);
  }
  // Lets a put that waits for room go on at once; the reader is being stopped.
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    room_cv.notify_all();
  }
  // Returns once the end marker has been put.
  void wait_ended() {
    std::unique_lock<std::mutex> lock(mutex);
    ended_cv.wait(lock, [this] { return ended; });
  }
  // Takes entries from the front up to TICK_MAX_LINES, and until
  // TICK_MAX_BYTES are taken: one entry at least, when any is queued.
  std::vector<std::optional<std::string>> take() {
    std::vector<std::optional<std::string>> out;
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t taken = 0;
    while (!lines.empty() && out.size() < TICK_MAX_LINES && taken < TICK_MAX_BYTES) {
      const std::size_t size = lines.front() ? lines.front()->size() : 0;
      out.push_back(std::move(lines.front()));
      lines.pop_front();
      bytes -= size;
      taken += size;
    }
    if (!out.empty()) room_cv.notify_all();
    return out;
  }
  OutputBacklog backlog() {
    std::lock_guard<std::mutex> lock(mutex);
    // Once put, the end marker is the last entry until it is taken, and it is taken last.
    const bool end_queued = ended && !lines.empty();
    return {lines.size() - (end_queued ? 1 : 0), bytes, peak_lines, peak_bytes, end_queued};
  }
};

// The read end of one command's output pipe, and the window thread's way to
// stop its reader: an escaped process may hold the pipe open for good, and
// nobody reads the queue once the command has finished. Its reader thread and
// the window thread each hold it, so it is closed only once neither can use
// it: a reader never reads a reused fd.
struct OutputPipe {
  int fd;
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  explicit OutputPipe(int f) : fd(f) {}
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  ~OutputPipe() {
    ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Asks the reader to end; false when it cannot be asked.
  bool stop() const {
    const std::uint64_t one = 1;
    return stop_fd >= 0 && ::write(stop_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }
  // Waits until the pipe has output or has ended (true), or the reader is stopped (false).
  bool wait_output() const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};  // a negative fd is skipped
    for (;;) {
      if (::poll(p, 2, -1) >= 0) return p[1].revents == 0;
      if (errno != EINTR) return true;  // the read then waits as it would without a stop
    }
  }
};

const std::string HELD_OUTPUT_TEXT =
    "\n[A process that could not be ended may still hold the output open -- finished without waiting for it]\n";

// The command in progress; everything here is touched on the window thread only.
struct RunState {
  std::optional<pid_t> g_process;       // the child of the command in progress
  std::optional<int> exit_rc;            // the child's status once it has been reaped
  std::shared_ptr<CommandQueue> g_queue;
  std::shared_ptr<OutputPipe> g_pipe;
  int held_ticks = 0;                    // ticks the output has been held open from outside
  bool held_given_up = false;            // the reader was stopped while something outside held the output
  std::shared_ptr<Timer> g_timer;
  FinishCallback g_on_finish;
  std::optional<std::string> g_pidfile;
  std::optional<std::string> g_sync_user;
  bool end_seen = false;                 // the reader's end marker has been taken
  unsigned long generation = 0;          // which command a timer tick belongs to
  bool waiting = false;                  // wait_for_cmd is pumping events
};

RunState st;

// Exit status for the finish: the child's own status, or minus the signal that ended it.
int status_of(const util::ExitStatus& es) { return es.signal ? -es.signal : es.code; }

// Reaps the child when it has exited; its status is kept in st.exit_rc.
bool child_exited() {
  if (st.exit_rc) return true;
  if (!st.g_process) return false;
  if (auto es = util::try_wait_status(*st.g_process)) {
    st.exit_rc = status_of(*es);
    return true;
  }
  return false;
}

// True once the child has ended, without reaping it: unreaped, its pid still
// names its session, so nothing else can take that pid meanwhile.
bool child_gone() { return st.exit_rc || util::has_exited(*st.g_process); }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void append(const std::string& text) {
  if (g_ui) g_ui->append_output(text);
}

void _cleanup_pidfile() {
  if (st.g_pidfile) {
    std::error_code ec;
    fs::remove(*st.g_pidfile, ec);
  }
  st.g_pidfile.reset();
}

// Asks the command's reader to end: it queues what the pipe holds already,
// with an unfinished last line, then its end marker, and closes its end of
// the pipe; none of its puts waits for room meanwhile. False when it cannot
// be asked at once: it then ends only with the next output or the output's end.
bool ask_reader_to_stop() {
  st.g_queue->release();
  return st.g_pipe->stop();
}

// Ends the command's reader unless its output has ended, and waits for that;
// it reads nothing new meanwhile.
void stop_reader() {
  if (st.end_seen || !st.g_pipe || !st.g_queue) return;
  if (ask_reader_to_stop()) st.g_queue->wait_ended();
}

void _finish_cmd(int rc) {
  if (st.g_timer) {
    st.g_timer->stop();
    // Usually called from this timer's own tick: let the timer go after it. A
    // timer must not outlive the window that made it.
    std::shared_ptr<Timer> done = std::move(st.g_timer);
    if (g_ui) g_ui->run_later([done] {});
  }
  append(DASHES + "\nExit code: " + std::to_string(rc) + "\n");
  if (g_ui) g_ui->set_cancel_enabled(false);
  const std::string text = (rc == CANCELLED_STATUS ? "Cancelled at " : "Finished sync at ") + local_stamp();
  if (g_ui) {
    g_ui->set_gauge_value(0);
    g_ui->set_gauge_label(text);
  }
  if (st.g_sync_user)
    if (SyncJob* job = accounts.find(*st.g_sync_user)) job->set("LastSync", text);
  stop_reader();  // whatever still comes would be read into a queue nobody reads
  st.g_process.reset();
  st.exit_rc.reset();
  st.g_pipe.reset();
  st.held_ticks = 0;
  st.held_given_up = false;
  st.end_seen = false;
  ++st.generation;  // ticks still pending for this command do nothing
  _cleanup_pidfile();
  if (st.g_on_finish) {
    FinishCallback cb = std::move(st.g_on_finish);
    st.g_on_finish = nullptr;
    cb(rc);
  }
}

// True when the child has gone and the output is still open although no
// process is left in the child's session: whatever holds it left that
// session (setsid), so neither the end of the output nor Cancel can be
// counted on. Something still in the session keeps the command in progress
// instead, since Cancel ends it.
bool output_held_from_outside() {
  return child_gone() && st.g_pipe && !util::session_alive(*st.g_process) && util::pipe_has_writer(st.g_pipe->fd);
}

// The output's end not seen yet: a held output is given up after a grace of
// a few ticks. The reader is stopped, so that the rest of the child's output
// and the end marker are queued; the command then finishes with the child's
// own status (at once when the reader cannot be stopped).
void give_up_held_output() {
  if (st.held_given_up) return;
  if (!output_held_from_outside()) {
    st.held_ticks = 0;
    return;
  }
  if (++st.held_ticks < HELD_OUTPUT_GRACE_TICKS || !child_exited()) return;
  if (!ask_reader_to_stop()) {
    append(HELD_OUTPUT_TEXT);
    _finish_cmd(*st.exit_rc);
    return;
  }
  st.g_queue->wait_ended();
  st.held_given_up = true;
}

// Shows one entry the reader queued: a line, or the end marker.
void show(const std::optional<std::string>& entry) {
  if (!entry) {
    st.end_seen = true;
    return;
  }
  append(*entry);
  if (auto g = gauge_update_for(*entry)) {
    if (g_ui) {
      g_ui->set_gauge_value(g->value);
      g_ui->set_gauge_label(g->label);
    }
  }
}

// Shows what was queued when the tick began, up to a tick's bound, so that
// window events (Cancel among them) are handled between two ticks however
// fast the child writes; the rest waits for the next tick.
void _on_timer(const std::shared_ptr<CommandQueue>& queue, unsigned long generation) {
  if (generation != st.generation || !st.g_process || queue != st.g_queue) return;
  if (!st.end_seen) {
    // Also while the output floods in: a writer outside the session would keep it from ending.
    give_up_held_output();
    if (generation != st.generation) return;  // finished there: the reader could not be stopped
    for (const auto& entry : queue->take()) show(entry);
  }
  // The output has ended; finish once the child has exited, keeping the window live meanwhile.
  if (st.end_seen && child_exited()) {
    if (st.held_given_up) append(HELD_OUTPUT_TEXT);
    _finish_cmd(*st.exit_rc);
  }
}

std::atomic<int> g_live_readers{0};

// Reads the child's merged output until it ends or the window thread stops
// it; touches nothing but its own pipe and queue, which it keeps alive itself.
void reader(std::shared_ptr<OutputPipe> pipe, std::shared_ptr<CommandQueue> queue) {
  LineSplitter splitter;
  auto put = [&](std::string_view bytes) {
    for (auto& line : splitter.feed(bytes)) queue->put(std::move(line));
  };
  char buf[8192];
  bool stopped = false;
  for (;;) {
    // A release alone also stops it: the stop signal may not have been given.
    if (!pipe->wait_output() || queue->released) {
      stopped = true;
      break;
    }
    ssize_t n = ::read(pipe->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  if (stopped) {
    // What the pipe holds now was written before the stop (the child's last
    // output among it); the count bounds the read against a writer that never stops.
    int left = 0;
    if (::ioctl(pipe->fd, FIONREAD, &left) != 0) left = 0;
    while (left > 0) {
      ssize_t n = ::read(pipe->fd, buf, std::min(sizeof buf, static_cast<std::size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put(std::string_view(buf, static_cast<std::size_t>(n)));
      left -= static_cast<int>(n);
    }
  }
  for (auto& line : splitter.finish()) queue->put(std::move(line));
  pipe.reset();
  --g_live_readers;
  queue->put(std::nullopt);  // last: once it is queued the reader is done
}

std::optional<std::string> make_pidfile(std::string* error) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / "corvane_XXXXXX.pid").string();
  int fd = ::mkstemps(templ.data(), 4);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  ::close(fd);
  return templ;
}

bool is_engine(const Command& cmd) {
  return !cmd.empty() && fs::path(cmd[0]).filename().string().rfind("tidewell", 0) == 0;
}

// The child's argv and environment: password values leave argv (where any
// local user can read them) and travel in the engine's password variables,
// one per side, holding the value the engine takes from a command line: the
// last one given (an empty value there makes the engine read the variable).
void child_argv_and_env(const Command& cmd, std::vector<std::string>& argv, std::vector<std::string>& env) {
  argv = cmd;
  env = contract::child_environment();
  std::optional<std::string> value[3];
  for (const PasswordArg& p : password_args(cmd)) {
    std::string& word = argv[p.index];
    const std::size_t start = p.joined ? word.find('=') + 1 : 0;
    value[p.side] = word.substr(start);
    word.resize(start);
  }
  for (int side : {1, 2})
    if (value[side]) env.push_back(std::string(contract::password_env(side)) + "=" + *value[side]);
}

}  // namespace

void set_ui(Ui* ui) { g_ui = ui; }
Ui* ui() { return g_ui; }

std::optional<GaugeUpdate> gauge_update_for(const std::string& line) {
  auto eta = contract::parse_eta_line(line);
  if (!eta) return std::nullopt;
  // The time's text as the pattern found it can still carry blanks (a line
  // whose only time is a blank); the label never shows them.
  const std::string end_time(util::trim_ascii(eta->end_time));
  GaugeUpdate g;
  if (eta->total != 0) {
    double v = std::trunc(static_cast<double>(eta->total - eta->left) * 100.0 / static_cast<double>(eta->total));
    g.value = static_cast<int>(std::clamp(v, 0.0, 100.0));  // the gauge shows 0..100 only
  }
  g.label = "ETA: " + end_time + "  \u2013  " + std::to_string(eta->left) + "/" + std::to_string(eta->total) +
            " msgs left";
  return g;
}

void say(const std::string& text) {
  if (!text.empty() && text.back() == '\n') {
    append(text);
  } else {
    append(text + "\n");
  }
}

bool cmd_running() { return st.g_process.has_value(); }

int live_readers() { return g_live_readers.load(); }

OutputBacklog queued_output() { return st.g_queue ? st.g_queue->backlog() : OutputBacklog{}; }

std::optional<int> running_pid() {
  if (!st.g_process) return std::nullopt;
  return static_cast<int>(*st.g_process);
}

void run_cmd(const Command& cmd, FinishCallback on_finish) {
  if (cmd_running()) {
    append(ALREADY_RUNNING_TEXT);
    return;
  }
  if (g_ui) g_ui->set_output("Running: " + echo_text(cmd) + "\n" + DASHES + "\n");
  st.g_on_finish = std::move(on_finish);

  Command to_start = cmd;
  st.g_pidfile.reset();
  std::string error;
  if (is_engine(cmd)) {
    st.g_pidfile = make_pidfile(&error);
    if (st.g_pidfile) {
      to_start.push_back(contract::PIDFILE_OPTION);
      to_start.push_back(*st.g_pidfile);
    }
  }
  st.g_sync_user = g_ui ? g_ui->dropdown_selection() : std::nullopt;
  if (g_ui) {
    g_ui->set_gauge_value(0);
    g_ui->set_gauge_label("Examining Folders. Please Wait.");
    g_ui->set_gauge_visible(true);
  }

  std::optional<util::Child> child;
  if (error.empty()) {
    if (to_start.empty()) {
      error = "empty command";
    } else {
      util::SpawnSpec launch;
      child_argv_and_env(to_start, launch.argv, launch.env);
      launch.in = util::SpawnSpec::In::Inherit;
      launch.out = util::SpawnSpec::Out::Pipe;
      launch.err = util::SpawnSpec::Out::Merged;
      // A session of its own: Cancel ends it with everything it started.
      launch.group = util::SpawnSpec::Group::Session;
      child = util::spawn(launch, &error);
    }
  }
  if (!child) {
    append("Error: could not run command: " + error + "\n");
    st.g_on_finish = nullptr;
    _cleanup_pidfile();  // nobody else would remove it
    return;
  }

  st.g_process = child->pid;
  st.exit_rc.reset();
  st.end_seen = false;
  st.held_ticks = 0;
  st.held_given_up = false;
  const unsigned long generation = ++st.generation;
  if (g_ui) g_ui->set_cancel_enabled(true);
  auto queue = std::make_shared<CommandQueue>();
  st.g_queue = queue;
  st.g_pipe = std::make_shared<OutputPipe>(child->out);
  ++g_live_readers;
  std::thread(reader, st.g_pipe, queue).detach();

  if (g_ui) {
    st.g_timer = g_ui->make_timer([queue, generation] { _on_timer(queue, generation); });
    st.g_timer->start(100);
  }
}

void wait_for_cmd() {
  if (st.waiting || !g_ui) return;  // events cannot be pumped from inside a pump
  st.waiting = true;
  while (cmd_running()) {
    g_ui->pump_events();
    if (!cmd_running()) break;
    g_ui->sleep_ms(50);
  }
  st.waiting = false;
}

void cancel_cmd() {
  if (!st.g_process) return;
  const pid_t pid = *st.g_process;
  // The child leads its own session: everything below it is in that session,
  // also what went into a group of its own (the engine's message filters).
  // A child already gone with its output still open: only descendants hold
  // it. Those in the session end here; the command then finishes by the
  // output's end, or by the timer when something outside the session holds
  // it.
  const bool gone = child_gone();
  util::kill_session(pid);
  if (gone) return;
  if (auto es = util::wait_status(pid)) st.exit_rc = status_of(*es);
  append("\n[Cancelled (killed PID " + std::to_string(pid) + ")]\n");
  _finish_cmd(CANCELLED_STATUS);
}

}  // namespace corvane
