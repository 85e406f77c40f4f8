// Fuzzes the decoding of an agent's "agent.json": LoadAgentFromFile reads the
// input from a memory file. Checked against the JSON binding it is built on
// and the decoding of the model settings, and by a round trip of the loaded
// definition through the service's encoder.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/model_conf.h"
#include "base/page_language.h"
#include "fuzz_check.h"
#include "json/decode.h"
#include "json/encode.h"

namespace {

int memory_file = -1;
std::string memory_path;

// Never produced by the decoder, which replaces bytes of invalid UTF-8.
constexpr std::string_view kUnset = "\xFF unset";

struct Fields {
  std::string id, name, desc, footer, primary, secondary, accent;

  std::array<brinmoor::json::StringField, 7> Bind() {
    return {{{"id", &id},
             {"name", &name},
             {"desc", &desc},
             {"footer", &footer},
             {"primaryColor", &primary},
             {"secondaryColor", &secondary},
             {"accentColor", &accent}}};
  }
  friend bool operator==(const Fields&, const Fields&) = default;
};

Fields Unset() {
  const std::string u(kUnset);
  return {u, u, u, u, u, u, u};
}

Fields FromConf(const brinmoor::agent::AgentConf& c) {
  return {c.AgentID, c.AgentName, c.AgentDescription, c.FooterHTML, c.PrimaryColor, c.SecondaryColor, c.AccentColor};
}

std::string Encode(const Fields& f) {
  std::string out;
  brinmoor::json::ObjectWriter o(out);
  o.String("id", f.id).String("name", f.name).String("desc", f.desc).String("footer", f.footer);
  o.String("primaryColor", f.primary).String("secondaryColor", f.secondary).String("accentColor", f.accent);
  o.Close();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memory_file = memfd_create("agent.json", 0);
  if (memory_file < 0) std::abort();
  memory_path = "/proc/self/fd/" + std::to_string(memory_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = brinmoor::json;
  const std::string_view text = fuzz::AsText(data, size);
  if (ftruncate(memory_file, 0) != 0) std::abort();
  if (size > 0 && pwrite(memory_file, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  const auto loaded = brinmoor::agent::LoadAgentFromFile(memory_path);

  // The same text bound directly: the load succeeds exactly when the binding
  // does and the ID it leaves (a random UUID when the file names none) is valid.
  // The chat page's options bind with the same rules; a language must be
  // one of the pages' (a lone NUL reads as none given).
  Fields bound = Unset();
  auto text_fields = bound.Bind();
  bool markdown = false;
  std::string language(kUnset);
  std::vector<json::StringField> fields(text_fields.begin(), text_fields.end());
  fields.push_back({"markdown", nullptr, &markdown});
  fields.push_back({"language", &language});
  const brinmoor::Error err = json::BindStringFields(text, json::Document::kWhole, fields);
  const bool id_named = bound.id != kUnset;
  const bool id_valid = !id_named || brinmoor::agent::ValidAgentID(bound.id);
  const bool language_given = language != kUnset && language != std::string_view("\0", 1);
  const bool language_valid = !language_given || brinmoor::IsPageLanguage(language);
  // The model settings of a file that binds: refused exactly as decoding
  // them alone refuses them.
  brinmoor::agent::ModelConf model;
  const bool model_ok = err || !id_valid || !brinmoor::agent::DecodeModelConf(text, bound.id, model);
  FUZZ_CHECK(loaded.ok() == (!err && id_valid && language_valid && model_ok));
  if (err) FUZZ_CHECK(!err.message().empty());
  if (!loaded.ok()) {
    FUZZ_CHECK(!loaded.error().message().empty());
    return 0;
  }

  const brinmoor::agent::AgentConf& conf = *loaded;
  FUZZ_CHECK(conf.Dir == "/proc/self/fd");
  FUZZ_CHECK(conf.Markdown == markdown);
  FUZZ_CHECK(conf.Language == (language_given ? language : ""));
  // Every setting loaded is within the range the API takes.
  const brinmoor::agent::ModelConf& m = conf.Model;
  FUZZ_CHECK(m == model);
  FUZZ_CHECK(m.Model.empty() || brinmoor::agent::ValidModelName(m.Model));
  FUZZ_CHECK(!m.Temperature || (*m.Temperature >= 0 && *m.Temperature <= 2));
  FUZZ_CHECK(!m.TopP || (*m.TopP >= 0 && *m.TopP <= 1));
  FUZZ_CHECK(!m.TopK || *m.TopK >= 1);
  FUZZ_CHECK(!m.MaxOutputTokens || *m.MaxOutputTokens >= 1);
  FUZZ_CHECK(!m.ThinkingBudget || *m.ThinkingBudget >= -1);
  FUZZ_CHECK(m.StopSequences.size() <= brinmoor::agent::kMaxStopSequences);
  for (const std::string& stop : m.StopSequences) FUZZ_CHECK(!stop.empty());
  for (const std::string& name : m.FallbackModels) FUZZ_CHECK(brinmoor::agent::ValidModelName(name));
  FUZZ_CHECK(brinmoor::agent::ValidAgentID(conf.AgentID));
  const Fields got = FromConf(conf);
  if (id_named) FUZZ_CHECK(got.id == bound.id);
  for (auto [value, want] : {std::pair{&got.name, &bound.name},
                             {&got.desc, &bound.desc},
                             {&got.footer, &bound.footer},
                             {&got.primary, &bound.primary},
                             {&got.secondary, &bound.secondary},
                             {&got.accent, &bound.accent}}) {
    FUZZ_CHECK(fuzz::IsValidUtf8(*value));
    if (*want != kUnset) FUZZ_CHECK(*value == *want);
  }

  // A whole document is also a valid first value, with the same meaning.
  Fields first = Unset();
  auto first_fields = first.Bind();
  FUZZ_CHECK(!json::BindStringFields(text, json::Document::kFirstValue, first_fields));
  FUZZ_CHECK(first == bound);

  // What the service would write about this agent reads back the same.
  const std::string encoded = Encode(got);
  FUZZ_CHECK(fuzz::IsSafeJsonText(encoded));
  Fields again = Unset();
  auto again_fields = again.Bind();
  FUZZ_CHECK(!json::BindStringFields(encoded, json::Document::kWhole, again_fields));
  FUZZ_CHECK(again == got);
  return 0;
}
