// Scratch folders and runs of the executable on POSIX: fork and exec, with pipes or a
// pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace testsupport {

namespace {

std::vector<std::string>& ScratchDirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

// Runs from atexit. A folder that is already gone or cannot be removed is passed over, so the
// others still go.
void RemoveScratchDirs() {
  for (const auto& dir : ScratchDirs()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

// The valgrind command line that precedes the program's own under MAP_TEST_VALGRIND.
std::vector<std::string>& ValgrindArguments() {
  // With -q valgrind keeps its usual banner and summary off the error stream. Blocks still
  // reachable at exit are listed too, but as the last option does not name them they do not cause
  // status 99.
  static std::vector<std::string> arguments = {
      "valgrind",
      "-q",
      "--vgdb=no",
      "--error-exitcode=99",
      "--leak-check=full",
      "--show-leak-kinds=all",
      "--errors-for-leak-kinds=definite,indirect,possible"};
  return arguments;
}

// argv starts with valgrind's arguments when under it; Executable tells what to run.
std::vector<char*> MakeArgv(const std::vector<std::string>& args, std::string& program,
                            bool valgrind = UnderValgrind()) {
  // The pointers lead into args, program and the static valgrind list, so these must stay alive
  // and unchanged until execv has used them.
  std::vector<char*> argv;
  if (valgrind) {
    for (auto& arg : ValgrindArguments()) argv.push_back(arg.data());
  }
  argv.push_back(program.data());
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

const char* Executable(const std::string& program, bool valgrind = UnderValgrind()) {
  return valgrind ? "/usr/bin/valgrind" : program.c_str();
}

int DecodeStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::string MakeScratchDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X's in place, so
  // pattern is the folder's path afterwards.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/map-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Registered once, with the first folder. The call to ScratchDirs in the condition has built the
  // list by then, and since exit undoes things in reverse order the list outlives the handler that
  // walks it.
  if (ScratchDirs().empty()) std::atexit(RemoveScratchDirs);
  ScratchDirs().push_back(pattern);
  return pattern;
}

std::optional<std::string> FullDevice() {
  return std::string("/dev/full");
}

RunOutput RunMap(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& stdin_data, const RunOptions& options) {
  return RunProgram(MAP_EXECUTABLE, args, cwd, stdin_data, options);
}

RunOutput RunProgram(const std::string& program_path, const std::vector<std::string>& args,
                     const std::string& cwd, const std::string& stdin_data,
                     const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::string program = program_path;
  const bool valgrind = options.checked_by_valgrind && UnderValgrind();
  auto argv = MakeArgv(args, program, valgrind);
  const pid_t pid = fork();
  if (pid == 0) {
    if (options.stdin_closed) {
      close(0);
    } else {
      dup2(in_pipe[0], 0);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.output_file.empty()) {
      const int fd = open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(124);
      close(fd);
    }
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& entry : options.environment) putenv(strdup(entry.c_str()));
    if (options.file_size_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.file_size_limit),
                            static_cast<rlim_t>(options.file_size_limit)};
      // SIGXFSZ at its default, as a shell's ulimit -f leaves it: the programs themselves
      // must keep it from ending them. Valgrind writes files of its own before the program
      // starts, which the signal would end: under it, the signal is ignored.
      const auto action = valgrind ? SIG_IGN : SIG_DFL;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || signal(SIGXFSZ, action) == SIG_ERR) _exit(125);
    }
    if (options.address_space_limit >= 0) {
      const rlimit limit = {static_cast<rlim_t>(options.address_space_limit),
                            static_cast<rlim_t>(options.address_space_limit)};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    execv(Executable(program, valgrind), argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  // The child may stop reading early; whatever it leaves unread is dropped.
  std::size_t written = 0;
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  RunOutput result;
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
  if (stdin_data.empty()) {
    close(in_pipe[1]);
    fds[2].fd = -1;
  }
  int open_outputs = 2;
  while (open_outputs > 0) {
    if (poll(fds, 3, 30000) <= 0) {
      kill(pid, SIGKILL);  // silent for 30 s: taken as hung, it shows as status 137
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_outputs;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put =
          write(fds[2].fd, stdin_data.data() + written, stdin_data.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if (put < 0 || written == stdin_data.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  result.status = DecodeStatus(wait_status);
  return result;
}

namespace {

// A pseudo-terminal, with the settings it starts with read before any child exists: once
// one runs, it may reach the question and leave line mode before this process is scheduled
// again.
void OpenTerminal(int& master, int& slave, termios& before) {
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // The master answers for the terminal too, so the callers can close the slave and still compare
  // settings later.
  tcgetattr(master, &before);
}

// Appends what the terminal shows within timeout_ms; false when nothing came.
bool ReadSome(int master, std::string& out, int timeout_ms) {
  pollfd fd = {master, POLLIN, 0};
  if (poll(&fd, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t got = read(master, buffer, sizeof buffer);
  // Once no process has the slave open, Linux makes this read fail rather than return 0; both mean
  // nothing more to come.
  if (got <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(got));
  return true;
}

bool SameSettings(const termios& a, const termios& b) {
  // Output flags, control flags and speeds are left out of the comparison.
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace

PtyOutput RunMapInPty(const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& keys, bool interrupt_instead) {
  int master = -1;
  int slave = -1;
  std::string program = MAP_EXECUTABLE;
  auto argv = MakeArgv(args, program);
  termios before{};
  OpenTerminal(master, slave, before);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(master);
    // Starts a session with the slave as its controlling terminal and standard streams, without
    // which a typed Ctrl-C would send no signal.
    if (login_tty(slave) != 0) _exit(125);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(Executable(program), argv.data());
    _exit(127);
  }
  close(slave);
  PtyOutput result;
  auto read_some = [&](int timeout_ms) { return ReadSome(master, result.out, timeout_ms); };
  // Wait for the question, then for the terminal to leave line mode.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (result.out.find("(Y/N):") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (!read_some(200)) {
      int status = 0;
      // A run may end without asking. Then what it still showed is read, and the result has its
      // status but term_restored left false.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        while (read_some(50)) {
        }
        result.status = DecodeStatus(status);
        return result;
      }
    }
  }
  while (std::chrono::steady_clock::now() < deadline) {
    termios now{};
    tcgetattr(master, &now);
    if ((now.c_lflag & ICANON) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (interrupt_instead) {
    // Sent as a byte like any key: the terminal's settings decide whether it becomes SIGINT.
    const char ctrl_c = 0x03;
    (void)!write(master, &ctrl_c, 1);
  }
  for (const auto& key : keys) {
    (void)!write(master, key.data(), key.size());
    // Let each key arrive on its own, as typed.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    read_some(0);
  }
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // Reading goes on during the wait, since the program could block once the terminal's buffer is
    // full.
    read_some(50);
  }
  while (read_some(50)) {
  }
  termios after{};
  tcgetattr(master, &after);
  result.term_restored = SameSettings(before, after);
  result.status = DecodeStatus(status);
  close(master);
  return result;
}

namespace {

bool InSingleKeyMode(int master) {
  termios now{};
  tcgetattr(master, &now);
  return (now.c_lflag & ICANON) == 0;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Runs in a child on the terminal, as the session's shell: the program becomes a job in a
// process group of its own in the terminal's foreground (a stop signal is ignored in the
// shell's own, orphaned group). A stop is reported on report_fd; the job is continued when
// a byte arrives on resume_fd. Ends with the job's status.
[[noreturn]] void RunAsJob(const std::string& program, std::vector<char*>& argv,
                           const std::string& cwd, int report_fd, int resume_fd) {
  // tcsetpgrp from a background group raises SIGTTOU, which would stop the caller. Both the job
  // and the shell make that call, and either may be in the background by then.
  signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // Back to the default, as an ignored signal would stay ignored in the program.
    signal(SIGTTOU, SIG_DFL);
    close(report_fd);
    close(resume_fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(Executable(program), argv.data());
    _exit(127);
  }
  // Done on both sides, so the group exists and has the terminal whichever process runs first.
  setpgid(job, job);
  tcsetpgrp(STDIN_FILENO, job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) _exit(125);
    if (WIFSTOPPED(status)) {
      char byte = 'S';
      if (write(report_fd, &byte, 1) != 1 || read(resume_fd, &byte, 1) != 1) _exit(124);
      // The negative number reaches the job's whole group. The shell never took the terminal back,
      // so the job goes on in the foreground.
      kill(-job, SIGCONT);
      continue;
    }
    _exit(DecodeStatus(status));
  }
}

}  // namespace

StopOutput RunMapInPtyStopAndContinue(const std::vector<std::string>& args, const std::string& cwd,
                                      const std::string& key) {
  int report[2], resume[2];
  if (pipe(report) != 0 || pipe(resume) != 0) throw std::runtime_error("pipe failed");
  std::string program = MAP_EXECUTABLE;
  auto argv = MakeArgv(args, program);
  int master = -1;
  int slave = -1;
  termios before{};
  OpenTerminal(master, slave, before);
  const pid_t shell = fork();
  if (shell < 0) throw std::runtime_error("fork failed");
  if (shell == 0) {
    close(master);
    close(report[0]);
    // Closed so that the shell's read on resume[0] ends when the test closes its own write end.
    close(resume[1]);
    if (login_tty(slave) != 0) _exit(125);
    RunAsJob(program, argv, cwd, report[1], resume[0]);
  }
  close(slave);
  close(report[1]);
  close(resume[0]);
  StopOutput result;
  std::string& out = result.run.out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };
  auto read_some = [&](int timeout_ms) { return ReadSome(master, out, timeout_ms); };
  // The question shown for the nth time, and the terminal in single-key mode.
  auto wait_for_question = [&](std::size_t n) {
    while (Count(out, "(Y/N):") < n && before_deadline()) read_some(50);
    while (!InSingleKeyMode(master) && before_deadline()) read_some(10);
    return Count(out, "(Y/N):") >= n && InSingleKeyMode(master);
  };
  if (wait_for_question(1)) {
    const char ctrl_z = 0x1a;
    (void)!write(master, &ctrl_z, 1);
    pollfd report_fd = {report[0], POLLIN, 0};
    while (!result.stopped && before_deadline()) {
      read_some(0);
      char byte = 0;
      // The shell sends this byte only after waitpid has seen the stop, so the settings read next
      // are those of a stopped program.
      result.stopped = poll(&report_fd, 1, 50) > 0 && read(report[0], &byte, 1) == 1;
    }
  }
  if (result.stopped) {
    termios stopped{};
    tcgetattr(master, &stopped);
    result.restored_while_stopped = SameSettings(before, stopped);
    const char go_on = 'c';
    (void)!write(resume[1], &go_on, 1);
    result.single_key_again = wait_for_question(2);
    (void)!write(master, key.data(), key.size());
  }
  close(resume[1]);  // the shell ends its job's wait on a stop that was never reported
  int status = 0;
  while (waitpid(shell, &status, WNOHANG) != shell) {
    if (!before_deadline()) {
      kill(shell, SIGKILL);
      waitpid(shell, &status, 0);
      break;
    }
    read_some(50);
  }
  while (read_some(50)) {
  }
  close(report[0]);
  termios after{};
  tcgetattr(master, &after);
  close(master);
  result.run.term_restored = SameSettings(before, after);
  // The shell ends with the job's decoded status, so a job killed by SIGINT shows as 130 here.
  result.run.status = DecodeStatus(status);
  result.questions = static_cast<int>(Count(out, "(Y/N):"));
  return result;
}

}  // namespace testsupport
