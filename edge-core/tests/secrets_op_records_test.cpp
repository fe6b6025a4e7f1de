/*
 * Feeds JSON texts to the four readers, for vaults, accounts, items and one item's description,
 * and compares the records that come back. A reader picks out the keys it lists, skips the others
 * and yields no value when the text breaks its rules. Each test pairs accepted texts with rejected
 * ones, so a change that makes a reader stricter or looser shows up here.
 */
#include "edge-core/secrets/op_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn::edge::secrets::test {
namespace {

TEST(OpRecords, VaultsAndAccounts)
{
    // The first record carries an unlisted nested value and the second has its keys in reverse
    // order: unlisted values are skipped whole, and key order is free.
    EXPECT_EQ(read_op_vaults(R"( [{"id":"v1","name":"Private","extra":{"deep":[1,{"x":null}]}},
        {"name":"Shared","id":"v2"}] )"),
        (std::vector<OpVault> { { "v1", "Private" }, { "v2", "Shared" } }));
    // An empty array is a success with no records, and must stay distinct from the rejected texts
    // below, which yield no value.
    EXPECT_EQ(read_op_vaults("[]"), std::vector<OpVault> {});
    EXPECT_EQ(read_raw_accounts(R"([{"url":"team.example.com","email":"ann@example.com","account_uuid":"A1",
        "user_uuid":"U1"}])"),
        (std::vector<RawAccount> { { "team.example.com", "ann@example.com", "A1" } }));

    // Each breaks the record or the output shape.
    for (std::string const output : {
             R"([{"id":"v1"}])",                      // a required key missing
             R"([{"id":"v1","name":"a","id":"v2"}])", // a listed key twice
             R"([{"id":1,"name":"a"}])",              // a wrong type
             R"([{"id":null,"name":"a"}])",           // null for a string
             R"({"id":"v1","name":"a"})",             // not an array
             R"([{"id":"v1","name":"a"}] [])",        // trailing text
             R"([{"id":"v1","name":"a"},])",          // not JSON
             "",                                      // empty output
             "[\"v1\"]",                              // an entry that is no object
         }) {
        SCOPED_TRACE(output);
        EXPECT_FALSE(read_op_vaults(output));
    }
    // Here account_uuid is the missing key; the accepted account above shows that user_uuid is
    // merely skipped.
    EXPECT_FALSE(read_raw_accounts(R"([{"url":"u","email":"e"}])"));
}

TEST(OpRecords, ItemsWithTheirAddresses)
{
    // An address without `primary` reads as false, and an item without `urls` gets an empty list,
    // so both keys may be absent.
    EXPECT_EQ(read_raw_items(R"([
        {"id":"i1","title":"Mail","category":"LOGIN","urls":[{"href":"https://a.example"},
            {"href":"https://b.example","primary":true,"label":"website"}]},
        {"id":"i2","title":"Note","category":"SECURE_NOTE"}])"),
        (std::vector<RawItem> {
            { "i1", "Mail", "LOGIN", { { "https://a.example", false }, { "https://b.example", true } } },
            { "i2", "Note", "SECURE_NOTE", {} } }));

    // Absent is not the same as null: `urls` and `primary` may be left out, but null or a wrong
    // type in their place rejects the text. `href` and `category` have to be present.
    for (std::string const output : {
             R"([{"id":"i","title":"t","category":"c","urls":null}])",
             R"([{"id":"i","title":"t","category":"c","urls":[{"primary":true}]}])",
             R"([{"id":"i","title":"t","category":"c","urls":[{"href":"h","primary":"yes"}]}])",
             R"([{"id":"i","title":"t","category":"c","urls":[{"href":"h","primary":null}]}])",
             R"([{"id":"i","title":"t"}])",
         }) {
        SCOPED_TRACE(output);
        EXPECT_FALSE(read_raw_items(output));
    }
}

TEST(OpRecords, ItemDescriptionSkipsFieldValues)
{
    // Covers the three forms of a section: absent or null gives no section, an id alone gives one
    // without a label, and a null label counts as no label.
    auto const description = read_raw_description(R"({"id":"i1","title":"Mail","fields":[
        {"id":"username","label":"username","type":"STRING","value":"ann","purpose":"USERNAME"},
        {"id":"password","label":"password","type":"CONCEALED","value":"s3cret","section":null},
        {"id":"pin","label":"PIN","type":"CONCEALED","value":"1234",
            "section":{"id":"extra","label":"More"}},
        {"id":"code","label":"code","type":"OTP","section":{"id":"add more"}},
        {"id":"note","label":"note","type":"STRING","section":{"id":"s","label":null}}],
        "notes":"unlisted", "notes":"repeated unlisted keys are skipped too"})");
    EXPECT_EQ(description,
        (RawDescription { {
            { "username", "username", "STRING", std::nullopt },
            { "password", "password", "CONCEALED", std::nullopt },
            { "pin", "PIN", "CONCEALED", RawSection { "extra", "More" } },
            { "code", "code", "OTP", RawSection { "add more", std::nullopt } },
            { "note", "note", "STRING", RawSection { "s", std::nullopt } },
        } }));
    // Without `fields` the description is empty, not a failure.
    EXPECT_EQ(read_raw_description(R"({"id":"i1"})"), RawDescription {});

    // In turn: no label, a listed key twice, a section without its id, a section that is a string,
    // fields that are no array, and a top level that is no object.
    for (std::string const output : {
             R"({"fields":[{"id":"a","type":"STRING","value":"v"}]})",
             R"({"fields":[{"id":"a","label":"a","type":"STRING","type":"OTP"}]})",
             R"({"fields":[{"id":"a","label":"a","type":"STRING","section":{"label":"x"}}]})",
             R"({"fields":[{"id":"a","label":"a","type":"STRING","section":"x"}]})",
             R"({"fields":{}})",
             R"([])",
         }) {
        SCOPED_TRACE(output);
        EXPECT_FALSE(read_raw_description(output));
    }
}

}
}
