// Agent definitions: the agents directory is loaded and validated once, on
// the start-up thread, into an AgentTable that is only read afterwards (any
// number of threads, no lock). ReadAgent materialises one agent per request:
// it reads the agent's avatar and prompts from disk on every call and touches
// nothing shared but its read-only AgentConf and the embedded default avatar.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/model_conf.h"
#include "base/error.h"

namespace brinmoor::agent {

struct Agent;

struct AgentFiles;

// One agent's definition, from its "agent.json"; never changed once loaded.
struct AgentConf {
  std::string AgentID, AgentName, AgentDescription, FooterHTML, PrimaryColor, SecondaryColor, AccentColor, Dir;
  // The chat page: the model's messages rendered as Markdown ("markdown"),
  // and the language of its fixed texts ("language", one of
  // kPageLanguages; empty: the service's default).
  bool Markdown = false;
  std::string Language;

  // The agent's own model, sampling and fallbacks; all unset when its file
  // names none.
  ModelConf Model;

  // Never fails; logs ERR under tag "agent" for each file missing or
  // refused: one that resolves outside the agents directory (the parent of
  // Dir) or to anything but a regular file, or a prompt over kMaxPromptBytes.
  Agent ReadAgent() const;
  // ReadAgent for a chat, which never shows the avatar: the prompts only,
  // Avater left empty (and not logged when missing).
  Agent ReadChatAgent() const;
  // The file half of ReadAgent: reads and logs the same, without copying
  // the definition.
  AgentFiles ReadAgentFiles() const;
};

// The three files of an agent's directory, read now, or their defaults.
struct AgentFiles {
  std::string Avater;  // bytes of avatar.webp or DefaultAgentAvater()
  std::string SystemPrompt;
  std::string InitialPrompt;
};

// One agent materialised for one request: the definition, plus the three
// files of its directory read now (or their built-in defaults).
struct Agent : AgentConf {
  std::string Avater;  // bytes of avatar.webp or DefaultAgentAvater()
  std::string SystemPrompt;
  std::string InitialPrompt;
};

using AgentTable = std::unordered_map<std::string, AgentConf>;  // no order of its own

// The largest prompt file read; a larger one is refused as unreadable.
inline constexpr std::size_t kMaxPromptBytes = 1u << 20;

// Every subdirectory of `dir` (by name, in byte order; plain files and
// symbolic links skipped) must hold a valid "agent.json" whose ID is the
// subdirectory's name, a regular file inside `dir` (links followed). Gives
// the whole table or the first fault, never part.
Result<AgentTable> LoadAllAgentsFromDir(std::string_view dir);
// One "agent.json" over the defaults, with Dir set to the file's directory;
// fails on a file-system or decoding error, or an ID that breaks the rule.
// The file is read wherever it is.
Result<AgentConf> LoadAgentFromFile(std::string_view path);
std::string_view DefaultAgentAvater();   // the embedded asset "avatar-agent-default.webp" (assets::Find)
bool ValidAgentID(std::string_view id);  // ^[a-z0-9-_]{2,80}$
inline constexpr std::string_view kAgentIDPattern = "^[a-z0-9-_]{2,80}$";

}  // namespace brinmoor::agent
