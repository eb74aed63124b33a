/*
 * Produces a fixed-form answer from the prompt and a survey of the input folder. RunAgent drives
 * it: ListInputs walks the folder and has Inspect measure the regular files in one pass, the
 * sorted results become a listing, and a Markdown answer built from them is written beneath the
 * output folder. Progress goes to the caller's sink, a tool_call event before the work and a
 * tool_output event after it, on failure too. An error from the walk or the write ends the run
 * early with err set.
 */
#include "agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "file.h"
#include "storage.h"
#include "walk.h"

namespace vesk::local {
namespace {

struct InputFile {
  std::string path;  // relative, "/"-separated
  int64_t bytes = 0;
  int64_t lines = 0;
  int64_t words = 0;
  bool binary = false;
  std::string first_line;
};

// Builds an event's members from a braced list. If a key is given twice, emplace keeps the first
// value.
json::Value::Object Fields(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value::Object o;
  for (auto& [k, v] : members) o.emplace(k, v);
  return o;
}

json::Value Text(std::string s) { return json::Value(std::move(s)); }

// Reads the regular file `name` of the open folder `dir`, stopping at `deadline`.
Status Inspect(int dir, const std::string& name, std::string rel,
               std::chrono::steady_clock::time_point deadline, InputFile& f) {
  f.path = std::move(rel);
  // O_NOFOLLOW makes the open fail if the name has become a link since the walk looked at it, and
  // O_NONBLOCK keeps a named pipe put in its place from holding the run.
  Fd in(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Status();  // unreadable: listed with what is known, nothing
  char buf[65536];
  // These flags outlive a chunk, so a word or line that crosses the edge of the 64 KiB buffer is
  // counted once.
  bool in_word = false, at_line_start = true, first_done = false;
  for (ssize_t n; (n = read(in.get(), buf, sizeof buf)) > 0;) {
    // The clock is read once per chunk, so a long file is given up within one buffer of the
    // deadline instead of being read to its end.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Other("the time limit was reached");
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    f.bytes += static_cast<int64_t>(chunk.size());
    for (char c : chunk) {
      if (c == '\0') f.binary = true;
      if (c == '\n') {
        f.lines++;
        // Blank lines at the top are passed over: "\r\n\nTitle\n" gives "Title", because '\r' is
        // never stored and the text is still empty at the first two line ends.
        if (!f.first_line.empty()) first_done = true;
        at_line_start = true;
      } else {
        at_line_start = false;
        if (!first_done && f.first_line.size() < 80 && c != '\r') f.first_line += c;
      }
      bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
      if (!space && !in_word) f.words++;
      in_word = !space;
    }
  }
  if (!at_line_start) f.lines++;  // a last line without a line end still counts
  // A NUL byte may turn up after text was already gathered, so the line is dropped only once the
  // whole file has been seen.
  if (f.binary) f.first_line.clear();
  return Status();
}

// The regular files below `dir`, in path order. Links are never followed: the agent reads only
// what the input archive brought (the setup commands may have put a link in place of the input
// folder itself: it is not followed either, and there are no inputs then).
Status ListInputs(const std::string& dir, std::chrono::steady_clock::time_point deadline,
                  std::vector<InputFile>& files, bool& timed_out) {
  Fd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return Status();
  Walk walk;
  walk.deadline = deadline;
  walk.skip_unreadable = true;
  walk.file = [&](const WalkItem& e) -> Status {
    if (!S_ISREG(e.st.st_mode)) return Status();
    InputFile f;
    Status s = Inspect(e.dir, e.name, e.path, deadline, f);
    if (!s.ok()) {
      // The deadline is the only thing that makes Inspect fail, so its error is enough to set the
      // flag.
      timed_out = true;
      return s;
    }
    files.push_back(std::move(f));
    return Status();
  };
  Status s = walk.Run(root.get());
  timed_out = timed_out || walk.timed_out;
  if (!s.ok()) return Status::Other("input: " + s.message());
  // Comparing whole paths makes the listing independent of the order in which the folder yields
  // its names. "a.txt" comes before "a/b", since '.' sorts before '/'.
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
  return Status();
}

}  // namespace

std::string AnswerPath(std::string_view path) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  };
  if (path.empty() || path.size() > 200) return "answer.md";
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For the last step slash is npos, and substr cuts the oversized length down to the end of the
    // text.
    std::string_view step = path.substr(start, slash - start);
    // The empty step covers three cases at once: "/a" has one first, "a/" has one last and "a//b"
    // has one in the middle.
    if (step.empty() || step == "." || step == ".." ||
        !std::all_of(step.begin(), step.end(), plain)) {
      return "answer.md";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

// Counts a word at its first byte, with the same six separators as Inspect, so both measures
// agree: " a  b\n" gives 2.
int64_t CountWords(std::string_view text) {
  int64_t n = 0;
  bool in_word = false;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
    if (!space && !in_word) n++;
    in_word = !space;
  }
  return n;
}

AgentResult RunAgent(const AgentTask& task, const EventSink& emit) {
  AgentResult r;
  r.calls = 1;
  r.input_tokens = CountWords(task.system_prompt) + CountWords(task.prompt);
  emit("tool_call", Fields({{"name", Text("list_files")}, {"arguments", Text("input")}}));

  std::vector<InputFile> files;
  if (Status s = ListInputs(task.input_dir, task.deadline, files, r.timed_out); !s.ok()) {
    emit("tool_output", Fields({{"name", Text("list_files")},
                                {"output", Text(s.message())},
                                {"error", json::Value(true)}}));
    // The result keeps what was reached: one call, the prompt words as input tokens and no output
    // tokens.
    r.err = s;
    return r;
  }
  std::string listing;
  int64_t total = 0;
  for (const auto& f : files) {
    listing += f.path + " (" + std::to_string(f.bytes) + " bytes)\n";
    total += f.bytes;
  }
  if (files.empty()) listing = "no input files\n";
  // The listing is a tool's output that the agent reads, so its words are added to those of the
  // prompts.
  r.input_tokens += CountWords(listing);
  emit("tool_output", Fields({{"name", Text("list_files")},
                              {"output", Text(listing)},
                              {"error", json::Value(false)}}));

  // The second turn writes the answer.
  r.calls++;
  std::string answer = "# Answer\n\n## Prompt\n\n" + task.prompt + "\n\n## Inputs\n\n";
  for (const auto& f : files) {
    answer += "- `" + f.path + "`: " + std::to_string(f.bytes) + " bytes";
    if (f.binary) {
      answer += ", binary\n";
      continue;
    }
    answer += ", " + std::to_string(f.lines) + " lines, " + std::to_string(f.words) + " words";
    if (!f.first_line.empty()) answer += "; begins \"" + f.first_line + "\"";
    answer += "\n";
  }
  if (files.empty()) answer += "No input files.\n";
  // Kept apart from the answer because the closing message repeats it. Two files of 10 and 5 bytes
  // give "2 files, 15 bytes in all."
  std::string summary = std::to_string(files.size()) +
                        (files.size() == 1 ? " file, " : " files, ") + std::to_string(total) +
                        " bytes in all.";
  answer += "\n## Summary\n\n" + summary +
            " Answered by the built-in local agent of vesk-local; no model was called.\n";

  const std::string& name = task.answer_path;
  emit("tool_call", Fields({{"name", Text("write_file")}, {"arguments", Text(name)}}));
  // The setup commands may have left links in the output folder: none is followed.
  Status s = WriteFileBeneath(task.output_dir, name, answer);
  emit("tool_output",
       Fields({{"name", Text("write_file")},
               {"output",
                Text(!s.ok() ? s.message()
                             : "wrote " + name + " (" + std::to_string(answer.size()) + " bytes)")},
               {"error", json::Value(!s.ok())}}));
  // Returning here leaves output_tokens at 0 and sends no closing text event, though the call
  // count already stands at 2.
  if (!s.ok()) {
    r.err = s;
    return r;
  }
  std::string text = "I wrote " + name + " with your prompt and a summary of the input: " + summary;
  r.output_tokens = CountWords(answer) + CountWords(text);
  emit("text", Fields({{"text", Text(text)}}));
  return r;
}

}  // namespace vesk::local
