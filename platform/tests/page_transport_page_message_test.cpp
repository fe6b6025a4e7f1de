/*
 * Pins down the exact text exchanged with the page: the JSON of events, channel messages and
 * channel ends, the script that delivers a batch, and the names an event may have. Comparing whole
 * strings also fixes the order of the keys.
 */
#include "platform/page_transport/page_message.h"

#include <gtest/gtest.h>

#include "common/json/json_value.h"

namespace zarn::platform::shell {
namespace {

using common::json::Value;

TEST(ShellPageMessage, MessagesHaveTheExactFormThePageReads)
{
    EXPECT_EQ(event_message("recording:state", Value { { "phase", "idle" }, { "ms", 12 } }),
        R"({"kind":"event","event":"recording:state","payload":{"phase":"idle","ms":12}})");
    EXPECT_EQ(event_message("x", Value()), R"({"kind":"event","event":"x","payload":null})");
    EXPECT_EQ(channel_message(7, 0, Value { { "text", "a\"b\n" } }),
        R"({"kind":"channel","id":7,"index":0,"message":{"text":"a\"b\n"}})");
    EXPECT_EQ(channel_end_message(7, 2), R"({"kind":"channel-end","id":7,"count":2})");
    // The largest 64-bit id must be written out in full, neither rounded nor turned negative.
    EXPECT_EQ(channel_message(18446744073709551615ULL, 3, Value(1.5)),
        R"({"kind":"channel","id":18446744073709551615,"index":3,"message":1.5})");
}

TEST(ShellPageMessage, TheDeliveryScriptHandsEveryMessageOverInOrderAndSurvivesAThrowingHandler)
{
    std::vector<std::string> const messages { R"({"kind":"event","event":"a","payload":1})",
        R"({"kind":"event","event":"b","payload":"\u2028"})" };
    EXPECT_EQ(delivery_script(messages),
        "(()=>{const t=window.__ZARN_IPC__;for(const m of["
        R"({"kind":"event","event":"a","payload":1},{"kind":"event","event":"b","payload":"\u2028"})"
        "]){try{t.deliver(m)}catch(e){console.error(e)}}})()");
}

TEST(ShellPageMessage, EventNamesAreLettersDigitsAndFourMarks)
{
    struct Row {
        std::string_view name;
        bool is_valid;
    };
    // The four marks are colon, slash, hyphen and underscore. The empty name is refused too, and
    // so is a letter outside ASCII.
    for (auto const& row : std::vector<Row> {
             { "recording:state", true },
             { "deep-link://new-url", true },
             { "brand://file-drop", true },
             { "a_B-9", true },
             { "", false },
             { "has space", false },
             { "quote\"", false },
             { "dot.name", false },
             { "ünicode", false },
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_valid_event_name(row.name), row.is_valid);
    }
}

}
}
