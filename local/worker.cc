#include "worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent.h"
#include "common.h"
#include "digest.h"
#include "tar.h"
#include "vesk/json.h"

namespace vesk::local {
namespace fs = std::filesystem;
namespace {

constexpr size_t kOutputTail = 4096;

json::Value Text(std::string s) { return json::Value(std::move(s)); }

std::vector<std::string> BaseEnvironment(const Run& run, const std::string& work) {
  const char* path = getenv("PATH");
  return {
      "PATH=" + std::string(path && *path ? path : "/usr/local/bin:/usr/bin:/bin"),
      "HOME=" + work,
      "LANG=C.UTF-8",
      "TMPDIR=" + work + "/tmp",
      "VESK_RUN=" + run.ID,
      "VESK_INPUT=" + work + "/input",
      "VESK_OUTPUT=" + work + "/output",
  };
}

// The definition's variables after the service's own; a later name replaces an earlier one.
std::vector<std::string> Environment(const Run& run, const Definition& def,
                                     const std::string& work) {
  std::vector<std::string> env = BaseEnvironment(run, work);
  for (const EnvVar& e : def.Environment.items) {
    std::string prefix = e.Name + "=";
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
    env.push_back(prefix + (e.Value.empty() ? e.Secret : e.Value));
  }
  return env;
}

// The entries of the output folder, "/"-separated, in name order.
json::List<FileEntry> ListOutput(const std::string& dir, int64_t& file_count) {
  json::List<FileEntry> files = json::List<FileEntry>::Of({});
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).generic_string();
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      files.items.push_back({rel, 0, true});
    } else if (it->is_regular_file()) {
      files.items.push_back({rel, static_cast<int64_t>(it->file_size()), false});
      file_count++;
    }
  }
  std::sort(files.items.begin(), files.items.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
  return files;
}

int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return (ns + 999999999) / 1000000000;  // a started second counts
}

// Posts the final run to its webhook. Empty on success, else what went wrong.
std::string Deliver(const Service& svc, Run run) {
  if (run.Output) {
    run.Output->URL = svc.SignedURL(svc.BaseOrigin(), "GET", "/storage/outputs/" + run.ID + ".tar");
  }
  const std::string& url = run.Webhook;
  size_t scheme_end = url.find("://");
  size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string origin = url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  httplib::Client client(origin);
  if (!client.is_valid()) return "cannot reach " + origin;
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_write_timeout(10);
  auto res = client.Post(path, json::Marshal(run), "application/json");
  if (!res) return httplib::to_string(res.error());
  if (res->status >= 300) return std::to_string(res->status) + " from " + url;
  return "";
}

}  // namespace

RunLog::RunLog(const Storage& storage, std::string run, int per_part)
    : storage_(storage), run_(std::move(run)), per_part_(per_part < 1 ? 1 : per_part) {
  std::error_code ec;
  fs::create_directories(storage_.LogDir(run_), ec);
  // A log that already has parts (a run recovered after a restart) goes on where it stopped.
  std::vector<int> parts = storage_.LogParts(run_);
  if (!parts.empty()) {
    part_ = parts.back();
    std::string data;
    if (ReadFile(storage_.LogPartPath(run_, part_), data).ok()) {
      count_ = static_cast<int>(std::count(data.begin(), data.end(), '\n'));
    }
  }
}

void RunLog::Emit(const std::string& kind, json::Value::Object fields) {
  if (part_ == 0 || count_ >= per_part_) {
    part_++;
    count_ = 0;
  }
  fields["kind"] = Text(kind);
  fields["at"] = Text(FormatRFC3339(Now()));
  std::string line = json::Marshal(json::Value(std::move(fields))) + "\n";
  int fd = open(storage_.LogPartPath(run_, part_).c_str(),
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: a reader sees whole lines, or a last one it leaves for later.
  (void)!write(fd, line.data(), line.size());
  close(fd);
  count_++;
}

CommandResult RunCommand(const std::string& command, const std::string& dir,
                         const std::vector<std::string>& env,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>& stop) {
  CommandResult result;
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    result.exit_code = -1;
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(pipefd[1], 1) < 0 || dup2(pipefd[1], 2) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    close_range(3, ~0U, 0);
    execve("/bin/sh", const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  close(pipefd[1]);
  if (pid < 0) {
    close(pipefd[0]);
    result.exit_code = -1;
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill below
  fcntl(pipefd[0], F_SETFL, O_NONBLOCK);

  auto collect = [&] {
    char buf[8192];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) {
      result.output.append(buf, static_cast<size_t>(n));
      if (result.output.size() > 2 * kOutputTail) {
        result.output.erase(0, result.output.size() - kOutputTail);
      }
    }
    return n == 0;  // end of output
  };
  int status = 0;
  bool exited = false;
  while (!exited) {
    if (stop.load()) result.stopped = true;
    if (std::chrono::steady_clock::now() >= deadline) result.timed_out = true;
    if (result.stopped || result.timed_out) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      exited = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    poll(&p, 1, 100);
    collect();
    exited = waitpid(pid, &status, WNOHANG) == pid;
  }
  collect();
  // Whatever the command left running in the background ends with it.
  kill(-pid, SIGKILL);
  close(pipefd[0]);
  if (result.output.size() > kOutputTail) {
    result.output.erase(0, result.output.size() - kOutputTail);
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

Status Worker::Recover() {
  std::vector<Run> runs;
  if (Status s = svc_.db->RunningRuns(runs)) return s;
  for (Run& run : runs) {
    run.State = "failed";
    run.Failure = "interrupted";
    run.Detail = "the service stopped while the run was under way";
    run.EndedAt = Now();
    RunLog(svc_.storage, run.ID, svc_.config.log_part_events)
        .Emit("error", {{"failure", Text(run.Failure)}, {"detail", Text(run.Detail)}});
    if (Status s = svc_.db->UpdateRun(run)) return s;
    std::error_code ec;
    fs::remove_all(svc_.storage.WorkDir(run.ID), ec);
  }
  return Status();
}

void Worker::Start(int threads) {
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { Loop(); });
}

void Worker::Wake() { cv_.notify_all(); }

void Worker::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void Worker::Loop() {
  while (!stop_) {
    if (std::optional<Run> run = svc_.db->ClaimQueuedRun(Now())) {
      Execute(std::move(*run));
      continue;
    }
    std::unique_lock lock(mu_);
    // The timeout also picks up runs queued while this thread was busy.
    cv_.wait_for(lock, std::chrono::milliseconds(500));
  }
}

void Worker::Execute(Run run) {
  auto started = std::chrono::steady_clock::now();
  RunLog log(svc_.storage, run.ID, svc_.config.log_part_events);
  std::string work = svc_.storage.WorkDir(run.ID);
  std::string input = work + "/input", output = work + "/output";

  Usage usage;
  usage.Compute.Size = run.Size;
  auto finish = [&](std::string failure, std::string detail) {
    run.EndedAt = Now();
    usage.Compute.Seconds = SecondsSince(started);
    run.Usage = usage;
    if (failure.empty()) {
      run.State = "succeeded";
    } else {
      run.State = "failed";
      run.Failure = std::move(failure);
      run.Detail = std::move(detail);
      log.Emit("error", {{"failure", Text(run.Failure)}, {"detail", Text(run.Detail)}});
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    if (Status s = svc_.db->UpdateRun(run)) {
      fprintf(stderr, "vesk-local: %s: %s\n", run.ID.c_str(), s.message().c_str());
    }
    if (!run.Webhook.empty()) {
      if (std::string err = Deliver(svc_, run); !err.empty()) {
        run.Message = "the webhook could not be delivered: " + err;
        if (Status s = svc_.db->UpdateRun(run)) {
          fprintf(stderr, "vesk-local: %s: %s\n", run.ID.c_str(), s.message().c_str());
        }
      }
    }
  };

  std::optional<Version> v = svc_.db->GetVersion(run.Function, run.Version);
  if (!v) return finish("internal", "the function's version is missing");
  auto deadline = started + std::chrono::seconds(v->TimeoutMinutes * svc_.config.minute_seconds);
  std::string limit = "the run exceeded its time limit of " + std::to_string(v->TimeoutMinutes) +
                      (v->TimeoutMinutes == 1 ? " minute" : " minutes");

  std::error_code ec;
  fs::remove_all(work, ec);
  for (const std::string& d : {input, output, work + "/tmp"}) {
    fs::create_directories(d, ec);
    if (ec) return finish("internal", "create " + d + ": " + ec.message());
  }
  if (!run.Input.empty()) {
    std::string archive;
    if (Status s = ReadFile(svc_.storage.UploadPath(run.Input), archive)) {
      return finish("input", s.message());
    }
    if (Status s = ExtractArchive(archive, input)) return finish("input", s.message());
  }

  std::vector<std::string> env = Environment(run, *v, work);
  for (size_t i = 0; i < v->Setup.items.size(); i++) {
    const std::string& command = v->Setup.items[i];
    CommandResult r = RunCommand(command, work, env, deadline, stop_);
    log.Emit("setup", {{"command", Text(command)},
                       {"exit_code", json::Value(static_cast<double>(r.exit_code))},
                       {"output", Text(r.output)}});
    if (r.stopped) return finish("interrupted", "the service stopped while the run was under way");
    if (r.timed_out) return finish("timeout", limit);
    if (r.exit_code != 0) {
      return finish("setup", "setup command " + std::to_string(i + 1) + " exited with code " +
                                 std::to_string(r.exit_code));
    }
  }

  std::string answer = AnswerPath(v->OutputManifest.empty() ? "" : v->OutputManifest.items[0].Path);
  AgentResult agent = RunAgent({run.Prompt, v->SystemPrompt, input, output, answer},
                               [&](const std::string& kind, json::Value::Object fields) {
                                 log.Emit(kind, std::move(fields));
                               });
  usage.Model.Calls = agent.calls;
  usage.Model.InputTokens = agent.input_tokens;
  usage.Model.OutputTokens = agent.output_tokens;
  if (agent.err) return finish("agent", agent.err.message());
  if (std::chrono::steady_clock::now() >= deadline) return finish("timeout", limit);

  std::string archive;
  if (Status s = PackFolder(output, archive)) return finish("output", s.message());
  std::string path = svc_.storage.OutputPath(run.ID);
  if (Status s = WriteFileAtomic(path, archive)) return finish("output", s.message());
  Output out;
  out.SHA256 = Sha256Hex(archive);
  out.Bytes = static_cast<int64_t>(archive.size());
  out.Files = ListOutput(output, out.FileCount);
  run.Output = std::move(out);
  finish("", "");
}

}  // namespace vesk::local
