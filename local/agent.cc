#include "agent.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "storage.h"

namespace vesk::local {
namespace fs = std::filesystem;
namespace {

struct InputFile {
  std::string path;  // relative, "/"-separated
  int64_t bytes = 0;
  int64_t lines = 0;
  int64_t words = 0;
  bool binary = false;
  std::string first_line;
};

json::Value::Object Fields(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value::Object o;
  for (auto& [k, v] : members) o.emplace(k, v);
  return o;
}

json::Value Text(std::string s) { return json::Value(std::move(s)); }

InputFile Inspect(const fs::path& file, std::string rel) {
  InputFile f;
  f.path = std::move(rel);
  std::ifstream in(file, std::ios::binary);
  char buf[65536];
  bool in_word = false, at_line_start = true, first_done = false;
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    std::string_view chunk(buf, static_cast<size_t>(in.gcount()));
    f.bytes += static_cast<int64_t>(chunk.size());
    for (char c : chunk) {
      if (c == '\0') f.binary = true;
      if (c == '\n') {
        f.lines++;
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
  if (f.binary) f.first_line.clear();
  return f;
}

std::vector<InputFile> ListInputs(const std::string& dir) {
  std::vector<InputFile> files;
  std::error_code ec;
  // The setup commands may have put a link in place of the input folder: it is not followed.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    // Links are never followed: the agent reads only what the input archive brought.
    if (!it->is_regular_file() || it->is_symlink()) continue;
    files.push_back(Inspect(it->path(), fs::relative(it->path(), dir).generic_string()));
  }
  std::sort(files.begin(), files.end(),
            [](const InputFile& a, const InputFile& b) { return a.path < b.path; });
  return files;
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
    std::string_view step = path.substr(start, slash - start);
    if (step.empty() || step == "." || step == ".." ||
        !std::all_of(step.begin(), step.end(), plain)) {
      return "answer.md";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(path);
}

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

  std::vector<InputFile> files = ListInputs(task.input_dir);
  std::string listing;
  int64_t total = 0;
  for (const auto& f : files) {
    listing += f.path + " (" + std::to_string(f.bytes) + " bytes)\n";
    total += f.bytes;
  }
  if (files.empty()) listing = "no input files\n";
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
