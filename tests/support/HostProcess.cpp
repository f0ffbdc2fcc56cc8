/*
 * Runs a program as a child process for tests. The test writes to its standard input through one
 * pipe and reads its standard output and error, merged, from another. The constructor builds argv
 * and an environment, forks, and can enter a network namespace before exec. waitFor and
 * waitForTimes read output into a growing buffer until text appears. waitExit drains the output
 * and reaps the child, terminate sends SIGTERM first, and the destructor kills whatever still
 * runs.
 */
#include "support/HostProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "platform/Clock.hpp"

extern char** environ;

namespace lumenrail::test {

namespace {

// This returns everything before the first '=', or the whole entry if it has none.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

HostProcess::HostProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, int netNamespace) {
  int output[2];
  int input[2];
  // If either pipe fails, the constructor returns before forking, with no child started.
  if (::pipe2(output, O_CLOEXEC) != 0) return;
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ::close(output[0]);
    ::close(output[1]);
    return;
  }
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // An inherited entry is dropped when the caller's list has one of the same name: passing
    // LANG=C removes the inherited LANG and appends the new one.
    for (const auto& mine : env) replaced = replaced || nameOf(mine) == nameOf(*e);
    if (!replaced) entries.emplace_back(*e);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that crashes leaves no process behind
    // Exit codes 126 and 127 tell a failed namespace switch apart from a failed exec in the status
    // that waitExit returns.
    if (netNamespace >= 0 && ::setns(netNamespace, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(input[0], 0);
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(output[1]);
  ::close(input[0]);
  // The parent closed its copy of the write end, so reads see end of file once the child and
  // anything it started have closed theirs.
  out_ = output[0];
  in_ = input[1];
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

void HostProcess::type(const std::string& text) const {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(in_, text.data() + sent, text.size() - sent);
    // Writing stops without a report on an error, such as the child having closed its input.
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool HostProcess::waitFor(const std::string& needle, uint64_t timeoutNs) { return waitForTimes(needle, 1, timeoutNs); }

bool HostProcess::waitForTimes(const std::string& needle, size_t times, uint64_t timeoutNs) {
  const uint64_t deadline = uptimeNs() + timeoutNs;
  const auto seen = [&] {
    size_t n = 0;
    // The whole buffer since start is searched, so text seen by an earlier call counts again;
    // matches may overlap because the next search starts one byte on.
    for (size_t at = output_.find(needle); at != std::string::npos && n < times; at = output_.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  while (seen() < times) {
    const uint64_t now = uptimeNs();
    if (now >= deadline || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // One millisecond is added so a remaining half millisecond does not become a zero wait; a
    // timed-out or interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>((deadline - now) / 1'000'000) + 1) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // End of file means the program closed its output, so the text can no longer appear.
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int HostProcess::waitExit(uint64_t timeoutNs) {
  if (pid_ <= 0) return -1;
  const uint64_t deadline = uptimeNs() + timeoutNs;
  // The output ends when the program does; a program still running at the
  // deadline is killed, so a hang fails the test instead of stalling it.
  waitFor("\x01 never printed", timeoutNs);
  int status = 0;
  pid_t reaped = 0;
  // poll with no descriptors serves as a 10 ms sleep between reap attempts until the deadline.
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && uptimeNs() < deadline) {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  if (reaped == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return -1;
  }
  pid_ = -1;
  // A program ended by a signal also gives -1, the same as one killed at the deadline.
  return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int HostProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return waitExit();
}

}  // namespace lumenrail::test
