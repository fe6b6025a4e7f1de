// The input device listing of the web interface (`recording_list_input_devices`): every microphone
// the capture facility offers, with the identifier that "inputDevice" of `recording_start` passes
// back, its name, and which one is the default.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/json/json_value.h"
#include "desktop/dispatcher/command_bodies.h"
#include "platform/audio/capture_facility.h"

namespace zarn::desktop::recording {

struct InputDeviceInfo {
    // "{host}:{device id}" ("pulse:alsa_input.usb-…"): opaque to the web interface.
    std::string id;
    // The device's description, else its friendly name.
    std::string name;
    bool is_default = false;
};

// The blocking enumeration, in the facility's order; devices whose identifier or name cannot be
// read are left out. Error: "enumerate input devices: {}".
std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices_task(
    platform::audio::CaptureFacility& facility);

// [{"id", "name", "is_default"}, …]
common::json::Value input_devices_json(std::vector<InputDeviceInfo> const& devices);

// Registers the asynchronous `recording_list_input_devices`: the enumeration runs on the blocking
// pool; a task that ends without a result gives "device enumeration task panicked: {}".
std::expected<void, std::string> register_input_device_commands(
    CommandBodies& bodies, std::shared_ptr<platform::audio::CaptureFacility> facility);

}
