// The framework's process-wide settings: its mode (debug or release), the hooks
// that take its debug and error messages, and its default output.
//
// Threads: the setters run on the start-up thread before any server runs;
// everything is only read afterwards, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/sink.h"

namespace brinmoor::http {

enum class Mode { kDebug, kRelease };

// Debug until set otherwise (main sets it from the build and BRINMOOR_MODE).
Mode GetMode();
void SetMode(Mode mode);
bool IsDebugging();  // GetMode() == Mode::kDebug

// Takes one debug message (no trailing line feed). Without a hook the
// messages go to the default output, prefixed with "[HTTP-debug] ".
using DebugPrintFunc = std::function<void(std::string_view message)>;
void SetDebugPrintHook(DebugPrintFunc hook);

// Takes one message about a failure that the framework contained (a
// connection or handler that threw). Without a hook the messages go to
// standard error, prefixed with "[HTTP] [ERROR] ". In every mode.
using ErrorPrintFunc = std::function<void(std::string_view message)>;
void SetErrorPrintHook(ErrorPrintFunc hook);
void ErrorPrint(std::string_view message);

// Where the framework writes by default (the access log takes it when it is
// installed); standard output until replaced. Never null.
void SetDefaultWriter(std::shared_ptr<Sink> out);
std::shared_ptr<Sink> DefaultWriter();

// Hands a message to the debug hook; nothing in release mode.
void DebugPrint(std::string_view message);

template <class... Args>
void DebugPrintf(std::string_view tmpl, const Args&... args) {
  if (!IsDebugging()) return;
  DebugPrint(Sprintf(tmpl, args...));
}

}  // namespace brinmoor::http
