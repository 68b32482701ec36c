// A console that tells whoever asks when it last answered: it passes every
// operation to the real console and calls `on_answer` after each answer
// (a console that cannot be reached ends the process instead).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "norvoqel/console.h"

namespace corvane_agent {

class ContactNotingConsole : public norvoqel::Console {
 public:
  ContactNotingConsole(std::unique_ptr<norvoqel::Console> console, std::function<void()> on_answer)
      : console_(std::move(console)), on_answer_(std::move(on_answer)) {}

  norvoqel::QelResponse register_migration_source(const norvoqel::Json& migration_request) override {
    return noted(console_->register_migration_source(migration_request));
  }
  norvoqel::QelResponse heart_beat(const norvoqel::HeartBeatRequest& heart_beat_request) override {
    return noted(console_->heart_beat(heart_beat_request));
  }
  norvoqel::QelResponse get_remdisk_info(const norvoqel::Json& task_id) override {
    return noted(console_->get_remdisk_info(task_id));
  }

 private:
  norvoqel::QelResponse noted(norvoqel::QelResponse answer) {
    on_answer_();
    return answer;
  }

  std::unique_ptr<norvoqel::Console> console_;
  std::function<void()> on_answer_;
};

}  // namespace corvane_agent
