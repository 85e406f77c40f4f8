// The framework's process-wide settings: its mode (debug or release), the hook
// that takes its debug messages and its default output.
//
// Threads: the setters run on the start-up thread before any server runs;
// everything is only read afterwards, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"
#include "http/output.h"

namespace brinmoor::http {

enum class Mode { kDebug, kRelease };

// The mode chosen at process start comes from the environment variable
// BRINMOOR_MODE ("release" selects release; anything else, or nothing, debug).
Mode GetMode();
void SetMode(Mode mode);
bool IsDebugging();  // GetMode() == Mode::kDebug

// Takes one debug message (no trailing line feed). Without a hook the
// messages go to the default output, prefixed with "[HTTP-debug] ".
using DebugPrintFunc = std::function<void(std::string_view message)>;
void SetDebugPrintHook(DebugPrintFunc hook);

// Where the framework writes by default (the access log takes it when it is
// installed); standard output until replaced. Never null.
void SetDefaultWriter(std::shared_ptr<Output> out);
std::shared_ptr<Output> DefaultWriter();

// Hands a message to the debug hook; nothing in release mode.
void DebugPrint(std::string_view message);

template <class... Args>
void DebugPrintf(std::string_view tmpl, const Args&... args) {
  if (!IsDebugging()) return;
  DebugPrint(Sprintf(tmpl, args...));
}

}  // namespace brinmoor::http
