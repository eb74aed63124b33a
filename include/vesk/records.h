// The records that travel between the library and the service, and the function file. Plain
// values with public fields; each declares its JSON mapping once (see vesk/json.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vesk/json.h"
#include "vesk/time.h"

namespace vesk {

using json::kOmit;

// One entry of the service's catalogue of bases.
struct Base {
  std::string Name;
  std::string SHA256;
  int64_t Bytes = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("sha256", self.SHA256);
    v("bytes", self.Bytes);
  }
};

// The head of a function.
struct Function {
  std::string ID;
  std::string Name;
  int64_t Latest = 0;
  Time UpdatedAt;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("name", self.Name);
    v("latest", self.Latest);
    v("updated_at", self.UpdatedAt);
  }
};

struct CustomTool {
  std::string Name;
  std::string Description;
  json::RawJSON Parameters;
  std::string URL;
  std::string Secret;
  std::string SecretID;
  int64_t TimeoutSeconds = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("description", self.Description);
    v("parameters", self.Parameters);
    v("url", self.URL);
    v("secret", self.Secret, kOmit);
    v("secret_id", self.SecretID, kOmit);
    v("timeout_seconds", self.TimeoutSeconds);
  }
};

struct ManifestEntry {
  std::string Path;
  std::string Description;
  int64_t MaxBytes = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("path", self.Path);
    v("description", self.Description);
    v("max_bytes", self.MaxBytes);
  }
};

struct EnvVar {
  std::string Name;
  std::string Value;
  std::string Secret;
  std::string SecretID;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    v("value", self.Value, kOmit);
    v("secret", self.Secret, kOmit);
    v("secret_id", self.SecretID, kOmit);
  }
};

// What a function is: the body of a publish request and the main part of the function file.
struct Definition {
  std::string Base;
  json::List<std::string> Setup;
  std::string Provider;
  std::string SystemPrompt;
  json::List<std::string> Tools;
  json::List<CustomTool> CustomTools;
  json::List<ManifestEntry> InputManifest;
  json::List<ManifestEntry> OutputManifest;
  json::List<EnvVar> Environment;
  std::string Size;
  int64_t TimeoutMinutes = 0;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("base", self.Base);
    v("setup", self.Setup);
    v("provider", self.Provider);
    v("system_prompt", self.SystemPrompt);
    v("tools", self.Tools);
    v("custom_tools", self.CustomTools);
    v("input_manifest", self.InputManifest);
    v("output_manifest", self.OutputManifest);
    v("environment", self.Environment);
    v("size", self.Size);
    v("timeout_minutes", self.TimeoutMinutes);
  }
};

// A function's name followed by its definition: the create body and the function file.
struct NamedDefinition : Definition {
  std::string Name;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("name", self.Name);
    Definition::Json(self, v);
  }
};

// One published version of a function.
struct Version : Definition {
  std::string Function;
  int64_t Version = 0;
  std::string ExternalReference;
  Time CreatedAt;
  std::string CreatedBy;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("function", self.Function);
    v("version", self.Version);
    Definition::Json(self, v);
    v("external_reference", self.ExternalReference, kOmit);
    v("created_at", self.CreatedAt);
    v("created_by", self.CreatedBy);
  }
};

// One entry of an output folder.
struct FileEntry {
  std::string Path;
  int64_t Bytes = 0;
  bool Dir = false;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("path", self.Path);
    v("bytes", self.Bytes);
    v("dir", self.Dir, kOmit);
  }
};

// A run's output archive.
struct Output {
  std::string SHA256;
  int64_t Bytes = 0;
  json::List<FileEntry> Files;
  int64_t FileCount = 0;
  std::string URL;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("sha256", self.SHA256);
    v("bytes", self.Bytes);
    v("files", self.Files);
    v("file_count", self.FileCount);
    v("url", self.URL);
  }
};

// Resources a run used.
struct Usage {
  struct Compute {
    std::string Size;
    int64_t Seconds = 0;

    template <class Self, class V>
    static void Json(Self& self, V& v) {
      v("size", self.Size);
      v("seconds", self.Seconds);
    }
  };
  struct Model {
    int64_t Calls = 0;
    int64_t InputTokens = 0;
    int64_t CacheReadTokens = 0;
    int64_t CacheWriteTokens = 0;
    int64_t OutputTokens = 0;
    int64_t WebSearches = 0;

    template <class Self, class V>
    static void Json(Self& self, V& v) {
      v("calls", self.Calls);
      v("input_tokens", self.InputTokens);
      v("cache_read_tokens", self.CacheReadTokens);
      v("cache_write_tokens", self.CacheWriteTokens);
      v("output_tokens", self.OutputTokens);
      v("web_searches", self.WebSearches);
    }
  };

  struct Compute Compute;
  struct Model Model;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("compute", self.Compute);
    v("model", self.Model);
  }
};

// One run of a function version.
struct Run {
  std::string ID;
  std::string Account;
  std::string Function;
  int64_t Version = 0;
  std::string Base;
  std::string Size;
  std::string Provider;
  std::string Prompt;
  std::string Input;
  std::string Webhook;
  std::string ExternalReference;
  std::string State;
  Time CreatedAt;
  std::string CreatedBy;
  std::optional<Time> StartedAt;
  std::optional<Time> EndedAt;
  std::string Failure;
  std::string Detail;
  std::string Message;
  std::optional<struct Output> Output;
  std::optional<struct Usage> Usage;

  // True when the run has ended: State is exactly "succeeded" or "failed".
  bool Done() const { return State == "succeeded" || State == "failed"; }

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("id", self.ID);
    v("account", self.Account);
    v("function", self.Function);
    v("version", self.Version);
    v("base", self.Base);
    v("size", self.Size);
    v("provider", self.Provider);
    v("prompt", self.Prompt);
    v("input", self.Input, kOmit);
    v("webhook", self.Webhook, kOmit);
    v("external_reference", self.ExternalReference, kOmit);
    v("state", self.State);
    v("created_at", self.CreatedAt);
    v("created_by", self.CreatedBy);
    v("started_at", self.StartedAt, kOmit);
    v("ended_at", self.EndedAt, kOmit);
    v("failure", self.Failure, kOmit);
    v("detail", self.Detail, kOmit);
    v("message", self.Message, kOmit);
    v("output", self.Output, kOmit);
    v("usage", self.Usage, kOmit);
  }
};

// One entry of the function listing: the function's head, its definition and its last run.
struct FunctionSummary : Function {
  struct Version Definition;
  std::optional<Run> Last;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    Function::Json(self, v);
    v("definition", self.Definition);
    v("last", self.Last);
  }
};

// The body of a start-run request.
struct RunRequest {
  int64_t Version = 0;
  std::string Prompt;
  std::string Input;
  std::string Webhook;
  std::string ExternalReference;

  template <class Self, class V>
  static void Json(Self& self, V& v) {
    v("version", self.Version, kOmit);
    v("prompt", self.Prompt);
    v("input", self.Input, kOmit);
    v("webhook", self.Webhook, kOmit);
    v("external_reference", self.ExternalReference, kOmit);
  }
};

// One event of a run's log. Built member by member; it has no JSON form of its own.
struct LogEvent {
  Time At;                                   // zero when the event carries no usable time
  std::string Kind;                          // empty when the event names none
  std::optional<json::Value::Object> Fields;  // absent when the line was the literal null
};

}  // namespace vesk
