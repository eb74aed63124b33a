/*
 * Gives a model its tools and turns their results and failures into text it can read. The Toolbox
 * constructor settles once which tools are offered and which secret values to hide; afterwards
 * Call looks a name up among them, parses the arguments and hands them to a built-in method or to
 * CallCustom. The file tools first reduce a path to plain steps with Steps; listing and reading
 * then open those steps one by one with OpenBeneath. Custom tools are posted to over the network
 * within the run's remaining time. LoadSecrets stands apart and fills the map that the setup may
 * point to.
 */
#include "agent_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "file.h"
#include "outbound.h"
#include "storage.h"
#include "text.h"

namespace vesk::local {
namespace {

using Clock = std::chrono::steady_clock;

// The built-in tools: name, description and parameter schema.
struct Builtin {
  const char* name;
  const char* description;
  const char* parameters;
};
// Call picks the method by comparing these names and treats whatever is left as run_command, so a
// new entry also needs its own branch there.
constexpr Builtin kBuiltins[] = {
    {"list_files",
     "Lists the files and folders beneath a folder of the workspace, with their sizes. Links "
     "are shown but not followed.",
     R"({"type":"object","properties":{"path":{"type":"string","description":"a folder relative to the workspace, such as input; empty for the whole workspace"}},"required":["path"]})"},
    {"read_file", "Reads a text file of the workspace; at most the first 256 KiB are returned.",
     R"({"type":"object","properties":{"path":{"type":"string","description":"the file, relative to the workspace, such as input/notes.txt"}},"required":["path"]})"},
    {"write_file",
     "Writes a file beneath output/ in the workspace, creating the folders on the way and "
     "replacing a file of that name.",
     R"({"type":"object","properties":{"path":{"type":"string","description":"the file, relative to the workspace, beginning with output/"},"content":{"type":"string","description":"the whole content of the file"}},"required":["path","content"]})"},
    {"run_command",
     "Runs a shell command (/bin/sh -c) in the workspace, inside the run's sandbox, and returns "
     "its exit code and the last 4 KiB of its output.",
     R"({"type":"object","properties":{"command":{"type":"string","description":"the command line"}},"required":["command"]})"},
};

// A custom tool without a parameter schema takes no arguments.
constexpr const char* kNoParameters = R"({"type":"object","properties":{}})";

// Used when a custom tool's TimeoutSeconds is zero or negative.
constexpr std::chrono::seconds kDefaultToolTimeout{30};

ToolOutput Failed(std::string text) { return {std::move(text), true}; }

// The text member `name` of the arguments, or null when it is missing or not a text.
const std::string* TextArg(const json::Value::Object& args, const char* name) {
  // The pointer leads into the arguments themselves and is good only while they live.
  auto it = args.find(name);
  return it != args.end() && it->second.is_string() ? &it->second.str() : nullptr;
}

// The plain steps of `path` beneath the workspace: a path relative to it, or an absolute one
// inside it. Empty steps and "." are dropped; ".." and paths elsewhere are refused.
Status Steps(const std::string& workspace, std::string_view path, std::vector<std::string>& out) {
  out.clear();
  std::string_view rest = path;
  if (rest == workspace) {
    // The added "/" keeps a neighbour out: with the workspace "/w", "/w/input//./a.txt" becomes
    // the steps input and a.txt, while "/w2/a.txt" falls through to the refusal.
    rest = "";
  } else if (rest.starts_with(workspace + "/")) {
    rest.remove_prefix(workspace.size() + 1);
  } else if (rest.starts_with("/")) {
    return Status::Other(std::string(path) + " is not in the workspace; paths are relative to it");
  }
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view step = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (step.empty() || step == ".") continue;
    // A ".." is refused even where it would stay inside, as in "input/../output", so later code
    // can take the steps literally.
    if (step == "..") {
      return Status::Other(std::string(path) + ": \"..\" is not allowed; paths stay beneath the " +
                           "workspace");
    }
    out.emplace_back(step);
  }
  return Status();
}

// Joins the steps from index `from` on: output, a, b with from 1 gives "a/b". An index past the
// end gives an empty text.
std::string Join(const std::vector<std::string>& steps, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < steps.size(); i++) s += (s.empty() ? "" : "/") + steps[i];
  return s;
}

// Opens `steps` beneath `root` one at a time, none of them a link: the folders on the way as
// folders, the last with `flags` (O_NOFOLLOW added). No steps open `root` itself.
Status OpenBeneath(const std::string& root, const std::vector<std::string>& steps, int flags,
                   Fd& out) {
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return PathError("open", "the workspace", errno);
  if (steps.empty()) {
    out = std::move(dir);
    return Status();
  }
  std::string walked;
  for (size_t i = 0; i < steps.size(); i++) {
    bool last = i + 1 == steps.size();
    // Error texts name the path as far as it was walked, so the reader sees which step failed and
    // not just the whole path.
    walked += (walked.empty() ? "" : "/") + steps[i];
    int f = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Fd next(openat(dir.get(), steps[i].c_str(), f));
    if (next.get() < 0) {
      // The open's errno is saved first, because the fstatat call below may overwrite it. That
      // call only serves to give a link a clearer message.
      int err = errno;
      struct stat st;
      if (fstatat(dir.get(), steps[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Status::Other(walked + " is a link, and links are not followed");
      }
      return PathError("open", walked, err);
    }
    // The next step is looked up in the folder just opened, not by path from the root, so renaming
    // a parent midway cannot lead the walk elsewhere.
    dir = std::move(next);
  }
  out = std::move(dir);
  return Status();
}

// Appends the entries beneath the open folder `dir` to `lines`, each named after `prefix`,
// in name order, folders followed by their own entries. False once `lines` is full.
bool Walk(int dir, const std::string& prefix, int depth, std::vector<std::string>& lines) {
  // closedir closes the descriptor that fdopendir was given. The duplicate takes that loss, and
  // `dir` stays open for the fstatat and openat calls below.
  DIR* d = fdopendir(dup(dir));
  if (!d) return true;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  // The stream is closed before the recursion, so a nested level does not keep one open for its
  // parents.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The cap is tested before an entry is added, so exactly 1000 entries still count as a whole
    // listing; false needs a further name to be waiting.
    if (lines.size() >= kListCap) return false;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string shown = prefix + name;
    if (S_ISLNK(st.st_mode)) {
      lines.push_back(shown + "  (a link, not followed)");
    } else if (S_ISREG(st.st_mode)) {
      lines.push_back(shown + "  " + std::to_string(st.st_size) + " bytes");
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(shown + "/");
      Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      // The top call has depth 0, and a folder met at depth 32 is named without its entries, which
      // bounds the recursion and the descriptors held. A false from below is passed straight up,
      // so the outer levels stop too.
      if (sub.get() >= 0 && depth < 32 && !Walk(sub.get(), shown + "/", depth + 1, lines)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

Status LoadSecrets(const std::string& path, std::map<std::string, std::string>& out) {
  auto fail = [&](const std::string& why) { return Status::Other("secrets " + path + ": " + why); };
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  // 077 covers the group and other bits: 0644 leaves 044 and is refused, 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    // The mask 07777 drops the file type bits, so only the permission digits are printed, such as
    // 0644.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(std::string("mode ") + mode + " lets others read it (chmod 600 " + path + ")");
  }
  std::string text;
  if (Status s = vesk::ReadFile(path, text); !s.ok()) return fail(s.message());
  // Failures before this point leave the caller's map as it was; from here its old entries are
  // gone, even if parsing fails.
  out.clear();
  if (Status s = json::Unmarshal(text, out); !s.ok()) {
    return fail("not a JSON object from secret identifier to text: " + s.message());
  }
  return Status();
}

// setup.definition must not be null, and it must outlive the toolbox, because custom_ keeps
// pointers to its tools. The secrets map, if given, must stay alive as well, since CallCustom
// looks identifiers up in it.
Toolbox::Toolbox(ToolboxSetup setup) : setup_(std::move(setup)) {
  offered_ = json::List<chat::Tool>::Of({});
  const Definition& def = *setup_.definition;
  for (const std::string& name : def.Tools) {
    auto b = std::find_if(std::begin(kBuiltins), std::end(kBuiltins),
                          [&](const Builtin& x) { return name == x.name; });
    if (b == std::end(kBuiltins)) {
      unknown_.push_back(name);
    } else if (std::find(builtin_.begin(), builtin_.end(), name) == builtin_.end()) {
      builtin_.push_back(name);
      offered_.items.push_back({"function", {b->name, b->description, {b->parameters}}});
    }
  }
  for (const CustomTool& t : def.CustomTools) {
    // Names must be unique among the offered tools, since Call finds a tool by name alone. A
    // built-in tool wins over a custom one, and the first of two custom tools wins; the loser is
    // put in unknown_.
    bool taken = std::any_of(offered_.begin(), offered_.end(),
                             [&](const chat::Tool& o) { return o.Function.Name == t.Name; });
    if (taken || t.Name.empty()) {
      unknown_.push_back(t.Name);
      continue;
    }
    custom_.push_back(&t);
    json::RawJSON params = t.Parameters;
    if (params.text.empty() || params.text == "null") params.text = kNoParameters;
    offered_.items.push_back({"function", {t.Name, t.Description, params}});
  }

  // Every secret value the run could see, longest first so that one inside another goes whole.
  for (const CustomTool& t : def.CustomTools) secret_values_.push_back(t.Secret);
  for (const EnvVar& e : def.Environment) secret_values_.push_back(e.Secret);
  if (setup_.secrets) {
    // The whole map is taken, including secrets that this definition does not refer to.
    for (const auto& [id, value] : *setup_.secrets) secret_values_.push_back(value);
  }
  // This must come before any Redact: an empty text is found at every position, so the loop there
  // would insert "[secret]" without end.
  std::erase_if(secret_values_, [](const std::string& s) { return s.empty(); });
  // With "abc" and "abcdef" both secret, the longer goes first and "abcdef" becomes "[secret]";
  // the other order would leave "[secret]def".
  std::sort(secret_values_.begin(), secret_values_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Toolbox::Redact(std::string text) const {
  for (const std::string& secret : secret_values_) {
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
      text.replace(at, secret.size(), "[secret]");
      // Steps over the 8 characters of "[secret]". Without this, a secret value that occurs in the
      // marker itself would be found again and again.
      at += 8;
    }
  }
  return text;
}

ToolOutput Toolbox::Call(const std::string& name, const std::string& arguments) const {
  // builtin_ holds just the built-in tools the definition named, so one that exists but was not
  // offered is refused like an unknown name.
  bool builtin = std::find(builtin_.begin(), builtin_.end(), name) != builtin_.end();
  auto custom = std::find_if(custom_.begin(), custom_.end(),
                             [&](const CustomTool* t) { return t->Name == name; });
  if (!builtin && custom == custom_.end()) {
    std::string names;
    for (const chat::Tool& t : offered_) names += (names.empty() ? "" : ", ") + t.Function.Name;
    return Failed("no tool is named " + name +
                  (names.empty() ? "; no tools are offered" : "; the tools are " + names));
  }
  // Some models send no arguments at all for a call that needs none.
  std::string_view text = TrimAsciiSpace(arguments);
  // Starts as an empty object, which stands in when the call came with no arguments or only white
  // space.
  json::Value args{json::Value::Object{}};
  if (!text.empty()) {
    if (Status s = json::Unmarshal(text, args); !s.ok()) {
      return Failed("the arguments are not valid JSON: " + s.message());
    }
  }
  if (!args.is_object()) return Failed("the arguments must be a JSON object");
  // A custom tool receives the model's own text, trimmed but not written anew, so member order and
  // number forms reach it unchanged. Parsing above only proves that it is an object.
  if (!builtin) return CallCustom(**custom, text.empty() ? std::string("{}") : std::string(text));
  const json::Value::Object& a = std::as_const(args).object();
  if (name == "list_files") return ListFiles(a);
  if (name == "read_file") return ReadFile(a);
  if (name == "write_file") return WriteFile(a);
  return RunCommand(a);
}

// A missing path, or one that is not a text, lists the whole workspace instead of failing.
ToolOutput Toolbox::ListFiles(const json::Value::Object& args) const {
  const std::string* path = TextArg(args, "path");
  std::string given = path ? *path : "";
  std::vector<std::string> steps;
  if (Status s = Steps(setup_.workspace, given, steps); !s.ok()) return Failed(s.message());
  Fd dir;
  if (Status s = OpenBeneath(setup_.workspace, steps, O_RDONLY | O_DIRECTORY, dir); !s.ok()) {
    return Failed(s.message());
  }
  // Entries are shown relative to the workspace, not to the listed folder: for "input" a line
  // reads "input/notes.txt  12 bytes", and that path can be given to read_file as it stands.
  std::string prefix = steps.empty() ? "" : Join(steps) + "/";
  std::vector<std::string> lines;
  bool whole = Walk(dir.get(), prefix, 0, lines);
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  if (lines.empty()) out = (prefix.empty() ? "the workspace" : prefix) + " is empty\n";
  if (!whole) out += "(only the first " + std::to_string(kListCap) + " entries are shown)\n";
  return {out};
}

ToolOutput Toolbox::ReadFile(const json::Value::Object& args) const {
  const std::string* path = TextArg(args, "path");
  if (!path) return Failed("read_file needs \"path\", a text");
  std::vector<std::string> steps;
  if (Status s = Steps(setup_.workspace, *path, steps); !s.ok()) return Failed(s.message());
  if (steps.empty()) return Failed(*path + " is the workspace itself, not a file");
  Fd fd;
  // Non-blocking, so that a named pipe cannot hold the run; it is refused below.
  if (Status s = OpenBeneath(setup_.workspace, steps, O_RDONLY | O_NONBLOCK, fd); !s.ok()) {
    return Failed(s.message());
  }
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // whatever happens to the name meanwhile.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Failed(Join(steps) + " is not a regular file");
  }
  std::string data(kReadCap, '\0');
  size_t got = 0;
  // A read may return less than was asked for, so the loop goes on until the buffer is full or the
  // file ends. An interrupted read is tried again.
  while (got < data.size()) {
    ssize_t n = read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(PathError("read", Join(steps), errno).message());
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // The size was taken before reading. A file of 300000 bytes gives its first 262144 and then this
  // note, so the model knows that the text is cut; it is not marked as an error.
  if (st.st_size > static_cast<off_t>(kReadCap)) {
    data += "\n[" + Join(steps) + " has " + std::to_string(st.st_size) + " bytes; only the first " +
            std::to_string(kReadCap) + " are shown]";
  }
  return {data};
}

ToolOutput Toolbox::WriteFile(const json::Value::Object& args) const {
  const std::string* path = TextArg(args, "path");
  const std::string* content = TextArg(args, "content");
  if (!path || !content) return Failed("write_file needs \"path\" and \"content\", both texts");
  std::vector<std::string> steps;
  if (Status s = Steps(setup_.workspace, *path, steps); !s.ok()) return Failed(s.message());
  // At least two steps are needed because "output" alone names the folder. Since the test is on
  // the steps, "./output/a.md" passes and "outputs/a.md" does not.
  if (steps.size() < 2 || steps[0] != "output") {
    return Failed("write_file writes only beneath output/, and " + *path + " is not beneath it");
  }
  // The leading step is dropped because the folder handed to WriteFileBeneath already ends in
  // /output: "output/a/b.md" becomes "a/b.md".
  std::string rel = Join(steps, 1);
  if (Status s = WriteFileBeneath(setup_.workspace + "/output", rel, *content); !s.ok()) {
    return Failed(s.message());
  }
  return {"wrote output/" + rel + " (" + std::to_string(content->size()) + " bytes)"};
}

ToolOutput Toolbox::RunCommand(const json::Value::Object& args) const {
  const std::string* command = TextArg(args, "command");
  if (!command) return Failed("run_command needs \"command\", a text");
  CommandOutcome r = setup_.run_command(*command);
  // Any exit code but 0 sets the error flag, and the command's output is still passed on below the
  // code. The setup's run_command must be set, since calling an empty function throws.
  ToolOutput out{"exit code " + std::to_string(r.exit_code) + "\n" + r.output, r.exit_code != 0};
  out.timed_out = r.timed_out;
  out.stopped = r.stopped;
  return out;
}

ToolOutput Toolbox::CallCustom(const CustomTool& tool, const std::string& arguments) const {
  OutboundRequest req;
  req.url = tool.URL;
  req.body = arguments;
  req.max_reply = kCustomToolReplyCap;
  req.cancel = setup_.stop;
  // A secret written in the tool itself comes first; SecretID is looked up only when there is
  // none.
  std::string secret = tool.Secret;
  if (secret.empty() && !tool.SecretID.empty()) {
    const std::string* found = nullptr;
    if (setup_.secrets) {
      if (auto it = setup_.secrets->find(tool.SecretID); it != setup_.secrets->end()) {
        found = &it->second;
      }
    }
    // An unknown identifier ends the call before anything is sent, so the tool is not tried
    // without its key. A known identifier with an empty value passes, and then no Authorization
    // header is added.
    if (!found) {
      return Failed("the secret " + tool.SecretID +
                    " is not known: start vesk-local with --secrets FILE holding it");
    }
    secret = *found;
  }
  if (!secret.empty()) req.headers.emplace_back("Authorization", "Bearer " + secret);

  auto limit =
      tool.TimeoutSeconds > 0 ? std::chrono::seconds(tool.TimeoutSeconds) : kDefaultToolTimeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(setup_.deadline - Clock::now());
  ToolOutput out;
  // With no time left nothing is sent. The result has no text and no error flag, only timed_out,
  // which tells the caller that the run ended and not that the tool failed.
  if (left.count() <= 0) {
    out.timed_out = true;
    return out;
  }
  // Remembers which limit is the shorter, since the reply only says that time ran out. With a 30
  // second tool limit and 12 seconds left, this is true and the request gets 12000 ms.
  bool run_limit = left < limit;
  req.timeout = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(limit), left);

  OutboundReply reply = Post(req);
  // Stopping is tested first, because a request cut off by it could otherwise be reported as the
  // tool's own failure. It also outranks a reply that did arrive, whose text is then dropped.
  if (setup_.stop && setup_.stop->load()) {
    out.stopped = true;
  } else if (reply.timed_out && run_limit) {
    // The run's limit was the shorter one, so this ends the run's time; in the next branch the
    // tool alone was too slow, and the model gets an error it can react to.
    out.timed_out = true;
  } else if (reply.timed_out) {
    out = Failed(tool.Name + " did not answer within " + std::to_string(limit.count()) +
                 (limit.count() == 1 ? " second" : " seconds"));
  } else if (!reply.error.empty()) {
    out = Failed(tool.Name + " could not be called: " + reply.error);
  } else if (reply.status < 200 || reply.status > 299) {
    out = Failed(tool.Name + " answered " + std::to_string(reply.status) + ": " +
                 chat::RefusalText(reply.body));
  } else {
    out.text = std::move(reply.body);
  }
  // Replies and error texts alike pass through here, as a tool may send back the key it was given.
  out.text = Redact(std::move(out.text));
  return out;
}

}  // namespace vesk::local
