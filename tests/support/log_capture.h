// Test support: the default logger's records captured in memory for one
// test, at every level, and given back without times and colours. Restores
// the logger when it goes. Records may come from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace test_support {

class LogCapture final : public brinmoor::log::Sink {
 public:
  LogCapture()
      : saved_(brinmoor::log::DefaultLogger().Writer), level_(brinmoor::log::DefaultLogger().MinLevel) {
    brinmoor::log::DefaultLogger().Writer = this;
    brinmoor::log::DefaultLogger().MinLevel = brinmoor::log::DBG;
  }
  ~LogCapture() override {
    brinmoor::log::DefaultLogger().Writer = saved_;
    brinmoor::log::DefaultLogger().MinLevel = level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
  }

  // Each record without its time and colours: "ERR - [server/ai] text".
  std::vector<std::string> Records() const {
    std::string plain;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < text_.size(); ++i) {
        if (text_[i] == '\x1b') {
          while (i < text_.size() && text_[i] != 'm') ++i;
          continue;
        }
        plain.push_back(text_[i]);
      }
    }
    std::vector<std::string> out;
    for (size_t start = 0; start < plain.size();) {
      const size_t nl = plain.find('\n', start);
      const std::string line = plain.substr(start, nl - start);
      out.push_back(line.substr(line.find(' ') + 1));
      start = nl == std::string::npos ? plain.size() : nl + 1;
    }
    return out;
  }

 private:
  brinmoor::log::Sink* saved_;
  brinmoor::log::LogLevel level_;
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace test_support
