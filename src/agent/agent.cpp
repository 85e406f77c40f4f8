#include "agent/agent.h"

#include <utility>
#include <vector>

#include "agent/files.h"
#include "agent/uuid.h"
#include "assets/assets.h"
#include "base/format.h"
#include "base/page_language.h"
#include "base/path.h"
#include "json/decode.h"
#include "log/logger.h"

namespace brinmoor::agent {

namespace {

constexpr std::string_view kDefaultName = "未名";
constexpr std::string_view kDefaultDescription = "这个 Agent 没有名字";
// Stands for a "language" the file does not give ("" is a value, and a wrong
// one); only "\u0000" would decode to it.
constexpr std::string_view kLanguageNotSaid{"\0", 1};
constexpr std::string_view kDefaultPrimaryColor = "#444e8d";
constexpr std::string_view kDefaultSecondaryColor = "#9f9ff5";
constexpr std::string_view kDefaultAccentColor = "#eeaf5b";
constexpr std::string_view kDefaultSystemPrompt = "你是一个聊天机器人。你应当尽力帮助用户。";
constexpr std::string_view kDefaultInitialPrompt = "你好！";

bool IDChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Reads `dir`/`name` through `folder` into `into`; on failure logs `what`
// and sets `into` to `fallback`.
void ReadAgentFile(const AgentConf& conf, const FolderFiles& folder, std::string_view name, std::size_t max_bytes,
                   std::string_view what, std::string_view fallback, std::string& into) {
  Result<std::string> content = folder.Read(AgentFilePath(conf.Dir, name), max_bytes);
  if (content.ok()) {
    into = std::move(*content);
    return;
  }
  log::T("agent").Errf(what, conf.AgentID, content.error());
  into.assign(fallback);
}

// The prompts of `conf`, read through `folder` (or their defaults).
void ReadPrompts(const AgentConf& conf, const FolderFiles& folder, std::string& system_prompt,
                 std::string& initial_prompt) {
  ReadAgentFile(conf, folder, "system_prompt.txt", kMaxPromptBytes, "Failed to load system prompt for agent '%s': %v",
                kDefaultSystemPrompt, system_prompt);
  ReadAgentFile(conf, folder, "initial_prompt.txt", kMaxPromptBytes, "Failed to load initial prompt for agent '%s': %v",
                kDefaultInitialPrompt, initial_prompt);
}

// Stands for an "id" the file does not give: decoded text is always valid
// UTF-8, and this is not.
constexpr std::string_view kIDNotSaid = "\xFF";

// One definition over the defaults; its file read through `folder`, or
// wherever it is when `folder` is null.
Result<AgentConf> LoadAgent(std::string_view path, const FolderFiles* folder) {
  AgentConf conf;
  conf.AgentID = kIDNotSaid;
  conf.AgentName = kDefaultName;
  conf.AgentDescription = kDefaultDescription;
  conf.PrimaryColor = kDefaultPrimaryColor;
  conf.SecondaryColor = kDefaultSecondaryColor;
  conf.AccentColor = kDefaultAccentColor;
  conf.Dir = path::Dir(path);

  std::string language(kLanguageNotSaid);
  const std::string file(path);
  const Result<std::string> content = folder != nullptr ? folder->Read(file) : ReadWholeFile(file);
  if (!content.ok()) return content.error();
  // The model's keys are read from a tree, and only when the file has one:
  // most agents have none, and a second parse costs as much as the first.
  bool names_model = false;
  std::vector<json::StringField> fields = {{"id", &conf.AgentID},
                                           {"name", &conf.AgentName},
                                           {"desc", &conf.AgentDescription},
                                           {"footer", &conf.FooterHTML},
                                           {"primaryColor", &conf.PrimaryColor},
                                           {"secondaryColor", &conf.SecondaryColor},
                                           {"accentColor", &conf.AccentColor},
                                           {"markdown", nullptr, &conf.Markdown},
                                           {"language", &language}};
  static const std::vector<std::string_view> model_keys = ModelConfKeys();
  for (std::string_view key : model_keys) fields.push_back({key, nullptr, nullptr, &names_model});
  if (Error err = json::BindStringFields(*content, json::Document::kWhole, fields)) return err;
  if (conf.AgentID == kIDNotSaid) {
    // A random ID, made only for a file without one: it shows only in the
    // directory-name mismatch that follows.
    Result<std::string> id = NewUUIDv4();
    if (!id.ok()) return Errorf("failed to make the default agent ID: %w", id.error());
    conf.AgentID = std::move(*id);
  }
  if (!ValidAgentID(conf.AgentID)) {
    return Errorf("invalid agent ID: '%s' (require pattern: '%s')", conf.AgentID, kAgentIDPattern);
  }
  if (language != kLanguageNotSaid) {
    if (!IsPageLanguage(language)) return Errorf("invalid page language: '%s' (require 'zh' or 'en')", language);
    conf.Language = std::move(language);
  }
  if (names_model) {
    if (Error err = DecodeModelConf(*content, conf.AgentID, conf.Model)) return err;
  }
  return conf;
}

}  // namespace

bool ValidAgentID(std::string_view id) {
  if (id.size() < 2 || id.size() > 80) return false;
  for (char c : id) {
    if (!IDChar(c)) return false;
  }
  return true;
}

std::string_view DefaultAgentAvater() {
  const EmbeddedFile* f = assets::Find("avatar-agent-default.webp");
  return f != nullptr ? f->data : std::string_view();
}

AgentFiles AgentConf::ReadAgentFiles() const {
  // Only files inside the agents directory (the parent of Dir) are read: a
  // link out of it could serve the process's environment, the key with it.
  const FolderFiles folder(path::Dir(Dir));
  AgentFiles f;
  ReadAgentFile(*this, folder, "avatar.webp", kNoSizeLimit, "Failed to load avatar for agent '%s': %v",
                DefaultAgentAvater(), f.Avater);
  ReadPrompts(*this, folder, f.SystemPrompt, f.InitialPrompt);
  return f;
}

Agent AgentConf::ReadAgent() const {
  Agent a;
  static_cast<AgentConf&>(a) = *this;
  AgentFiles f = ReadAgentFiles();
  a.Avater = std::move(f.Avater);
  a.SystemPrompt = std::move(f.SystemPrompt);
  a.InitialPrompt = std::move(f.InitialPrompt);
  return a;
}

Agent AgentConf::ReadChatAgent() const {
  Agent a;
  static_cast<AgentConf&>(a) = *this;
  ReadPrompts(*this, FolderFiles(path::Dir(Dir)), a.SystemPrompt, a.InitialPrompt);
  return a;
}

Result<AgentConf> LoadAgentFromFile(std::string_view path) { return LoadAgent(path, nullptr); }

Result<AgentTable> LoadAllAgentsFromDir(std::string_view dir) {
  const std::string dir_text(dir);
  const Result<std::vector<DirEntry>> entries = ReadDirSorted(dir_text);
  if (!entries.ok()) return Errorf("failed to read agents directory '%s': %w", dir, entries.error());
  const FolderFiles folder(dir_text);
  AgentTable table;
  for (const DirEntry& entry : *entries) {
    if (!entry.is_dir) continue;
    // path::Join({dir, entry.name, "agent.json"}), without cleaning it whole again for each agent.
    const std::string file = AgentFilePath(AgentFilePath(dir, entry.name), "agent.json");
    Result<AgentConf> conf = LoadAgent(file, &folder);
    if (!conf.ok()) return Errorf("failed to load agent from file '%s': %w", file, conf.error());
    if (conf->AgentID != entry.name) {
      return Errorf("Agent ID '%s' does not match directory name '%s'", conf->AgentID, entry.name);
    }
    std::string id = conf->AgentID;
    table.emplace(std::move(id), std::move(*conf));
  }
  return table;
}

}  // namespace brinmoor::agent
