// Built only when the command layer is part of the build.
#include "qorvane/gui/commands.hpp"

#include "run.hpp"

namespace qorvane::gui {

namespace {

// Adapts the command layer to the bridge's dispatcher interface. Each instance owns one layer
// built with default options and one application handle made from the given id.
class CommandLayerDispatcher final : public CommandDispatcher {
 public:
  explicit CommandLayerDispatcher(std::string_view application_id)
      : layer_(CommandLayerOptions{}), app_{std::string(application_id)} {}

  bool dispatch(std::string_view name, BridgePayload payload, Complete complete) override {
    // The JSON text is moved into the layer's payload, and the completion is passed on unchanged,
    // so the layer alone decides "not found" versus a pending call.
    return layer_.dispatch(name, Payload{std::move(payload.json), payload.raw}, app_, std::move(complete));
  }

 private:
  CommandLayer layer_;
  AppHandle app_;
};

}  // namespace

std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::string_view application_id) {
  return std::make_unique<CommandLayerDispatcher>(application_id);
}

}  // namespace qorvane::gui
