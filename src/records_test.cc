/*
 * Pins the JSON text that the records read and write, comparing encoded strings so that member
 * order, omitted members, null against empty lists and escapes all count. Records are filled by
 * hand or through Unmarshal, then written back or checked field by field. Function definitions are
 * read with the strict options below, while the run and the function summary are read with the
 * default ones.
 */
#include "vesk/records.h"

#include <gtest/gtest.h>

#include <string>

#include "vesk/json.h"

namespace vesk {
namespace {

using json::Marshal;
using json::MarshalIndent;
using json::Unmarshal;

// The two options show separately below: strict turns an unknown member name into an error, and
// stream lets text follow the first value, as in the " rest" case.
constexpr json::ReadOptions kStrictFile{.strict = true, .stream = true};

TEST(Records, DefinitionKeepsAbsentAndEmptyListsApart) {
  NamedDefinition d;
  ASSERT_TRUE(Unmarshal(R"({"name":"f","base":"b","timeout_minutes":15})", d, kStrictFile).ok());
  // Absent lists come out as null and absent texts as "", so a list never given can be told from
  // one given as [].
  EXPECT_EQ(Marshal(d),
            R"({"name":"f","base":"b","setup":null,"provider":"","system_prompt":"","tools":null,)"
            R"("custom_tools":null,"input_manifest":null,"output_manifest":null,)"
            R"("environment":null,"size":"","timeout_minutes":15})");

  NamedDefinition e;
  ASSERT_TRUE(Unmarshal(R"({"setup":[]})", e, kStrictFile).ok());
  EXPECT_EQ(Marshal(e.Setup), "[]");
}

TEST(Records, CustomToolParametersPassThroughCompacted) {
  Definition d;
  ASSERT_TRUE(Unmarshal(R"({"custom_tools":[
    {"name":"a","parameters":{
        "type": "object",
        "properties": {"q": {"type": "string", "description": "x < y"}},
        "additionalProperties": false
      }},
    {"name":"b"}]})",
                        d, kStrictFile)
                  .ok());
  ASSERT_EQ(d.CustomTools.size(), 2u);
  // The parameters keep the source's member order and lose the white space between tokens, but not
  // the blanks inside strings; "<" is still escaped.
  EXPECT_EQ(Marshal(d.CustomTools.items[0]),
            R"({"name":"a","description":"","parameters":{"type":"object","properties":)"
            R"({"q":{"type":"string","description":"x \u003c y"}},"additionalProperties":false},)"
            R"("url":"","timeout_seconds":0})");
  EXPECT_EQ(Marshal(d.CustomTools.items[1]),
            R"({"name":"b","description":"","parameters":null,"url":"","timeout_seconds":0})");
}

TEST(Records, OmittedFields) {
  const struct {
    EnvVar in;
    const char* want;
  } vars[] = {
      {{"N", "", "", ""}, R"({"name":"N"})"},
      {{"N", "v", "", ""}, R"({"name":"N","value":"v"})"},
      {{"N", "", "s", "id"}, R"({"name":"N","secret":"s","secret_id":"id"})"},
      {{"", "", "", ""}, R"({"name":""})"},
  };
  // The name is written even when empty; the other three members are left out when empty.
  for (const auto& c : vars) EXPECT_EQ(Marshal(c.in), c.want);

  // Prompt is the one member written at its zero value; version 0 and the empty texts vanish.
  RunRequest r;
  EXPECT_EQ(Marshal(r), R"({"prompt":""})");
  r.Version = 3;
  r.Prompt = "a<b & c>";
  EXPECT_EQ(Marshal(r), R"({"version":3,"prompt":"a\u003cb \u0026 c\u003e"})");
  r.Input = "upl_1";
  r.Webhook = "https://h";
  r.ExternalReference = "x";
  EXPECT_EQ(Marshal(r), R"({"version":3,"prompt":"a\u003cb \u0026 c\u003e","input":"upl_1",)"
                        R"("webhook":"https://h","external_reference":"x"})");

  // A zero byte count is kept, while dir appears only when true.
  FileEntry f{"d", 0, true};
  EXPECT_EQ(Marshal(f), R"({"path":"d","bytes":0,"dir":true})");
  f.Dir = false;
  EXPECT_EQ(Marshal(f), R"({"path":"d","bytes":0})");
}

// The type is written vesk::Run because the test body sits in a class derived from testing::Test,
// whose own member Run would hide it.
TEST(Records, RunWrittenIndentedForShow) {
  vesk::Run run;
  // Times keep their offset but not their exact spelling: .120 comes back as .12 and +00:00 as Z.
  // The unknown member is skipped because strict is not set.
  ASSERT_TRUE(Unmarshal(R"({"id":"run_1","state":"succeeded","prompt":"<&>",
    "created_at":"2024-05-06T07:08:09.120+02:00","started_at":"2024-05-06T05:08:10+00:00",
    "output":{"sha256":"ab","bytes":5,"files":[],"file_count":0,"url":"u"},
    "usage":{"compute":{"size":"s","seconds":3},"model":{}},"unknown":{"deep":[1]}})",
                        run)
                  .ok());
  EXPECT_TRUE(run.Done());
  // Members missing from the input can still appear, as "version": 0 does, and an empty list stays
  // on one line.
  EXPECT_EQ(MarshalIndent(run), R"({
  "id": "run_1",
  "account": "",
  "function": "",
  "version": 0,
  "base": "",
  "size": "",
  "provider": "",
  "prompt": "\u003c\u0026\u003e",
  "state": "succeeded",
  "created_at": "2024-05-06T07:08:09.12+02:00",
  "created_by": "",
  "started_at": "2024-05-06T05:08:10Z",
  "output": {
    "sha256": "ab",
    "bytes": 5,
    "files": [],
    "file_count": 0,
    "url": "u"
  },
  "usage": {
    "compute": {
      "size": "s",
      "seconds": 3
    },
    "model": {
      "calls": 0,
      "input_tokens": 0,
      "cache_read_tokens": 0,
      "cache_write_tokens": 0,
      "output_tokens": 0,
      "web_searches": 0
    }
  }
})");
}

TEST(Records, EmbeddedFieldsStandInPlace) {
  Version v;
  v.Function = "fnc_1";
  v.Version = 2;
  v.Base = "b";
  v.ExternalReference = "r";
  // The definition's members stand directly between version and external_reference, with no object
  // of their own, and an unset time is written as year 1 in UTC.
  EXPECT_EQ(Marshal(v),
            R"({"function":"fnc_1","version":2,"base":"b","setup":null,"provider":"",)"
            R"("system_prompt":"","tools":null,"custom_tools":null,"input_manifest":null,)"
            R"("output_manifest":null,"environment":null,"size":"","timeout_minutes":0,)"
            R"("external_reference":"r","created_at":"0001-01-01T00:00:00Z","created_by":""})");

  FunctionSummary s;
  ASSERT_TRUE(Unmarshal(R"({"id":"fnc_1","name":"n","latest":2,"definition":{"version":2,
    "base":"b"},"last":null})",
                        s)
                  .ok());
  EXPECT_EQ(s.Definition.Base, "b");
  EXPECT_FALSE(s.Last);
  EXPECT_TRUE(Marshal(s).starts_with(
      R"({"id":"fnc_1","name":"n","latest":2,"updated_at":"0001-01-01T00:00:00Z","definition":{)"));
  EXPECT_TRUE(Marshal(s).ends_with(R"(,"last":null})"));
}

TEST(Records, FunctionFileStrictness) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {R"({"name":"f","extra":1})", R"(json: unknown field "extra")"},
      {R"({"environment":[{"name":"A","valu":"x"}]})", R"(json: unknown field "valu")"},
      {R"({"input_manifest":[{"path":"p","size":1}]})", R"(json: unknown field "size")"},
      {R"({"custom_tools":[{"name":"t","url":"u","oops":true}]})", R"(json: unknown field "oops")"},
      {R"({"custom_tools":[{"parameters":{"anything":{"goes":1}}}]})", ""},
      {R"({"Name":"f","TIMEOUT_MINUTES":15,"System_Prompt":"p"})", ""},
      {R"({"timeout_minutes":1.5})",
       R"(json: cannot read number 1.5 into "timeout_minutes" of type integer)"},
      {R"({"timeout_minutes":1e3})",
       R"(json: cannot read number 1e3 into "timeout_minutes" of type integer)"},
      {R"({"timeout_minutes":"15"})",
       R"(json: cannot read string into "timeout_minutes" of type integer)"},
      {R"({"setup":"apt-get install x"})", R"(json: cannot read string into "setup" of type list)"},
  };
  // An empty error text means the read succeeded. Names match without regard to case, members
  // under parameters are not checked, and 1e3 is refused for an integer though its value is whole.
  for (const auto& c : cases) {
    NamedDefinition d;
    EXPECT_EQ(Unmarshal(c.file, d, kStrictFile).message(), c.error) << c.file;
  }
  NamedDefinition d;
  ASSERT_TRUE(
      Unmarshal(R"({"Name":"f","TIMEOUT_MINUTES":15,"System_Prompt":"p"} rest)", d, kStrictFile)
          .ok());
  EXPECT_EQ(d.Name, "f");
  EXPECT_EQ(d.TimeoutMinutes, 15);
  EXPECT_EQ(d.SystemPrompt, "p");
}

TEST(Records, Done) {
  const struct {
    const char* state;
    bool done;
  } cases[] = {{"succeeded", true}, {"failed", true},     {"queued", false}, {"", false},
               {"running", false},  {"Succeeded", false}, {"FAILED", false}, {"failed ", false}};
  // Only the two exact lower-case words count as done; a capital or a trailing blank makes the
  // answer false.
  for (const auto& c : cases) {
    vesk::Run r;
    r.State = c.state;
    EXPECT_EQ(r.Done(), c.done) << c.state;
  }
}

}  // namespace
}  // namespace vesk
