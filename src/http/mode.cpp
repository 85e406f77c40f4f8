/*
 * Keeps one process-wide settings object, built on first use and reached through a single
 * accessor. The mode is atomic, but the hooks and the writer are plain fields without a lock, so
 * they have to be in place before other threads print. A message goes to its hook if one is set,
 * otherwise as a prefixed line to a sink.
 */
#include "http/mode.h"

#include <atomic>
#include <string>

namespace brinmoor::http {
namespace {

// Settings live until the process ends: never destroyed, so io threads may
// still use them while the process exits.
struct Settings {
  std::atomic<Mode> mode{Mode::kDebug};
  DebugPrintFunc hook;
  ErrorPrintFunc error_hook;
  std::shared_ptr<Sink> writer = StdoutSink();
};

Settings& Get() {
  static Settings* settings = new Settings;
  return *settings;
}

}  // namespace

Mode GetMode() { return Get().mode.load(std::memory_order_relaxed); }
void SetMode(Mode mode) { Get().mode.store(mode, std::memory_order_relaxed); }
bool IsDebugging() { return GetMode() == Mode::kDebug; }

void SetDebugPrintHook(DebugPrintFunc hook) { Get().hook = std::move(hook); }

void SetErrorPrintHook(ErrorPrintFunc hook) { Get().error_hook = std::move(hook); }

void ErrorPrint(std::string_view message) {
  Settings& s = Get();
  if (s.error_hook) {
    s.error_hook(message);
    return;
  }
  std::string line = "[HTTP] [ERROR] ";
  line.append(message).append("\n");
  (void)StderrSink()->Write(line);
}

void SetDefaultWriter(std::shared_ptr<Sink> out) {
  // A null sink is ignored and the current writer stays, which is why DebugPrint can use it
  // unchecked.
  if (out) Get().writer = std::move(out);
}

std::shared_ptr<Sink> DefaultWriter() { return Get().writer; }

void DebugPrint(std::string_view message) {
  if (!IsDebugging()) return;
  Settings& s = Get();
  if (s.hook) {
    s.hook(message);
    return;
  }
  std::string line = "[HTTP-debug] ";
  line.append(message).append("\n");
  (void)s.writer->Write(line);
}

}  // namespace brinmoor::http
