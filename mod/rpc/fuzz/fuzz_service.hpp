/*
 * Supplies a Service whose three methods decode request payloads as real client messages, and
 * whose handlers only return Unimplemented. FuzzService owns the methods in the order it adds
 * them. find_method compares a path byte for byte against each one, so the harness reaches the
 * real decoders and the rejection of unknown paths without any handler logic.
 */
#pragma once
// The service the server-session fuzz target routes to: two methods with
// real message decoders and one that takes any bytes. Handlers never run:
// the harness answers every complete call itself.

#include <string>
#include <vector>

#include "qorvane/proto/client_v1.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::rpc::fuzz {

template <class M>
class DecodeOnlyMethod final : public ServerMethod {
 public:
  explicit DecodeOnlyMethod(std::string path) : path_(std::move(path)) {}
  std::string_view path() const override { return path_; }
  // A failed decode keeps only the decoder's error text, which becomes the error side of the
  // Result.
  common::Result<AnyMessage, std::string> decode(std::span<const std::uint8_t> payload) const override {
    auto r = proto::decode<M>(payload);
    if (!r.ok()) return r.error().text();
    return AnyMessage(std::move(r).value());
  }
  boost::asio::awaitable<Reply> invoke(AnyMessage, Metadata, Extensions) const override {
    co_return Status(Code::Unimplemented, "");
  }

 private:
  std::string path_;
};

class FuzzService final : public Service {
 public:
  FuzzService() {
    methods_.push_back(std::make_unique<DecodeOnlyMethod<client::v1::SetKillSwitchRequest>>(
        "/qorvane.client.v1.ClientService/SetKillSwitch"));
    methods_.push_back(
        std::make_unique<DecodeOnlyMethod<client::v1::LoginRequest>>("/qorvane.client.v1.ClientService/Login"));
    methods_.push_back(
        std::make_unique<DecodeOnlyMethod<client::v1::StatusRequest>>("/qorvane.client.v1.ClientService/Status"));
  }
  std::string_view name() const override { return "qorvane.client.v1.ClientService"; }
  const ServiceSettings& settings() const override { return settings_; }
  // The match is exact and case-sensitive, so "/…/status" or a path with "?x=1" appended finds
  // nothing and yields nullptr.
  const ServerMethod* find_method(std::string_view path) const override {
    for (const auto& m : methods_)
      if (m->path() == path) return m.get();
    return nullptr;
  }

 private:
  ServiceSettings settings_;
  std::vector<std::unique_ptr<ServerMethod>> methods_;
};

}  // namespace qorvane::rpc::fuzz
