/*
 * Runs the conformance suite against the GTK shell with real web pages, then checks what needs a
 * browser engine, a display or the desktop's services. The conformance harness steers one fixed
 * page by events and matches the page's reports to its requests by id. The other tests serve pages
 * of their own, whose scripts send results back through a `report` command. Progress in both
 * depends on `run_until`, which turns the loop until a condition holds or a time limit passes, so
 * a plain blocking wait would stall the page as well.
 */
#include "platform/shell/shell_gtk.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>

#include "common/json/json_reader.h"
#include "common/json/json_value.h"
#include "common/json/json_writer.h"
#include "common/process/run_to_completion.h"
#include "platform/deep_links/deep_link_registration.h"
#include "platform/dialogs/dialogs.h"
#include "platform/notifications/notifications.h"
#include "platform/opener/opener_xdg.h"
#include "platform/tests/shell_conformance.h"
#include "testing/http_test_server.h"
#include "testing/scoped_environment.h"
#include "testing/temp_folder.h"
#include "testing/x_display.h"

namespace zarn::platform::shell::test {
namespace {

using namespace std::chrono_literals;

// Every test of this binary runs against a private Xvfb (it picks a free display itself), with
// private XDG folders and a session bus address that leads nowhere, so nothing of the machine's
// desktop takes part.
class DesktopEnvironment : public testing::Environment {
public:
    // Static so that tests can reach the folder without the environment object; usable only
    // between SetUp and TearDown.
    static zarn::test::TempFolder& home() { return *home_; }

    void SetUp() override
    {
        home_ = std::make_unique<zarn::test::TempFolder>("zarn-shell-itest");
        std::filesystem::create_directories(home() / "data");
        std::filesystem::create_directories(home() / "config");
        // These have to be in place before the first shell is created, because GTK and GLib read
        // such variables when they start up and keep what they found.
        environment_.set("XDG_DATA_HOME", (home() / "data").string());
        environment_.set("XDG_CONFIG_HOME", (home() / "config").string());
        // Nothing creates this socket, so a connection attempt fails instead of reaching the
        // user's session.
        environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string());
        environment_.unset("WAYLAND_DISPLAY");
        environment_.set("GDK_BACKEND", "x11");

        auto xvfb = zarn::test::XServer::start("1280x1024x24");
        // GoogleTest skips the tests when a global set-up fails fatally, so a missing X server
        // shows up as one failure instead of one per test.
        ASSERT_TRUE(xvfb) << xvfb.error();
        xvfb_.emplace(std::move(*xvfb));
        // Known only now, since the server chooses its own display number.
        environment_.set("DISPLAY", xvfb_->display());
    }

    void TearDown() override
    {
        // Runs in the reverse order: the variables stop pointing at the server and the folder
        // before either goes away.
        environment_.restore();
        xvfb_.reset();
        home_.reset();
    }

private:
    static inline std::unique_ptr<zarn::test::TempFolder> home_;
    zarn::test::ScopedEnvironment environment_;
    std::optional<zarn::test::XServer> xvfb_;
};

// Registered during static initialisation, before `main` runs the tests. GoogleTest takes
// ownership and deletes the object, so nothing here may.
testing::Environment* const desktop = testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The harness page: it hears its instructions as "test:do" events, performs them through the
// real transport, and reports back with a call of its own.
constexpr std::string_view harness_page = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>harness</title></head>
<body><p id="state">starting</p><script>
const received = [];
async function invoke(command, args) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  return { status: response.status, body: await response.text() };
}
async function perform(step) {
  if (step.op === 'call') {
    const result = await invoke(step.command, step.args);
    await invoke('test_report', { id: step.id, status: result.status, body: result.body });
  } else if (step.op === 'messages') {
    await invoke('test_report', { id: step.id, status: 0, body: JSON.stringify(received) });
  }
}
window.__ZARN_IPC__ = {
  deliver(message) {
    if (message.kind === 'event' && message.event === 'test:do') { perform(message.payload); return; }
    received.push(message);
  }
};
invoke('plugin:event|listen', { event: 'test:do' })
  .then(() => invoke('test_ready', {}))
  .then(() => { document.getElementById('state').textContent = 'ready'; });
</script></body></html>)html";

// Copies the text into the response, so a body built from a temporary string may be passed.
AssetResponse html(std::string_view body)
{
    return AssetResponse {
        .status = 200, .headers = { { "Content-Type", "text/html; charset=utf-8" } }, .body = std::string(body)
    };
}

// Offers the same members as the fake's harness, because the typed suite is compiled against both;
// a member the suite uses has to exist in each with a matching signature.
class GtkHarness {
public:
    InvokeHandler commands;
    CommandAccessCheck access;
    WindowEventHandler window_events;

    GtkHarness()
    {
        auto created = ShellGtk::create(
            ShellGtkOptions { .hooks = ShellHooks {
                                  .invoke = [this](InvokeCall call) { return route(std::move(call)); },
                                  .assets = [](std::string_view) { return html(harness_page); },
                                  .access_check =
                                      [this](std::string_view command, std::string_view label) {
                                          // The harness page registers for its instructions before the test's check
                                          // applies.
                                          bool const is_harness_listen = command == "plugin:event|listen"
                                              && !ready_.contains(std::string(label));
                                          // Suppose a test refuses `plugin:event|listen` for
                                          // "main". The page's first registration still passes,
                                          // because "main" enters `ready_` only with `test_ready`;
                                          // a registration the test makes afterwards meets the
                                          // check. Without this exception the page could never
                                          // receive instructions.
                                          return is_harness_listen || !access || access(command, label);
                                      },
                                  .window_events =
                                      [this](std::string_view label, WindowEvent& event) {
                                          // A window created again under the same label has to
                                          // report ready anew. With a stale entry `open_page`
                                          // would return before the new page listens, and its
                                          // first instruction would be lost.
                                          if (event.kind() == WindowEventKind::Destroyed)
                                              ready_.erase(std::string(label));
                                          if (window_events)
                                              window_events(label, event);
                                      },
                              } });
        if (!created) {
            // ASSERT macros return from the function and cannot be used in a constructor, so the
            // failure is recorded and `shell_` stays null; `open_page` tests for that.
            ADD_FAILURE() << created.error();
            return;
        }
        shell_ = std::move(*created);
    }

    ShellGtk& shell() { return *shell_; }

    void open_page(std::string const& label)
    {
        ASSERT_TRUE(shell_);
        // The page name has no effect here, since the asset hook answers each path with the
        // harness page.
        ASSERT_TRUE(shell_->create_window(
            WindowOptions { .label = label, .page = "/harness.html", .title = label, .size = { 400, 300 } }));
        // Waits for more than loading: the page sends `test_ready` only once its `test:do`
        // registration has been answered, so instructions sent after this point are heard.
        ASSERT_TRUE(shell_->run_until([&] { return ready_.contains(label); }, 20s)) << label << " did not get ready";
    }

    InvokeReply call(std::string const& label, std::string const& command, Value const& args)
    {
        auto const id = next_id_++;
        // The instruction goes out as an event, the page performs the call with a real `fetch`,
        // and the outcome comes back as a `test_report` call that `route` files under this id.
        EXPECT_TRUE(shell_->emit_to(
            label, "test:do", Value { { "op", "call" }, { "id", id }, { "command", command }, { "args", args } }));
        if (!shell_->run_until([&] { return reports_.contains(id); }, 10s))
            return InvokeReply { 0, "no report" };
        // Old entries stay in the map, which does no harm because ids are not reused.
        return reports_.at(id);
    }

    std::vector<Value> messages(std::string const& label)
    {
        // The page answers with everything it has received since it loaded, apart from the
        // `test:do` instructions. Nothing clears that list, so a second request repeats the
        // earlier messages.
        auto const id = next_id_++;
        EXPECT_TRUE(shell_->emit_to(label, "test:do", Value { { "op", "messages" }, { "id", id } }));
        // The placeholder makes a timeout differ even from an expected empty list.
        if (!shell_->run_until([&] { return reports_.contains(id); }, 10s))
            return { Value("no report") };
        auto parsed = common::json::parse(reports_.at(id).body_json);
        EXPECT_TRUE(parsed && parsed->is_array());
        return parsed ? parsed->get<std::vector<Value>>() : std::vector<Value> {};
    }

    bool wait_until(std::function<bool()> const& condition) { return shell_->run_until(condition, 10s); }

private:
    // Takes the harness's own two commands before the test's handler, so a test that counts or
    // refuses calls never sees them.
    bool route(InvokeCall call)
    {
        if (call.command == "test_ready") {
            ready_.insert(call.window_label);
            call.responder->resolve(Value());
            return true;
        }
        if (call.command == "test_report") {
            auto const& args = std::get<Value>(call.payload);
            // The body arrives as a string holding the JSON text of the original reply and is
            // stored undecoded: a reply of 3 is kept as the text "3", the same form the fake
            // returns.
            reports_[args.at("id").get<std::uint64_t>()]
                = InvokeReply { args.at("status").get<int>(), args.at("body").get<std::string>() };
            call.responder->resolve(Value());
            return true;
        }
        // With no handler set the call counts as not handled.
        return commands && commands(std::move(call));
    }

    std::unique_ptr<ShellGtk> shell_;
    std::set<std::string> ready_;
    std::map<std::uint64_t, InvokeReply> reports_;
    std::uint64_t next_id_ = 1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ShellConformance, GtkHarness);

// ---- What only the real shell can show: the wire, the origin checks, the display ----

// A shell with pages written for each test; calls go to `commands`, requests for pages to `pages`.
class ShellGtkTest : public testing::Test {
protected:
    void SetUp() override { make_shell(std::nullopt); }

    void make_shell(std::optional<std::filesystem::path> web_data_folder)
    {
        // The old shell is closed before the new one starts, so two shells never use the same data
        // folder at once and stored data is written out before it is read again.
        shell.reset();
        ShellGtkOptions options { .hooks = ShellHooks {
                                      .invoke =
                                          [this](InvokeCall call) {
                                              // Noted before the handler decides, so unhandled
                                              // commands are listed too. A call the shell refuses
                                              // does not get this far, and the origin and bad JSON
                                              // tests rely on that.
                                              seen_commands.push_back(call.command);
                                              return commands && commands(std::move(call));
                                          },
                                      .assets =
                                          [this](std::string_view path) {
                                              // Kept with its query string, which some tests
                                              // compare.
                                              requested_paths.emplace_back(path);
                                              // Pages are looked up without the query:
                                              // "/data.json?v=1" finds "/data.json". Without a
                                              // question mark `find` gives npos and the whole path
                                              // is used.
                                              std::string const file(path.substr(0, path.find('?')));
                                              auto page = pages.find(file);
                                              if (page == pages.end())
                                                  return AssetResponse { .status = 404,
                                                      .headers = { { "Content-Type", "text/plain" } },
                                                      .body = "missing" };
                                              return page->second;
                                          },
                                      .access_check = [](std::string_view, std::string_view) { return true; },
                                      .window_events = {},
                                  } };
        // Without a folder the store is not asked to outlive the shell.
        options.web_data_folder = std::move(web_data_folder);
        auto created = ShellGtk::create(std::move(options));
        ASSERT_TRUE(created) << created.error();
        shell = std::move(*created);
    }

    // Waits for the page's call of `report` and returns its arguments.
    Value wait_for_report()
    {
        // EXPECT, because an ASSERT cannot be used in a function that returns a value; after a
        // timeout the caller gets a null value and its comparison fails.
        EXPECT_TRUE(shell->run_until([&] { return !reports.empty(); }, 15s)) << "no report";
        if (reports.empty())
            return Value();
        // Takes the oldest report and removes it, so the next wait is for the next report and not
        // for this one again.
        Value report = reports.front();
        reports.erase(reports.begin());
        return report;
    }

    // Answers `report` calls by keeping their arguments.
    bool take_reports(InvokeCall& call)
    {
        // The call is left untouched when it is not a report, so the test's handler can still deal
        // with it.
        if (call.command != "report")
            return false;
        reports.push_back(std::get<Value>(call.payload));
        call.responder->resolve(Value());
        return true;
    }

    std::map<std::string, AssetResponse> pages;
    InvokeHandler commands;
    std::vector<std::string> seen_commands;
    std::vector<std::string> requested_paths;
    std::vector<Value> reports;
    // Declared last so that it is destroyed first, while the handlers and records its hooks use
    // still exist.
    std::unique_ptr<ShellGtk> shell;
};

// Unlike the harness page's version, this one parses the reply body, so reports contain values
// rather than JSON text. A reply that is not JSON would make the promise fail.
constexpr std::string_view invoke_script = R"js(
async function invoke(command, args) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(command), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
  return { status: response.status, body: await response.json() };
}
)js";

TEST_F(ShellGtkTest, APageCallsListensAndReceivesChannelMessagesInOrder)
{
    // The page waits for its registration before it calls `echo`, so the event emitted inside that
    // command has a listener. It reports only after both the reply and the channel's end have
    // arrived, which makes the list of messages complete. The argument '__CHANNEL__:5' is what
    // ties the call to channel 5.
    pages["/index.html"]
        = html(std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Zarn</title></head>
<body style="font-family:sans-serif;background:#f4f1ea"><h1>Zarn shell</h1><p id="state">waiting</p><script>)")
            + std::string(invoke_script) + R"js(
const received = [];
let settle;
const ended = new Promise(resolve => { settle = resolve; });
window.__ZARN_IPC__ = { deliver(message) { received.push(message); if (message.kind === 'channel-end') settle(); } };
(async () => {
  await invoke('plugin:event|listen', { event: 'scenario:tick' });
  const echo = await invoke('echo', { text: 'héllo', onToken: '__CHANNEL__:5' });
  await ended;
  document.getElementById('state').textContent = 'echo: ' + JSON.stringify(echo.body);
  await invoke('report', { echo, received });
})();
</script></body></html>)js");
    std::string echo_window;
    commands = [&](InvokeCall call) {
        if (take_reports(call))
            return true;
        if (call.command != "echo")
            return false;
        echo_window = call.window_label;
        Value const args = std::get<Value>(call.payload);
        // Emitted before the channel is used, which is why the event comes first in the expected
        // list.
        EXPECT_TRUE(shell->emit("scenario:tick", Value { { "n", 1 } }));
        // No call here ends the channel. The page still gets an end message, counting the two
        // messages sent, once the handler has let go of its handle.
        auto channel = call.channels->channel(5);
        EXPECT_TRUE(channel->send(Value("to")));
        EXPECT_TRUE(channel->send(Value("ken")));
        // The accented letter shows that text passes through the request and the reply without
        // damage to its encoding.
        call.responder->resolve(Value { { "echoed", args.at("text") } });
        return true;
    };
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main",
        .page = "index.html",
        .title = "Zarn",
        .size = { 1360, 820 },
        .min_size = LogicalSize { 880, 560 } }));

    Value const report = wait_for_report();
    EXPECT_EQ(echo_window, "main");
    EXPECT_EQ(report.at("echo"), (Value { { "status", 200 }, { "body", Value { { "echoed", "héllo" } } } }));
    EXPECT_EQ(report.at("received"),
        Value::array({
            Value { { "kind", "event" }, { "event", "scenario:tick" }, { "payload", Value { { "n", 1 } } } },
            Value { { "kind", "channel" }, { "id", 5 }, { "index", 0 }, { "message", "to" } },
            Value { { "kind", "channel" }, { "id", 5 }, { "index", 1 }, { "message", "ken" } },
            Value { { "kind", "channel-end" }, { "id", 5 }, { "count", 2 } },
        }));
    // The window was given "index.html"; the asset handler sees it with a leading slash.
    EXPECT_EQ(requested_paths.front(), "/index.html");
}

// Both windows share one store, which outlives the shell when it has a folder: the recorder bar
// reads the settings the main page saved, and so does the next run.
TEST_F(ShellGtkTest, WindowsShareOnePersistentStore)
{
    zarn::test::TempFolder folder;
    // Replaces the shell from SetUp, which has no folder and so could not show that the store
    // persists.
    make_shell(folder / "webview");
    // The value is written before the report goes out, so the reader window opened afterwards is
    // bound to find it.
    pages["/writer.html"] = html(std::string("<!doctype html><script>") + std::string(invoke_script) + R"js(
localStorage.setItem('zarn.settings.v1', '{"autoRecord":true}');
invoke('report', { wrote: true });
</script>)js");
    pages["/reader.html"] = html(std::string("<!doctype html><script>") + std::string(invoke_script) + R"js(
invoke('report', { read: localStorage.getItem('zarn.settings.v1') });
</script>)js");
    commands = [&](InvokeCall call) { return take_reports(call); };

    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main", .page = "writer.html" }));
    EXPECT_EQ(wait_for_report(), (Value { { "wrote", true } }));
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "recorder-bar", .page = "reader.html" }));
    EXPECT_EQ(wait_for_report(), (Value { { "read", "{\"autoRecord\":true}" } }));

    // WebKit writes local storage behind the page; closing the shell flushes it.
    make_shell(folder / "webview");
    commands = [&](InvokeCall call) { return take_reports(call); };
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main", .page = "reader.html" }));
    // The reader page never writes, and this shell has had no other window, so the value can only
    // come from the folder.
    EXPECT_EQ(wait_for_report(), (Value { { "read", "{\"autoRecord\":true}" } }));
}

TEST_F(ShellGtkTest, CallsFromFramesAndPagesOfOtherOriginsAreRefusedBeforeAnyCommandRuns)
{
    auto server = zarn::test::HttpTestServer::start();
    ASSERT_TRUE(server) << server.error();
    // A page of another origin, shown in one of our windows, that tries a call and then comes back
    // to tell what it got.
    (*server)->on("/foreign.html",
        zarn::test::HttpTestReply::text(200, R"(<!doctype html><script>
fetch('ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  .then(r => r.status, e => 'error: ' + e)
  .then(status => { location.href = 'app://localhost/back.html?status=' + status; });
</script>)",
            "text/html"));

    // The sandbox attribute without `allow-same-origin` gives the frame an opaque origin, although
    // its content comes from our own page. The frame passes its status to the parent, which may
    // make calls; the parent reports it and then moves on to the foreign page named in `next`.
    pages["/framed.html"]
        = html(std::string(R"(<!doctype html><html><body><script>)") + std::string(invoke_script) + R"js(
window.addEventListener('message', async event => {
  await invoke('report', { frame: event.data });
  location.href = new URLSearchParams(location.search).get('next');
});
</script>
<iframe sandbox="allow-scripts" srcdoc="<script>
fetch('ipc://localhost/echo', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  .then(r => r.status, e => 'error: ' + e).then(status => parent.postMessage(status, '*'));
</script>"></iframe></body></html>)js");
    pages["/back.html"] = html(R"(<!doctype html><p>back</p>)");
    // Any call that got through would be answered here with success, so a 403 can only come from
    // the shell.
    commands = [&](InvokeCall call) {
        if (take_reports(call))
            return true;
        call.responder->resolve(Value("reached"));
        return true;
    };

    std::string const page = "framed.html?next=" + (*server)->url("/foreign.html");
    ASSERT_TRUE(
        shell->create_window(WindowOptions { .label = "main", .page = page, .title = "t", .size = { 400, 300 } }));
    EXPECT_EQ(wait_for_report(), (Value { { "frame", 403 } }));
    // The last request is watched because the same window passes through several pages; the
    // foreign page is served over HTTP and does not show up in this list.
    ASSERT_TRUE(shell->run_until(
        [&] { return !requested_paths.empty() && requested_paths.back().starts_with("/back.html"); }, 15s));
    EXPECT_EQ(requested_paths.back(), "/back.html?status=403");
    // Two attempts to call `echo` were made, one from the frame and one from the foreign page, and
    // neither reached the invoke hook.
    EXPECT_EQ(seen_commands, (std::vector<std::string> { "report" }));
}

TEST_F(ShellGtkTest, PagesGetTheAssetHandlersStatusHeadersAndBodyAsTheyAre)
{
    pages["/index.html"]
        = html(std::string(R"(<!doctype html><html><body><script>)") + std::string(invoke_script) + R"js(
(async () => {
  const found = await fetch('/data.json?v=1');
  const missing = await fetch('/nowhere.js');
  await invoke('report', { status: found.status, marker: found.headers.get('X-Zarn'), type: found.headers.get('Content-Type'),
                           body: await found.json(), missing: missing.status });
})();
</script></body></html>)js");
    // A status other than 200 and a header of its own show that the handler's values are passed on
    // and not replaced by defaults.
    pages["/data.json"] = AssetResponse { .status = 201,
        .headers = { { "Content-Type", "application/json" }, { "X-Zarn", "yes" } },
        .body = R"({"a":[1,2]})" };
    commands = [&](InvokeCall call) { return take_reports(call); };
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main", .page = "/index.html", .title = "t" }));

    EXPECT_EQ(wait_for_report(),
        (Value { { "status", 201 }, { "marker", "yes" }, { "type", "application/json" },
            { "body", Value { { "a", Value::array({ 1, 2 }) } } }, { "missing", 404 } }));
    // The page awaits each fetch before the next, so the order is fixed, and the query string
    // reaches the handler.
    EXPECT_EQ(requested_paths, (std::vector<std::string> { "/index.html", "/data.json?v=1", "/nowhere.js" }));
}

TEST_F(ShellGtkTest, BinaryBodiesArriveAsBytesAndBadJsonIsAnInvalidArgument)
{
    pages["/index.html"]
        = html(std::string(R"(<!doctype html><html><body><script>)") + std::string(invoke_script) + R"js(
(async () => {
  const bytes = await fetch('ipc://localhost/upload', { method: 'POST', headers: { 'Content-Type': 'application/octet-stream' },
                                                        body: new Uint8Array([0, 255, 7]) });
  const bad = await fetch('ipc://localhost/upload', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"a":' });
  await invoke('report', { bytes: [bytes.status, await bytes.json()], bad: [bad.status, await bad.json()] });
})();
</script></body></html>)js");
    commands = [&](InvokeCall call) {
        if (take_reports(call))
            return true;
        // Only the binary upload gets here. Had the broken JSON been passed on as some other
        // payload, `std::get` would throw.
        auto const& bytes = std::get<std::vector<std::uint8_t>>(call.payload);
        call.responder->resolve(Value(bytes));
        return true;
    };
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main", .page = "index.html", .title = "t" }));
    // The body `{"a":` is five characters long and ends where a value should begin, hence column
    // 5. The bytes include 0 and 255, which would not survive being treated as text that ends at a
    // null or has to be valid UTF-8.
    EXPECT_EQ(wait_for_report(),
        (Value { { "bytes", Value::array({ 200, Value::array({ 0, 255, 7 }) }) },
            { "bad",
                Value::array(
                    { 400, "invalid args for command `upload`: EOF while parsing a value at line 1 column 5" }) } }));
    // The call with the broken body is missing from the list: it was answered before the invoke
    // hook.
    EXPECT_EQ(seen_commands, (std::vector<std::string> { "upload", "report" }));
}

TEST_F(ShellGtkTest, ThePrimaryMonitorIsTheDisplaysScreen)
{
    auto monitor = shell->primary_monitor();
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->origin, (LogicalPosition { 0, 0 }));
    // The same size the X server was started with in the environment's SetUp.
    EXPECT_EQ(monitor->size, (LogicalSize { 1280, 1024 }));
    EXPECT_EQ(monitor->scale_factor, 1.0);
}

// Set in the fresh run of this binary that the test below starts.
constexpr char fresh_process_variable[] = "ZARN_SHELL_ITEST_FRESH_PROCESS";

TEST_F(ShellGtkTest, NotificationsWithoutASessionBusAreNotAvailable)
{
    // GLib keeps the first session-bus connection of a process for good, and an earlier test of this
    // binary may have made one (the keyring's tests do): the check runs in a fresh run of this
    // binary, with this test alone.
    if (std::getenv(fresh_process_variable) == nullptr) {
        // This overload reports failure through the error code instead of throwing, and the path
        // is then empty.
        std::error_code ignored;
        auto const self = std::filesystem::read_symlink("/proc/self/exe", ignored);
        // The variable sends the child past this branch; without it each run would start another.
        // The child sets up its own display and folders through the same global environment. The
        // filter repeats this test's name, so the two have to be renamed together.
        auto child = common::process::run_to_completion(
            { .program = self.string(),
                .arguments = { "--gtest_filter=ShellGtkTest.NotificationsWithoutASessionBusAreNotAvailable" },
                .environment_additions = { { fresh_process_variable, "1" } } },
            { .time_limit = 60s, .stdout_limit_bytes = 1024 * 1024, .stderr_limit_bytes = 1024 * 1024 });
        ASSERT_TRUE(child) << child.error();
        EXPECT_TRUE(child->status.success()) << child->stdout_bytes << child->stderr_bytes;
        // The exit status is not enough: a filter that matches no test also ends successfully by
        // default.
        EXPECT_NE(child->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos) << child->stdout_bytes;
        return;
    }
    // The outer optional tells whether an answer came, the inner value whether sending worked.
    std::optional<std::expected<void, std::string>> outcome;
    shell->notifications().send(
        notifications::Notification { .application_name = "QzX", .title = "Saved", .body = "ok" },
        [&](auto result) { outcome = std::move(result); });
    ASSERT_TRUE(shell->run_until([&] { return outcome.has_value(); }, 10s));
    ASSERT_FALSE(*outcome);
    // Only the start is compared, so the detail after it may vary.
    EXPECT_TRUE(outcome->error().starts_with("notifications are not available: no session bus")) << outcome->error();
}

TEST_F(ShellGtkTest, ADialogStillOpenWhenItsWindowGoesIsAnsweredAsCancelled)
{
    pages["/index.html"] = html("<!doctype html><p>x</p>");
    ASSERT_TRUE(shell->create_window(WindowOptions { .label = "main", .page = "index.html", .title = "t" }));
    std::optional<bool> accepted;
    std::optional<std::vector<std::filesystem::path>> picked;
    shell->dialogs().show_message(
        dialogs::MessageDialogOptions {
            .title = "Quit", .message = "Really?", .buttons = dialogs::MessageButtons::YesNo, .parent_label = "main" },
        [&](bool answer) { accepted = answer; });
    shell->dialogs().show_open(dialogs::FileDialogOptions { .title = "Pick", .parent_label = "main" },
        [&](std::vector<std::filesystem::path> paths) { picked = std::move(paths); });
    // The condition never holds, so this simply turns the loop for 200 ms, enough to show that
    // neither dialog answers by itself while its window is open.
    shell->run_until([] { return false; }, 200ms);
    EXPECT_FALSE(accepted.has_value());
    ASSERT_TRUE(shell->destroy_window("main"));
    // The loop is not run after the window is destroyed, so both callbacks have to run within
    // `destroy_window`.
    EXPECT_EQ(accepted, false);
    // An empty list, not an unset optional: the callback ran and picked nothing.
    EXPECT_EQ(picked, std::vector<std::filesystem::path> {});
}

TEST_F(ShellGtkTest, ARegisteredDeepLinkSchemeOpensThroughTheDefaultApplication)
{
    auto const home = DesktopEnvironment::home().path();
    auto const handler = home / "handler.sh";
    // The script writes to a temporary name and then renames it. A rename within one folder is
    // atomic, so the wait below never finds "opened" half written.
    zarn::test::write_file(handler,
        "#!/bin/sh\necho \"$@\" > '" + (home / "opened.tmp").string() + "'\nmv '" + (home / "opened.tmp").string()
            + "' '" + (home / "opened").string() + "'\n");
    // Without the executable bit the handler could not be launched.
    chmod(handler.c_str(), 0755);
    // What `xdg-mime default` does on a desktop it does not know: name the default in the user's
    // mimeapps.list.
    auto const xdg_mime = home / "xdg-mime";
    // The arguments follow `xdg-mime default <desktop file> <type>`, so $2 is the desktop file and
    // $3 the scheme's type. The list is written under the private XDG_CONFIG_HOME and replaces
    // whatever was there, which suffices for a single scheme.
    zarn::test::write_file(xdg_mime,
        "#!/bin/sh\nprintf '[Default Applications]\\n%s=%s\\n' \"$3\" \"$2\" > \"$XDG_CONFIG_HOME/mimeapps.list\"\n");
    chmod(xdg_mime.c_str(), 0755);
    auto entry = register_deep_link_schemes(DeepLinkRegistration { .identifier = "com.example.zarn-itest",
                                                .application_name = "Zarn",
                                                .executable = handler,
                                                .schemes = { "zarn-itest" } },
        DeepLinkOptions { .xdg_mime_program = xdg_mime.string() });
    ASSERT_TRUE(entry) << entry.error();

    // The program opens addresses with the opener (xdg-open), which finds the handler the same way.
    auto opener = platform::opener::make_xdg_opener();
    auto opened = opener->open("zarn-itest://auth?code=1");
    ASSERT_TRUE(opened) << opened.error();
    // The handler is a separate process, so its file is waited for and not expected as soon as
    // `open` returns.
    ASSERT_TRUE(shell->run_until([&] { return std::filesystem::exists(home / "opened"); }, 10s));
    // The line break comes from the script's `echo`; the address itself arrives unchanged, query
    // included.
    EXPECT_EQ(zarn::test::read_file(home / "opened"), "zarn-itest://auth?code=1\n");

    // A target that does not exist has to come back as an error that names it, not as a launch
    // that quietly does nothing.
    auto missing = opener->open("/nonexistent/report.zarn");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("open /nonexistent/report.zarn: ")) << missing.error();
}

}
}
