#include "worker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "agent.h"
#include "cgroup.h"
#include "common.h"
#include "file.h"
#include "model_agent.h"
#include "pack.h"
#include "run_log.h"
#include "sandbox.h"
#include "tar.h"
#include "vesk/json.h"
#include "walk.h"
#include "webhook.h"

namespace vesk::local {
namespace {

using Clock = std::chrono::steady_clock;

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

// Gives the tree at `dir` (which is trusted: no process of the run is alive) to `uid`/`gid`.
Status GiveTree(const std::string& dir, uid_t uid, gid_t gid,
                std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0 || fchown(root.get(), uid, gid) != 0) return PathError("chown", dir, errno);
  Walk walk;
  walk.deadline = deadline;
  walk.sorted = false;
  walk.max_depth = 1 << 30;
  auto give = [&](const WalkItem& e) {
    if (fchownat(e.dir, e.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("chown", dir + "/" + e.path, errno);
    }
    return Status();
  };
  walk.enter = give;
  walk.file = give;
  Status s = walk.Run(root.get());
  timed_out = walk.timed_out;
  return s;
}

// Removes a tree, telling the service's log when something stays.
void Remove(const std::string& path) {
  if (Status s = RemoveTree(path); !s.ok()) fprintf(stderr, "vesk-local: %s\n", s.message().c_str());
}

int64_t SecondsSince(std::chrono::steady_clock::time_point start) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  return (ns + 999999999) / 1000000000;  // a started second counts
}

// Why a run failed: its failure code and detail. An empty code means nothing failed.
struct Failure {
  std::string code;
  std::string detail;
  explicit operator bool() const { return !code.empty(); }
};

// One run under way: the steps that take it from its start to its end, each returning the
// failure that ends the run, and Finish, which records the end whatever it was.
class Execution {
 public:
  Execution(Service& svc, Webhooks& hooks, Run& run, const std::atomic<bool>& stop)
      : svc_(svc),
        hooks_(hooks),
        run_(run),
        stop_(stop),
        log_(svc.storage, run.ID, svc.config.log_part_events),
        work_(svc.storage.WorkDir(run.ID)),
        input_(work_ + "/input"),
        output_(work_ + "/output"),
        conf_(svc.sandbox, run.ID) {
    usage_.Compute.Size = run.Size;
    std::string text = conf_.Describe();
    if (!svc.sandbox.enabled) {
      text =
          "this run is not confined: vesk-local was started with --no-sandbox, so its "
          "commands see the whole machine. " +
          text;
    }
    const RunLimits& l = conf_.limits();
    json::Value::Object limits;
    limits.emplace("memory", json::Value(static_cast<double>(l.memory)));
    limits.emplace("processes", json::Value(static_cast<double>(l.processes)));
    limits.emplace("disk", json::Value(static_cast<double>(l.disk)));
    limits.emplace("output_bytes", json::Value(static_cast<double>(l.output_bytes)));
    limits.emplace("output_files", json::Value(static_cast<double>(l.output_files)));
    log_.Emit("notice", {{"text", Text(text)}, {"limits", json::Value(std::move(limits))}});
  }

  // The version the run executes, and the time limit it sets.
  Failure LoadVersion() {
    std::optional<Version> v = svc_.db->GetVersion(run_.Function, run_.Version);
    if (!v) return {"internal", "the function's version is missing"};
    version_ = std::move(*v);
    deadline_ =
        started_ + std::chrono::seconds(version_.TimeoutMinutes * svc_.config.minute_seconds);
    return {};
  }

  // A fresh workspace with its input, output and tmp folders.
  Failure PrepareWorkspace() {
    if (Status s = RemoveTree(work_); !s.ok()) return {"internal", s.message()};
    for (const std::string& d : {work_, input_, output_, work_ + "/tmp"}) {
      if (mkdir(d.c_str(), 0755) != 0) return {"internal", PathError("create", d, errno).message()};
    }
    return {};
  }

  Failure UnpackInput() {
    if (run_.Input.empty()) return {};
    std::string archive;
    if (Status s = ReadFile(svc_.storage.UploadFile(run_.Input), archive); !s.ok()) {
      return {"input", s.message()};
    }
    if (Status s = ExtractArchive(archive, input_); !s.ok()) return {"input", s.message()};
    if (Clock::now() >= deadline_) return TimedOut();
    return {};
  }

  // The workspace, input included, belongs to the run's own identity.
  Failure GiveWorkspace() {
    if (!conf_.own_identity()) return {};
    bool timed_out = false;
    if (Status s = GiveTree(work_, conf_.uid(), conf_.gid(), deadline_, timed_out); !s.ok()) {
      return timed_out ? TimedOut() : Failure{"internal", s.message()};
    }
    return {};
  }

  // The setup commands one by one, each in a sandbox of its own over the workspace.
  Failure RunSetup() {
    CommandSpec spec{"", work_, Environment(run_, version_, work_), deadline_, &conf_};
    for (size_t i = 0; i < version_.Setup.items.size(); i++) {
      spec.command = version_.Setup.items[i];
      CommandResult r = RunCommand(svc_.sandbox, spec, stop_);
      log_.Emit("setup", {{"command", Text(spec.command)},
                          {"exit_code", json::Value(static_cast<double>(r.exit_code))},
                          {"output", Text(r.output)}});
      if (!r.limit.empty()) return {"limit", r.limit};
      if (std::string limit = conf_.Exceeded(); !limit.empty()) return {"limit", limit};
      if (r.stopped) return Interrupted();
      if (r.timed_out) return TimedOut();
      if (r.exit_code != 0) {
        return {"setup", "setup command " + std::to_string(i + 1) + " exited with code " +
                             std::to_string(r.exit_code)};
      }
    }
    return {};
  }

  // The built-in agent's answer, written into the output folder.
  Failure Answer() {
    if (svc_.config.model.enabled()) return AnswerByModel();
    const auto& manifest = version_.OutputManifest;
    AgentResult agent =
        RunAgent({run_.Prompt, version_.SystemPrompt, input_, output_,
                  AnswerPath(manifest.empty() ? "" : manifest.items[0].Path), deadline_},
                 [&](const std::string& kind, json::Value::Object fields) {
                   log_.Emit(kind, std::move(fields));
                 });
    usage_.Model.Calls = agent.calls;
    usage_.Model.InputTokens = agent.input_tokens;
    usage_.Model.OutputTokens = agent.output_tokens;
    if (agent.timed_out) return TimedOut();
    if (!agent.err.ok()) return {"agent", agent.err.message()};
    if (Clock::now() >= deadline_) return TimedOut();
    return {};
  }

  // The answer of the model named by --model-url. Its run_command runs in the run's sandbox.
  Failure AnswerByModel() {
    ToolCommand run_command = [&](const std::string& command) {
      CommandResult r = RunCommand(
          svc_.sandbox, {command, work_, Environment(run_, version_, work_), deadline_, &conf_},
          stop_);
      return CommandOutcome{r.exit_code, std::move(r.output), r.timed_out, r.stopped};
    };
    ModelOutcome m = RunModelAgent(
        svc_.config.model,
        {&version_, run_.Prompt, work_, deadline_, version_.TimeoutMinutes, &stop_, run_command},
        [&](const std::string& kind, json::Value::Object fields) {
          log_.Emit(kind, std::move(fields));
        });
    usage_.Model = m.usage;
    switch (m.end) {
      case ModelOutcome::End::kAnswered:
        return {};
      case ModelOutcome::End::kTimedOut:
        return TimedOut();
      case ModelOutcome::End::kStopped:
        return Interrupted();
      case ModelOutcome::End::kFailed:
        break;
    }
    return {m.failure, m.detail};
  }

  // The output folder as the run's output archive, written in data/tmp and then moved in place.
  Failure StoreOutput() {
    const RunLimits& l = conf_.limits();
    std::string tmp = svc_.storage.TempPath();
    Output out;
    PackResult r = PackOutput(output_, tmp, {l.output_bytes, l.output_files, deadline_}, out);
    if (r.timed_out) return TimedOut();
    if (r.over_limit) return {"limit", r.err.message()};
    if (!r.err.ok()) return {"output", r.err.message()};
    std::string path = svc_.storage.OutputFile(run_.ID);
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      Status s = PathError("rename", path, errno);
      unlink(tmp.c_str());
      return {"output", s.message()};
    }
    run_.Output = std::move(out);
    return {};
  }

  // Records the run's end (success when `failure` is empty), removes the workspace and
  // delivers the run to its webhook.
  void Finish(Failure failure) {
    run_.EndedAt = Now();
    usage_.Compute.Seconds = SecondsSince(started_);
    run_.Usage = usage_;
    if (!failure) {
      run_.State = "succeeded";
    } else {
      run_.State = "failed";
      run_.Failure = std::move(failure.code);
      run_.Detail = std::move(failure.detail);
      log_.Emit("error", {{"failure", Text(run_.Failure)}, {"detail", Text(run_.Detail)}});
    }
    Remove(work_);
    Save();
    if (!run_.Webhook.empty()) hooks_.Enqueue(run_);
  }

 private:
  Failure Interrupted() const {
    return {"interrupted", "the service stopped while the run was under way"};
  }
  Failure TimedOut() const {
    int64_t m = version_.TimeoutMinutes;
    return {"timeout", "the run exceeded its time limit of " + std::to_string(m) +
                           (m == 1 ? " minute" : " minutes")};
  }
  void Save() {
    if (Status s = svc_.db->UpdateRun(run_); !s.ok()) {
      fprintf(stderr, "vesk-local: %s: %s\n", run_.ID.c_str(), s.message().c_str());
    }
  }

  Service& svc_;
  Webhooks& hooks_;
  Run& run_;
  const std::atomic<bool>& stop_;
  RunLog log_;
  const std::string work_, input_, output_;
  const Clock::time_point started_ = Clock::now();
  Clock::time_point deadline_ = started_;
  Version version_;
  Usage usage_;
  RunConfinement conf_;
};

// The steps of a run, in order; the first that fails ends it.
using Step = Failure (Execution::*)();
constexpr Step kSteps[] = {&Execution::LoadVersion, &Execution::PrepareWorkspace,
                           &Execution::UnpackInput, &Execution::GiveWorkspace,
                           &Execution::RunSetup,    &Execution::Answer,
                           &Execution::StoreOutput};

}  // namespace

Status Worker::Recover() {
  std::vector<Run> runs;
  if (Status s = svc_.db->RunningRuns(runs); !s.ok()) return s;
  for (Run& run : runs) {
    run.State = "failed";
    run.Failure = "interrupted";
    run.Detail = "the service stopped while the run was under way";
    run.EndedAt = Now();
    RunLog(svc_.storage, run.ID, svc_.config.log_part_events)
        .Emit("error", {{"failure", Text(run.Failure)}, {"detail", Text(run.Detail)}});
    if (Status s = svc_.db->UpdateRun(run); !s.ok()) return s;
  }
  // No run is under way now: every workspace is left over, and so is every archive but those
  // of runs that succeeded.
  const std::string root = svc_.storage.root();
  auto entries = [](const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      closedir(d);
    }
    return names;
  };
  const std::string work = root + "/" + std::string(kWork);
  const std::string outputs = root + "/" + std::string(wire::kOutputs);
  for (const std::string& name : entries(work)) Remove(work + "/" + name);
  for (const std::string& name : entries(outputs)) {
    bool has = false;
    if (name.ends_with(wire::kArchiveSuffix) && name.starts_with("run_")) {
      std::string run = name.substr(0, name.size() - wire::kArchiveSuffix.size());
      if (Status s = svc_.db->HasOutput(run, has); !s.ok()) return s;
    }
    if (!has) Remove(outputs + "/" + name);
  }
  RemoveStaleRunGroups();
  return Status();
}

void Worker::Start(int threads) {
  hooks_.Start(2);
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
  hooks_.Stop();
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
  Execution e(svc_, hooks_, run, stop_);
  Failure failure;
  for (Step step : kSteps) {
    if ((failure = (e.*step)())) break;
  }
  e.Finish(std::move(failure));
}

}  // namespace vesk::local
