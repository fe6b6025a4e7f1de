/*
 * Runs app module commands against the generated configuration and checks that name, version and
 * identifier come back as JSON strings, while a command of another kind is left alone. Each call
 * owns a responder that writes into an optional of the test, so the answer can be read as soon as
 * the call returns.
 */
#include "desktop/app/app_module.h"

#include <gtest/gtest.h>

#include "common/json/json_writer.h"

namespace zarn::desktop {
namespace {

struct RecordingResponder : platform::shell::Responder {
    // Points at an optional of the test, which is declared before the call that owns this
    // responder and so outlives it.
    std::optional<common::json::Value>* reply;
    explicit RecordingResponder(std::optional<common::json::Value>* target)
        : reply(target)
    {
    }
    void resolve(common::json::Value value) override { *reply = std::move(value); }
    void reject(common::json::Value) override { ADD_FAILURE() << "rejected"; }
};

TEST(AppModuleCommands, AnswerFromTheCompiledInConfiguration)
{
    auto context = config::build_generated_context();
    ASSERT_TRUE(context) << context.error();
    struct Case {
        char const* command;
        std::string expected_json;
    };
    // The version is pinned as a literal, so a version change has to change this row as well.
    const Case cases[] = {
        { "plugin:app|name", "\"" + context->package.name + "\"" },
        { "plugin:app|version", "\"0.5.1\"" },
        { "plugin:app|identifier", "\"" + context->config.identifier + "\"" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.command);
        std::optional<common::json::Value> reply;
        platform::shell::InvokeCall call { .command = entry.command,
            .payload = common::json::Value::object(),
            .window_label = "main",
            .responder = std::make_unique<RecordingResponder>(&reply),
            .channels = nullptr };
        ASSERT_TRUE(answer_app_module_command(*context, call));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(common::json::write(*reply), entry.expected_json);
    }

    std::optional<common::json::Value> reply;
    platform::shell::InvokeCall other { .command = "device_id",
        .payload = common::json::Value::object(),
        .window_label = "main",
        .responder = std::make_unique<RecordingResponder>(&reply),
        .channels = nullptr };
    EXPECT_FALSE(answer_app_module_command(*context, other));
    // A command that is not taken must keep its responder, so that another handler can still
    // answer it.
    EXPECT_NE(other.responder, nullptr);
    EXPECT_FALSE(reply.has_value());
}

}
}
