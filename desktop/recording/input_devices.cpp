/*
 * Lists the capture facility's microphones and turns them into JSON for the page. The command runs
 * the blocking enumeration on the pool, then converts the finished list after the task has
 * returned. The default device is looked up separately from the list and matched by identifier, so
 * the two answers need not agree.
 */
#include "desktop/recording/input_devices.h"

#include <fmt/core.h>

#include "common/async/runtime.h"
#include "common/async/spawn_blocking.h"
#include "common/error/task_error.h"
#include "common/try.h"
#include "desktop/recording/microphone_recorder.h"

namespace zarn::desktop::recording {

namespace {

boost::asio::awaitable<CommandResult> list_input_devices_command(
    std::shared_ptr<platform::audio::CaptureFacility> facility, CommandRequest request)
{
    // The closure shares ownership of the facility, so the reference given to the task stays valid
    // on the pool thread.
    auto list = [facility]() { return list_input_devices_task(*facility); };
    auto listed = co_await common::async::spawn_blocking(request.context.runtime.blocking_executor(), std::move(list));
    if (!listed)
        co_return std::unexpected(
            common::task_failure_text("device enumeration", common::TaskFailureWording::Panicked, listed.error()));
    // The task finished but the enumeration itself failed; its text is passed on as it is.
    if (!*listed)
        co_return std::unexpected(std::move(*listed).error());
    co_return input_devices_json(**listed);
}

}

std::expected<std::vector<InputDeviceInfo>, std::string> list_input_devices_task(
    platform::audio::CaptureFacility& facility)
{
    // No default (or none readable) only means that no entry is marked default.
    std::optional<std::string> default_id;
    // Three things can be absent in turn: the answer, a default device, and that device's
    // identifier. They are tested in this order because each test reads through the one before.
    if (auto found = facility.default_input_device(); found && *found && (*found)->id)
        default_id = *(*found)->id;

    auto devices = facility.input_devices();
    if (!devices)
        return std::unexpected(fmt::format("enumerate input devices: {}", devices.error()));

    const std::string host = facility.host_name();
    std::vector<InputDeviceInfo> listed;
    for (auto const& device : *devices) {
        // An entry without an identifier could not be passed back to choose the device.
        if (!device.id)
            continue;
        // Binds to one of the device's own members without a copy. A description that is present
        // wins even when it is empty.
        std::optional<std::string> const& name = device.description ? device.description : device.friendly_name;
        if (!name)
            continue;
        listed.push_back(InputDeviceInfo {
            input_device_identifier(host, *device.id),
            *name,
            default_id && *default_id == *device.id,
        });
    }
    return listed;
}

common::json::Value input_devices_json(std::vector<InputDeviceInfo> const& devices)
{
    common::json::Value array = common::json::Value::array();
    for (auto const& device : devices) {
        common::json::Value entry = common::json::Value::object();
        entry["id"] = device.id;
        entry["name"] = device.name;
        entry["is_default"] = device.is_default;
        array.push_back(std::move(entry));
    }
    return array;
}

std::expected<void, std::string> register_input_device_commands(
    CommandBodies& bodies, std::shared_ptr<platform::audio::CaptureFacility> facility)
{
    // Refused at registration, because the command later dereferences the facility without a
    // check.
    if (!facility)
        return std::unexpected(std::string("recording_list_input_devices: no audio capture facility"));
    TRY(bodies.set_async("recording_list_input_devices",
        [facility](CommandRequest request) { return list_input_devices_command(facility, std::move(request)); }));
    return {};
}

}
