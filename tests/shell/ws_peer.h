/*
 * Pairs commands with answers by a running id. Do and Start stamp the id on a command and write it
 * to the child's stdin; the stdout callback files each parsed answer under its id in answers_ and
 * wakes the waiters, which take it out again. Answers may therefore come back in any order. The
 * destructor closes stdin before it waits for the child to exit.
 */
#pragma once
// Drives tests/shell/ws_peer.py, an independent WebSocket peer written
// with python3-websockets: one JSON command per line, one answer per line.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"
#include "platform/proc/process.h"
#include "support/tempdir.h"

namespace kx::testing {

class WsPeer {
 public:
  WsPeer() {
    proc::Command cmd;
    cmd.path = "/usr/bin/python3";
    cmd.args = {SourceDir() + "/tests/shell/ws_peer.py"};
    cmd.stdinMode = proc::Input::Pipe;
    cmd.stdoutMode = proc::Output::Lines;
    cmd.stderrMode = proc::Output::Inherit;
    cmd.onStdoutLine = [this](std::string_view line) {
      // Exceptions are off here, so a line that is not JSON is dropped instead of throwing.
      auto v = json::Value::parse(line, nullptr, false);
      if (v.is_discarded()) return;
      std::lock_guard lk(mu_);
      answers_[v.value("id", std::string())] = v;
      cv_.notify_all();
    };
    auto p = proc::Start(cmd);
    if (!p) ADD_FAILURE() << p.error().message();
    else proc_ = std::move(*p);
  }
  ~WsPeer() {
    if (!proc_) return;
    (void)proc_->Stdin()->Close();
    proc_->Wait();
  }

  // Sends a command and waits for its answer (null on failure).
  json::Value Do(json::Value cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Ids run "1", "2" and so on, so an answer that arrives after its wait timed out is not taken
    // for a later one. seq_ is not guarded by mu_: send from one thread at a time.
    std::string id = std::to_string(++seq_);
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (!proc_ || !proc_->Stdin()->Write(line.data(), line.size())) return nullptr;
    std::unique_lock lk(mu_);
    // The predicate is tested before the first sleep, so an answer filed between the write and
    // this lock is not missed.
    if (!cv_.wait_for(lk, limit, [&] { return answers_.contains(id); })) {
      ADD_FAILURE() << "ws peer did not answer " << line;
      return nullptr;
    }
    auto v = answers_[id];
    answers_.erase(id);
    if (v.contains("error")) ADD_FAILURE() << "ws peer: " << v["error"].get<std::string>() << " for " << line;
    return v;
  }
  // Sends a command without waiting; Await collects the answer.
  std::string Start(json::Value cmd) {
    std::string id = std::to_string(++seq_);
    cmd["id"] = id;
    std::string line = cmd.dump() + "\n";
    if (proc_) (void)proc_->Stdin()->Write(line.data(), line.size());
    return id;
  }
  // Unlike Do, a timeout gives null without failing the test, and an "error" member is left to the
  // caller.
  json::Value Await(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return answers_.contains(id); })) return nullptr;
    auto v = answers_[id];
    answers_.erase(id);
    return v;
  }

 private:
  std::unique_ptr<proc::Process> proc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, json::Value> answers_;
  int seq_ = 0;
};

}  // namespace kx::testing
