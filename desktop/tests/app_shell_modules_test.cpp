/*
 * Calls the shell's plugin commands as a page would and checks the reply together with its effect
 * on a fake shell or on real files in a temporary folder. A call enters through ShellFake::invoke,
 * passes the access check and reaches ShellModules::handle; replies that are not ready at once
 * settle while the test pumps the shell's posted queue. In these tests a 403 is the access check's
 * refusal, while a 400 comes from a module that was reached and turned the request down. The
 * update tests need no shell: one feeds manifest texts to the reader, the other runs the whole
 * check over TLS against a loopback server.
 */
#include "desktop/app/shell_modules.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/async/runtime.h"
#include "common/http/http_client.h"
#include "common/json/json_writer.h"
#include "common/text/base64.h"
#include "desktop/config/generated_context.h"
#include "platform/shell/shell_fake.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"
#include "testing/test_ca.h"

namespace zarn::desktop::test {
namespace {

using common::json::Value;
using platform::shell::ShellFake;
namespace fs = std::filesystem;

// A shell whose pages reach the modules through the real access check, as the program's do; a
// home folder with the user's folders in a temporary folder.
class ShellModulesTest : public ::testing::Test {
protected:
    // The order matters: the folders exist before anything refers to them, and the modules come
    // last because they are given the shell itself. Until make_modules has run, modules_ is null,
    // so no command may be invoked earlier. The checks are EXPECT ones because GoogleTest's ASSERT
    // macros return from the function, which a constructor does not allow.
    ShellModulesTest()
    {
        // The folder "deeper" lies one level below the recordings folder, to show that the read
        // scope there does not reach into sub-folders. The folder "elsewhere" is in the home
        // folder but in none of the scopes.
        for (auto const* folder : { "Documents/sub", "Downloads", "Desktop", "local/recordings/deeper", "elsewhere" })
            fs::create_directories(home_ / folder);
        folders_ = {
            .app_local_data = home_ / "local",
            .document = home_ / "Documents",
            .download = home_ / "Downloads",
            .desktop = home_ / "Desktop",
            .home = home_.path(),
        };
        platform::shell::ShellHooks hooks;
        hooks.access_check = config::is_command_allowed;
        // The hook looks modules_ up at each call instead of holding the object, so make_modules
        // can replace the modules while the shell and its windows stay as they are.
        hooks.invoke = [this](platform::shell::InvokeCall call) { return modules_->handle(call); };
        shell_ = std::make_unique<ShellFake>(std::move(hooks));
        // The labels are what tells the callers apart: tests pass them to invoke, and the two
        // windows hold different permissions.
        EXPECT_TRUE(shell_->create_window({ .label = "main", .page = "index.html" }));
        EXPECT_TRUE(shell_->create_window({ .label = "recorder-bar", .page = "recorder-bar.html" }));
        make_modules({});
    }

    // Builds new modules from the present folders_ and drops the old ones, with the same shell. A
    // test that changes folders_ calls this afterwards so that the change takes effect.
    void make_modules(std::vector<std::string> launch_deep_links)
    {
        modules_ = std::make_unique<ShellModules>(ShellModuleServices {
            .shell = *shell_,
            .runtime = runtime_,
            .permissions = permissions_,
            .scope_folders = folders_,
            .notification_application_name = "QzX",
            .launch_deep_links = std::move(launch_deep_links),
            .http_client = nullptr,
        });
    }

    // The settled call's status and body; work of the blocking pool settles through the queue.
    std::pair<int, Value> call(std::string_view window, std::string command, Value args = Value::object())
    {
        // The returned call is kept and polled, since it may settle now or only after later turns
        // of the queue.
        auto sent = shell_->invoke(window, std::move(command), std::move(args));
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sent->is_settled() && std::chrono::steady_clock::now() < deadline) {
            // When tasks were run the loop goes round at once, as one task may have posted the
            // next. Only an empty queue sleeps, for a millisecond, to give the worker threads time
            // to post their result.
            if (shell_->run_posted() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A call that has not settled within 20 seconds gives status 0. No test expects that
        // status, so a stuck command shows as a failed check instead of a hang or a read of a
        // reply that does not exist.
        if (!sent->is_settled())
            return { 0, Value() };
        return { sent->reply().status, sent->body() };
    }

    // For calls that must succeed: reports a status other than 200 with the command and the body,
    // then still returns the body so that the test goes on. The command is copied into the call,
    // not moved, because the failure message needs it afterwards.
    Value ok(std::string_view window, std::string command, Value args = Value::object())
    {
        auto [status, body] = call(window, command, std::move(args));
        EXPECT_EQ(status, 200) << command << ": " << common::json::write(body);
        return body;
    }

    // Members are destroyed in reverse order, and that order is needed: the modules go first, then
    // the shell they refer to, later the temporary folder, and the runtime last. A new member that
    // the modules use belongs above modules_.
    common::async::Runtime runtime_;
    zarn::test::TempFolder home_;
    config::ScopeFolders folders_;
    config::CommandPermissions permissions_ = config::build_command_permissions();
    std::unique_ptr<ShellFake> shell_;
    std::unique_ptr<ShellModules> modules_;
};

// No command here names a window in its arguments; the target is the window the call came from.
// Minimising from the recorder bar must therefore leave the main window's own answer at false.
TEST_F(ShellModulesTest, WindowCommandsActOnTheCallingWindowOnly)
{
    EXPECT_EQ(ok("recorder-bar", "plugin:window|set_size", Value { { "width", 320 }, { "height", 328 } }), Value());
    EXPECT_EQ(shell_->window("recorder-bar")->size, (platform::shell::LogicalSize { 320, 328 }));
    EXPECT_EQ(ok("recorder-bar", "plugin:window|start_dragging"), Value());
    EXPECT_EQ(shell_->window("recorder-bar")->drag_count, 1);
    EXPECT_EQ(ok("recorder-bar", "plugin:window|is_minimized"), Value(false));
    EXPECT_EQ(ok("recorder-bar", "plugin:window|minimize"), Value());
    EXPECT_EQ(ok("recorder-bar", "plugin:window|is_minimized"), Value(true));
    EXPECT_EQ(ok("main", "plugin:window|is_minimized"), Value(false));
    EXPECT_EQ(ok("main", "plugin:window|is_visible"), Value(true));

    struct Case {
        char const* name;
        char const* window;
        char const* command;
        Value args;
        int status;
        Value body;
    };
    // The main window sends a valid size of 10 by 10, so its 403 can only be about the permission.
    // The recorder bar may resize, so its faulty sizes get as far as the argument check. There -1
    // and 0 fail differently: -1 is not a non-negative integer, while 0 is one but lies below the
    // smallest size, 1.
    const Case cases[] = {
        { "the main window may not resize itself", "main", "plugin:window|set_size",
            Value { { "width", 10 }, { "height", 10 } }, 403,
            Value("Command plugin:window|set_size not allowed by ACL") },
        { "nor minimise", "main", "plugin:window|minimize", Value::object(), 403,
            Value("Command plugin:window|minimize not allowed by ACL") },
        { "a size needs both sides", "recorder-bar", "plugin:window|set_size", Value { { "width", 10 } }, 400,
            Value("invalid args `height` for command `plugin:window|set_size`: missing field `height`") },
        { "and positive ones", "recorder-bar", "plugin:window|set_size", Value { { "width", -1 }, { "height", 5 } },
            400, Value("invalid args `width` for command `plugin:window|set_size`: expected a non-negative integer") },
        { "zero is no size", "recorder-bar", "plugin:window|set_size", Value { { "width", 0 }, { "height", 5 } }, 400,
            Value("invalid args `width` for command `plugin:window|set_size`: expected a size from 1 to 100000 "
                  "logical pixels") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, body] = call(c.window, c.command, c.args);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(body, c.body);
    }
    // Still the size set at the start of the test, so no refused call was applied in part, such as
    // the width 10 that came without a height.
    EXPECT_EQ(shell_->window("recorder-bar")->size, (platform::shell::LogicalSize { 320, 328 }));
}

TEST_F(ShellModulesTest, PathCommandsAnswerTheUsersFolders)
{
    EXPECT_EQ(ok("main", "plugin:path|resolve_directory", Value { { "directory", "document" } }),
        Value(folders_.document.string()));
    EXPECT_EQ(ok("recorder-bar", "plugin:path|resolve_directory", Value { { "directory", "desktop" } }),
        Value(folders_.desktop.string()));
    EXPECT_EQ(ok("main", "plugin:path|join", Value { { "paths", Value::array({ "/a/b", "QZX", "x.wav" }) } }),
        Value("/a/b/QZX/x.wav"));
    // A name that is not in the command's list gets a different error from a known name whose
    // folder is not set, which is the case checked after this one.
    auto [status, body] = call("main", "plugin:path|resolve_directory", Value { { "directory", "fonts" } });
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, Value("plugin:path|resolve_directory: unknown directory `fonts`"));

    // An empty path means that the folder is not known. The command then has to answer with an
    // error, since an empty string would look to the page like a usable path.
    folders_.document.clear();
    make_modules({});
    std::tie(status, body) = call("main", "plugin:path|resolve_directory", Value { { "directory", "document" } });
    EXPECT_EQ(body, Value("plugin:path|resolve_directory: the document folder is unknown"));
}

// Every path is judged after "." and ".." are resolved and after its links are followed.
TEST_F(ShellModulesTest, FileCommandsStayInsideTheirScopes)
{
    auto const documents = folders_.document;
    // The files hold different texts, so the content of a reply shows which file was really read.
    zarn::test::write_file(documents / "sub" / "talk.wav", "RIFF");
    zarn::test::write_file(documents / "report.pdf", "%PDF");
    zarn::test::write_file(home_ / "elsewhere" / "secret.txt", "secret");
    zarn::test::write_file(folders_.app_local_data / "recordings" / "notes.txt", "notes");
    zarn::test::write_file(folders_.app_local_data / "recordings" / "deeper" / "notes.txt", "deeper");
    // The link's own name ends in .wav and lies under Documents, so a check of the name alone
    // would admit it; only its target gives it away. The second link does the same for a whole
    // folder and serves the write checks below.
    fs::create_symlink(home_ / "elsewhere" / "secret.txt", documents / "sub" / "linked.wav");
    fs::create_symlink(home_ / "elsewhere", documents / "outside");

    struct Case {
        char const* name;
        char const* window;
        char const* command;
        std::string path;
        // Empty: refused by the scope.
        std::string content;
    };
    std::string const refused;
    // The parent step shows why text comparison is not enough: the path begins with the Documents
    // folder, yet sub/../../elsewhere/secret.txt climbs two levels and ends in elsewhere. The
    // relative path would name a readable file if it were taken from the home folder, but it is
    // refused as it stands.
    const Case cases[] = {
        // What the read scope admits.
        { "a WAV file in a sub-folder of Documents", "main", "plugin:fs|read_file", (documents / "sub/talk.wav"),
            "RIFF" },
        { "any file directly in the local recordings folder", "main", "plugin:fs|read_file",
            (folders_.app_local_data / "recordings/notes.txt"), "notes" },
        // What it refuses.
        { "a PDF in Documents", "main", "plugin:fs|read_file", (documents / "report.pdf"), refused },
        { "a file in a sub-folder of the recordings folder", "main", "plugin:fs|read_file",
            (folders_.app_local_data / "recordings/deeper/notes.txt"), refused },
        { "a parent step out of Documents", "main", "plugin:fs|read_file",
            documents.string() + "/sub/../../elsewhere/secret.txt", refused },
        { "a relative path", "main", "plugin:fs|read_file", "Documents/sub/talk.wav", refused },
        { "a WAV name that links outside", "main", "plugin:fs|read_file", (documents / "sub/linked.wav"), refused },
        // The recorder bar holds no file command at all.
        { "the recorder bar", "recorder-bar", "plugin:fs|read_file", (documents / "sub/talk.wav"), refused },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [status, body] = call(c.window, c.command, Value { { "path", c.path } });
        if (!c.content.empty()) {
            ASSERT_EQ(status, 200) << common::json::write(body);
            // File content travels as base64 inside the JSON reply, so "RIFF" comes back as
            // "UklGRg==".
            EXPECT_EQ(body, Value(common::text::base64_encode(c.content)));
        } else if (std::string_view(c.window) == "recorder-bar") {
            // The main window reads this same file in the first case, so the refusal is about the
            // window's permission and not about the path.
            EXPECT_EQ(status, 403);
        } else {
            EXPECT_EQ(status, 400);
            // The message repeats the path just as the page sent it, not the resolved one, so a
            // link's target is not told to the page.
            EXPECT_EQ(body, Value(std::string(c.command) + ": path not allowed: " + c.path));
        }
    }

    // The write scope: anywhere under Documents, Downloads and Desktop, nowhere else.
    auto const contents = common::text::base64_encode("exported");
    // The same PDF was refused for reading above: the read scope looks at the kind of file in
    // Documents, the write scope does not. Writing replaces the old content as a whole.
    EXPECT_EQ(ok("main", "plugin:fs|write_file",
                  Value { { "path", (documents / "report.pdf").string() }, { "contents", contents } }),
        Value());
    EXPECT_EQ(zarn::test::read_file(documents / "report.pdf"), "exported");
    // This file does not exist yet, so the scope check must also be able to judge a path whose
    // last part is missing.
    EXPECT_EQ(ok("main", "plugin:fs|write_file",
                  Value { { "path", (folders_.desktop / "a.txt").string() }, { "contents", contents } }),
        Value());
    // Three spellings of one file: the plain path, the way through the linked folder, and a parent
    // step out of Documents. That is why one check of the file's content after each attempt is
    // enough to show that nothing was written.
    for (auto const& outside : { home_ / "elsewhere" / "secret.txt", documents / "outside" / "secret.txt",
             fs::path(documents.string() + "/../elsewhere/secret.txt") }) {
        SCOPED_TRACE(outside.string());
        auto [status, body]
            = call("main", "plugin:fs|write_file", Value { { "path", outside.string() }, { "contents", contents } });
        EXPECT_EQ(status, 400);
        EXPECT_EQ(zarn::test::read_file(home_ / "elsewhere" / "secret.txt"), "secret");
    }
}

// Opening gives the page a number, and later writes name the file by that number alone. The path
// is therefore judged once, at opening.
TEST_F(ShellModulesTest, AnOpenedFileTakesWritesUntilClosed)
{
    auto const target = folders_.download / "stream.bin";
    auto rid = ok("main", "plugin:fs|open",
        Value { { "path", target.string() },
            { "options", Value { { "write", true }, { "create", true }, { "truncate", true } } } });
    ASSERT_TRUE(rid.is_number_unsigned());
    // Each write answers the count of decoded bytes, not of base64 characters: 4 for "one," and 3
    // for "two". The second write continues where the first ended, which gives "one,two" in the
    // file.
    EXPECT_EQ(ok("main", "plugin:fs|write", Value { { "rid", rid }, { "data", common::text::base64_encode("one,") } }),
        Value(4));
    EXPECT_EQ(ok("main", "plugin:fs|write", Value { { "rid", rid }, { "data", common::text::base64_encode("two") } }),
        Value(3));
    // The recorder bar cannot write through the main window's handle (it holds no fs grant); its
    // resources|close does not know the handle either.
    auto [status, body] = call("recorder-bar", "plugin:resources|close", Value { { "rid", rid } });
    // The status is 400 and not 403: the recorder bar may call close, but the number means nothing
    // for its window. The main window's close succeeds right after, so this attempt left the file
    // open.
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, Value("plugin:resources|close: unknown resource id " + std::to_string(rid.get<std::uint64_t>())));
    EXPECT_EQ(ok("main", "plugin:resources|close", Value { { "rid", rid } }), Value());
    EXPECT_EQ(zarn::test::read_file(target), "one,two");
    // The data is valid base64 for a single zero byte, so the failure is due to the closed handle
    // and not to the content.
    std::tie(status, body) = call("main", "plugin:fs|write", Value { { "rid", rid }, { "data", "AA==" } });
    EXPECT_EQ(status, 400);

    std::tie(status, body) = call(
        "main", "plugin:fs|open", Value { { "path", target.string() }, { "options", Value { { "read", true } } } });
    EXPECT_EQ(body, Value("plugin:fs|open: only writing is supported"));
    std::tie(status, body) = call("main", "plugin:fs|open",
        Value { { "path", (home_ / "elsewhere" / "x").string() }, { "options", Value { { "write", true } } } });
    EXPECT_EQ(status, 400);
    // A refused open must not leave an empty file behind.
    EXPECT_FALSE(fs::exists(home_ / "elsewhere" / "x"));
}

// These tests use invoke and not call(), because a dialog's command stays unsettled until someone
// answers it and call() would only wait for its deadline. Each round runs the queue twice: once so
// that the dialog opens, and again after the answer so that the reply reaches the page.
TEST_F(ShellModulesTest, DialogsAreModalToTheCallingWindowAndAnswerThePage)
{
    auto& dialogs = shell_->dialogs();
    auto pending = shell_->invoke("main", "plugin:dialog|open",
        Value { { "options", Value { { "title", "Folder" }, { "directory", true }, { "defaultPath", "/tmp" } } } });
    shell_->run_posted();
    ASSERT_EQ(dialogs.open_dialogs().size(), 1u);
    EXPECT_EQ(dialogs.open_dialogs()[0].parent_label, "main");
    EXPECT_TRUE(dialogs.open_dialogs()[0].picks_folders);
    EXPECT_EQ(dialogs.open_dialogs()[0].default_path, fs::path("/tmp"));
    ASSERT_TRUE(dialogs.answer_open_dialog({ "/home/ada/Recordings" }));
    shell_->run_posted();
    ASSERT_TRUE(pending->is_settled());
    EXPECT_EQ(pending->body(), Value("/home/ada/Recordings"));

    // With "multiple" set the page gets an array of paths; the dialog before, without it, gave a
    // single string.
    pending = shell_->invoke("main", "plugin:dialog|open", Value { { "options", Value { { "multiple", true } } } });
    shell_->run_posted();
    ASSERT_TRUE(dialogs.answer_open_dialog({ "/a", "/b" }));
    shell_->run_posted();
    EXPECT_EQ(pending->body(), Value::array({ "/a", "/b" }));

    pending = shell_->invoke("main", "plugin:dialog|save",
        Value { { "options",
            Value { { "filters",
                Value::array({ Value { { "name", "PDF" }, { "extensions", Value::array({ "pdf" }) } } }) } } } });
    shell_->run_posted();
    ASSERT_EQ(dialogs.save_dialogs().size(), 1u);
    ASSERT_EQ(dialogs.save_dialogs()[0].filters.size(), 1u);
    EXPECT_EQ(dialogs.save_dialogs()[0].filters[0].extensions, std::vector<std::string> { "pdf" });
    // No path means that the user cancelled, and the page receives null, not an error.
    ASSERT_TRUE(dialogs.answer_save_dialog(std::nullopt));
    shell_->run_posted();
    EXPECT_EQ(pending->body(), Value());

    pending = shell_->invoke("main", "plugin:dialog|message",
        Value { { "message", "Delete?" }, { "title", "Confirm" }, { "kind", "warning" }, { "buttons", "OkCancel" } });
    shell_->run_posted();
    ASSERT_EQ(dialogs.message_dialogs().size(), 1u);
    EXPECT_EQ(dialogs.message_dialogs()[0].level, platform::dialogs::MessageLevel::Warning);
    EXPECT_EQ(dialogs.message_dialogs()[0].buttons, platform::dialogs::MessageButtons::OkCancel);
    ASSERT_TRUE(dialogs.answer_message_dialog(true));
    shell_->run_posted();
    EXPECT_EQ(pending->body(), Value(true));

    // The refusal settles without a user, so call() can be used here. The fake keeps answered
    // dialogs in its list, so the count of 2 stands for the main window's two open dialogs and
    // shows that the recorder bar added none.
    auto [status, body] = call("recorder-bar", "plugin:dialog|open");
    EXPECT_EQ(status, 403);
    EXPECT_EQ(dialogs.open_dialogs().size(), 2u);
}

TEST_F(ShellModulesTest, NotificationsDeepLinksAndRestart)
{
    EXPECT_EQ(ok("main", "plugin:notification|is_permission_granted"), Value(true));
    EXPECT_EQ(ok("main", "plugin:notification|request_permission"), Value("granted"));
    EXPECT_EQ(ok("main", "plugin:notification|notify",
                  Value { { "options", Value { { "title", "Uploaded" }, { "body", "Standup" } } } }),
        Value());
    ASSERT_EQ(shell_->notifications().sent().size(), 1u);
    EXPECT_EQ(shell_->notifications().sent()[0].application_name, "QzX");
    EXPECT_EQ(shell_->notifications().sent()[0].title, "Uploaded");
    EXPECT_EQ(shell_->notifications().sent()[0].body, "Standup");
    // The missing title is found before anything is sent, so this call leaves no trace in the
    // fake's list, unlike the failing one that follows.
    auto [status, body]
        = call("main", "plugin:notification|notify", Value { { "options", Value { { "body", "x" } } } });
    EXPECT_EQ(body, Value("invalid args `title` for command `plugin:notification|notify`: missing field `title`"));
    // From here the fake records each attempt but answers with this error until it is reset with
    // no value. The page gets the service's text unchanged.
    shell_->notifications().fail_with("notifications are not available: no session bus");
    std::tie(status, body)
        = call("main", "plugin:notification|notify", Value { { "options", Value { { "title", "t" } } } });
    EXPECT_EQ(body, Value("notifications are not available: no session bus"));

    shell_->notifications().fail_with(std::nullopt);

    // A batch goes out in order and is answered once; one malformed entry sends none of it.
    auto const options = [](std::string title) { return Value { { "title", std::move(title) } }; };
    EXPECT_EQ(ok("main", "plugin:notification|batch",
                  Value { { "notifications", Value::array({ options("First"), options("Second") }) } }),
        Value());
    EXPECT_EQ(ok("main", "plugin:notification|show", Value { { "options", options("Third") } }), Value());
    auto const& sent = shell_->notifications().sent();
    // The five are "Uploaded", the failed "t", then "First", "Second" and "Third". The failed
    // attempt counts too, which is why "First" is found at index 2.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[2].title, "First");
    EXPECT_EQ(sent[3].title, "Second");
    EXPECT_EQ(sent[4].title, "Third");
    std::tie(status, body) = call("main", "plugin:notification|batch",
        Value { { "notifications", Value::array({ options("Fourth"), Value { { "body", "no title" } } }) } });
    EXPECT_EQ(status, 400);
    // "Fourth" was well formed but was held back with its faulty neighbour, so the whole batch is
    // checked before the first one is sent.
    EXPECT_EQ(sent.size(), 5u);
    shell_->notifications().fail_with("notify: refused");
    std::tie(status, body) = call("main", "plugin:notification|batch",
        Value { { "notifications", Value::array({ options("Fifth"), options("Sixth") }) } });
    EXPECT_EQ(body, Value("notify: refused"));
    // Two more than before: a failure of the service does not stop the batch, so "Sixth" is tried
    // after "Fifth" failed, and the page still gets one error.
    EXPECT_EQ(sent.size(), 7u);

    // The shown ones (the fake accepted First … Third, ids 2 to 4; the failed ones are not shown),
    // and taking some or all of them away.
    shell_->notifications().fail_with(std::nullopt);
    auto const active = ok("main", "plugin:notification|get_active");
    // "Uploaded", "First", "Second" and "Third" are shown. The failed "t" used up no id, so
    // "First" has id 2, and a notification without a body is listed with an empty one.
    ASSERT_EQ(active.size(), 4u) << common::json::write(active);
    EXPECT_EQ(active[1], (Value { { "id", 2 }, { "title", "First" }, { "body", "" } }));
    // Id 99 belongs to nothing shown and is passed over without an error; only id 2 is closed,
    // which leaves three.
    EXPECT_EQ(ok("main", "plugin:notification|remove_active",
                  Value { { "notifications", Value::array({ Value { { "id", 2 } }, Value { { "id", 99 } } }) } }),
        Value());
    EXPECT_EQ(shell_->notifications().closed(), (std::vector<std::uint32_t> { 2 }));
    EXPECT_EQ(ok("main", "plugin:notification|get_active").size(), 3u);
    // Without a list the command takes away everything that is still shown.
    EXPECT_EQ(ok("main", "plugin:notification|remove_active"), Value());
    EXPECT_EQ(ok("main", "plugin:notification|get_active"), Value::array());
    // Ids must be numbers; the text "2" is refused and not converted.
    std::tie(status, body) = call("main", "plugin:notification|remove_active",
        Value { { "notifications", Value::array({ Value { { "id", "2" } } }) } });
    EXPECT_EQ(status, 400);

    // What the session's notification service has no counterpart for is refused with the reason.
    for (auto const* name : { "cancel", "get_pending", "create_channel", "delete_channel", "list_channels",
             "register_action_types", "register_listener" }) {
        std::tie(status, body) = call("main", std::string("plugin:notification|") + name);
        // A 400 rather than a 403: the main window may call these commands, so the page gets an
        // explanation and not a permission error.
        EXPECT_EQ(status, 400) << name;
        EXPECT_TRUE(body.get<std::string>().starts_with(std::string("plugin:notification|") + name + ": "))
            << common::json::write(body);
        EXPECT_NE(body.get<std::string>().find("not supported on Linux"), std::string::npos) << name;
    }

    // Started without links, the modules answer null, not an empty array. The links are handed
    // over at construction, so the next step needs new modules.
    EXPECT_EQ(ok("main", "plugin:deep-link|get_current"), Value());
    make_modules({ "qzx-desktop://auth/callback?code=abc" });
    EXPECT_EQ(ok("main", "plugin:deep-link|get_current"), Value::array({ "qzx-desktop://auth/callback?code=abc" }));

    std::tie(status, body) = call("main", "plugin:updater|download_and_install");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body,
        Value("plugin:updater|download_and_install: installing updates in place is not supported on "
              "Linux; install the new version from the download page"));

    // Checked before the restart as well, so the request seen afterwards must come from that
    // command. The fake only notes the request, and the test process runs on.
    EXPECT_FALSE(shell_->is_exit_requested());
    EXPECT_EQ(ok("main", "plugin:process|restart"), Value());
    EXPECT_TRUE(shell_->is_exit_requested());
}

TEST(UpdateManifest, OffersOnlyANewerVersionForThisPlatform)
{
    auto current = config::parse_semantic_version("0.5.1");
    ASSERT_TRUE(current);
    // Builds a manifest with the given version and, unless a case brings its own, a complete entry
    // for Linux. Each case thus departs from a valid manifest in one point only.
    auto manifest
        = [](std::string version, std::string platform = R"({"linux-x86_64":{"url":"https://u","signature":"s"}})") {
              return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":)"
                  + platform + "}";
          };
    struct Case {
        char const* name;
        std::string text;
        // Null: nothing newer; a string: the error.
        Value expected;
        // Needed because an error is also written as a string value: this flag decides whether the
        // expected value is compared with the error or with the result.
        bool is_error = false;
    };
    // Versions compare by semantic version rules. Build metadata does not count, so 0.5.1+7 equals
    // 0.5.1; a pre-release comes before its release, so 0.5.1-rc.1 is older; 0.4.9 is older
    // because the minor number decides before the patch number. "v0.6" fails to parse for its
    // leading letter and its missing third number.
    const Case cases[] = {
        { "newer", manifest("0.6.0"),
            Value { { "version", "0.6.0" }, { "currentVersion", "0.5.1" }, { "date", "2026-12-01T00:00:00Z" },
                { "body", "Fixes" } } },
        { "the same", manifest("0.5.1"), Value() },
        { "the same with other build metadata", manifest("0.5.1+7"), Value() },
        { "a pre-release of this version is older", manifest("0.5.1-rc.1"), Value() },
        { "older: no downgrade", manifest("0.4.9"), Value() },
        { "no entry for Linux", manifest("0.6.0", R"({"windows-x86_64":{"url":"u","signature":"s"}})"),
            Value("the platform `linux-x86_64` was not found on the response `platforms` object"), true },
        { "no url", manifest("0.6.0", R"({"linux-x86_64":{"signature":"s"}})"),
            Value("the `url` field was not set on the updater response"), true },
        { "no signature", manifest("0.6.0", R"({"linux-x86_64":{"url":"u"}})"),
            Value("the `signature` field was not set on the updater response"), true },
        { "a version that does not parse", manifest("v0.6"),
            Value("update check: invalid manifest: invalid semantic version: v0.6"), true },
        { "not JSON", "<html>", Value("update check: invalid manifest: expected value at line 1 column 1"), true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_update_manifest(c.text, *current, update_platform_key);
        if (c.is_error) {
            ASSERT_FALSE(read);
            // For text that is not JSON only the beginning of the message is compared, as the rest
            // is the parser's wording. The name is compared with a std::string so that the
            // characters are compared and not two pointers.
            if (c.name != std::string("not JSON"))
                EXPECT_EQ(Value(read.error()), c.expected);
            else
                EXPECT_TRUE(read.error().starts_with("update check: invalid manifest: ")) << read.error();
        } else {
            // Tests that reading succeeded, not that an update exists: an up-to-date program gives
            // a successful result holding null.
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.expected);
        }
    }
}

// The check fetches the shipped manifest address; the test route (CA and connect-to) brings it to
// a loopback server, as zarn-test-shell's does.
TEST(UpdateManifest, TheCheckFetchesTheConfiguredAddressOverTheTestRoute)
{
    auto ca = zarn::test::TestCa::create();
    ASSERT_TRUE(ca) << ca.error();
    // The certificate carries the host name of the shipped manifest address, since the client
    // checks it against the address's name and not against the loopback server it really reaches.
    auto certificate = ca->issue_server_certificate({ "static-assets.zarn.dev" }, {});
    ASSERT_TRUE(certificate) << certificate.error();
    auto server = zarn::test::HttpTestServer::start({ .tls = *certificate });
    ASSERT_TRUE(server) << server.error();
    zarn::test::TempFolder folder;
    zarn::test::write_file(folder / "ca.pem", ca->certificate_pem());
    auto client = common::http::HttpClient::create();
    ASSERT_TRUE(client) << client.error();
    auto context = config::build_generated_context();
    ASSERT_TRUE(context) << context.error();
    auto endpoint = configured_update_endpoint(context->config);
    ASSERT_TRUE(endpoint) << endpoint.error();

    UpdateCheckSettings settings;
    settings.endpoint = *endpoint;
    settings.current_version = context->package.version;
    settings.trust = common::http::TlsTrustBundleFile { folder / "ca.pem" };
    // Only the connection is redirected: the address, its host name and port 443 stay as
    // configured, while the socket goes to the port the test server was given.
    settings.connect_to = { { .host = "static-assets.zarn.dev",
        .port = 443,
        .connect_host = "127.0.0.1",
        .connect_port = (*server)->port() } };

    (*server)->on("/qzx-desktop-download/latest.json",
        zarn::test::HttpTestReply::text(200,
            R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://u","signature":"s"}}})",
            "application/json"));
    // The current version comes from the program's package data, so the expected 0.5.1 has to move
    // along with it, and from 0.6.0 on this manifest would offer nothing. Date and notes are
    // missing from the manifest and are passed on as null, with their keys kept.
    auto offered = check_for_update(*client, settings);
    ASSERT_TRUE(offered) << offered.error();
    EXPECT_EQ(*offered,
        (Value { { "version", "0.6.0" }, { "currentVersion", "0.5.1" }, { "date", nullptr }, { "body", nullptr } }));

    (*server)->on("/qzx-desktop-download/latest.json", zarn::test::HttpTestReply::text(404, "gone"));
    // The route was registered again with a 404, so the check must turn the status into an error
    // and not try to read "gone" as a manifest.
    auto missing = check_for_update(*client, settings);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "update check: the manifest answered HTTP 404");

    // Without the route's CA the shipped trust refuses the test certificate.
    settings.trust = common::http::TlsTrustSystem {};
    auto untrusted = check_for_update(*client, settings);
    ASSERT_FALSE(untrusted);
    // Only the beginning is compared, because the reason that follows is the TLS library's
    // wording.
    EXPECT_TRUE(untrusted.error().starts_with("update check: ")) << untrusted.error();
}

}
}
