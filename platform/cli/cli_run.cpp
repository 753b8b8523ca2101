/*
 * Starts the built binary as a child process and gathers its output, over three pipes in one
 * runner and over a pseudo-terminal in the other. Both build the argument vector before forking,
 * so the child has little left to do but exec. Both read the output to its end before waiting for
 * the exit status, since a child blocked on a full buffer would never exit.
 */
#include "cli_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "keywarden/paths.h"

namespace keywarden::testing {
namespace {

// The built binary and its argument vector (pointing into `copies`).
struct Command {
  explicit Command(const std::vector<std::string>& args)
      : binary(std::string(kBuildBinDir) + "/keywarden"), copies(args) {
    argv.push_back(binary.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  // A copied argv would still point into the strings of the source object.
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  std::string binary;
  std::vector<std::string> copies;
  std::vector<char*> argv;
};

}  // namespace

Outcome Keywarden(const std::vector<std::string>& args, const std::string& input) {
  Outcome run;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies stay open. A write end
  // of its own stdin left in the child would keep that input from ending.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  Command command(args);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execv(command.binary.c_str(), command.argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) ADD_FAILURE();
  close(in_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // poll skips negative descriptors, so a finished stream drops out while the other is still
  // drained.
  while (open_count > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A hang-up without POLLIN also gets through, and the read of 0 then closes that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

int KeywardenOnTerminal(const std::vector<std::string>& args, std::string* out) {
  Command command(args);
  std::fflush(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return -1;
  }
  if (pid == 0) {
    execv(command.binary.c_str(), command.argv.data());
    _exit(127);
  }
  std::string raw;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<size_t>(n));
  close(master);  // read() ends with EIO once the child has closed the terminal
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  out->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    // "a\r\nb" becomes "a\nb"; a lone CR is kept.
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out->push_back(raw[i]);
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace keywarden::testing
