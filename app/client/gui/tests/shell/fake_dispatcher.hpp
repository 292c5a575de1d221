/*
 * Records every dispatched command and its payload under a mutex, then answers by name. The two
 * autostart commands complete at once on the caller's thread. The other known names each complete
 * on a new thread. Unknown names return false without completing. Threads pile up until join()
 * swaps them out and joins them; the destructor also calls join(). A test can call join() after
 * each command so the completion has run before it checks results.
 */
#pragma once
// A dispatcher of the tests' own: the nine command names answer canned
// values, most of them later from another thread as the command layer does.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"

namespace qorvane::gui::test {

class FakeDispatcher final : public CommandDispatcher {
 public:
  struct Call {
    std::string name;
    BridgePayload payload;
  };

  ~FakeDispatcher() override { join(); }

  // The call is recorded before the name is looked at, so refused names also show up in calls().
  bool dispatch(std::string_view name, BridgePayload payload, Complete complete) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(name), payload});
    }
    const std::string n(name);
    if (n == "get_autostart" || n == "set_autostart") {
      complete(true, "true");
      return true;
    }
    std::string answer;
    bool ok = true;
    if (n == "get_overview") {
      answer = R"({"daemon":{"running":true}})";
    } else if (n == "login") {
      answer = R"({"accessExpiresAt":1,"refreshExpiresAt":2})";
    } else if (n == "logout" || n == "disconnect") {
      answer = "null";
    } else if (n == "connect") {
      answer = R"({"serverId":"nl-ams-1","assignedIp":"10.0.0.2","externalIp":null})";
    } else if (n == "list_servers") {
      answer = R"([{"id":"nl-ams-1"}])";
    } else if (n == "set_kill_switch") {
      answer = R"({"enabled":true,"allowLan":false})";
    } else if (n == "fail_object") {
      ok = false;
      answer = R"({"code":"daemon_unavailable","message":"daemon down"})";
    } else if (n == "fail_string") {
      ok = false;
      answer = R"("bad argument")";
    } else if (n == "echo") {
      // A raw payload echoes the literal string "raw"; otherwise the payload's JSON text comes
      // back unchanged, so a test sees what the bridge passed on.
      answer = payload.raw ? R"("raw")" : payload.json;
    } else {
      return false;
    }
    std::lock_guard lock(mu_);
    // The answer is captured by copy because the thread may run after dispatch returns. The lock
    // keeps threads_ consistent with a concurrent join().
    threads_.emplace_back([complete = std::move(complete), ok, answer] { complete(ok, answer); });
    return true;
  }

  // Returns a copy, so a caller can read it while completion threads are still running.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The list is swapped out under the lock and joined outside it, so a completion that dispatches
  // again can take the lock. Threads started during the join are left for the next call.
  void join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::thread> threads_;
};

}  // namespace qorvane::gui::test
